// The static network: its structure, the steady-state gains of self-fed
// layers, and starting a dynamic network in its steady state.
#include <bit>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <NetworkVectors.h>

#include "NetworkBuilders.h"

namespace {

using nettest::kCorr;
using nettest::kFull;
using nettest::Kind;
using nettest::Vec;
using qenn_test::Json;
using qenn_test::SameBits;

// Input 1 -> identity layer 1 with feed-forward weight 1.0 and a self-connection
// of the given weights (one row for a corresponding connection, n x n for a
// full one).
void BuildSelfFed(CQeNN& net, int pes, CQeConnection::ConnectionScheme scheme,
                  const std::vector<double>& self) {
  nettest::Build(net, {{Kind::Identity, pes}, {Kind::Identity, pes}},
                 {{1, 0, kCorr}, {1, 1, scheme}});
  net.GetConnectionMatrix(1, 0, 0).Fill(1.0);
  QeMathLA::matrix<double>& w = net.GetConnectionMatrix(1, 1, 0);
  ASSERT_EQ(w.Rows() * w.Cols(), static_cast<int>(self.size()));
  for (int r = 0; r < w.Rows(); ++r)
    for (int c = 0; c < w.Cols(); ++c) w(r, c) = self[r * w.Cols() + c];
}

// The gain matrix of the sub-network standing for layer i of a static network.
QeMathLA::matrix<double>& GainOf(CQeNN& st, int i) {
  CQeNN* sub = static_cast<CQeNN*>(st.GetLayer(i));
  return sub->GetConnectionMatrix(1, 0, 0);
}

TEST(StaticNetwork, AFeedForwardNetworkIsItsOwnStaticNetwork) {
  CQeNN empty;
  EXPECT_EQ(empty.GetStaticNN(), &empty);

  CQeNN net;
  nettest::Build(net, {{Kind::Identity, 2}, {Kind::Tanh, 3}, {Kind::Identity, 1}},
                 {{1, 0}, {2, 1}, {2, 0}});
  EXPECT_EQ(net.GetStaticNN(), &net);
  EXPECT_EQ(net.GetStaticNN(), &net);
  // Its steady state for an input is its output for that input.
  const QeMathLA::vector<double> x = Vec({0.3, -0.2});
  const std::vector<double> want = nettest::Std(nettest::Output(net, x));
  nettest::Output(net, Vec({5.0, 5.0}));
  net.InitializeDynamics(x);
  QeMathLA::vector<double> y;
  net.GetOutput(y);
  EXPECT_EQ(nettest::Std(y), want);
}

TEST(StaticNetwork, OnePESelfFedLayerBecomesATwoLayerGainNetwork) {
  CQeNN net;
  BuildSelfFed(net, 1, kFull, {0.5});
  net.GetConnection(1, 1)->SetRegularizationFactor(0.25);

  CQeNN* st = net.GetStaticNN();
  ASSERT_NE(st, &net);
  EXPECT_EQ(net.GetStaticNN(), st);
  ASSERT_EQ(st->GetNumLayers(), 2);
  EXPECT_STREQ(st->GetLayer(0)->GetId(), "CQeLayer");
  EXPECT_EQ(st->GetConnection(1, 1), nullptr);
  ASSERT_NE(st->GetConnection(1, 0), nullptr);
  EXPECT_FALSE(st->IsDynamic());
  EXPECT_EQ(st->GetStaticNN(), st);

  ASSERT_STREQ(st->GetLayer(1)->GetId(), "CQeNN");
  CQeNN* sub = static_cast<CQeNN*>(st->GetLayer(1));
  ASSERT_EQ(sub->GetNumLayers(), 2);
  for (int k = 0; k < 2; ++k) {
    EXPECT_STREQ(sub->GetLayer(k)->GetId(), "CQeLayer");
    EXPECT_EQ(sub->GetLayer(k)->GetSinkDim(), 1);
  }
  EXPECT_EQ(sub->GetConnection(0, 0), nullptr);
  EXPECT_EQ(sub->GetConnection(1, 1), nullptr);
  EXPECT_EQ(sub->GetConnection(0, 1), nullptr);
  EXPECT_EQ(sub->GetInScaleMult().size, 0);
  EXPECT_EQ(sub->GetPeriod(), 60);
  EXPECT_EQ(sub->GetStaticNN(), sub);

  // The gain connection takes the self-connection's scheme, regularization
  // factor and weight depth; only slot 0 holds anything.
  CQeConnection* g = sub->GetConnection(1, 0);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->GetConnectionScheme(), CQeConnection::FullConnection);
  EXPECT_EQ(g->GetRegularizationFactor(), 0.25);
  EXPECT_EQ(g->GetWeightDepth(), 6);
  ASSERT_EQ(g->GetWeightMatrix(0).Rows(), 1);
  ASSERT_EQ(g->GetWeightMatrix(0).Cols(), 1);
  EXPECT_EQ(g->GetWeightMatrix(0)(0, 0), 2.0);
  for (int slot = 1; slot < 6; ++slot) EXPECT_EQ(g->GetWeightMatrix(slot).data, nullptr);
  EXPECT_EQ(g->GetSink(), static_cast<CQeConnSink*>(sub->GetLayer(1)));
  EXPECT_EQ(g->GetSource(), static_cast<CQeConnSource*>(sub->GetLayer(0)));

