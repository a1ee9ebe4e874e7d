// Forward evaluation, scaling and dynamics of the network.
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "NetworkBuilders.h"

namespace {

using nettest::kCorr;
using nettest::kFull;
using nettest::Kind;
using nettest::Vec;

// Compares bit patterns instead of values, so -0.0 and 0.0 count as different and a NaN matches an
// identical NaN. The size is asserted first because the loop indexes want by v's length. That
// assertion ends only this helper, so the calling test carries on with its next check.
void ExpectVector(const QeMathLA::vector<double>& v, std::vector<double> want, const char* what) {
  ASSERT_EQ(v.size, static_cast<int>(want.size())) << what;
  for (int k = 0; k < v.size; ++k)
    EXPECT_EQ(std::bit_cast<std::uint64_t>(v[k]), std::bit_cast<std::uint64_t>(want[k]))
        << what << "[" << k << "] " << v[k] << " != " << want[k];
}

// One row of the table below: the multipliers and biases handed to the setter, then the four
// vectors the network must hold afterwards. The inverse pair undoes the scaling: 1 / mult and
// -(bias / mult).
struct VectorScalingCase {
  const char* name;
  std::vector<double> mult, bias;
  std::vector<double> wantMult, wantBias, wantInvMult, wantInvBias;
};

const VectorScalingCase kVectorScaling[] = {
    {"vanishing multiplier keeps itself, inverts as 1",
     {2.0, 0.0},
     {1.0, 3.0},
     {2.0, 0.0},
     {1.0, 3.0},
     {0.5, 1.0},
     {-0.5, -3.0}},
    {"bias of another length counts as zeros",
     {4.0, -8.0},
     {1.0},
     {4.0, -8.0},
     {0.0, 0.0},
     {0.25, -0.125},
     {-0.0, 0.0}},
    {"just below the threshold",
     {9e-11, 1e-10},
     {1.0, 1.0},
     {9e-11, 1e-10},
     {1.0, 1.0},
     {1.0, 1.0 / 1e-10},
     {-1.0, -(1.0 * (1.0 / 1e-10))}},
    {"empty multipliers switch the side off", {}, {1.0, 2.0}, {}, {}, {}, {}},
};

TEST(NetworkScaling, FromMultipliersAndBiasesForBothSides) {
  for (const VectorScalingCase& c : kVectorScaling) {
    // Every row runs once per side, since input and output scaling must follow the same rules.
    for (bool input : {true, false}) {
      SCOPED_TRACE(nettest::Text(c.name, input ? " (input)" : " (output)"));
      CQeNN net;
      QeMathLA::vector<double> old = Vec({5.0});
      // Both sides start with a one-element scaling. This shows that the setter replaces old
      // contents, also with empty vectors, and it gives the other side a known size of 1 to check
      // afterwards.
      net.SetInputScaling(old, old);
      net.SetOutputScaling(old, old);
      QeMathLA::vector<double> mult(static_cast<int>(c.mult.size()), c.mult.data());
      QeMathLA::vector<double> bias(static_cast<int>(c.bias.size()), c.bias.data());
      input ? net.SetInputScaling(mult, bias) : net.SetOutputScaling(mult, bias);
      ExpectVector(input ? net.GetInScaleMult() : net.GetOutScaleMult(), c.wantMult, "mult");
      ExpectVector(input ? net.GetInScaleBias() : net.GetOutScaleBias(), c.wantBias, "bias");
      ExpectVector(input ? net.GetInInvScaleMult() : net.GetOutInvScaleMult(), c.wantInvMult,
                   "inverse mult");
      ExpectVector(input ? net.GetInInvScaleBias() : net.GetOutInvScaleBias(), c.wantInvBias,
                   "inverse bias");
      // The other side is untouched, and the stored vectors are copies.
      EXPECT_EQ((input ? net.GetOutScaleMult() : net.GetInScaleMult()).size, 1);
      // The empty row has no element to overwrite or read, so the copy check is skipped for it.
      if (mult.size > 0) {
        mult[0] = 77.0;
        EXPECT_NE((input ? net.GetInScaleMult() : net.GetOutScaleMult())[0], 77.0);
      }
    }
  }
}

// Rounds to single precision; callers widen the result back to double to reproduce a mean that was
// stored as a float on the way.
float Single(double x) {
  return static_cast<float>(x);
}

TEST(NetworkScaling, FromSampleStatistics) {
  // Columns: 1..4; a constant column; 0.1 throughout (a mean that double
  // arithmetic does not hit exactly); three samples (a divisor that is
  // rounded as a reciprocal).
  const float data[] = {1.0f, 7.0f, 0.1f, 0.3f,  //
                        2.0f, 7.0f, 0.1f, 0.7f,  //
                        3.0f, 7.0f, 0.1f, 1.1f,  //
                        4.0f, 7.0f, 0.1f, 0.3f};
  // Rows are samples and columns are channels, so the four columns give four independent scaling
  // entries.
  QeMathLA::matrix<float> m(4, 4, data);
  for (bool input : {true, false}) {
    SCOPED_TRACE(input ? "input" : "output");
    CQeNN net;
    input ? net.SetInputScaling(m) : net.SetOutputScaling(m);
    QeMathLA::vector<double>& mult = input ? net.GetInScaleMult() : net.GetOutScaleMult();
    QeMathLA::vector<double>& bias = input ? net.GetInScaleBias() : net.GetOutScaleBias();
    QeMathLA::vector<double>& im = input ? net.GetInInvScaleMult() : net.GetOutInvScaleMult();
    QeMathLA::vector<double>& ib = input ? net.GetInInvScaleBias() : net.GetOutInvScaleBias();
    ASSERT_EQ(mult.size, 4);
    // Column 0 has mean 2.5 and deviations -1.5, -0.5, 0.5 and 1.5. Their squares add up to 5, and
    // 5 / 4 = 1.25 is the variance, divided by the sample count and not by the count less one.
    const double s0 = std::sqrt(1.25);
    EXPECT_EQ(ib[0], 2.5);
    EXPECT_EQ(im[0], s0);
    EXPECT_EQ(mult[0], 1.0 / s0);
    EXPECT_EQ(bias[0], -2.5 / s0);
    // A constant column has deviation 0, which cannot be inverted. Its multiplier stays at 1, so
    // the channel is only shifted by its mean: 7.0 maps to 0.
    EXPECT_EQ(im[1], 1.0);
    EXPECT_EQ(mult[1], 1.0);
    EXPECT_EQ(bias[1], -7.0);
    // Mean of 0.1f: the sum times 1/4, rounded to single precision.
    const double tenth = static_cast<double>(0.1f);
    const double sum = ((tenth + tenth) + tenth) + tenth;
    // The expected value repeats the rounding steps in order: sum in double, multiply by the
    // reciprocal of the count, round to float, widen again. Leaving out a step can change the last
    // bits, and the comparison is exact.
    EXPECT_EQ(ib[2], static_cast<double>(Single(sum * (1.0 / 4))));
    // Column 3 in full.
    double s = 0.0;
    for (int r = 0; r < 4; ++r) s += static_cast<double>(data[r * 4 + 3]);
    const double mean = static_cast<double>(Single(s * (1.0 / 4)));
    double sq = 0.0;
    for (int r = 0; r < 4; ++r) {
      // Deviations are taken from the mean already rounded to float, so the rounding of the mean
      // also enters sigma.
      const double e = static_cast<double>(data[r * 4 + 3]) - mean;
      sq += e * e;
    }
    const double sigma = std::sqrt(sq / 4);
    EXPECT_EQ(ib[3], mean);
    EXPECT_EQ(im[3], sigma);
    EXPECT_EQ(mult[3], 1.0 / sigma);
    // The bias is one division of the negated mean by sigma. Multiplying by 1.0 / sigma would
    // round twice and may miss the exact comparison.
    EXPECT_EQ(bias[3], -mean / sigma);
  }
}

TEST(NetworkScaling, SampleMatrixEdgeShapes) {
  CQeNN net;
  QeMathLA::vector<double> one = Vec({3.0});
  net.SetInputScaling(one, one);
  QeMathLA::matrix<float> none;
  // An empty sample matrix clears the scaling set just before, as empty multiplier vectors do.
  net.SetInputScaling(none);
  EXPECT_EQ(net.GetInScaleMult().size, 0);
  EXPECT_EQ(net.GetInInvScaleBias().size, 0);
  // Columns without samples: no statistics, the channel passes unscaled.
  const float row[] = {1.0f, 2.0f};
  QeMathLA::matrix<float> single(1, 2, row);
  net.SetOutputScaling(single);
  // A single row has deviation 0 in each column, so the multiplier is 1 while the mean still
  // counts: the second column has mean 2.0, hence inverse bias 2.0 and bias -2.0.
  EXPECT_EQ(net.GetOutInvScaleMult()[0], 1.0);
  EXPECT_EQ(net.GetOutInvScaleBias()[1], 2.0);
  EXPECT_EQ(net.GetOutScaleBias()[1], -2.0);
}

TEST(NetworkEvaluation, InputScalingIsAppliedToTheInputLayer) {
  CQeNN net;
  // A lone identity layer is both input and output layer, so the scaled input can be read back
  // unchanged as the output: 3 * 2 + 1 = 7.
  nettest::Build(net, {{Kind::Identity, 1}}, {});
  QeMathLA::vector<double> mult = Vec({2.0});
  QeMathLA::vector<double> bias = Vec({1.0});
  net.SetInputScaling(mult, bias);
  net.CalculateOutput(Vec({3.0}));
  EXPECT_EQ(net.GetInputLayer()->GetSink(0)[0], 7.0);
  EXPECT_EQ(nettest::Output(net, Vec({3.0}))[0], 7.0);
  // The single-precision forms scale the same way.
  const float three[] = {3.0f};
  net.CalculateOutput(QeMathLA::vector<float>(1, three));
  EXPECT_EQ(net.GetSource(0)[0], 7.0);
  // Evaluating 0.0 in between replaces the 7 with 0 * 2 + 1 = 1, so the matrix form below cannot
  // pass on a leftover result.
  net.CalculateOutput(QeMathLA::vector<double>(Vec({0.0})));
  net.CalculateOutput(QeMathLA::matrix<float>(1, 1, three), 0);
  EXPECT_EQ(net.GetSource(0)[0], 7.0);
  QeMathLA::vector<double> empty;
  // Empty vectors turn the scaling off again, and the raw 3.0 comes through.
  net.SetInputScaling(empty, empty);
  EXPECT_EQ(nettest::Output(net, Vec({3.0}))[0], 3.0);
}

TEST(NetworkEvaluation, InputVectorsOfOtherLengths) {
  CQeNN net;
  nettest::Build(net, {{Kind::Identity, 3}}, {});
  QeMathLA::vector<double>& in = net.GetInputLayer()->GetSink(0);
  // In double precision, surplus inputs are dropped and missing ones are set to zero, so nothing
  // of the previous input survives.
  net.CalculateOutput(Vec({1.0, 2.0, 3.0, 4.0}));
  EXPECT_EQ(nettest::Std(in), (std::vector<double>{1.0, 2.0, 3.0}));
  net.CalculateOutput(Vec({9.0}));
  EXPECT_EQ(nettest::Std(in), (std::vector<double>{9.0, 0.0, 0.0}));

  // Single precision: positions wrap and are not cleared first.
  const float five[] = {1.5f, 2.5f, 3.5f, 4.5f, 5.5f};
  net.CalculateOutput(QeMathLA::vector<float>(5, five));
  // Element k lands at k modulo 3. 4.5 and 5.5 therefore overwrite 1.5 and 2.5, and 3.5 stays at
  // position 2.
  EXPECT_EQ(nettest::Std(in), (std::vector<double>{4.5, 5.5, 3.5}));
  const float two[] = {0.25f, 0.75f};
  net.CalculateOutput(QeMathLA::vector<float>(2, two));
  // Only positions 0 and 1 are written; 3.5 is left over from the evaluation before.
  EXPECT_EQ(nettest::Std(in), (std::vector<double>{0.25, 0.75, 3.5}));

  // A row of a sample matrix: the row index wraps, the columns wrap.
  const float samples[] = {1.0f, 2.0f, 3.0f, 4.0f, 10.0f, 20.0f, 30.0f, 40.0f};
  QeMathLA::matrix<float> m(2, 4, samples);
  net.CalculateOutput(m, 3);
  // Row 3 of a two-row matrix wraps to row 1, which is 10, 20, 30, 40. The fourth column wraps to
  // position 0 and replaces 10 with 40.
  EXPECT_EQ(nettest::Std(in), (std::vector<double>{40.0, 20.0, 30.0}));
  QeMathLA::matrix<float> t = m.Transpose();  // 4 x 2: rows (1, 10), (2, 20), ...
  net.CalculateOutput(t, 1);
  // Row 1 of the transposed matrix is (2, 20). It has only two columns, so position 2 keeps the 30
  // of the previous call.
  EXPECT_EQ(nettest::Std(in), (std::vector<double>{2.0, 20.0, 30.0}));
  EXPECT_EQ(nettest::Std(net.GetSource(0)), (std::vector<double>{2.0, 20.0, 30.0}));
}

// A derived network evaluates through the virtual lookups, the general route.
class VirtualRouteNetwork : public CQeNN {};

// Turns the values into integers so that whole vectors can be compared with ==. Compared as
// doubles, two NaNs would never match and -0.0 would pass for 0.0.
std::vector<std::uint64_t> Bits(const QeMathLA::vector<double>& v) {
  std::vector<std::uint64_t> bits;
  for (int k = 0; k < v.size; ++k) bits.push_back(std::bit_cast<std::uint64_t>(v[k]));
  return bits;
}

// The input layer's net input and activations after an evaluation are those
// of the general route, also when the input is one of the input layer's own
// vectors, of another length, or carries signed zeros and non-finite values.
TEST(NetworkEvaluation, InputLayerLoadMatchesTheGeneralRoute) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Says where the input vector lives: in separate storage, or in the input layer's own net input
  // or activation vector, where loading reads and writes the same memory.
  enum class From { Given, OwnNetInput, OwnActivations };
  struct Case {
    const char* name;
    std::vector<double> x;
    From from;
    bool scaled;
  };
  const Case cases[] = {
      {"signed zeros and non-finite values", {-0.0, inf, nan}, From::Given, false},
      {"shorter input", {-0.0}, From::Given, false},
      {"longer input", {1.0, -2.0, 3.0, 4.0}, From::Given, false},
      {"scaled", {-0.0, 2.0, -3.0}, From::Given, true},
      {"the layer's own net input", {-0.0, 2.0, -3.0}, From::OwnNetInput, false},
      {"the layer's own activations", {-0.0, 2.0, -3.0}, From::OwnActivations, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CQeNN exact;
    VirtualRouteNetwork general;
    const std::vector<nettest::LayerDesc> layers = {
        {Kind::Identity, 3}, {Kind::Tanh, 4}, {Kind::Identity, 2}};
    const std::vector<nettest::ConnDesc> conns = {{1, 0}, {2, 1}, {2, 0}};
    nettest::Build(exact, layers, conns);
    // Both networks are built from the same descriptions. The comparison of the outputs at the end
    // relies on their weights being equal too.
    nettest::Build(general, layers, conns);
    for (CQeNN* net : {static_cast<CQeNN*>(&exact), static_cast<CQeNN*>(&general)}) {
      if (c.scaled) {
        QeMathLA::vector<double> mult = Vec({2.0, -1.0, 0.5});
        // The zeros are chosen for their signs: -0.0 * 2.0 + 0.0 gives +0.0, so a route that left
        // out the addition of a zero bias would keep -0.0 and fail the bitwise check.
        QeMathLA::vector<double> bias = Vec({0.0, -0.0, 1.0});
        net->SetInputScaling(mult, bias);
      }
      CQeBaseLayer* in = net->GetInputLayer();
      // A first evaluation leaves values in both vectors of the input layer.
      net->CalculateOutput(Vec({0.5, -0.25, 2.0}));
      QeMathLA::vector<double>& sink = in->GetSink(0);
      QeMathLA::vector<double>& source = in->GetSource(0);
      QeMathLA::vector<double>& own = c.from == From::OwnNetInput ? sink : source;
      if (c.from == From::Given) {
        net->CalculateOutput(QeMathLA::vector<double>(static_cast<int>(c.x.size()), c.x.data()));
      } else {
        // The case's values are written straight into the layer's vector, which is then passed as
        // the input. Clearing the target before reading the input would destroy these values.
        for (int k = 0; k < own.size; ++k) own[k] = c.x[static_cast<std::size_t>(k)];
        net->CalculateOutput(own);
      }
    }
    EXPECT_EQ(Bits(exact.GetInputLayer()->GetSink(0)), Bits(general.GetInputLayer()->GetSink(0)));
    EXPECT_EQ(Bits(exact.GetInputLayer()->GetSource(0)),
              Bits(general.GetInputLayer()->GetSource(0)));
    EXPECT_EQ(Bits(exact.GetSource(0)), Bits(general.GetSource(0)));
  }
}

TEST(NetworkEvaluation, GetOutputResizesAndUnscales) {
  CQeNN net;
  nettest::Build(net, {{Kind::Identity, 3}}, {});
  net.CalculateOutput(Vec({1.0, 2.0, 3.0}));
  QeMathLA::vector<double> y;
  net.GetOutput(y);
  EXPECT_EQ(nettest::Std(y), (std::vector<double>{1.0, 2.0, 3.0}));
  QeMathLA::vector<double> same(3);
  // The data pointer is remembered to show that a vector which already has the right size is
  // filled in place and not reallocated.
  double* storage = same.data;
  net.GetOutput(same);
  EXPECT_EQ(same.data, storage);
  QeMathLA::vector<double> longer = Vec({0.0, 0.0, 0.0, 0.0, 0.0});
  net.GetOutput(longer);
  EXPECT_EQ(longer.size, 3);

  QeMathLA::vector<double> mult = Vec({0.5, 0.25, 2.0});
  QeMathLA::vector<double> bias = Vec({1.0, -1.0, 0.0});
  net.SetOutputScaling(mult, bias);
  // No new evaluation is needed after the scaling changes, because unscaling happens when the
  // output is read and the stored activations stay unscaled.
  net.GetOutput(y);
  // y = s * (1 / mult) + (-(bias / mult)).
  EXPECT_EQ(nettest::Std(y), (std::vector<double>{1.0 * 2.0 - 2.0, 2.0 * 4.0 + 4.0, 3.0 * 0.5}));
  // Shorter scaling vectors wrap around the outputs.
  net.GetOutInvScaleMult() = Vec({10.0});
  net.GetOutInvScaleBias() = Vec({1.0, 2.0});
  net.GetOutput(y);
  EXPECT_EQ(nettest::Std(y), (std::vector<double>{11.0, 22.0, 31.0}));
}

// The build function receives an empty network and fills it; dynamic is the answer expected from
// IsDynamic() afterwards.
struct DynamicCase {
  const char* name;
  std::function<void(CQeNN&)> build;
  bool dynamic;
};

// Connections are written as {target, source}. A source index equal to or above the target index
// makes the network dynamic, as in {2, 2} and {0, 2}, while {2, 0} merely skips a layer and stays
// feed-forward.
const DynamicCase kDynamicCases[] = {
    {"no layers", [](CQeNN&) {}, false},
    {"feed-forward",
     [](CQeNN& n) {
       nettest::Build(n, {{Kind::Identity, 1}, {Kind::Tanh, 2}, {Kind::Identity, 1}},
                      {{1, 0}, {2, 1}, {2, 0}});
     },
     false},
    {"self-connection",
     [](CQeNN& n) {
       nettest::Build(n, {{Kind::Identity, 1}, {Kind::Tanh, 2}, {Kind::Identity, 1}},
                      {{1, 0}, {2, 1}, {2, 2}});
     },
     true},
    {"feedback into the input layer",
     [](CQeNN& n) {
       nettest::Build(n, {{Kind::Identity, 1}, {Kind::Tanh, 2}, {Kind::Identity, 1}},
                      {{1, 0}, {2, 1}, {0, 2}});
     },
     true},
    {"nested dynamic network",
     [](CQeNN& n) {
       // A network is itself a layer and can be appended to another. The outer network has only a
       // forward connection here, so the result depends on looking into the inner one, whose layer
       // feeds itself.
       boost::shared_ptr<CQeBaseLayer> inner(new CQeNN);
       nettest::Build(static_cast<CQeNN&>(*inner), {{Kind::Identity, 1}}, {{0, 0}});
       nettest::Build(n, {{Kind::Identity, 1}}, {});
       n.AppendLayer(inner);
       n.CreateConnection(1, 0, 6, kFull);
     },
     true},
};

TEST(NetworkDynamics, IsDynamicWithAConnectionOnOrAboveTheDiagonal) {
  for (const DynamicCase& c : kDynamicCases) {
    SCOPED_TRACE(c.name);
    CQeNN net;
    c.build(net);
    EXPECT_EQ(net.IsDynamic(), c.dynamic);
  }
}

TEST(NetworkDynamics, SelfFedLayerFollowsItsRecurrence) {
  // y(t) = u + w * y(t - 1) from rest.
  for (double w : {0.5, -0.75, 0.9}) {
    SCOPED_TRACE(w);
    CQeNN net;
    // Layer 1 receives the input and its own previous activation, which must be zero in a freshly
    // built network for the recurrence to start from rest.
    nettest::Build(net, {{Kind::Identity, 1}, {Kind::Identity, 1}}, {{1, 0}, {1, 1}});
    net.GetConnectionMatrix(1, 0, 0)(0, 0) = 1.0;
    net.GetConnectionMatrix(1, 1, 0)(0, 0) = w;
    const double u = 0.8;
    double y = 0.0;
    for (int t = 1; t <= 40; ++t) {
      // For w = 0.5 the sequence starts 0.8, 1.2, 1.4. Each evaluation of the network advances
      // time by one step, so Output must be called exactly once per pass of the loop.
      y = u + w * y;
      const double got = nettest::Output(net, Vec({u}))[0];
      EXPECT_EQ(got, y) << "t = " << t;
      // The closed form of the geometric sum guards against the loop and the network sharing a
      // mistake. It rounds differently, hence the tolerance.
      EXPECT_NEAR(got, u * (1.0 - std::pow(w, t)) / (1.0 - w), 1e-14);
    }
  }
}

TEST(NetworkDynamics, FeedbackReadsThePreviousEvaluation) {
  // 0 -> 1 -> 2, and 2 feeds 1 back: net1(t) = a x(t) + b y2(t - 1),
  // y2(t) = c net1(t).
  CQeNN net;
  nettest::Build(net, {{Kind::Identity, 1}, {Kind::Identity, 1}, {Kind::Identity, 1}},
                 {{1, 0}, {1, 2}, {2, 1}});
  const double a = 0.5, b = -0.25, c = 3.0;
  net.GetConnectionMatrix(1, 0, 0)(0, 0) = a;
  net.GetConnectionMatrix(1, 2, 0)(0, 0) = b;
  net.GetConnectionMatrix(2, 1, 0)(0, 0) = c;
  double y2 = 0.0;
  const double xs[] = {1.0, 2.0, -1.0, 0.5, 4.0};
  for (double x : xs) {
    // Layer 1 is evaluated before layer 2 and so sees the y2 of the previous call. The first input
    // gives net1 = 0.5 and y2 = 1.5; the second gives net1 = 1.0 - 0.375 = 0.625 and y2 = 1.875.
    const double net1 = a * x + b * y2;
    y2 = c * net1;
    EXPECT_EQ(nettest::Output(net, Vec({x}))[0], y2);
    EXPECT_EQ(net.GetLayer(1)->GetSource(0)[0], net1);
  }
}

TEST(NetworkEvaluation, ForwardFromALayerLeavesEarlierLayersAlone) {
  CQeNN net;
  nettest::Build(net, {{Kind::Identity, 2}, {Kind::Tanh, 3}, {Kind::Sigmoid, 2}}, {{1, 0}, {2, 1}});
  net.CalculateOutput(Vec({0.3, 0.6}));
  // Plants values that no evaluation of this input would leave behind, so any recalculation of the
  // earlier layers would overwrite them and show up.
  net.GetInputLayer()->GetSource(0)[0] = 5.0;
  net.GetLayer(1)->GetSink(0)[0] = 9.0;
  const std::vector<double> mid = nettest::Std(net.GetLayer(1)->GetSource(0));
  net.ForwardCalculateFrom(0, 2);
  EXPECT_EQ(net.GetInputLayer()->GetSource(0)[0], 5.0);
  EXPECT_EQ(net.GetLayer(1)->GetSink(0)[0], 9.0);
  EXPECT_EQ(nettest::Std(net.GetLayer(1)->GetSource(0)), mid);
  // Layer 1 is recomputed from its net input, layer 2 from layer 1.
  net.ForwardCalculateFrom(0, 1);
  // The starting layer does not gather its net input again. The planted 9.0 is therefore used as
  // it stands, and the 5.0 in the input layer has no effect on layer 1.
  EXPECT_EQ(net.GetLayer(1)->GetSource(0)[0], QeMathLA::Tanh(9.0));
  EXPECT_NE(nettest::Std(net.GetLayer(1)->GetSource(0)), mid);
}

// A derived network that can hide its connection at (1, 0) from lookups.
class HidingNetwork : public CQeNN {
 public:
  bool hide = false;
  // Hides the connection from lookups only; it stays stored in the network. A null result tells
  // the passes that nothing links the two layers.
  CQeConnection* GetConnection(int i, int j) override {
    if (hide && i == 1 && j == 0) return nullptr;
    return CQeNN::GetConnection(i, j);
  }
};

// The forward and backward passes find connections through the virtual
// lookup, so an override decides what they propagate.
TEST(NetworkEvaluation, PassesFindConnectionsThroughTheVirtualLookup) {
  HidingNetwork net;
  nettest::Build(net, {{Kind::Identity, 1}, {Kind::Identity, 1}}, {{1, 0}});
  net.GetConnectionMatrix(1, 0, 0)(0, 0) = 2.0;
  EXPECT_EQ(nettest::Output(net, Vec({3.0}))[0], 6.0);
  // The output derivative 1.0 travels back through the weight 2.0, so the derivative at the input
  // is 2.0.
  net.CalculateGradient(Vec({1.0}), false);
  EXPECT_EQ(net.GetDerivSource(0)[0], 2.0);

  net.hide = true;
  EXPECT_EQ(nettest::Output(net, Vec({3.0}))[0], 0.0);
  // The derivative at the output is set by hand and only the backward pass is run. The 2.0 left at
  // the input by the earlier gradient must be replaced by 0.0, since no connection is found to
  // carry anything back.
  net.GetDerivSink(0)[0] = 1.0;
  net.BackwardCalculate(0);
  EXPECT_EQ(net.GetDerivSource(0)[0], 0.0);
}

TEST(NetworkEvaluation, ConstantLayerKeepsItsNetInputButRecomputesItsActivations) {
  CQeNN net;
  // The third field marks layer 1 as constant. It still has an incoming connection from layer 0,
  // which must not alter its net input.
  nettest::Build(net, {{Kind::Identity, 1}, {Kind::Tanh, 2, true}, {Kind::Identity, 1}},
                 {{1, 0}, {2, 1}, {2, 0}});
  CQeBaseLayer* constant = net.GetLayer(1);
  const std::vector<double> net0 = nettest::Std(constant->GetSink(0));
  for (double x : {0.5, -2.0}) {
    nettest::Output(net, Vec({x}));
    EXPECT_EQ(nettest::Std(constant->GetSink(0)), net0);
    EXPECT_EQ(constant->GetSource(0)[1], QeMathLA::Tanh(net0[1]));
  }
  // Writing to the net input directly is how a constant layer's value changes. The next evaluation
  // applies the activation function to it, and tanh(0) = 0.
  constant->GetSink(0)[1] = 0.0;
  nettest::Output(net, Vec({1.0}));
  EXPECT_EQ(constant->GetSource(0)[1], 0.0);
}

// Every change of structure or scaling releases the static network, so the
// next GetStaticNN() derives it anew from the current network.
struct ReleaseCase {
  const char* name;
  std::function<void(CQeNN&)> change;
};

// The changes are sized for the 2-3-1 network built by the test below: the replacement for layer 1
// has 3 units, the weight matrix at (1, 0) is 3 x 2 (target by source), and the scalings cover 2
// inputs and 1 output.
const ReleaseCase kReleaseCases[] = {
    {"AppendLayer",
     [](CQeNN& n) {
       boost::shared_ptr<CQeBaseLayer> l(new CQeLayer(1));
       n.AppendLayer(l);
     }},
    {"ReplaceLayer",
     [](CQeNN& n) {
       boost::shared_ptr<CQeBaseLayer> l(new CQeSigmoidLayer(3));
       n.ReplaceLayer(1, l);
     }},
    {"EraseLayers", [](CQeNN& n) { n.EraseLayers(); }},
    {"CreateConnection", [](CQeNN& n) { n.CreateConnection(2, 0, 6, kFull); }},
    {"CreateConnection (attach)",
     [](CQeNN& n) {
       boost::shared_ptr<CQeConnection> c(new CQeConnection());
       n.CreateConnection(c, 2, 0);
     }},
    {"SetConnectionMatrix",
     [](CQeNN& n) {
       QeMathLA::matrix<double> m(3, 2);
       m.Fill(0.0);
       n.SetConnectionMatrix(m, 1, 0, 0);
     }},
    {"SetInputScaling",
     [](CQeNN& n) {
       QeMathLA::vector<double> v = Vec({1.0, 2.0});
       n.SetInputScaling(v, v);
     }},
    {"SetInputScaling (samples)",
     [](CQeNN& n) {
       QeMathLA::matrix<float> m(2, 2);
       m.Fill(1.0f);
       n.SetInputScaling(m);
     }},
    {"SetOutputScaling",
     [](CQeNN& n) {
       QeMathLA::vector<double> v = Vec({1.0});
       n.SetOutputScaling(v, v);
     }},
    {"SetOutputScaling (samples)",
     [](CQeNN& n) {
       QeMathLA::matrix<float> m(2, 1);
       m.Fill(1.0f);
       n.SetOutputScaling(m);
     }},
    {"assignment",
     [](CQeNN& n) {
       // Assigning back an equal copy changes no content, yet it still has to release the static
       // network.
       CQeNN other(n);
       n = other;
     }},
};

TEST(NetworkStatic, ChangesOfStructureOrScalingReleaseTheStaticNetwork) {
  for (const ReleaseCase& c : kReleaseCases) {
    SCOPED_TRACE(c.name);
    CQeNN net;
    // Dynamic through a feedback connection, so the static network is a
    // separate object.
    nettest::Build(net, {{Kind::Identity, 2}, {Kind::Tanh, 3}, {Kind::Identity, 1}},
                   {{1, 0}, {2, 1}, {1, 2}});
    CQeNN* before = net.GetStaticNN();
    ASSERT_NE(before, &net);
    // Without a change in between, a second call returns the same object, so the mark set next
    // stays on it until something releases it.
    EXPECT_EQ(net.GetStaticNN(), before);
    before->SetPeriod(12345);  // a mark that a fresh derivation does not carry
    c.change(net);
    // The before pointer must not be used from here on, as the change may have destroyed its
    // object. Comparing addresses would prove little either, because a new object can reuse the
    // old memory, so the period mark is checked instead.
    CQeNN* after = net.GetStaticNN();
    ASSERT_NE(after, nullptr);
    EXPECT_NE(after->GetPeriod(), 12345);
  }
}

TEST(NetworkStatic, InPlaceWeightChangesKeepTheStaticNetwork) {
  CQeNN net;
  nettest::Build(net, {{Kind::Identity, 2}, {Kind::Tanh, 3}, {Kind::Identity, 1}},
                 {{1, 0}, {2, 1}, {1, 2}});
  CQeNN* before = net.GetStaticNN();
  before->SetPeriod(12345);
  // The weight is written through the returned reference, without a setter call. The static
  // network is kept, as its mark shows, and it still delivers the new weight on the next access.
  net.GetConnectionMatrix(1, 0, 0)(0, 0) = 0.125;
  EXPECT_EQ(net.GetStaticNN()->GetPeriod(), 12345);
  EXPECT_EQ(net.GetStaticNN()->GetConnectionMatrix(1, 0, 0)(0, 0), 0.125);

  CQeNN plain;
  nettest::Build(plain, {{Kind::Identity, 2}, {Kind::Identity, 1}}, {{1, 0}});
  // A feed-forward network needs no separate static version and returns itself.
  EXPECT_EQ(plain.GetStaticNN(), &plain);
}

}  // namespace
