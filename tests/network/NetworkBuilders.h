// Small networks for the network tests, described as tables of layers and
// connections, with reproducible weights that do not touch rand().
#pragma once

#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ReproducibleValues.h"

#include <qennrt/elements/CQeConnection.h>
#include <qennrt/elements/CQeLayer.h>
#include <qennrt/elements/CQeRybLayer.h>
#include <qennrt/elements/CQeSigmoidLayer.h>
#include <qennrt/elements/CQeTanhLayer.h>
#include <qennrt/mathla/QeMathLA.h>
#include <qennrt/network/CQeNN.h>

namespace nettest {

enum class Kind { Identity, Sigmoid, Tanh, Ryb };

// A layer's position in the table is its index in the network, because Build appends the layers in
// table order; ConnDesc refers to layers by that index.
struct LayerDesc {
  Kind kind;
  int pes;
  bool constant = false;
};

constexpr CQeConnection::ConnectionScheme kFull = CQeConnection::FullConnection;
constexpr CQeConnection::ConnectionScheme kCorr = CQeConnection::CorrespondingConnection;

struct ConnDesc {
  int i;  // destination
  int j;  // source
  CQeConnection::ConnectionScheme scheme = kFull;
  // Handed to CreateConnection as the depth. The passes in ReferenceNetwork.h use weight matrices
  // 0 to 5 of a connection, six in all.
  int depth = 6;
};

// Identity leaves the switch and gets the plain CQeLayer at the end.
inline boost::shared_ptr<CQeBaseLayer> MakeLayer(Kind kind, int pes) {
  switch (kind) {
    case Kind::Sigmoid:
      return boost::shared_ptr<CQeBaseLayer>(new CQeSigmoidLayer(pes));
    case Kind::Tanh:
      return boost::shared_ptr<CQeBaseLayer>(new CQeTanhLayer(pes));
    case Kind::Ryb:
      return boost::shared_ptr<CQeBaseLayer>(new CQeRybLayer(pes, 1.1, -1.0));
    case Kind::Identity:
      break;
  }
  return boost::shared_ptr<CQeBaseLayer>(new CQeLayer(pes));
}

using qenntest::Values;

inline QeMathLA::vector<double> Vec(std::initializer_list<double> values) {
  std::vector<double> v(values);
  return QeMathLA::vector<double>(static_cast<int>(v.size()), v.data());
}

// Builds the network and gives every slot-0 weight a value in
// [-weightScale, weightScale]. A constant layer gets a fixed net input.
inline void Build(CQeNN& net, const std::vector<LayerDesc>& layers,
                  const std::vector<ConnDesc>& conns, std::uint32_t seed = 1,
                  double weightScale = 0.9) {
  // One generator supplies both the constant layers and the weights, in table order. Marking a
  // 3-element layer constant therefore takes three values first and shifts every weight that
  // follows, even with the same seed.
  Values values(seed);
  for (const LayerDesc& l : layers) {
    boost::shared_ptr<CQeBaseLayer> layer = MakeLayer(l.kind, l.pes);
    if (l.constant) {
      layer->SetConstant(true);
      for (int k = 0; k < l.pes; ++k) layer->GetSink(0)[k] = values.Next(1.0);
    }
    net.AppendLayer(layer);
  }
  // Connections come after all layers, since both of their ends are given as layer indices.
  for (const ConnDesc& c : conns) {
    net.CreateConnection(c.i, c.j, c.depth, c.scheme);
    QeMathLA::matrix<double>& w = net.GetConnectionMatrix(c.i, c.j, 0);
    // The bounds come from the matrix itself, so the same loop fills a full connection and a
    // corresponding one, whose weights the passes read from row 0.
    for (int r = 0; r < w.Rows(); ++r)
      for (int q = 0; q < w.Cols(); ++q) w(r, q) = values.Next(weightScale);
  }
}

// Streams its arguments into one string (for test messages).
template <typename... Args>
std::string Text(const Args&... args) {
  std::ostringstream os;
  (os << ... << args);
  return os.str();
}

inline std::vector<double> Std(const QeMathLA::vector<double>& v) {
  return std::vector<double>(v.data, v.data + v.size);
}

// This runs the network and so changes its state; with a dynamic network, a second call continues
// from the first.
inline QeMathLA::vector<double> Output(CQeNN& net, const QeMathLA::vector<double>& x) {
  net.CalculateOutput(x);
  QeMathLA::vector<double> y;
  net.GetOutput(y);
  return y;
}

}  // namespace nettest