  // The feed-forward connection now feeds the sub-network.
  EXPECT_EQ(st->GetConnection(1, 0)->GetSink(), static_cast<CQeConnSink*>(sub));

  EXPECT_EQ(nettest::Std(nettest::Output(*st, Vec({3.0}))), std::vector<double>{6.0});
  EXPECT_EQ(nettest::Std(nettest::Output(*st, Vec({-1.5}))), std::vector<double>{-3.0});
}

struct OneRowGainCase {
  const char* name;
  double w;
  double gain;
};

const OneRowGainCase kOneRowGains[] = {
    {"half", 0.5, 2.0},
    {"negative", -1.0, 0.5},
    {"exactly one: the gain is 1 - w", 1.0, 0.0},
    {"within 1e-10 of one: the gain is 1 - w", 1.0 - 0x1p-40, 0x1p-40},
    {"just beyond 1e-10 of one: inverted", 1.0 - 0x1p-30, 0x1p30},
    {"above one", 1.0 + 0x1p-40, -0x1p-40},
    {"zero", 0.0, 1.0},
};

TEST(StaticNetworkGain, OneRowGainIsTheReciprocalOfOneMinusW) {
  for (const OneRowGainCase& c : kOneRowGains) {
    SCOPED_TRACE(c.name);
    CQeNN net;
    BuildSelfFed(net, 1, kFull, {c.w});
    QeMathLA::matrix<double>& g = GainOf(*net.GetStaticNN(), 1);
    ASSERT_EQ(g.Rows(), 1);
    ASSERT_EQ(g.Cols(), 1);
    EXPECT_TRUE(SameBits(g(0, 0), c.gain)) << std::hexfloat << g(0, 0);
  }
}

TEST(StaticNetworkGain, CorrespondingAndDiagonalFullSelfConnectionsAgree) {
  CQeNN corr;
  BuildSelfFed(corr, 2, kCorr, {0.5, 0.75});
  QeMathLA::matrix<double>& gc = GainOf(*corr.GetStaticNN(), 1);
  ASSERT_EQ(gc.Rows(), 1);
  ASSERT_EQ(gc.Cols(), 2);
  EXPECT_EQ(gc(0, 0), 2.0);
  EXPECT_EQ(gc(0, 1), 4.0);
  EXPECT_EQ(static_cast<CQeNN*>(corr.GetStaticNN()->GetLayer(1))
                ->GetConnection(1, 0)
                ->GetConnectionScheme(),
            CQeConnection::CorrespondingConnection);

  CQeNN full;
  BuildSelfFed(full, 2, kFull, {0.5, 0.0, 0.0, 0.75});
  QeMathLA::matrix<double>& gf = GainOf(*full.GetStaticNN(), 1);
  ASSERT_EQ(gf.Rows(), 2);
  ASSERT_EQ(gf.Cols(), 2);
  EXPECT_TRUE(SameBits(gf(0, 0), 2.0)) << std::hexfloat << gf(0, 0);
  EXPECT_TRUE(SameBits(gf(1, 1), 4.0)) << std::hexfloat << gf(1, 1);
  EXPECT_EQ(gf(0, 1), 0.0);
  EXPECT_EQ(gf(1, 0), 0.0);

  // Both static networks map the same input to the same output, bit for bit.
  const QeMathLA::vector<double> u = Vec({0.3, -1.7});
  EXPECT_EQ(nettest::Std(nettest::Output(*corr.GetStaticNN(), u)),
            nettest::Std(nettest::Output(*full.GetStaticNN(), u)));
}

