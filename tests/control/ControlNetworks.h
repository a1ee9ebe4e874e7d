// Dynamic networks for the state-space tests, described as tables: layers
// of every kind (the plug-in's polynomials too), self-connections, feedback
// from later layers, one-to-one connections, constant layers, nested
// networks, scaling on or off. Weights come from a seeded generator, so a
// case is the same network on every run.
#pragma once

#include <control/CQeStateSpace.h>
#include <control/CQeStateSpaceWorkspace.h>
#include <polnet/CQePolyLayer.h>

#include <qennrt/elements/CQeConnection.h>
#include <qennrt/elements/CQeLayer.h>
#include <qennrt/elements/CQeRybLayer.h>
#include <qennrt/elements/CQeSigmoidLayer.h>
#include <qennrt/elements/CQeTanhLayer.h>
#include <qennrt/network/CQeNN.h>

#include <boost/shared_ptr.hpp>

#include "ReproducibleValues.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ctltest {

enum class Kind { Identity, Sigmoid, Tanh, Ryb, Poly3, Nested };

constexpr CQeConnection::ConnectionScheme kFull = CQeConnection::FullConnection;
constexpr CQeConnection::ConnectionScheme kCorr = CQeConnection::CorrespondingConnection;

// Destination comes first: {2, 1} makes layer 2 read layer 1. When j is not below i, the source
// has not been computed yet in the current sample, which is what makes a network dynamic.
struct ConnDesc {
  int i;  // destination
  int j;  // source
  CQeConnection::ConnectionScheme scheme = kFull;
};

struct NetDesc;

struct LayerDesc {
  Kind kind;
  int pes = 1;
  bool constant = false;
  // Not owned, so the description must outlive every use of the table; the inner networks below
  // are function-local statics for that reason. The pointer also lets NetDesc and LayerDesc refer
  // to each other.
  const NetDesc* nested = nullptr;  // Kind::Nested
};

struct NetDesc {
  std::vector<LayerDesc> layers;
  std::vector<ConnDesc> conns;
};

using qenntest::Values;

// Declared ahead because Fill and MakeLayer call each other, once for each level of nesting.
inline boost::shared_ptr<CQeBaseLayer> MakeLayer(const LayerDesc& l, Values& v, double scale);

// All layers are appended before any connection, since connections name layers by index. The order
// also fixes the draws from v: constant and nested layers take theirs while being made, then each
// connection's weights follow row by row. Reordering any of this gives different networks for the
// same seed.
inline void Fill(CQeNN& net, const NetDesc& desc, Values& v, double scale) {
  for (const LayerDesc& l : desc.layers) {
    boost::shared_ptr<CQeBaseLayer> layer = MakeLayer(l, v, scale);
    net.AppendLayer(layer);
  }
  for (const ConnDesc& c : desc.conns) {
    net.CreateConnection(c.i, c.j, 6, c.scheme);
    QeMathLA::matrix<double>& w = net.GetConnectionMatrix(c.i, c.j, 0);
    for (int r = 0; r < w.Rows(); ++r)
      for (int q = 0; q < w.Cols(); ++q) w(r, q) = v.Next(scale);
  }
}

inline boost::shared_ptr<CQeBaseLayer> MakeLayer(const LayerDesc& l, Values& v, double scale) {
  boost::shared_ptr<CQeBaseLayer> layer;
  switch (l.kind) {
    case Kind::Identity:
      layer.reset(new CQeLayer(l.pes));
      break;
    case Kind::Sigmoid:
      layer.reset(new CQeSigmoidLayer(l.pes));
      break;
    case Kind::Tanh:
      layer.reset(new CQeTanhLayer(l.pes));
      break;
    case Kind::Ryb:
      layer.reset(new CQeRybLayer(l.pes, 1.1, -0.7));
      break;
    case Kind::Poly3: {
      auto* poly = new CQePoly3Layer(l.pes);
      poly->SetCoeff(0, 0.1);
      poly->SetCoeff(1, 0.8);
      poly->SetCoeff(2, -0.2);
      poly->SetCoeff(3, 0.05);
      layer.reset(poly);
      break;
    }
    // The nested pointer must be set for this kind, while pes is not used. The inner network is
    // filled from the same generator, so its weights are drawn before the outer connections'
    // weights.
    case Kind::Nested: {
      auto* nested = new CQeNN();
      Fill(*nested, *l.nested, v, scale);
      layer.reset(nested);
      break;
    }
  }
  // Nothing is expected to compute a constant layer, so its values are put in directly, drawn with
  // scale 1.0 whatever scale the weights use.
  if (l.constant) {
    layer->SetConstant(true);
    for (int k = 0; k < layer->GetSinkDim(); ++k) layer->GetSink(0)[k] = v.Next(1.0);
  }
  return layer;
}

