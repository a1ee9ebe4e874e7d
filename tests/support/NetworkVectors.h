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

#include <JsonData.h>

#include <qennrt/elements/CQeConnection.h>
#include <qennrt/elements/CQeLayer.h>
#include <qennrt/elements/CQeRybLayer.h>
#include <qennrt/elements/CQeSigmoidLayer.h>
#include <qennrt/elements/CQeTanhLayer.h>
#include <qennrt/mathla/QeMathLA.h>
#include <qennrt/network/CQeNN.h>

namespace qenn_test {

inline const Json& NetworkVectorFile() {
  static const Json file = ReadJsonFile(std::string(QENN_VECTORS_DIR) + "/networks-cr.json");
  return file;
}

inline bool SameBits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

inline QeMathLA::vector<double> ToVector(const Json& array) {
  const std::vector<double> values = HexDoubles(array);
  QeMathLA::vector<double> v(static_cast<int>(values.size()), values.data());
  return v;
}

// {"rows", "cols", "data"} as a plain matrix of doubles.
inline QeMathLA::matrix<double> ToMatrix(const Json& m) {
  const std::vector<double> values = HexDoubles(m.at("data"));
  QeMathLA::matrix<double> out(m.at("rows").get<int>(), m.at("cols").get<int>(), values.data());
  return out;
}

// The same shape of single-precision values; every value in the file is
// exactly representable, so the conversion is exact.
inline QeMathLA::matrix<float> ToFloatMatrix(const Json& m) {
  const std::vector<double> values = HexDoubles(m.at("data"));
  std::vector<float> single(values.begin(), values.end());
  QeMathLA::matrix<float> out(m.at("rows").get<int>(), m.at("cols").get<int>(), single.data());
  return out;
}

inline CQeBaseLayer* NewLayer(const Json& layer) {
  const std::string kind = layer.at("kind").get<std::string>();
  const int pes = layer.at("pes").get<int>();
  if (kind == "CQeLayer") return new CQeLayer(pes);
  if (kind == "CQeSigmoidLayer") return new CQeSigmoidLayer(pes);
  if (kind == "CQeTanhLayer") return new CQeTanhLayer(pes);
  if (kind == "CQeRybLayer")
    return new CQeRybLayer(pes, HexDouble(layer.at("a")), HexDouble(layer.at("b")));
  throw std::runtime_error("unknown layer kind " + kind);
}

// Layers and connections with their weights, in the file's order. Scaling is
// left to the caller, which also checks what the setters produce.
inline void BuildNetwork(const Json& desc, CQeNN& net) {
  const Json& layers = desc.at("layers");
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const Json& l = layers[i];
    boost::shared_ptr<CQeBaseLayer> layer(NewLayer(l));
    const bool constant = l.at("constant").get<bool>();
    if (constant) layer->SetConstant(true);
    net.AppendLayer(layer);
    if (constant) {
      const std::vector<double> input = HexDoubles(l.at("net_input"));
      for (std::size_t k = 0; k < input.size(); ++k)
        net.GetLayer(static_cast<int>(i))->GetSink(0)[static_cast<int>(k)] = input[k];
    }
  }
  const Json& connections = desc.at("connections");
  for (std::size_t c = 0; c < connections.size(); ++c) {
    const Json& conn = connections[c];
    const int i = conn.at("destination").get<int>();
    const int j = conn.at("source").get<int>();
    const bool full = conn.at("scheme").get<std::string>() == "full";
    net.CreateConnection(
        i, j, conn.at("weight_depth").get<int>(),
        full ? CQeConnection::FullConnection : CQeConnection::CorrespondingConnection);
    const QeMathLA::matrix<double> w = ToMatrix(conn.at("weights"));
    QeMathLA::matrix<double>& slot = net.GetConnectionMatrix(i, j, 0);
    for (int r = 0; r < w.Rows(); ++r)
      for (int col = 0; col < w.Cols(); ++col) slot(r, col) = w(r, col);
  }
}

}  // namespace qenn_test