TEST(StaticNetworkGain, FullSelfConnectionGetsTheInverseOfIMinusW) {
  // Non-diagonal; I - W = [[0.75, -0.5], [0.25, 1.25]], determinant 1.0625.
  const std::vector<double> w = {0.25, 0.5, -0.25, -0.25};
  CQeNN net;
  BuildSelfFed(net, 2, kFull, w);
  QeMathLA::matrix<double>& g = GainOf(*net.GetStaticNN(), 1);
  ASSERT_EQ(g.Rows(), 2);
  ASSERT_EQ(g.Cols(), 2);
  // The decomposition behind the pseudo-inverse takes its hypotenuses in
  // single precision, so the gain is as accurate as that, not more.
  const double det = 0.75 * 1.25 + 0.5 * 0.25;
  const double want[2][2] = {{1.25 / det, 0.5 / det}, {-0.25 / det, 0.75 / det}};
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c) EXPECT_NEAR(g(r, c), want[r][c], 1e-6) << r << ", " << c;

  // A singular I - W (an eigenvalue of W at exactly 1) still gives a finite
  // gain: the pseudo-inverse drops the direction that never settles.
  CQeNN singular;
  BuildSelfFed(singular, 2, kFull, {1.0, 0.0, 0.0, 0.5});
  QeMathLA::matrix<double>& gs = GainOf(*singular.GetStaticNN(), 1);
  EXPECT_EQ(gs(0, 0), 0.0);
  EXPECT_NEAR(gs(1, 1), 2.0, 1e-6);
}

TEST(StaticNetwork, KeepsTheLayerCountAndOnlyTheConnectionsBelowTheDiagonal) {
  CQeNN net;
  nettest::Build(net,
                 {{Kind::Identity, 2}, {Kind::Tanh, 3}, {Kind::Identity, 2}, {Kind::Sigmoid, 2}},
                 {{1, 0}, {2, 1}, {2, 2}, {3, 2}, {3, 0}, {0, 2}, {1, 3}, {1, 1}});
  CQeNN* st = net.GetStaticNN();
  ASSERT_NE(st, &net);
  ASSERT_EQ(st->GetNumLayers(), 4);
  const std::set<std::pair<int, int>> kept = {{1, 0}, {2, 1}, {3, 2}, {3, 0}};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      EXPECT_EQ(st->GetConnection(i, j) != nullptr, kept.count({i, j}) == 1) << i << ", " << j;

  // Both self-fed layers (1 and 2) are sub-networks with their sizes; the
  // others are clones of their own kind.
  EXPECT_STREQ(st->GetLayer(0)->GetId(), "CQeLayer");
  EXPECT_STREQ(st->GetLayer(1)->GetId(), "CQeNN");
  EXPECT_STREQ(st->GetLayer(2)->GetId(), "CQeNN");
  EXPECT_STREQ(st->GetLayer(3)->GetId(), "CQeSigmoidLayer");
  for (int i = 0; i < 4; ++i) {
    EXPECT_NE(st->GetLayer(i), net.GetLayer(i));
    EXPECT_EQ(st->GetLayer(i)->GetSinkDim(), net.GetLayer(i)->GetSinkDim());
    EXPECT_EQ(st->GetLayer(i)->GetSourceDim(), net.GetLayer(i)->GetSourceDim());
  }
  // The connections into and out of a sub-network reach it, not the layer
  // it replaced.
  EXPECT_EQ(st->GetConnection(2, 1)->GetSource(), static_cast<CQeConnSource*>(st->GetLayer(1)));
  EXPECT_EQ(st->GetConnection(2, 1)->GetSink(), static_cast<CQeConnSink*>(st->GetLayer(2)));
  EXPECT_EQ(st->GetConnection(3, 2)->GetSource(), static_cast<CQeConnSource*>(st->GetLayer(2)));
  EXPECT_EQ(st->GetStaticNN(), st);
}