// The scaling factors follow from the index and are not drawn from v, so a seed gives the same
// weights with scaling on or off. With 2 inputs im = {0.5, 0.75} and ib = {-0.3, -0.2}; with 1
// output om = {0.25} and ob = {2.0}. Dimensions are read after Fill, as they depend on the layers.
inline std::unique_ptr<CQeNN> Build(const NetDesc& desc, std::uint32_t seed, bool scaling,
                                    double scale = 0.8) {
  auto net = std::make_unique<CQeNN>();
  Values v(seed);
  Fill(*net, desc, v, scale);
  if (scaling) {
    const int nu = net->GetSinkDim(), ny = net->GetSourceDim();
    QeMathLA::vector<double> im(nu), ib(nu), om(ny), ob(ny);
    for (int k = 0; k < nu; ++k) {
      im[k] = 0.5 + 0.25 * k;
      ib[k] = -0.3 + 0.1 * k;
    }
    for (int k = 0; k < ny; ++k) {
      om[k] = 0.25 + 0.5 * k;
      ob[k] = 2.0 - k;
    }
    net->SetInputScaling(im, ib);
    net->SetOutputScaling(om, ob);
  }
  return net;
}

// An inner network that feeds itself: 2 -> tanh 3 (self-fed) -> 2.
inline const NetDesc& InnerDynamic() {
  static const NetDesc s{{{Kind::Identity, 2}, {Kind::Tanh, 3}, {Kind::Sigmoid, 2}},
                         {{1, 0}, {1, 1}, {2, 1}, {1, 2}}};
  return s;
}

// Purely feed-forward inside; in the table only the outer connection of the nested layer to itself
// gives it a state.
inline const NetDesc& InnerStatic() {
  static const NetDesc s{{{Kind::Identity, 2}, {Kind::Ryb, 2}}, {{1, 0}}};
  return s;
}

struct NamedNet {
  const char* name;
  NetDesc desc;
};

// The table of dynamic structures every behaviour is checked on.
inline const std::vector<NamedNet>& DynamicNetworks() {
  // Tests pick entries by position (1, 3 and 5) as well as by name, so new networks belong at the
  // end.
  static const std::vector<NamedNet> table = {
      {"loop_through_later_layer",
       {{{Kind::Identity, 1}, {Kind::Identity, 1}, {Kind::Identity, 1}}, {{1, 0}, {2, 1}, {1, 2}}}},
      {"self_fed_tanh",
       {{{Kind::Identity, 2}, {Kind::Tanh, 3}, {Kind::Identity, 1}}, {{1, 0}, {1, 1}, {2, 1}}}},
      {"self_fed_one_to_one",
       {{{Kind::Identity, 2}, {Kind::Sigmoid, 3}, {Kind::Ryb, 3}, {Kind::Identity, 2}},
        {{1, 0}, {2, 1}, {2, 2, kCorr}, {3, 2}}}},
      {"every_kind_with_feedback",
       {{{Kind::Identity, 2},
         {Kind::Sigmoid, 3},
         {Kind::Tanh, 2},
         {Kind::Ryb, 2},
         {Kind::Poly3, 2},
         {Kind::Identity, 2}},
        {{1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {1, 4}, {3, 3, kCorr}, {2, 5}, {5, 0}}}},
      {"constant_layer_and_dead_input_feedback",
       {{{Kind::Identity, 2}, {Kind::Tanh, 2, true}, {Kind::Tanh, 2}, {Kind::Identity, 1}},
        {{2, 0}, {2, 1}, {1, 2}, {2, 2}, {3, 2}, {0, 3}}}},
      {"nested_dynamic",
       {{{Kind::Identity, 2}, {Kind::Nested, 0, false, &InnerDynamic()}, {Kind::Tanh, 2}},
        {{1, 0}, {2, 1}, {1, 2}}}},
      {"nested_static_fed_back",
       {{{Kind::Identity, 2}, {Kind::Nested, 0, false, &InnerStatic()}, {Kind::Poly3, 1}},
        {{1, 0}, {1, 1}, {2, 1}}}},
  };
  return table;
}

// Advances v by n draws, so the order of calls on one generator decides the values. With n = 0 the
// result is empty and v is untouched.
inline std::vector<double> RandomVector(int n, Values& v, double scale) {
  std::vector<double> out(static_cast<std::size_t>(n));
  for (double& e : out) e = v.Next(scale);
  return out;
}

}  // namespace ctltest
