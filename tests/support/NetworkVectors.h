// Reading the network cases of the expected-results folder: building each
// described network exactly as the file prescribes, and converting its
// vectors and matrices. The comparisons belong to the tests that replay the
// steps; everything here only builds.
#pragma once

#include <bit>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <QeJsonLite.h>

#include <qennrt/elements/CQeConnection.h>
#include <qennrt/elements/CQeLayer.h>
#include <qennrt/elements/CQeRybLayer.h>
#include <qennrt/elements/CQeSigmoidLayer.h>
#include <qennrt/elements/CQeTanhLayer.h>
#include <qennrt/mathla/QeMathLA.h>
#include <qennrt/network/CQeNN.h>

namespace qenn_test {

inline const Json& NetworkVectorFile() {
  static const Json file = Json::ParseFile(std::string(QENN_VECTORS_DIR) + "/networks-cr.json");
  return file;
}

inline bool SameBits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

inline QeMathLA::vector<double> ToVector(const Json& array) {
  const std::vector<double> values = array.HexDoubles();
  QeMathLA::vector<double> v(static_cast<int>(values.size()), values.data());
  return v;
}

// {"rows", "cols", "data"} as a plain matrix of doubles.
inline QeMathLA::matrix<double> ToMatrix(const Json& m) {
  const std::vector<double> values = m["data"].HexDoubles();
  QeMathLA::matrix<double> out(m["rows"].AsInt(), m["cols"].AsInt(), values.data());
  return out;
}

// The same shape of single-precision values; every value in the file is
// exactly representable, so the conversion is exact.
inline QeMathLA::matrix<float> ToFloatMatrix(const Json& m) {
  const std::vector<double> values = m["data"].HexDoubles();
  std::vector<float> single(values.begin(), values.end());
  QeMathLA::matrix<float> out(m["rows"].AsInt(), m["cols"].AsInt(), single.data());
  return out;
}

inline CQeBaseLayer* NewLayer(const Json& layer) {
  const std::string& kind = layer["kind"].AsString();
  const int pes = layer["pes"].AsInt();
  if (kind == "CQeLayer") return new CQeLayer(pes);
  if (kind == "CQeSigmoidLayer") return new CQeSigmoidLayer(pes);
  if (kind == "CQeTanhLayer") return new CQeTanhLayer(pes);
  if (kind == "CQeRybLayer")
    return new CQeRybLayer(pes, layer["a"].HexDouble(), layer["b"].HexDouble());
  throw std::runtime_error("unknown layer kind " + kind);
}

// Layers and connections with their weights, in the file's order. Scaling is
// left to the caller, which also checks what the setters produce.
inline void BuildNetwork(const Json& desc, CQeNN& net) {
  const Json& layers = desc["layers"];
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const Json& l = layers[i];
    boost::shared_ptr<CQeBaseLayer> layer(NewLayer(l));
    const bool constant = l["constant"].AsBool();
    if (constant) layer->SetConstant(true);
    net.AppendLayer(layer);
    if (constant) {
      const std::vector<double> input = l["net_input"].HexDoubles();
      for (std::size_t k = 0; k < input.size(); ++k)
        net.GetLayer(static_cast<int>(i))->GetSink(0)[static_cast<int>(k)] = input[k];
    }
  }
  const Json& connections = desc["connections"];
  for (std::size_t c = 0; c < connections.size(); ++c) {
    const Json& conn = connections[c];
    const int i = conn["destination"].AsInt();
    const int j = conn["source"].AsInt();
    const bool full = conn["scheme"].AsString() == "full";
    net.CreateConnection(
        i, j, conn["weight_depth"].AsInt(),
        full ? CQeConnection::FullConnection : CQeConnection::CorrespondingConnection);
    const QeMathLA::matrix<double> w = ToMatrix(conn["weights"]);
    QeMathLA::matrix<double>& slot = net.GetConnectionMatrix(i, j, 0);
    for (int r = 0; r < w.Rows(); ++r)
      for (int col = 0; col < w.Cols(); ++col) slot(r, col) = w(r, col);
  }
}

}  // namespace qenn_test