TEST(StaticNetwork, SharesBelowDiagonalWeightsAndScalingWithTheDynamicNetwork) {
  CQeNN net;
  nettest::Build(net, {{Kind::Identity, 2}, {Kind::Tanh, 3}, {Kind::Identity, 3}},
                 {{1, 0}, {2, 1}, {2, 2}});
  QeMathLA::vector<double> mult = Vec({2.0, 0.5});
  QeMathLA::vector<double> bias = Vec({0.1, -0.1});
  net.SetInputScaling(mult, bias);
  net.SetOutputScaling(mult, bias);
  net.SetPeriod(17);
  net.GetTagArray().AddTag("FIC-101");

  CQeNN* st = net.GetStaticNN();
  ASSERT_NE(st, &net);
  EXPECT_EQ(st->GetPeriod(), 17);
  EXPECT_EQ(st->GetTagArray(), net.GetTagArray());
  EXPECT_EQ(st->GetInScaleMult().data, net.GetInScaleMult().data);
  EXPECT_EQ(st->GetInScaleBias().data, net.GetInScaleBias().data);
  EXPECT_EQ(st->GetInInvScaleMult().data, net.GetInInvScaleMult().data);
  EXPECT_EQ(st->GetInInvScaleBias().data, net.GetInInvScaleBias().data);
  EXPECT_EQ(st->GetOutScaleMult().data, net.GetOutScaleMult().data);
  EXPECT_EQ(st->GetOutScaleBias().data, net.GetOutScaleBias().data);
  EXPECT_EQ(st->GetOutInvScaleMult().data, net.GetOutInvScaleMult().data);
  EXPECT_EQ(st->GetOutInvScaleBias().data, net.GetOutInvScaleBias().data);

  // In-place changes keep the static network: shared weights follow, the
  // gain keeps the value derived from the old self-weights.
  const double gain = GainOf(*st, 2)(0, 0);
  net.GetConnectionMatrix(1, 0, 0)(2, 1) = 0.375;
  net.GetConnectionMatrix(2, 1, 0)(0, 2) = -0.625;
  net.GetConnectionMatrix(2, 2, 0)(0, 0) += 0.5;
  ASSERT_EQ(net.GetStaticNN(), st);
  EXPECT_EQ(st->GetConnectionMatrix(1, 0, 0)(2, 1), 0.375);
  EXPECT_EQ(st->GetConnectionMatrix(2, 1, 0)(0, 2), -0.625);
  EXPECT_TRUE(SameBits(GainOf(*st, 2)(0, 0), gain));
  net.GetInScaleMult()[0] = 4.0;
  EXPECT_EQ(st->GetInScaleMult()[0], 4.0);
}

TEST(StaticNetwork, IsDerivedAgainAfterARelease) {
  CQeNN net;
  BuildSelfFed(net, 1, kFull, {0.5});
  EXPECT_EQ(GainOf(*net.GetStaticNN(), 1)(0, 0), 2.0);

  // A new self-weight takes effect at the next derivation.
  QeMathLA::matrix<double> w(1, 1);
  w(0, 0) = 0.75;
  net.SetConnectionMatrix(w, 1, 1, 0);
  EXPECT_EQ(GainOf(*net.GetStaticNN(), 1)(0, 0), 4.0);

  boost::shared_ptr<CQeBaseLayer> extra(new CQeTanhLayer(2));
  net.AppendLayer(extra);
  net.CreateConnection(2, 1, 6, kFull);
  CQeNN* st = net.GetStaticNN();
  ASSERT_EQ(st->GetNumLayers(), 3);
  EXPECT_STREQ(st->GetLayer(2)->GetId(), "CQeTanhLayer");
  EXPECT_NE(st->GetConnection(2, 1), nullptr);

  // Assigned a feed-forward network, it is its own static network.
  CQeNN copy;
  nettest::Build(copy, {{Kind::Identity, 1}, {Kind::Identity, 1}}, {{1, 0}});
  net = copy;
  EXPECT_EQ(net.GetStaticNN(), &net);
}

// A dynamic network holding a nested dynamic network as its layer 1; the
// nested one feeds its own layer 1.
void BuildNested(CQeNN& outer) {
  CQeNN* inner = new CQeNN();
  boost::shared_ptr<CQeBaseLayer> innerPtr(inner);
  BuildSelfFed(*inner, 1, kFull, {0.5});
  boost::shared_ptr<CQeBaseLayer> in(new CQeLayer(1));
  boost::shared_ptr<CQeBaseLayer> out(new CQeTanhLayer(1));
  outer.AppendLayer(in);
  outer.AppendLayer(innerPtr);
  outer.AppendLayer(out);
  outer.CreateConnection(1, 0, 6, kFull);
  outer.CreateConnection(2, 1, 6, kFull);
  outer.GetConnectionMatrix(1, 0, 0)(0, 0) = 1.0;
  outer.GetConnectionMatrix(2, 1, 0)(0, 0) = 0.25;
}

