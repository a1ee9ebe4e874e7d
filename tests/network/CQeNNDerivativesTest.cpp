// Network derivatives: worked examples, finite-difference checks on small
// networks of every layer kind, and the side effects callers see.
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "NetworkBuilders.h"

namespace {

using nettest::ConnDesc;
using nettest::kCorr;
using nettest::kFull;
using nettest::Kind;
using nettest::LayerDesc;
using nettest::Vec;

// ---------------------------------------------------------------------------
// Worked examples on a one-weight network.

// input (1 PE, identity) -> output (1 PE) through weight w at (1, 0).
void BuildOneWeight(CQeNN& net, Kind out, double w, int depth = 6) {
  // The depth is the number of weight slots. In the tests below, slot 0 is the weight, 2 and 3 are
  // the gradient and its sum, and 4 and 5 are the diagonal second derivative and its sum.
  nettest::Build(net, {{Kind::Identity, 1}, {out, 1}}, {{1, 0, kFull, depth}});
  net.GetConnectionMatrix(1, 0, 0)(0, 0) = w;
}

TEST(NetworkGradient, SlotTwoHoldsTheLastDerivativeAndSlotThreeSumsThem) {
  CQeNN net;
  BuildOneWeight(net, Kind::Identity, 0.7);
  net.CalculateOutput(Vec({1.5}));
  net.CalculateGradient(Vec({1.0}), false);
  // The derivative is the output derivative times the input: 1.0 * 1.5. Slot 3 stays at zero until
  // a call passes true, and two such calls bring it to 3.0.
  EXPECT_EQ(net.GetConnectionMatrix(1, 0, 2)(0, 0), 1.5);
  EXPECT_EQ(net.GetConnectionMatrix(1, 0, 3)(0, 0), 0.0);
  net.CalculateGradient(Vec({1.0}), true);
  net.CalculateGradient(Vec({1.0}), true);
  EXPECT_EQ(net.GetConnectionMatrix(1, 0, 3)(0, 0), 3.0);
  net.ClearGradientAccum();
  EXPECT_EQ(net.GetConnectionMatrix(1, 0, 3)(0, 0), 0.0);
  EXPECT_EQ(net.GetConnectionMatrix(1, 0, 2)(0, 0), 1.5);
  EXPECT_EQ(net.GetConnectionMatrix(1, 0, 0)(0, 0), 0.7);
  // A shorter output derivative leaves zeros; the network's own derivative
  // vector is the output layer's.
  EXPECT_EQ(&net.GetDerivSink(0), &net.GetOutputLayer()->GetDerivSink(0));
}

// The factor is the product of the multipliers in use, 2 * 3 = 6 with both. The biases shift
// values without changing a slope, so they do not enter it.
struct SensitivityScaling {
  const char* name;
  bool input, output;
  double factor;  // of w, with input multiplier 2 and output inverse multiplier 3
};

const SensitivityScaling kSensitivityScalings[] = {
    {"no scaling", false, false, 1.0},
    {"input scaling only", true, false, 2.0},
    {"output scaling only", false, true, 3.0},
    {"both sides", true, true, 6.0},
};

// The getters return references, so these assignments change the network itself. A side that is
// off is left as the network was built.
void SetScalingSides(CQeNN& net, bool input, bool output) {
  if (input) {
    net.GetInScaleMult() = Vec({2.0});
    net.GetInScaleBias() = Vec({0.25});
  }
  if (output) {
    net.GetOutInvScaleMult() = Vec({3.0});
    net.GetOutInvScaleBias() = Vec({-1.0});
  }
}

TEST(NetworkSensitivity, ScaledResultUsesEachSideThatIsOn) {
  const double w = 0.7;
  for (const SensitivityScaling& s : kSensitivityScalings) {
    SCOPED_TRACE(s.name);
    CQeNN net;
    BuildOneWeight(net, Kind::Identity, w);
    SetScalingSides(net, s.input, s.output);
    net.CalculateOutput(Vec({1.5}));
    QeMathLA::vector<double> out;
    net.CalculateSensitivity(0, false, out);
    ASSERT_EQ(out.size, 1);
    // Without the scaled flag the result is the bare weight, even when scaling is set on the
    // network.
    EXPECT_EQ(out[0], w);
    net.CalculateSensitivity(0, true, out);
    EXPECT_EQ(out[0], w * s.factor);
    // The vector is deliberately longer than the network's single output. The second element must
    // keep its -5, since RunGradient writes one entry only.
    QeMathLA::vector<double> two = Vec({-5.0, -5.0});
    net.RunGradient(Vec({1.5}), two, 0, 0);
    EXPECT_EQ(two[0], w * s.factor);
    EXPECT_EQ(two[1], -5.0);
  }
}

TEST(NetworkDiagHess, TanhOutputMatchesTheClosedForm) {
  const double w = 0.8, x = 1.25, t = 0.3;
  CQeNN net;
  BuildOneWeight(net, Kind::Tanh, w);
  net.CalculateOutput(Vec({x}));
  const double y = std::tanh(w * x);
  // The error is half of (y - t) squared, so its first derivative by the output is y - t and its
  // second is 1. The gradient call must come first: it is the only one given y - t, which the
  // second derivative also needs.
  net.CalculateGradient(Vec({y - t}), false);
  net.CalculateDiagHess(Vec({1.0}), false);
  // For tanh, f' = 1 - y^2 and f'' = -2 y f'. Here w * x is 1, so y is about 0.762, f' about 0.420
  // and f'' about -0.640, and the expected value comes to about -0.186.
  const double f1 = 1.0 - y * y;
  const double f2 = -2.0 * y * f1;
  EXPECT_NEAR(net.GetConnectionMatrix(1, 0, 4)(0, 0), (f1 * x) * (f1 * x) + (y - t) * f2 * x * x,
              1e-15);
  EXPECT_EQ(net.GetConnectionMatrix(1, 0, 0)(0, 0), w);
  EXPECT_EQ(net.GetConnectionMatrix(1, 0, 5)(0, 0), 0.0);
  net.CalculateDiagHess(Vec({1.0}), true);
  net.CalculateDiagHess(Vec({1.0}), true);
  // Both calls yield the same value, and doubling is exact in floating point, so the sum can be
  // compared without a tolerance.
  EXPECT_EQ(net.GetConnectionMatrix(1, 0, 5)(0, 0), 2.0 * net.GetConnectionMatrix(1, 0, 4)(0, 0));
  net.ClearDiagHessAccum();
  EXPECT_EQ(net.GetConnectionMatrix(1, 0, 5)(0, 0), 0.0);
  EXPECT_NE(net.GetConnectionMatrix(1, 0, 4)(0, 0), 0.0);
}

TEST(NetworkUnivariate, SweepsInScaledUnitsAndReportsEngineeringUnits) {
  CQeNN net;
  BuildOneWeight(net, Kind::Identity, 2.0);
  SetScalingSides(net, true, true);
  QeMathLA::vector<double> out;
  // The 9.0 never reaches the result: the only input is the swept one, and its value is replaced
  // at each point. The sweep values go into the input layer as they are, without input scaling, so
  // the last one found there is 1.0.
  net.RunUnivariate(Vec({9.0}), out, 0, 0, false, 0.0, 1.0, 3);
  // y = 3 * (2 * value) - 1 for the scaled input values 0, 0.5, 1.
  EXPECT_EQ(nettest::Std(out), (std::vector<double>{-1.0, 2.0, 5.0}));
  EXPECT_EQ(net.GetInputLayer()->GetSink(0)[0], 1.0);
  net.RunUnivariate(Vec({9.0}), out, 0, 0, true, 0.0, 1.0, 3);
  // With the derivative flag, each point reports input multiplier 2 times weight 2 times output
  // multiplier 3. The network is linear, so all three agree.
  EXPECT_EQ(nettest::Std(out), (std::vector<double>{12.0, 12.0, 12.0}));
  EXPECT_EQ(net.GetDerivSink(0)[0], 1.0);
  // One point means low itself, although points - 1 would be a zero divisor for the step: 2 * 0.25
  // = 0.5, then 0.5 * 3 - 1 = 0.5.
  net.RunUnivariate(Vec({9.0}), out, 0, 0, false, 0.25, 1.0, 1);
  EXPECT_EQ(nettest::Std(out), (std::vector<double>{0.5 * 3.0 - 1.0}));
  // Zero points must empty the vector, which still holds the one value of the previous sweep.
  net.RunUnivariate(Vec({9.0}), out, 0, 0, false, 0.0, 1.0, 0);
  EXPECT_EQ(out.size, 0);
  EXPECT_EQ(out.data, nullptr);
}

TEST(NetworkUnivariate, StepsByARunningSum) {
  CQeNN net;
  BuildOneWeight(net, Kind::Identity, 1.0);
  QeMathLA::vector<double> out;
  net.RunUnivariate(Vec({0.0}), out, 0, 0, false, 0.1, 0.8, 8);
  double value = 0.1;
  const double step = (0.8 - 0.1) / 7;
  // Adding the step repeatedly rounds differently from low + t * step. The exact comparison holds
  // only while the sweep adds up in this same way.
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(out[t], value) << t;
    value = value + step;
  }
}