TEST(StaticNetwork, NestedNetworksBecomeStaticInTurn) {
  CQeNN outer;
  BuildNested(outer);
  ASSERT_TRUE(outer.IsDynamic());
  CQeNN* st = outer.GetStaticNN();
  ASSERT_NE(st, &outer);
  EXPECT_FALSE(st->IsDynamic());
  EXPECT_EQ(st->GetStaticNN(), st);

  ASSERT_STREQ(st->GetLayer(1)->GetId(), "CQeNN");
  CQeNN* inner = static_cast<CQeNN*>(st->GetLayer(1));
  EXPECT_NE(inner, outer.GetLayer(1));
  EXPECT_EQ(inner->GetConnection(1, 1), nullptr);
  EXPECT_EQ(GainOf(*inner, 1)(0, 0), 2.0);
  // The nested dynamic network itself keeps its self-connection.
  EXPECT_NE(static_cast<CQeNN*>(outer.GetLayer(1))->GetConnection(1, 1), nullptr);

  // The steady state of the whole: tanh(0.25 * 2u), and the dynamic network
  // started there stays there.
  const double u = 0.8;
  EXPECT_EQ(nettest::Std(nettest::Output(*st, Vec({u}))),
            std::vector<double>{QeMathLA::Tanh(0.5 * u)});
  outer.InitializeDynamics(Vec({u}));
  QeMathLA::vector<double> y;
  outer.GetOutput(y);
  EXPECT_EQ(nettest::Std(y), std::vector<double>{QeMathLA::Tanh(0.5 * u)});
  EXPECT_EQ(nettest::Std(nettest::Output(outer, Vec({u}))),
            std::vector<double>{QeMathLA::Tanh(0.5 * u)});
}

// Steady state of the simplest recurrence, exact for values whose arithmetic
// is exact: 0 -> 1 with feed-forward weight 1.0 and self-weight w.
TEST(SteadyState, OnePESelfFedLayerStartsAndStaysAtUOverOneMinusW) {
  const struct {
    double w, u;
  } cases[] = {{0.5, 3.0}, {0.75, -2.0}, {-0.5, 1.5}, {0.875, 0.25}, {0.0, 7.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(nettest::Text("w = ", c.w, ", u = ", c.u));
    CQeNN net;
    BuildSelfFed(net, 1, kFull, {c.w});
    const double settled = c.u / (1.0 - c.w);
    net.InitializeDynamics(Vec({c.u}));
    QeMathLA::vector<double> y;
    net.GetOutput(y);
    EXPECT_EQ(nettest::Std(y), std::vector<double>{settled});
    for (int step = 0; step < 3; ++step)
      EXPECT_EQ(nettest::Std(nettest::Output(net, Vec({c.u}))), std::vector<double>{settled});
  }
}

struct SteadyStateCase {
  const char* name;
  std::vector<nettest::LayerDesc> layers;
  std::vector<nettest::ConnDesc> conns;
  double weightScale;
  bool inputScaling;
  // How far the start may be from the next evaluations and from a long run:
  // a full multi-PE gain carries the single-precision hypotenuses of its
  // decomposition, a one-row gain only double rounding.
  double tolerance;
};

// Every self-fed layer is an identity layer; nonlinear layers sit before and
// after them. Weights are small enough that the recurrences converge (a full
// self-connection's row sums stay below 1 in magnitude).
const SteadyStateCase kSteadyStateCases[] = {
    {"one-PE full self-connection",
     {{Kind::Identity, 2}, {Kind::Tanh, 3}, {Kind::Identity, 1}, {Kind::Sigmoid, 2}},
     {{1, 0}, {2, 1}, {2, 2}, {3, 2}, {3, 1}},
     0.9,
     false,
     1e-13},
    {"corresponding self-connection",
     {{Kind::Identity, 3}, {Kind::Sigmoid, 4}, {Kind::Identity, 4}, {Kind::Tanh, 2}},
     {{1, 0}, {2, 1}, {2, 2, kCorr}, {3, 2}},
     0.9,
     true,
     1e-13},
    {"multi-PE full self-connection",
     {{Kind::Identity, 2}, {Kind::Tanh, 4}, {Kind::Identity, 3}, {Kind::Sigmoid, 2}},
     {{1, 0}, {2, 1}, {2, 2}, {3, 2}, {3, 0}},
     0.3,
     true,
     1e-7},
    {"two self-fed layers in a row",
     {{Kind::Identity, 2}, {Kind::Identity, 3}, {Kind::Tanh, 2}, {Kind::Identity, 2}},
     {{1, 0}, {1, 1}, {2, 1}, {3, 2}, {3, 3, kCorr}},
     0.3,
     false,
     1e-7},
};

void Prepare(CQeNN& net, const SteadyStateCase& c) {
  nettest::Build(net, c.layers, c.conns, 7, c.weightScale);
  if (c.inputScaling) {
    QeMathLA::vector<double> mult = Vec({1.5, -0.5, 2.0});
    QeMathLA::vector<double> bias = Vec({0.25, 0.1, -0.3});
    QeMathLA::vector<double> m(net.GetInputLayer()->GetSinkDim(), mult.data);
    QeMathLA::vector<double> b(net.GetInputLayer()->GetSinkDim(), bias.data);
    net.SetInputScaling(m, b);
  }
}

TEST(SteadyState, InitializedNetworkStaysAtTheStateALongRunSettlesAt) {
  for (const SteadyStateCase& c : kSteadyStateCases) {
    SCOPED_TRACE(c.name);
    CQeNN net;
    Prepare(net, c);
    ASSERT_TRUE(net.IsDynamic());
    QeMathLA::vector<double> u(net.GetInputLayer()->GetSinkDim());
    for (int k = 0; k < u.size; ++k) u[k] = 0.4 - 0.3 * k;

    net.InitializeDynamics(u);
    QeMathLA::vector<double> start;
    net.GetOutput(start);
    // The static network's output is where the dynamic one was put.
    EXPECT_EQ(nettest::Std(nettest::Output(*net.GetStaticNN(), u)), nettest::Std(start));
    for (int step = 0; step < 5; ++step) {
      QeMathLA::vector<double> y = nettest::Output(net, u);
      for (int k = 0; k < y.size; ++k)
        EXPECT_NEAR(y[k], start[k], c.tolerance) << "step " << step << ", output " << k;
    }

    CQeNN rest;
    Prepare(rest, c);
    QeMathLA::vector<double> settled;
    for (int step = 0; step < 3000; ++step) settled = nettest::Output(rest, u);
    for (int k = 0; k < settled.size; ++k) EXPECT_NEAR(settled[k], start[k], c.tolerance) << k;
  }
}

TEST(SteadyState, InitializeFromAnotherNetworkCopiesDepthZeroStateOfMatchingLayers) {
  CQeNN net;
  nettest::Build(net, {{Kind::Identity, 2}, {Kind::Tanh, 3}, {Kind::Identity, 3}},
                 {{1, 0}, {2, 1}, {2, 2}});
  CQeNN from;
  nettest::Build(from, {{Kind::Identity, 2}, {Kind::Tanh, 4}, {Kind::Identity, 3}},
                 {{1, 0}, {2, 1}});
  for (int i = 0; i < 3; ++i) {
    CQeBaseLayer* l = from.GetLayer(i);
    for (int k = 0; k < l->GetSourceDim(); ++k) {
      l->GetSource(0)[k] = 10.0 * i + k + 1.0;
      l->GetDerivSource(0)[k] = -(10.0 * i + k + 1.0);
    }
  }
  net.InitializeDynamics(&from);
  for (int i : {0, 2}) {
    CQeBaseLayer* l = net.GetLayer(i);
    EXPECT_EQ(nettest::Std(l->GetSource(0)), nettest::Std(from.GetLayer(i)->GetSource(0))) << i;
    EXPECT_EQ(nettest::Std(l->GetDerivSource(0)), nettest::Std(from.GetLayer(i)->GetDerivSource(0)))
        << i;
    EXPECT_NE(l->GetSource(0).data, from.GetLayer(i)->GetSource(0).data) << i;
  }
  // Layer 1 has another PE count and is left alone.
  EXPECT_EQ(nettest::Std(net.GetLayer(1)->GetSource(0)), std::vector<double>(3, 0.0));

  // Another layer count, or a network that is not dynamic: nothing happens.
  CQeNN shorter;
  nettest::Build(shorter, {{Kind::Identity, 2}, {Kind::Identity, 3}}, {{1, 0}});
  shorter.GetLayer(0)->GetSource(0)[0] = 99.0;
  net.InitializeDynamics(&shorter);
  EXPECT_EQ(net.GetLayer(0)->GetSource(0)[0], 1.0);
  CQeNN plain;
  nettest::Build(plain, {{Kind::Identity, 2}, {Kind::Tanh, 3}, {Kind::Identity, 3}},
                 {{1, 0}, {2, 1}});
  plain.InitializeDynamics(&from);
  EXPECT_EQ(plain.GetLayer(0)->GetSource(0)[0], 0.0);
}

void ExpectBits(const QeMathLA::vector<double>& got, const Json& expected, const char* what) {
  const std::vector<double> want = qenn_test::HexDoubles(expected);
  ASSERT_EQ(got.size, static_cast<int>(want.size())) << what;
  for (int k = 0; k < got.size; ++k)
    EXPECT_TRUE(SameBits(got[k], want[k]))
        << what << "[" << k << "]: " << std::hexfloat << got[k] << " != " << want[k];
}

// The dynamic case of the expected-results folder, through its static
// steps: the gain of the self-fed output layer and the state it starts from.
TEST(StaticNetworkVectors, DynamicFeedbackReplayMatchesExpectedBits) {
  const Json& networks = qenn_test::NetworkVectorFile().at("networks");
  const Json* desc = nullptr;
  for (std::size_t n = 0; n < networks.size(); ++n)
    if (networks[n].at("name").get<std::string>() == "dynamic_feedback") desc = &networks[n];
  ASSERT_NE(desc, nullptr);

  CQeNN net;
  qenn_test::BuildNetwork(*desc, net);
  ASSERT_TRUE(desc->at("input_scaling").is_null());
  ASSERT_TRUE(desc->at("output_scaling").is_null());
  const Json& steps = desc->at("steps");
  int staticSteps = 0;
  for (std::size_t s = 0; s < steps.size(); ++s) {
    const Json& step = steps[s];
    const std::string call = step.at("call").get<std::string>();
    SCOPED_TRACE(nettest::Text("step ", s, " ", call));
    const Json& e = step.at("expected");
    QeMathLA::vector<double> y;
    if (call == "CalculateOutput") {
      net.CalculateOutput(qenn_test::ToVector(step.at("x")));
      net.GetOutput(y);
      ExpectBits(y, e.at("y"), "y");
    } else if (call == "InitializeDynamics") {
      ++staticSteps;
      net.InitializeDynamics(qenn_test::ToVector(step.at("x")));
      net.GetOutput(y);
      ExpectBits(y, e.at("y"), "y");
    } else if (call == "GetStaticNN") {
      ++staticSteps;
      CQeNN* st = net.GetStaticNN();
      ASSERT_NE(st, &net);
      ASSERT_EQ(st->GetNumLayers(), e.at("num_layers").get<int>());
      std::set<std::pair<int, int>> kept;
      for (std::size_t c = 0; c < e.at("connections").size(); ++c)
        kept.insert({e.at("connections")[c][std::size_t{0}].get<int>(),
                     e.at("connections")[c][std::size_t{1}].get<int>()});
      const int n = st->GetNumLayers();
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
          EXPECT_EQ(st->GetConnection(i, j) != nullptr, kept.count({i, j}) == 1) << i << ", " << j;
      const int layer = step.at("layer").get<int>();
      ASSERT_STREQ(st->GetLayer(layer)->GetId(), "CQeNN");
      const QeMathLA::matrix<double>& g = GainOf(*st, layer);
      const Json& want = e.at("gain");
      const std::vector<double> data = qenn_test::HexDoubles(want.at("data"));
      ASSERT_EQ(g.Rows(), want.at("rows").get<int>());
      ASSERT_EQ(g.Cols(), want.at("cols").get<int>());
      for (int r = 0; r < g.Rows(); ++r)
        for (int c = 0; c < g.Cols(); ++c)
          EXPECT_TRUE(SameBits(g(r, c), data[r * g.Cols() + c]))
              << "gain(" << r << ", " << c << "): " << std::hexfloat << g(r, c);
    } else {
      FAIL() << "unexpected call " << call;
    }
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_EQ(staticSteps, 2);
}

}  // namespace