TEST(NetworkGradient, AccumulationIsTheMatrixAdditionWhateverTheSlotLayout) {
  nettest::Values values(3);
  const auto filled = [&](int rows, int cols) {
    QeMathLA::matrix<double> m(rows, cols);
    for (int r = 0; r < rows; ++r)
      for (int q = 0; q < cols; ++q) m(r, q) = values.Next(1.0);
    return m;
  };
  // The weight matrix is 2 by 3, one row for each sink PE. The last two accumulators do not match
  // that shape; the test asks for the same result as operator+=, whatever that makes of the
  // mismatch.
  const struct {
    const char* name;
    QeMathLA::matrix<double> accumulator;
  } cases[] = {
      {"plain", filled(2, 3)},
      {"transposed view", filled(3, 2).Transpose()},
      {"larger", filled(3, 4)},
      {"smaller", filled(1, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CQeNN net;
    nettest::Build(net, {{Kind::Identity, 3}, {Kind::Tanh, 2}}, {{1, 0}});
    net.CalculateOutput(Vec({0.3, -0.6, 0.9}));
    // A deep copy, so that accumulation in the network does not write into the table's matrix,
    // from which the expected sum is built.
    QeMathLA::matrix<double> slot(c.accumulator, true);
    if (c.accumulator.transposed)
      slot = QeMathLA::matrix<double>(c.accumulator.Transpose(), true).Transpose();
    net.SetConnectionMatrix(slot, 1, 0, 3);
    // Starts from the accumulator as it was before the call. The derivative left in slot 2 is
    // added afterwards, which must reproduce slot 3.
    QeMathLA::matrix<double> expected(c.accumulator, true);
    net.CalculateGradient(Vec({0.7, -1.1}), true);
    expected += net.GetConnectionMatrix(1, 0, 2);
    const QeMathLA::matrix<double>& got = net.GetConnectionMatrix(1, 0, 3);
    ASSERT_EQ(got.Rows(), expected.Rows());
    ASSERT_EQ(got.Cols(), expected.Cols());
    for (int r = 0; r < got.Rows(); ++r)
      for (int q = 0; q < got.Cols(); ++q) EXPECT_EQ(got(r, q), expected(r, q)) << r << ", " << q;
  }
}

// The third field marks the tanh layer as constant. Derivatives must still pass through it, and
// the weights feeding it must still get theirs.
TEST(NetworkGradient, AConstantLayerStillTakesPartInTheBackwardPass) {
  CQeNN net;
  nettest::Build(net, {{Kind::Identity, 1}, {Kind::Tanh, 2, true}, {Kind::Identity, 1}},
                 {{1, 0}, {2, 1}});
  net.CalculateOutput(Vec({0.5}));
  net.CalculateGradient(Vec({1.0}), false);
  CQeBaseLayer* constant = net.GetLayer(1);
  const QeMathLA::matrix<double>& w = net.GetConnectionMatrix(2, 1, 0);
  for (int k = 0; k < 2; ++k) {
    const double y = constant->GetSource(0)[k];
    EXPECT_EQ(constant->GetDerivSink(0)[k], w(0, k));
    // The slope of tanh is written as (1 - y) * (y + 1) because the comparison is exact; 1 - y * y
    // can differ in the last bit. The weight derivative then multiplies this by the input, 0.5.
    EXPECT_EQ(constant->GetDerivSource(0)[k], (1.0 - y) * (y + 1.0) * w(0, k));
    EXPECT_EQ(net.GetConnectionMatrix(1, 0, 2)(k, 0), 0.5 * constant->GetDerivSource(0)[k]);
  }
}

// ---------------------------------------------------------------------------
// Finite-difference checks over a table of networks and scalings.

struct NetCase {
  const char* name;
  std::vector<LayerDesc> layers;
  std::vector<ConnDesc> conns;
};

// Each network has two outputs and at least two inputs. The tests below rely on this: they pass
// two-element output derivatives and sweep input 1, so a new row must keep to it.
const NetCase kNetCases[] = {
    {"identity -> tanh -> sigmoid, with a skip connection",
     {{Kind::Identity, 2}, {Kind::Tanh, 3}, {Kind::Sigmoid, 2}},
     {{1, 0}, {2, 1}, {2, 0}}},
    {"corresponding into ryb, with a constant tanh layer",
     {{Kind::Identity, 3}, {Kind::Tanh, 2, true}, {Kind::Ryb, 4}, {Kind::Identity, 2}},
     {{2, 0, kCorr}, {2, 1}, {3, 2}, {3, 1}}},
    {"ryb -> identity -> tanh, corresponding into a wider layer",
     {{Kind::Identity, 2}, {Kind::Ryb, 3}, {Kind::Sigmoid, 4}, {Kind::Tanh, 2}},
     {{1, 0}, {2, 1, kCorr}, {2, 0}, {3, 2}}},
};

struct ScalingCase {
  const char* name;
  bool input, output;
};

const ScalingCase kScalingCases[] = {
    {"unscaled", false, false},
    {"input scaled", true, false},
    {"output scaled", false, true},
    {"both scaled", true, true},
};

void ApplyScaling(CQeNN& net, const ScalingCase& s) {
  // The fixed seed gives a network of a given size the same scaling on each run.
  nettest::Values v(99);
  if (s.input) {
    const int n = net.GetSinkDim();
    QeMathLA::vector<double> mult(n), bias(n);
    for (int k = 0; k < n; ++k) {
      // The magnitude is at least 0.5, because the univariate test divides by this multiplier. The
      // alternating sign makes a lost sign show up.
      mult[k] = (k % 2 ? -1.0 : 1.0) * (0.5 + std::fabs(v.Next(1.5)));
      bias[k] = v.Next(1.0);
    }
    net.SetInputScaling(mult, bias);
  }
  if (s.output) {
    const int n = net.GetSourceDim();
    QeMathLA::vector<double> mult(n), bias(n);
    for (int k = 0; k < n; ++k) {
      mult[k] = (k % 2 ? 1.0 : -1.0) * (0.25 + std::fabs(v.Next(2.0)));
      bias[k] = v.Next(3.0);
    }
    net.SetOutputScaling(mult, bias);
  }
}

// The seed selects the sample, so tests can draw several different inputs that are the same on
// each run.
QeMathLA::vector<double> Input(const CQeNN& net, std::uint32_t seed) {
  nettest::Values v(seed);
  const int n = const_cast<CQeNN&>(net).GetSinkDim();
  QeMathLA::vector<double> x(n);
  for (int k = 0; k < n; ++k) x[k] = v.Next(1.2);
  return x;
}

// Runs body for every network of the table with every scaling.
void ForEachCase(const std::function<void(CQeNN&, const NetCase&)>& body) {
  // Three networks times four scalings give twelve runs. Each builds a new network, so no weights,
  // slots or scaling carry over.
  for (const NetCase& nc : kNetCases) {
    for (const ScalingCase& sc : kScalingCases) {
      SCOPED_TRACE(nettest::Text(nc.name, ", ", sc.name));
      CQeNN net;
      nettest::Build(net, nc.layers, nc.conns, 5, 0.8);
      ApplyScaling(net, sc);
      body(net, nc);
    }
  }
}

// The output activations (network units) at x.
std::vector<double> Activations(CQeNN& net, const QeMathLA::vector<double>& x) {
  // Reads the output layer's activations directly, so input scaling takes part but output scaling
  // does not. The weight slots are compared in these same units.
  net.CalculateOutput(x);
  return nettest::Std(net.GetSource(0));
}

// The length of a drives the loop, so g must have at least as many elements.
double Dot(const std::vector<double>& a, const QeMathLA::vector<double>& g) {
  double s = 0.0;
  for (std::size_t q = 0; q < a.size(); ++q) s += a[q] * g[static_cast<int>(q)];
  return s;
}

// The tolerance is absolute near zero and relative for large values: with tol 1e-7 it is 1e-7 for
// want = 0 and 1e-6 for want = 9.
void ExpectClose(double got, double want, double tol, const std::string& what) {
  EXPECT_NEAR(got, want, tol * (1.0 + std::fabs(want))) << what;
}

std::string Where(const ConnDesc& c, int r, int q) {
  return nettest::Text("(", c.i, ", ", c.j, ") weight (", r, ", ", q, ")");
}

TEST(NetworkFiniteDifferences, WeightGradientAndItsAccumulation) {
  ForEachCase([](CQeNN& net, const NetCase& nc) {
    const QeMathLA::vector<double> xs[] = {Input(net, 1), Input(net, 2), Input(net, 3)};
    const QeMathLA::vector<double> gs[] = {Vec({1.0, -0.5}), Vec({0.25, 2.0}), Vec({-1.0, 0.75})};
    // d/dw of sum over the samples of g . y, for comparison with slot 3.
    const auto objective = [&](int samples) {
      double e = 0.0;
      for (int s = 0; s < samples; ++s) e += Dot(Activations(net, xs[s]), gs[s]);
      return e;
    };
    // Slot 3 is added to, so it has to start from zero for its sum to match the objective over the
    // three samples.
    net.ClearGradientAccum();
    // Each gradient belongs to the evaluation just before it, so the two calls must stay paired
    // for each sample.
    for (int s = 0; s < 3; ++s) {
      net.CalculateOutput(xs[s]);
      net.CalculateGradient(gs[s], true);
    }
    // The step balances two errors: truncation of order h^2, about 1e-12, and rounding of order
    // 1e-16 / h, about 1e-10. Both stay well under the tolerance of 1e-7.
    const double h = 1e-6;
    for (const ConnDesc& c : nc.conns) {
      // This is a reference to the live weights, so writing w(r, q) changes the next evaluation.
      // The saved w0 is put back as it was, because adding and subtracting h could leave a
      // rounding error behind.
      QeMathLA::matrix<double>& w = net.GetConnectionMatrix(c.i, c.j, 0);
      for (int r = 0; r < w.Rows(); ++r) {
        for (int q = 0; q < w.Cols(); ++q) {
          const double w0 = w(r, q);
          w(r, q) = w0 + h;
          const double up = objective(3);
          w(r, q) = w0 - h;
          const double dn = objective(3);
          w(r, q) = w0;
          ExpectClose(net.GetConnectionMatrix(c.i, c.j, 3)(r, q), (up - dn) / (2 * h), 1e-7,
                      nettest::Text("slot 3 ", Where(c, r, q)));
        }
      }
    }
    // Slot 2 holds the derivative of the last call alone.
    net.CalculateOutput(xs[0]);
    // The evaluation just above is needed because the last one in the loops was for sample 3 with
    // a perturbed weight. The gradient would otherwise work from those activations.
    net.CalculateGradient(gs[0], false);
    for (const ConnDesc& c : nc.conns) {
      QeMathLA::matrix<double>& w = net.GetConnectionMatrix(c.i, c.j, 0);
      for (int r = 0; r < w.Rows(); ++r) {
        for (int q = 0; q < w.Cols(); ++q) {
          const double w0 = w(r, q);
          w(r, q) = w0 + h;
          // Only the first sample counts here, matching the single gradient call.
          const double up = objective(1);
          w(r, q) = w0 - h;
          const double dn = objective(1);
          w(r, q) = w0;
          ExpectClose(net.GetConnectionMatrix(c.i, c.j, 2)(r, q), (up - dn) / (2 * h), 1e-7,
                      nettest::Text("slot 2 ", Where(c, r, q)));
        }
      }
    }
  });
}

TEST(NetworkFiniteDifferences, DiagonalSecondDerivativeOfSquaredError) {
  ForEachCase([](CQeNN& net, const NetCase& nc) {
    const QeMathLA::vector<double> x = Input(net, 4);
    const std::vector<double> target = {0.3, -0.2};
    const auto error = [&] {
      const std::vector<double> y = Activations(net, x);
      double e = 0.0;
      for (std::size_t q = 0; q < y.size(); ++q) e += 0.5 * (y[q] - target[q]) * (y[q] - target[q]);
      return e;
    };
    const std::vector<double> y = Activations(net, x);
    // The error's first derivative by each output is y - target and its second is 1. These are the
    // arguments of the two calls below, in the order they must run.
    QeMathLA::vector<double> g = Vec({y[0] - target[0], y[1] - target[1]});
    net.CalculateGradient(g, false);
    net.CalculateDiagHess(Vec({1.0, 1.0}), false);
    // Larger than the step for first derivatives, because rounding is divided by h^2 here: about
    // 1e-16 / 1e-8 = 1e-8. With 1e-6 it would be about 1e-4, above the tolerance of 1e-5.
    const double h = 1e-4;
    for (const ConnDesc& c : nc.conns) {
      QeMathLA::matrix<double>& w = net.GetConnectionMatrix(c.i, c.j, 0);
      for (int r = 0; r < w.Rows(); ++r) {
        for (int q = 0; q < w.Cols(); ++q) {
          const double w0 = w(r, q);
          const double mid = error();
          w(r, q) = w0 + h;
          const double up = error();
          w(r, q) = w0 - h;
          const double dn = error();
          w(r, q) = w0;
          ExpectClose(net.GetConnectionMatrix(c.i, c.j, 4)(r, q), (up - 2 * mid + dn) / (h * h),
                      1e-5, nettest::Text("slot 4 ", Where(c, r, q)));
        }
      }
    }
  });
}

// d GetOutput()[k] / d x[m] in engineering units, by central differences.
double OutputSlope(CQeNN& net, const QeMathLA::vector<double>& x, int m, int k, double h) {
  // The copies must be deep. Plain copies would share x's storage, and the two shifts would cancel
  // out in one block.
  QeMathLA::vector<double> xp(x, true), xm(x, true);
  xp[m] += h;
  xm[m] -= h;
  const double up = nettest::Output(net, xp)[k];
  const double dn = nettest::Output(net, xm)[k];
  return (up - dn) / (2 * h);
}

TEST(NetworkFiniteDifferences, SensitivitiesInEngineeringAndNetworkUnits) {
  ForEachCase([](CQeNN& net, const NetCase&) {
    const QeMathLA::vector<double> x = Input(net, 6);
    const int inputs = net.GetSinkDim();
    for (int k = 0; k < 2; ++k) {
      QeMathLA::vector<double> scaled, unscaled;
      net.CalculateOutput(x);
      net.CalculateSensitivity(k, true, scaled);
      net.CalculateOutput(x);
      net.CalculateSensitivity(k, false, unscaled);
      ASSERT_EQ(scaled.size, inputs);
      ASSERT_EQ(unscaled.size, inputs);
      for (int p = 0; p < inputs; ++p) {
        const std::string what = nettest::Text("output ", k, ", input ", p);
        ExpectClose(scaled[p], OutputSlope(net, x, p, k, 1e-6), 1e-7,
                    nettest::Text("scaled ", what));
        // Three elements for two outputs: RunGradient may write only element k, and the check
        // below looks at the one after it, 1 for k = 0 and 2 for k = 1.
        QeMathLA::vector<double> out = Vec({7.0, 7.0, 7.0});
        net.RunGradient(x, out, p, k);
        ExpectClose(out[k], OutputSlope(net, x, p, k, 1e-6), 1e-7,
                    nettest::Text("RunGradient ", what));
        EXPECT_EQ(out[(k + 1) % 3], 7.0);
        // Network units: perturb the input layer's net input itself.
        const double h = 1e-6;
        net.CalculateOutput(x);
        const double base = net.GetSink(0)[p];
        // Changes the input layer after the scaling has been applied. ForwardCalculate then runs
        // from this value, whereas CalculateOutput would overwrite it from x. The slope is
        // therefore free of both scalings.
        net.GetSink(0)[p] = base + h;
        net.ForwardCalculate(0);
        const double up = net.GetSource(0)[k];
        net.GetSink(0)[p] = base - h;
        net.ForwardCalculate(0);
        const double dn = net.GetSource(0)[k];
        ExpectClose(unscaled[p], (up - dn) / (2 * h), 1e-7, nettest::Text("unscaled ", what));
      }
    }
  });
}

TEST(NetworkFiniteDifferences, UnivariateSweepOfOutputAndDerivative) {
  ForEachCase([](CQeNN& net, const NetCase&) {
    const QeMathLA::vector<double> in = Input(net, 8);
    const int m = 1, k = 1, points = 5;
    const double low = -0.75, high = 1.25;
    QeMathLA::vector<double> values, slopes;
    net.RunUnivariate(in, values, m, k, false, low, high, points);
    net.RunUnivariate(in, slopes, m, k, true, low, high, points);
    // The sweep with derivatives ran last and leaves the unit vector of output 1 as the output
    // derivative.
    EXPECT_EQ(nettest::Std(net.GetDerivSink(0)), (std::vector<double>{0.0, 1.0}));
    ASSERT_EQ(values.size, points);
    ASSERT_EQ(slopes.size, points);
    const QeMathLA::vector<double>& mult = net.GetInScaleMult();
    const QeMathLA::vector<double>& bias = net.GetInScaleBias();
    double value = low;
    // (1.25 + 0.75) / 4 = 0.5, so the points are -0.75, -0.25, 0.25, 0.75 and 1.25.
    const double step = (high - low) / (points - 1);
    for (int t = 0; t < points; ++t) {
      // The engineering input whose scaled value is the sweep point.
      QeMathLA::vector<double> x(in, true);
      // Undoes scaled = mult * x + bias to find the input that lands on the sweep point. An empty
      // multiplier vector means that input scaling is off.
      x[m] = mult.size > 0 ? (value - bias[m]) / mult[m] : value;
      const std::string what = nettest::Text("point ", t);
      ExpectClose(values[t], nettest::Output(net, x)[k], 1e-12, nettest::Text("value ", what));
      ExpectClose(slopes[t], OutputSlope(net, x, m, k, 1e-6), 1e-7, nettest::Text("slope ", what));
      value = value + step;
    }
  });
}

// ---------------------------------------------------------------------------
// Side effects.

// Fills every slot s of every connection with the value 100 + s.
void MarkSlots(CQeNN& net, const std::vector<ConnDesc>& conns) {
  // The loop starts at slot 1, since slot 0 holds the weights the calls compute with. At depth 6
  // the marks are 101 to 105.
  for (const ConnDesc& c : conns)
    for (int s = 1; s < net.GetConnection(c.i, c.j)->GetWeightDepth(); ++s)
      net.GetConnectionMatrix(c.i, c.j, s).Fill(100.0 + s);
}

bool SlotIsMarked(CQeNN& net, const ConnDesc& c, int s) {
  // One differing element is enough to call the slot changed. Comparing exactly is sound because
  // small whole numbers are represented exactly.
  const QeMathLA::matrix<double>& m = net.GetConnectionMatrix(c.i, c.j, s);
  for (int r = 0; r < m.Rows(); ++r)
    for (int q = 0; q < m.Cols(); ++q)
      if (m(r, q) != 100.0 + s) return false;
  return true;
}

struct SlotCase {
  const char* name;
  std::function<void(CQeNN&)> call;
  std::vector<int> changed;  // slots of a depth-6 connection that change
};

// The second-derivative rows list slot 2 as well, because they run the gradient first.
// RunUnivariate is called without derivatives, makes forward passes only and so changes no slot.
const SlotCase kSlotCases[] = {
    {"CalculateGradient",
     [](CQeNN& n) {
       n.CalculateGradient(Vec({1.0, 2.0}), false);
     },
     {2}},
    {"CalculateGradient accumulating",
     [](CQeNN& n) {
       n.CalculateGradient(Vec({1.0, 2.0}), true);
     },
     {2, 3}},
    {"CalculateDiagHess",
     [](CQeNN& n) {
       n.CalculateGradient(Vec({1.0, 2.0}), false);
       n.CalculateDiagHess(Vec({1.0, 1.0}), false);
     },
     {2, 4}},
    {"CalculateDiagHess accumulating",
     [](CQeNN& n) {
       n.CalculateGradient(Vec({1.0, 2.0}), false);
       n.CalculateDiagHess(Vec({1.0, 1.0}), true);
     },
     {2, 4, 5}},
    {"ClearGradientAccum", [](CQeNN& n) { n.ClearGradientAccum(); }, {3}},
    {"ClearDiagHessAccum", [](CQeNN& n) { n.ClearDiagHessAccum(); }, {5}},
    {"CalculateSensitivity",
     [](CQeNN& n) {
       QeMathLA::vector<double> out;
       n.CalculateSensitivity(1, true, out);
     },
     {2}},
    {"RunGradient",
     [](CQeNN& n) {
       QeMathLA::vector<double> out(2);
       n.RunGradient(Vec({0.5, 0.5}), out, 0, 1);
     },
     {2}},
    {"RunUnivariate",
     [](CQeNN& n) {
       QeMathLA::vector<double> out;
       n.RunUnivariate(Vec({0.5, 0.5}), out, 0, 1, false, 0.0, 1.0, 3);
     },
     {}},
};

TEST(NetworkSideEffects, EachCallChangesOnlyItsOwnSlots) {
  const std::vector<ConnDesc> conns = {{1, 0}, {2, 1}};
  for (const SlotCase& sc : kSlotCases) {
    SCOPED_TRACE(sc.name);
    CQeNN net;
    nettest::Build(net, {{Kind::Identity, 2}, {Kind::Tanh, 3}, {Kind::Sigmoid, 2}}, conns);
    // Evaluated before the slots are marked, so that the rows which start with a gradient have
    // activations to work from.
    net.CalculateOutput(Vec({0.4, -0.9}));
    // A deep copy, since a shared one would follow any change to the weights and the comparison at
    // the end could never fail.
    const QeMathLA::matrix<double> w0(net.GetConnectionMatrix(1, 0, 0), true);
    MarkSlots(net, conns);
    sc.call(net);
    for (const ConnDesc& c : conns) {
      for (int s = 1; s < 6; ++s) {
        const bool changed = std::find(sc.changed.begin(), sc.changed.end(), s) != sc.changed.end();
        EXPECT_EQ(SlotIsMarked(net, c, s), !changed) << "slot " << s;
      }
    }
    EXPECT_EQ(net.GetConnectionMatrix(1, 0, 0)(2, 1), w0(2, 1));
  }
}

TEST(NetworkSideEffects, BelowDepthSixTheDerivativeSlotsFoldOntoLowerOnes) {
  const double w = 0.8, x = 1.25;
  CQeNN net;
  BuildOneWeight(net, Kind::Tanh, w, 4);
  // A nonzero start for slot 1 makes visible that the second derivative is added to it, not stored
  // over it.
  net.GetConnectionMatrix(1, 0, 1)(0, 0) = 0.5;
  net.CalculateOutput(Vec({x}));
  net.CalculateGradient(Vec({0.5}), true);
  const double grad = net.GetConnectionMatrix(1, 0, 2)(0, 0);
  EXPECT_EQ(net.GetConnectionMatrix(1, 0, 3)(0, 0), grad);

  // The same network at depth 6, where slot 4 has storage of its own, supplies the value expected
  // in the folded slots.
  CQeNN reference;
  BuildOneWeight(reference, Kind::Tanh, w, 6);
  reference.CalculateOutput(Vec({x}));
  reference.CalculateGradient(Vec({0.5}), false);
  reference.CalculateDiagHess(Vec({1.0}), false);
  const double hess = reference.GetConnectionMatrix(1, 0, 4)(0, 0);

  // Slot 4 is slot 0: the weight itself is overwritten; slot 5 is slot 1.
  net.CalculateDiagHess(Vec({1.0}), true);
  EXPECT_EQ(net.GetConnectionMatrix(1, 0, 0)(0, 0), hess);
  // Slots 4 and 0 are one matrix here, as 4 mod 4 = 0 suggests, so both reads give the same
  // number. Callers that still need the weight must give the connection more depth.
  EXPECT_EQ(net.GetConnectionMatrix(1, 0, 4)(0, 0), hess);
  EXPECT_EQ(net.GetConnectionMatrix(1, 0, 1)(0, 0), 0.5 + hess);
  // Clears slot 1 through its other index, 5. The gradient slots 2 and 3 lie below the depth of 4
  // and are not touched.
  net.ClearDiagHessAccum();
  EXPECT_EQ(net.GetConnectionMatrix(1, 0, 1)(0, 0), 0.0);
  EXPECT_EQ(net.GetConnectionMatrix(1, 0, 3)(0, 0), grad);
  net.ClearGradientAccum();
  EXPECT_EQ(net.GetConnectionMatrix(1, 0, 3)(0, 0), 0.0);
  EXPECT_EQ(net.GetConnectionMatrix(1, 0, 2)(0, 0), grad);
}

TEST(NetworkSideEffects, DepthOneVectorsHoldTheLastWeightsPass) {
  // 0 -> 1 (tanh) -> 2, weights a at (1, 0) then b at (2, 1): the last pass is
  // along b, so the output's depth-1 activation is d y / d b = tanh(a x).
  const double a = 0.6, b = -1.4, x = 0.9;
  CQeNN net;
  nettest::Build(net, {{Kind::Identity, 1}, {Kind::Tanh, 1}, {Kind::Identity, 1}},
                 {{1, 0}, {2, 1}});
  net.GetConnectionMatrix(1, 0, 0)(0, 0) = a;
  net.GetConnectionMatrix(2, 1, 0)(0, 0) = b;
  net.CalculateOutput(Vec({x}));
  net.CalculateGradient(Vec({1.0}), false);
  net.CalculateDiagHess(Vec({2.0}), false);
  const double h = std::tanh(a * x);
  EXPECT_EQ(net.GetSource(1)[0], h);
  // The second derivative passed in, 2.0, times the output's depth-1 activation h. The depth-0
  // vector still holds the 1.0 given to CalculateGradient, so the two calls do not disturb each
  // other.
  EXPECT_EQ(net.GetDerivSink(1)[0], 2.0 * h);
  EXPECT_EQ(net.GetLayer(2)->GetSink(1)[0], h);
  // Nothing ahead of b depends on b, so the activations of layer 1 and of the input must be zero
  // after the pass along it.
  EXPECT_EQ(net.GetLayer(1)->GetSource(1)[0], 0.0);
  EXPECT_EQ(net.GetInputLayer()->GetSource(1)[0], 0.0);
  // Layer 1's depth-1 net input is what the pass along a left there.
  EXPECT_EQ(net.GetLayer(1)->GetSink(1)[0], x);
  // Depth 0 is untouched.
  EXPECT_EQ(net.GetSource(0)[0], b * h);
  EXPECT_EQ(net.GetDerivSink(0)[0], 1.0);
}

TEST(NetworkSideEffects, RunGradientNeverResizesItsOutput) {
  CQeNN net;
  nettest::Build(net, {{Kind::Identity, 2}, {Kind::Tanh, 3}, {Kind::Identity, 2}},
                 {{1, 0}, {2, 1}});
  QeMathLA::vector<double> out = Vec({-1.0, -1.0, -1.0});
  // The size alone would not reveal storage replaced by a block of equal length, so the pointer is
  // kept as well.
  double* storage = out.data;
  net.RunGradient(Vec({0.3}), out, 7, 4);  // input 7 mod 2, output 4 mod 2; stored at 4 mod 3
  EXPECT_EQ(out.size, 3);
  EXPECT_EQ(out.data, storage);
  EXPECT_EQ(out[0], -1.0);
  EXPECT_EQ(out[2], -1.0);
  // Input 7 mod 2 = 1 selects the derivative that is read, and 4 mod 3 = 1 the element it is
  // stored in. No scaling is set, so the value arrives without a factor.
  EXPECT_EQ(out[1], net.GetDerivSource(0)[1]);
  // The output derivative is the unit vector of output 0, the input the
  // wrapped `in`.
  EXPECT_EQ(nettest::Std(net.GetDerivSink(0)), (std::vector<double>{1.0, 0.0}));
  EXPECT_EQ(nettest::Std(net.GetSink(0)), (std::vector<double>{0.3, 0.3}));
  QeMathLA::vector<double> sens;
  // The output index wraps here too: 3 mod 2 = 1. Unlike RunGradient, this call sizes its result,
  // one entry for each of the two inputs.
  net.CalculateSensitivity(3, false, sens);
  EXPECT_EQ(sens.size, 2);
  EXPECT_EQ(nettest::Std(net.GetDerivSink(0)), (std::vector<double>{0.0, 1.0}));
}

TEST(NetworkDiagHess, CorrespondingConnectionVisitsOnlyItsWeights) {
  // A 3-PE source feeding a 5-PE sink one to one: three weights in one row.
  CQeNN net;
  const std::vector<ConnDesc> conns = {{1, 0, kCorr}, {2, 1}};
  nettest::Build(net, {{Kind::Identity, 3}, {Kind::Tanh, 5}, {Kind::Identity, 2}}, conns);
  const QeMathLA::vector<double> x = Vec({0.5, -1.0, 1.5});
  net.CalculateOutput(x);
  const std::vector<double> y = nettest::Std(net.GetSource(0));
  // The targets are 0.1 and -0.2, the same as in the error function below, so both describe one
  // objective.
  net.CalculateGradient(Vec({y[0] - 0.1, y[1] + 0.2}), false);
  net.CalculateDiagHess(Vec({1.0, 1.0}), true);
  const QeMathLA::matrix<double>& hess = net.GetConnectionMatrix(1, 0, 4);
  // Full connections would need a 5 by 3 matrix. One to one, only the first three sink PEs have a
  // partner, so the weight index alone is the column.
  ASSERT_EQ(hess.Rows(), 1);
  ASSERT_EQ(hess.Cols(), 3);
  const auto error = [&] {
    const std::vector<double> z = Activations(net, x);
    return 0.5 * (z[0] - 0.1) * (z[0] - 0.1) + 0.5 * (z[1] + 0.2) * (z[1] + 0.2);
  };
  QeMathLA::matrix<double>& w = net.GetConnectionMatrix(1, 0, 0);
  const double hd = 1e-4;
  for (int r = 0; r < 3; ++r) {
    const double w0 = w(0, r), mid = error();
    w(0, r) = w0 + hd;
    const double up = error();
    w(0, r) = w0 - hd;
    const double dn = error();
    w(0, r) = w0;
    ExpectClose(hess(0, r), (up - 2 * mid + dn) / (hd * hd), 1e-5, nettest::Text("weight ", r));
    // A single accumulating call on a newly built network, so the sum must equal the derivative
    // itself.
    EXPECT_EQ(net.GetConnectionMatrix(1, 0, 5)(0, r), hess(0, r));
  }
}

}  // namespace
