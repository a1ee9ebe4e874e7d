/*
 * Tests the layer classes: their transfer functions with two derivatives, the passes that apply
 * them to whole vectors, and the rules for sizing, copying and sharing storage. A forward pass
 * takes the net inputs in GetSink to the activations in GetSource. A backward pass takes the
 * derivatives by activation in GetDerivSink to those by net input in GetDerivSource. Depth 0 holds
 * values and depth 1 their change along a direction, computed from the depth 0 results, so depth 0
 * has to run first. Many expected values are exact to the bit, so the order of operations in a
 * formula is part of the test.
 */
#include <qennrt/elements/CQeLayer.h>
#include <qennrt/mathla/QeCorrectlyRounded.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ElementTestSupport.h"

using elements_test::Assign;
using elements_test::CentralDifference;
using elements_test::FdTolerance;
using elements_test::kLayerKinds;
using elements_test::MakeLayer;
using elements_test::ToStd;
using elements_test::Vec;

namespace {

// The natural logarithm of 2. For large |x|, cosh(x) is close to exp(|x|) / 2, so log(cosh(x)) is
// close to |x| - ln 2. The expected values beyond the boundary are built from this.
constexpr double kLn2 = 0.6931471805599453;

// Every vector a layer exposes, by depth.
QeMathLA::vector<double>& Vector(CQeLayer& layer, int which, int d) {
  // The index runs from 0 to 3, and the default case serves 3. The result is a reference, so
  // callers can fill the layer's own vector or compare its data pointer. FillDistinct and the copy
  // tests build their numbers on this order.
  switch (which) {
    case 0:
      return layer.GetSink(d);
    case 1:
      return layer.GetSource(d);
    case 2:
      return layer.GetDerivSource(d);
    default:
      return layer.GetDerivSink(d);
  }
}

// Encodes where a value belongs: with base 1, element 0 of the activations at depth 0 gets 1 + 100
// = 101. The values stay distinct as long as a layer has at most ten PEs.
void FillDistinct(CQeLayer& layer, double base) {
  for (int which = 0; which < 4; ++which)
    for (int d = 0; d < 2; ++d) {
      QeMathLA::vector<double>& v = Vector(layer, which, d);
      for (int i = 0; i < v.size; ++i) v[i] = base + 100.0 * which + 10.0 * d + i;
    }
}

// ---------------------------------------------------------------------------
// Transfer functions.

struct TransferCase {
  // The class name goes to MakeLayer. The expected results follow the order in which the functions
  // depend on each other: value, slope, second derivative.
  const char* layer;
  double x, y, dy, ddy;
};

// Values the transfer functions must give exactly (defaults a = 1.1, b = -1),
// the sign of a zero included: near |x| = 50, tanh(x) rounds to 1, so only
// the sign of the zero second derivative tells which branch ran.
const TransferCase kTransferCases[] = {
    {"CQeLayer", -2.5, -2.5, 1.0, 0.0},
    {"CQeSigmoidLayer", 0.0, 0.5, 0.25, 0.0},
    {"CQeTanhLayer", 0.0, 0.0, 1.0, -0.0},
    {"CQeRybLayer", 49.999, QeMathLA::Log(QeMathLA::Cosh(49.999)) * -1.0 + 49.999 * 1.1, -1.0 + 1.1,
     -0.0},
    {"CQeRybLayer", 0.0, 0.0, 1.1, -1.0},
    {"CQeRybLayer", 60.0, (60.0 - kLn2) * -1.0 + 60.0 * 1.1, -1.0 + 1.1, 0.0},
    {"CQeRybLayer", -60.0, (60.0 - kLn2) * -1.0 + -60.0 * 1.1, 1.1 - -1.0, 0.0},
    // The boundary belongs to the asymptote.
    {"CQeRybLayer", 50.0, (50.0 - kLn2) * -1.0 + 50.0 * 1.1, -1.0 + 1.1, 0.0},
    {"CQeRybLayer", -50.0, (50.0 - kLn2) * -1.0 + -50.0 * 1.1, 1.1 - -1.0, 0.0},
};

TEST(TransferFunction, GivesTheListedValues) {
  for (const TransferCase& c : kTransferCases) {
    SCOPED_TRACE(std::string(c.layer) + " at x = " + std::to_string(c.x));
    std::unique_ptr<CQeLayer> layer = MakeLayer(c.layer, 1);
    const double y = layer->transfer_function(c.x);
    // The derivatives take earlier results as arguments: the slope gets y, and the second
    // derivative gets both y and the slope. The calls have to run in this order.
    const double g = layer->transfer_function_d(c.x, y);
    EXPECT_EQ(y, c.y);
    EXPECT_EQ(g, c.dy);
    const double dd = layer->transfer_function_dd(c.x, y, g);
    EXPECT_EQ(dd, c.ddy);
    // EXPECT_EQ treats 0.0 and -0.0 as equal, so the sign is compared separately.
    EXPECT_EQ(std::signbit(dd), std::signbit(c.ddy));
  }
}

TEST(TransferFunction, RybUsesTheWrittenFormulaInsideTheBoundary) {
  // The arguments are the PE count, the linear coefficient and the nonlinear one. The input 49.75
  // lies just inside the boundary at 50, where the full formula still applies.
  CQeRybLayer layer(1, 0.3, 2.0);
  const double x = 49.75;
  const double t = QeMathLA::Tanh(x);
  EXPECT_EQ(layer.transfer_function(x), QeMathLA::Log(QeMathLA::Cosh(x)) * 2.0 + x * 0.3);
  // The 0.0 passed for the activation is not the real one. The result must be right all the same,
  // because this class derives its slope from x.
  EXPECT_EQ(layer.transfer_function_d(x, 0.0), t * 2.0 + 0.3);
  EXPECT_EQ(layer.transfer_function_dd(x, 0.0, 0.0), ((1.0 - t) * 2.0) * (t + 1.0));
  // Beyond it, only x counts; the coefficients are not checked.
  layer.SetLinearCoeff(-4.0);
  layer.SetNonLinCoeff(0.5);
  EXPECT_EQ(layer.GetLinearCoeff(), -4.0);
  EXPECT_EQ(layer.GetNonLinCoeff(), 0.5);
  EXPECT_EQ(layer.transfer_function(-75.0), (75.0 - kLn2) * 0.5 + -75.0 * -4.0);
  // At -75 tanh counts as -1, so the slope is the linear coefficient minus the nonlinear one: -4 -
  // 0.5 = -4.5. The activation 123 is there to be ignored.
  EXPECT_EQ(layer.transfer_function_d(-75.0, 123.0), -4.0 - 0.5);
}

TEST(TransferFunction, SigmoidAndTanhDerivativesUseOnlyTheActivation) {
  CQeSigmoidLayer sigmoid;
  CQeTanhLayer tanhLayer;
  // The input 99 doesn't belong to an activation of 0.25, so a derivative that looked at x would
  // give something else. From y alone the slope is 0.75 * 0.25 = 0.1875.
  EXPECT_EQ(sigmoid.transfer_function_d(99.0, 0.25), (1.0 - 0.25) * 0.25);
  EXPECT_EQ(sigmoid.transfer_function_dd(99.0, 0.25, 3.0), (1.0 - (0.25 + 0.25)) * 3.0);
  EXPECT_EQ(tanhLayer.transfer_function_d(99.0, 0.25), (1.0 - 0.25) * (0.25 + 1.0));
  EXPECT_EQ(tanhLayer.transfer_function_dd(99.0, 0.25, 3.0), (0.25 * -2.0) * 3.0);
}

// At a NaN net input every kind gives NaN derivatives; at an infinite one
// its limits, signed zeros included. Checked through the virtual functions
// and through the passes (which take each class's direct route).
struct NonFiniteCase {
  const char* layer;
  double x, y, dy, ddy;  // NaN: any NaN
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

const NonFiniteCase kNonFiniteCases[] = {
    {"CQeLayer", kNaN, kNaN, kNaN, kNaN},
    {"CQeLayer", kInf, kInf, 1.0, 0.0},
    {"CQeLayer", -kInf, -kInf, 1.0, 0.0},
    {"CQeSigmoidLayer", kNaN, kNaN, kNaN, kNaN},
    {"CQeSigmoidLayer", kInf, 1.0, 0.0, -0.0},
    {"CQeSigmoidLayer", -kInf, 0.0, 0.0, 0.0},
    {"CQeTanhLayer", kNaN, kNaN, kNaN, kNaN},
    {"CQeTanhLayer", kInf, 1.0, 0.0, -0.0},
    {"CQeTanhLayer", -kInf, -1.0, 0.0, 0.0},
    {"CQeRybLayer", kNaN, kNaN, kNaN, kNaN},
    // -inf + inf on the asymptote; the derivatives take their limits.
    {"CQeRybLayer", kInf, kNaN, -1.0 + 1.1, 0.0},
    {"CQeRybLayer", -kInf, -kInf, 1.1 - -1.0, 0.0},
};

::testing::AssertionResult SameValue(double want, double got) {
  // EXPECT_EQ can't be used for these values: NaN is unequal to itself, and zeros of both signs
  // are equal. So any NaN matches a wanted NaN, and everything else has to agree bit by bit.
  if (std::isnan(want) ? std::isnan(got)
                       : std::bit_cast<uint64_t>(want) == std::bit_cast<uint64_t>(got))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "want " << want << ", got " << got;
}

TEST(TransferFunction, NaNGivesNaNDerivativesAndInfinitiesTheLimits) {
  for (const NonFiniteCase& c : kNonFiniteCases) {
    SCOPED_TRACE(std::string(c.layer) + " at " + std::to_string(c.x));
    std::unique_ptr<CQeLayer> layer = MakeLayer(c.layer, 1);
    const double y = layer->transfer_function(c.x);
    const double g = layer->transfer_function_d(c.x, y);
    EXPECT_TRUE(SameValue(c.y, y));
    EXPECT_TRUE(SameValue(c.dy, g));
    EXPECT_TRUE(SameValue(c.ddy, layer->transfer_function_dd(c.x, y, g)));

    // The passes: dNet0 = g * 1, and with net1 = 1, dAct1 = -0,
    // dNet1 = (h * 1) * 1 + g * -0, which is h itself, its zero's sign kept.
    layer->GetSink(0)[0] = c.x;
    // The backward pass at depth 0 uses the activation stored here, so the forward pass has to
    // come first.
    layer->ForwardCalculate(0);
    layer->GetDerivSink(0)[0] = 1.0;
    layer->BackwardCalculate(0);
    layer->GetSink(1)[0] = 1.0;
    // A negative zero leaves the sign of the other term alone: -0 + -0 stays -0, while -0 + 0
    // would be +0 and hide the sign being checked.
    layer->GetDerivSink(1)[0] = -0.0;
    layer->BackwardCalculate(1);
    EXPECT_TRUE(SameValue(c.y, layer->GetSource(0)[0]));
    EXPECT_TRUE(SameValue(c.dy, layer->GetDerivSource(0)[0]));
    EXPECT_TRUE(SameValue(c.ddy, layer->GetDerivSource(1)[0]));
  }
}

// The transfer functions as written, rounding step by step in that order.
struct WrittenFormula {
  // Holds the reference formulas as plain function pointers, with the same arguments as the member
  // functions. The lambdas in the table convert to them because they capture nothing.
  const char* layer;
  double (*f)(double x);
  double (*d)(double x, double y);
  double (*dd)(double x, double y, double g);
};

// The Ryb coefficients below: neither is a power of two, so that no
// rearranged product rounds the same by accident.
constexpr double kA = 1.3;
constexpr double kB = -0.7;

const WrittenFormula kWrittenFormulas[] = {
    {"CQeSigmoidLayer", [](double x) { return (QeMathLA::Tanh(x * 0.5) + 1.0) * 0.5; },
     [](double, double y) { return (1.0 - y) * y; },
     [](double, double y, double g) { return (1.0 - (y + y)) * g; }},
    {"CQeTanhLayer", [](double x) { return QeMathLA::Tanh(x); },
     [](double, double y) { return (1.0 - y) * (y + 1.0); },
     [](double, double y, double g) { return (y * -2.0) * g; }},
    {"CQeRybLayer", [](double x) { return QeMathLA::Log(QeMathLA::Cosh(x)) * kB + x * kA; },
     [](double x, double) { return QeMathLA::Tanh(x) * kB + kA; },
     [](double x, double, double) {
       const double t = QeMathLA::Tanh(x);
       return ((1.0 - t) * kB) * (t + 1.0);
     }},
};

// Points at which the written order differs in the last bit from the usual
// rearrangements (1 - y * y, y - y * y, b * (1 - t * t), ...).
const double kGenericInputs[] = {-7.0, -1.3, -0.2, 0.35, 0.7, 1.9, 8.0};

TEST(TransferFunction, RoundsInTheWrittenOrder) {
  for (const WrittenFormula& w : kWrittenFormulas) {
    std::unique_ptr<CQeLayer> layer = MakeLayer(w.layer, 1);
    // Only this class has coefficients. For the other kinds the cast gives null and nothing is
    // set.
    if (auto* ryb = dynamic_cast<CQeRybLayer*>(layer.get())) {
      ryb->SetLinearCoeff(kA);
      ryb->SetNonLinCoeff(kB);
    }
    for (double x : kGenericInputs) {
      SCOPED_TRACE(std::string(w.layer) + " at x = " + std::to_string(x));
      const double y = layer->transfer_function(x);
      const double g = layer->transfer_function_d(x, y);
      // The comparison is exact on purpose. A rearranged formula would be as accurate, but it
      // would differ in the last bit at some of these inputs.
      EXPECT_EQ(y, w.f(x));
      EXPECT_EQ(g, w.d(x, y));
      EXPECT_EQ(layer->transfer_function_dd(x, y, g), w.dd(x, y, g));
    }
  }
}

// Covers both sides of the boundary at |x| = 50 and the boundary itself, as well as zero and
// ordinary values.
const double kNetInputs[] = {-60.0, -50.0, -49.5, -7.0, -1.3, -0.2, 0.0,
                             0.35,  1.0,   2.5,   8.0,  49.5, 50.0, 60.0};

TEST(TransferFunction, DerivativesMatchFiniteDifferences) {
  for (const char* kind : kLayerKinds) {
    std::unique_ptr<CQeLayer> layer = MakeLayer(kind, 1);
    for (double x : kNetInputs) {
      SCOPED_TRACE(std::string(kind) + " at x = " + std::to_string(x));
      // The step grows with the input, 6e-4 at 60 and 1e-5 for |x| up to 1, because the spacing of
      // doubles grows as well. A fixed small step would lose more digits in the difference at
      // large inputs.
      const double h = 1e-5 * std::fmax(1.0, std::fabs(x));
      auto f = [&](double t) { return layer->transfer_function(x + t); };
      // The slope function needs the activation that belongs to the shifted point, so it is
      // computed again there. Reusing y from the centre would give a wrong second derivative for
      // the kinds that use only y.
      auto df = [&](double t) {
        return layer->transfer_function_d(x + t, layer->transfer_function(x + t));
      };
      const double y = layer->transfer_function(x);
      const double g = layer->transfer_function_d(x, y);
      EXPECT_NEAR(g, CentralDifference(f, h), FdTolerance(g));
      EXPECT_NEAR(layer->transfer_function_dd(x, y, g), CentralDifference(df, h), 1e-6);
    }
  }
}

// ---------------------------------------------------------------------------
// Forward and backward calculations.

TEST(LayerCalculation, DepthZeroAppliesTheTransferFunctionPerElement) {
  for (const char* kind : kLayerKinds) {
    SCOPED_TRACE(kind);
    std::unique_ptr<CQeLayer> layer = MakeLayer(kind, 4);
    // The input -51 puts the first element beyond the boundary at 50, so a pass over this vector
    // meets both branches of CQeRybLayer.
    Assign(layer->GetSink(0), {-51.0, -0.5, 0.75, 3.0});
    Assign(layer->GetDerivSink(0), {0.5, -2.0, 1.5, 4.0});
    layer->ForwardCalculate(0);
    layer->BackwardCalculate(0);
    for (int i = 0; i < 4; ++i) {
      const double x = layer->GetSink(0)[i];
      const double y = layer->transfer_function(x);
      EXPECT_EQ(layer->GetSource(0)[i], y);
      // This is the chain rule: the derivative by net input is the slope times the derivative by
      // activation.
      EXPECT_EQ(layer->GetDerivSource(0)[i],
                layer->transfer_function_d(x, y) * layer->GetDerivSink(0)[i]);
    }
  }
}

TEST(LayerCalculation, DepthOneIsTheDirectionalDerivativeOfDepthZero) {
  const double x0[] = {-51.0, -0.5, 0.75, 3.0};
  const double v[] = {0.3, -1.2, 0.8, 2.0};   // direction of the net input
  const double c[] = {0.5, -2.0, 1.5, 4.0};   // derivative w.r.t. activation
  const double e[] = {-0.7, 0.1, 0.4, -1.0};  // its direction
  for (const char* kind : kLayerKinds) {
    SCOPED_TRACE(kind);
    std::unique_ptr<CQeLayer> layer = MakeLayer(kind, 4);
    for (int i = 0; i < 4; ++i) {
      layer->GetSink(0)[i] = x0[i];
      layer->GetSink(1)[i] = v[i];
      layer->GetDerivSink(0)[i] = c[i];
      layer->GetDerivSink(1)[i] = e[i];
    }
    // Depth 0 goes before depth 1 in both directions, since the depth 1 passes read the net
    // inputs, activations and derivatives of depth 0.
    layer->ForwardCalculate(0);
    layer->ForwardCalculate(1);
    layer->BackwardCalculate(0);
    layer->BackwardCalculate(1);

    // A separate layer with one PE evaluates the shifted points, so the results stored in layer
    // remain available for comparison.
    std::unique_ptr<CQeLayer> probe = MakeLayer(kind, 1);
    for (int i = 0; i < 4; ++i) {
      const double y = layer->GetSource(0)[i];
      const double g = layer->transfer_function_d(x0[i], y);
      const double hh = layer->transfer_function_dd(x0[i], y, g);
      // The formulas, in the order written.
      EXPECT_EQ(layer->GetSource(1)[i], g * v[i]);
      // The product rule applied to slope(x) * c. Moving x along v changes the slope by hh * v,
      // which is multiplied by c. Moving c along e adds g * e. In the identity layer hh is 0 and g
      // is 1, so only e is left.
      EXPECT_EQ(layer->GetDerivSource(1)[i], (hh * c[i]) * v[i] + g * e[i]);

      // And what they mean: derivatives along (v, e) of depth 0.
      auto act = [&](double t) {
        probe->GetSink(0)[0] = x0[i] + t * v[i];
        probe->ForwardCalculate(0);
        return probe->GetSource(0)[0];
      };
      // Moves the net input and the incoming derivative together. Moving just one of them would
      // leave out one of the two terms in the formula above.
      auto dnet = [&](double t) {
        probe->GetSink(0)[0] = x0[i] + t * v[i];
        probe->GetDerivSink(0)[0] = c[i] + t * e[i];
        probe->ForwardCalculate(0);
        probe->BackwardCalculate(0);
        return probe->GetDerivSource(0)[0];
      };
      const double h = 1e-6;
      EXPECT_NEAR(layer->GetSource(1)[i], CentralDifference(act, h), 1e-6);
      EXPECT_NEAR(layer->GetDerivSource(1)[i], CentralDifference(dnet, h), 1e-6);
    }
  }
}

TEST(LayerCalculation, ZeroDirectionGivesZeroAndIdentityPassesDepthOneThrough) {
  for (const char* kind : kLayerKinds) {
    SCOPED_TRACE(kind);
    std::unique_ptr<CQeLayer> layer = MakeLayer(kind, 3);
    Assign(layer->GetSink(0), {-2.0, 0.5, 70.0});
    layer->ForwardCalculate(0);
    // The net input at depth 1 was never set and is still zero from construction, so the slope is
    // multiplied by 0 in each element, 70 included.
    layer->ForwardCalculate(1);
    for (double a : ToStd(layer->GetSource(1))) EXPECT_EQ(a, 0.0);
  }
  CQeLayer identity(3);
  Assign(identity.GetDerivSink(0), {5.0, 6.0, 7.0});
  Assign(identity.GetSink(1), {1.0, 2.0, 3.0});
  Assign(identity.GetDerivSink(1), {-1.5, 0.25, 9.0});
  // No forward pass is needed here: the slope is 1 and the second derivative 0 at any finite
  // input. The result is (0 * c) * v + 1 * e, which is e.
  identity.BackwardCalculate(1);
  EXPECT_EQ(ToStd(identity.GetDerivSource(1)), ToStd(identity.GetDerivSink(1)));
}

// Classes derived without changes: their objects are not of exactly the
// base class, so their passes take the virtual route through the transfer
// functions, the route the direct passes of the base classes replace.
template <class Layer>
class ViaVirtualCalls : public Layer {
 public:
  using Layer::Layer;
};

// A derived class that changes the transfer function: its override must be
// used, though the class it derives from has a direct pass.
class ShiftedTanh : public CQeTanhLayer {
 public:
  using CQeTanhLayer::CQeTanhLayer;
  double transfer_function(double x) const override {
    return CQeTanhLayer::transfer_function(x) + 1.0;
  }
  // Not the derivative of the function above, but a value that is easy to recognise. At y = 1 it
  // gives 2, where the slope formula of tanh gives 0, so a pass that bypasses the override shows
  // at once.
  double transfer_function_d(double, double y) const override { return 2.0 * y; }
};

// The net inputs and derivatives of every depth from values of many
// magnitudes, signed zeros, infinities and quiet NaNs. No signalling NaN:
// whether x * 1.0 quiets one is the compiler's choice on either route (it
// may drop a product by a known 1.0).
void FillWithSpecialValues(CQeLayer& layer, unsigned seed) {
  // The first ten elements walk through this list, shifted by 3 * which + d, so that different
  // special values meet in one element. At depth 0, element 0 gets 0.0 as net input, -INFINITY as
  // activation, the smallest denormal as derivative by net input and -0.3 as derivative by
  // activation.
  const double special[] = {0.0,
                            -0.0,
                            INFINITY,
                            -INFINITY,
                            std::numeric_limits<double>::quiet_NaN(),
                            -std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::denorm_min(),
                            -1e300,
                            25.0,
                            -0.3};
  // The generator is local and seeded by the caller, so two layers of equal size filled with the
  // same seed start with the same contents.
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-30, 6);
  for (int which = 0; which < 4; ++which)
    for (int d = 0; d < 2; ++d) {
      QeMathLA::vector<double>& v = Vector(layer, which, d);
      for (int i = 0; i < v.size; ++i)
        v[i] =
            i < 10 ? special[(i + 3 * which + d) % 10] : std::ldexp(mantissa(gen), exponent(gen));
    }
}

// Every element has the same bits, except that any NaN matches any NaN: when
// both operands of a sum or product are NaNs of different signs, which one
// the result carries depends on the operand order the compiler picks.
::testing::AssertionResult SameBitsEverywhere(CQeLayer& a, CQeLayer& b) {
  // Compares all eight vectors, the inputs among them, so a pass that writes where it shouldn't is
  // caught too. It stops at the first difference and prints the bits in hexadecimal, because two
  // different values can look the same in decimal.
  for (int which = 0; which < 4; ++which)
    for (int d = 0; d < 2; ++d) {
      const QeMathLA::vector<double>& u = Vector(a, which, d);
      const QeMathLA::vector<double>& v = Vector(b, which, d);
      if (u.size != v.size) return ::testing::AssertionFailure() << "sizes differ";
      for (int i = 0; i < u.size; ++i)
        if (std::bit_cast<uint64_t>(u[i]) != std::bit_cast<uint64_t>(v[i]) &&
            !(std::isnan(u[i]) && std::isnan(v[i])))
          return ::testing::AssertionFailure()
                 << "vector " << which << " depth " << d << " element " << i << ": " << std::hex
                 << std::bit_cast<uint64_t>(u[i]) << " against " << std::bit_cast<uint64_t>(v[i]);
    }
  return ::testing::AssertionSuccess();
}

template <class Layer>
void ExpectDirectPassesMatchVirtualOnes() {
  // Up to ten PEs the vectors hold special values only. With 17 and 64 there are 7 and 54 ordinary
  // numbers as well, and odd sizes leave a remainder for code that handles several elements at a
  // time.
  for (int n : {1, 3, 4, 17, 64}) {
    SCOPED_TRACE(n);
    Layer direct(n);
    ViaVirtualCalls<Layer> routed(n);
    FillWithSpecialValues(direct, 11 + n);
    FillWithSpecialValues(routed, 11 + n);
    // Checks the starting point first. If the inputs differed already, the comparisons after the
    // passes would say nothing about the passes.
    ASSERT_TRUE(SameBitsEverywhere(direct, routed));
    // Depth 0 first, as a network runs them, then depth 1 from its results.
    for (int d : {0, 1, 5}) {
      direct.ForwardCalculate(d);
      routed.ForwardCalculate(d);
      // Comparing after each pass names the one that first differs, before the next pass builds on
      // its result.
      EXPECT_TRUE(SameBitsEverywhere(direct, routed)) << "forward " << d;
      direct.BackwardCalculate(d);
      routed.BackwardCalculate(d);
      EXPECT_TRUE(SameBitsEverywhere(direct, routed)) << "backward " << d;
    }
  }
}

TEST(LayerCalculation, DirectPassesGiveTheBitsOfTheVirtualRoute) {
  {
    SCOPED_TRACE("CQeLayer");
    ExpectDirectPassesMatchVirtualOnes<CQeLayer>();
  }
  {
    SCOPED_TRACE("CQeTanhLayer");
    ExpectDirectPassesMatchVirtualOnes<CQeTanhLayer>();
  }
  {
    SCOPED_TRACE("CQeSigmoidLayer");
    ExpectDirectPassesMatchVirtualOnes<CQeSigmoidLayer>();
  }
  {
    SCOPED_TRACE("CQeRybLayer");
    ExpectDirectPassesMatchVirtualOnes<CQeRybLayer>();
  }
}

// A host may make the activations share the net inputs' storage; depth 0
// then still gives each element the transfer function of its own net input,
// as the plain pass that reads each input just before writing it does.
TEST(LayerCalculation, ActivationsSharingTheNetInputsStillGetTheirOwnValues) {
  // The identity layer is left out: its output equals its input, so overwriting the input could
  // not be noticed.
  for (const char* kind : {"CQeTanhLayer", "CQeSigmoidLayer", "CQeRybLayer"}) {
    SCOPED_TRACE(kind);
    std::unique_ptr<CQeLayer> layer = MakeLayer(kind, 9);
    std::vector<double> x(9);
    // Runs from -54.5 to 55.1 in steps of 13.7. The first and last element lie beyond 50 and the
    // seven between them inside, so both formulas of CQeRybLayer appear in one vector.
    for (int i = 0; i < 9; ++i) x[i] = (i - 4) * 13.7 + 0.3;  // both sides of |x| = 50
    Assign(layer->GetSink(0), x);
    // Assigning a vector shares its storage, so the pass overwrites its own input as it goes. That
    // is why the inputs are kept in x, and why the results can be read through GetSink below.
    layer->GetSource(0) = layer->GetSink(0);
    layer->ForwardCalculate(0);
    for (int i = 0; i < 9; ++i)
      EXPECT_EQ(std::bit_cast<uint64_t>(layer->GetSink(0)[i]),
                std::bit_cast<uint64_t>(layer->transfer_function(x[i])))
          << x[i];
  }
}

TEST(LayerCalculation, DerivedLayerKeepsItsTransferFunctions) {
  ShiftedTanh layer(2);
  Assign(layer.GetSink(0), {0.0, 2.0});
  Assign(layer.GetDerivSink(0), {3.0, 0.5});
  Assign(layer.GetSink(1), {1.0, -1.0});
  layer.ForwardCalculate(0);
  EXPECT_EQ(ToStd(layer.GetSource(0)), (std::vector<double>{1.0, QeMathLA::Tanh(2.0) + 1.0}));
  layer.BackwardCalculate(0);
  // The stored activation is tanh(0) + 1 = 1, the overridden slope is 2 * 1, and the incoming
  // derivative is 3, which makes 6. The slope of a plain tanh layer at that activation would be 0.
  EXPECT_EQ(layer.GetDerivSource(0)[0], 2.0 * 1.0 * 3.0);
  layer.ForwardCalculate(1);
  // The depth 1 pass has to use the override as well: twice the shifted activation, times the
  // direction -1.
  EXPECT_EQ(layer.GetSource(1)[1], (2.0 * (QeMathLA::Tanh(2.0) + 1.0)) * -1.0);
}

// ---------------------------------------------------------------------------
// Construction, sizing, copying and sharing.

TEST(LayerConstruction, EveryVectorStartsAtZeroWithThePeCount) {
  for (const char* kind : kLayerKinds) {
    SCOPED_TRACE(kind);
    std::unique_ptr<CQeLayer> layer = MakeLayer(kind, 5);
    EXPECT_EQ(layer->GetNumPEs(), 5);
    EXPECT_EQ(layer->GetSourceDim(), 5);
    EXPECT_EQ(layer->GetSinkDim(), 5);
    EXPECT_EQ(layer->GetSourceDepth(), 2);
    EXPECT_EQ(layer->GetSinkDepth(), 2);
    EXPECT_FALSE(layer->IsConstant());
    EXPECT_FALSE(layer->IsDynamic());
    for (int which = 0; which < 4; ++which)
      for (int d = 0; d < 2; ++d) {
        const QeMathLA::vector<double>& v = Vector(*layer, which, d);
        // An ASSERT rather than an EXPECT, since the loop below would read past the end of a
        // shorter vector.
        ASSERT_EQ(v.size, 5);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(v[i], 0.0);
      }
    EXPECT_STREQ(layer->GetId(), kind);
  }
}

// A negative count is treated like zero: the layer reports 0 PEs rather than -3, and none of its
// vectors allocates anything.
TEST(LayerConstruction, NoPositiveCountGivesAnEmptyLayer) {
  for (int n : {0, -3}) {
    CQeLayer layer(n);
    EXPECT_EQ(layer.GetNumPEs(), 0);
    EXPECT_EQ(layer.GetSourceDim(), 0);
    EXPECT_EQ(layer.GetSinkDim(), 0);
    for (int which = 0; which < 4; ++which)
      for (int d = 0; d < 2; ++d) EXPECT_EQ(Vector(layer, which, d).data, nullptr);
  }
}

TEST(LayerConstruction, RybDefaultsAndGivenCoefficients) {
  // Without arguments the layer has one PE, and its coefficients 1.1 and -1 are those the transfer
  // tables above assume.
  CQeRybLayer defaults;
  EXPECT_EQ(defaults.GetNumPEs(), 1);
  EXPECT_EQ(defaults.GetLinearCoeff(), 1.1);
  EXPECT_EQ(defaults.GetNonLinCoeff(), -1.0);
  CQeRybLayer given(3, 0.25, 4.0);
  EXPECT_EQ(given.GetNumPEs(), 3);
  EXPECT_EQ(given.GetLinearCoeff(), 0.25);
  EXPECT_EQ(given.GetNonLinCoeff(), 4.0);
}

TEST(LayerConstruction, TheTwoEndpointsAreDistinctSubobjects) {
  CQeTanhLayer layer(2);
  // Converting to each base adjusts the pointer. The two bases hold separate vectors, so a write
  // through one must not show in the other, and code must not cast between them through void
  // pointers.
  CQeConnSource* source = &layer;
  CQeConnSink* sink = &layer;
  EXPECT_NE(static_cast<void*>(source), static_cast<void*>(sink));
  source->GetSource(0)[1] = 4.0;
  sink->GetSink(0)[1] = 5.0;
  EXPECT_EQ(layer.GetSource(0)[1], 4.0);
  EXPECT_EQ(layer.GetSink(0)[1], 5.0);
}

TEST(LayerSizing, SetNumPEsAlwaysReplacesAndZeroesStorage) {
  CQeLayer layer(3);
  FillDistinct(layer, 1.0);
  // The count is the same as before, yet the storage is replaced and zeroed. Returning early for
  // an unchanged count would break callers that use this to stop sharing with another layer.
  layer.SetNumPEs(3);
  for (int which = 0; which < 4; ++which)
    for (int d = 0; d < 2; ++d) {
      const QeMathLA::vector<double>& v = Vector(layer, which, d);
      ASSERT_EQ(v.size, 3);
      for (int i = 0; i < 3; ++i) EXPECT_EQ(v[i], 0.0);
    }
  layer.SetNumPEs(6);
  EXPECT_EQ(layer.GetNumPEs(), 6);
  EXPECT_EQ(layer.GetDerivSink(1).size, 6);
  layer.SetNumPEs(0);
  EXPECT_EQ(layer.GetNumPEs(), 0);
  EXPECT_EQ(layer.GetDerivSink(1).size, 0);
}

TEST(LayerCopy, CopyOwnsFreshStorageWithDepthZeroValues) {
  for (const char* kind : kLayerKinds) {
    SCOPED_TRACE(kind);
    std::unique_ptr<CQeLayer> original = MakeLayer(kind, 3);
    FillDistinct(*original, 1.0);
    original->SetConstant(true);
    // Clones once with both arguments true and once with both false. The checks below are the same
    // for both, so these arguments must not affect what a plain layer copies.
    std::unique_ptr<CQeBaseLayer> copies[] = {
        std::unique_ptr<CQeBaseLayer>(original->Clone(true, true)),
        std::unique_ptr<CQeBaseLayer>(original->Clone(false, false))};
    for (std::unique_ptr<CQeBaseLayer>& base : copies) {
      CQeLayer& copy = dynamic_cast<CQeLayer&>(*base);
      EXPECT_STREQ(copy.GetId(), kind);
      EXPECT_TRUE(copy.IsConstant());
      ASSERT_EQ(copy.GetNumPEs(), 3);
      for (int which = 0; which < 4; ++which) {
        EXPECT_NE(Vector(copy, which, 0).data, Vector(*original, which, 0).data);
        EXPECT_EQ(ToStd(Vector(copy, which, 0)), ToStd(Vector(*original, which, 0)));
        // Only depth 0 is carried over. The original holds nonzero numbers at depth 1, such as 11
        // in its first net input, and the copy must start from zero there.
        for (double a : ToStd(Vector(copy, which, 1))) EXPECT_EQ(a, 0.0);
      }
      copy.GetSource(0)[0] = -99.0;
      // 101 is what FillDistinct wrote: base 1 plus 100 for the activations. The write of -99 to
      // the copy must not reach it.
      EXPECT_EQ(original->GetSource(0)[0], 101.0);
    }
  }
}

TEST(LayerCopy, RybCopyAndAssignmentCarryTheCoefficients) {
  CQeRybLayer original(2, 0.5, 3.0);
  CQeRybLayer copy(original);
  EXPECT_EQ(copy.GetLinearCoeff(), 0.5);
  EXPECT_EQ(copy.GetNonLinCoeff(), 3.0);
  std::unique_ptr<CQeBaseLayer> clone(original.Clone(false, false));
  // Clone returns a pointer to the base class, so the cast checks that the full derived object was
  // made. A clone cut down to its base would make the cast throw.
  EXPECT_EQ(dynamic_cast<CQeRybLayer&>(*clone).GetNonLinCoeff(), 3.0);
  CQeRybLayer assigned(2);
  assigned = original;
  EXPECT_EQ(assigned.GetLinearCoeff(), 0.5);
  EXPECT_EQ(assigned.GetNonLinCoeff(), 3.0);
}

TEST(LayerSharing, AssignmentSharesEveryVectorUntilSetNumPEs) {
  CQeSigmoidLayer a(3);
  CQeSigmoidLayer b(2);
  b.SetConstant(true);
  // Assignment differs from copying: it takes over the PE count and the constant flag, then shares
  // the vectors of both depths instead of duplicating them.
  a = b;
  EXPECT_TRUE(a.IsConstant());
  EXPECT_EQ(a.GetNumPEs(), 2);
  for (int which = 0; which < 4; ++which)
    for (int d = 0; d < 2; ++d) EXPECT_EQ(Vector(a, which, d).data, Vector(b, which, d).data);

  Assign(b.GetSink(0), {1.0, -1.0});
  b.ForwardCalculate(0);
  // The pass ran on b, but a reads the result because both use the same activation vector.
  EXPECT_EQ(a.GetSource(0)[0], b.transfer_function(1.0));

  // Setting the count to its present value is how a layer gets storage of its own again. From here
  // on a holds zeros, and the second pass on b must not change them.
  a.SetNumPEs(a.GetNumPEs());
  Assign(b.GetSink(0), {3.0, 3.0});
  b.ForwardCalculate(0);
  EXPECT_EQ(a.GetSource(0)[0], 0.0);
  EXPECT_EQ(a.GetSink(0)[0], 0.0);
}

// ---------------------------------------------------------------------------
// Endpoint defaults.

TEST(EndpointDefaults, SetTakesTheOverlapAndZeroesTheRest) {
  CQeLayer layer(3);
  Assign(layer.GetSink(0), {9.0, 9.0, 9.0});
  // A shorter vector sets the first elements and clears the rest, so the old 9 in the third place
  // must not survive. A longer one, as in the next call, is cut at the layer's size.
  layer.SetSink(Vec({1.0, 2.0}), 0);
  EXPECT_EQ(ToStd(layer.GetSink(0)), (std::vector<double>{1.0, 2.0, 0.0}));
  layer.SetSink(Vec({4.0, 5.0, 6.0, 7.0}), 0);
  EXPECT_EQ(ToStd(layer.GetSink(0)), (std::vector<double>{4.0, 5.0, 6.0}));
  layer.SetDerivSource(Vec({1.0}), 1);
  EXPECT_EQ(ToStd(layer.GetDerivSource(1)), (std::vector<double>{1.0, 0.0, 0.0}));
  layer.SetSource(Vec({-1.0, -2.0, -3.0, -4.0, -5.0}), 1);
  EXPECT_EQ(ToStd(layer.GetSource(1)), (std::vector<double>{-1.0, -2.0, -3.0}));
  layer.SetDerivSink(Vec({8.0, 8.0}), 0);
  EXPECT_EQ(ToStd(layer.GetDerivSink(0)), (std::vector<double>{8.0, 8.0, 0.0}));
}

TEST(EndpointDefaults, IncrementAccumulatesOverTheOverlap) {
  CQeTanhLayer layer(3);
  const QeMathLA::vector<double> v = Vec({1.5, -2.0});
  layer.IncrementDerivSink(v, 0);
  // The second call adds to the first: 1.5 + 1.5 = 3 and -2 - 2 = -4. The third element has no
  // partner in v and stays 0.
  layer.IncrementDerivSink(v, 0);
  EXPECT_EQ(ToStd(layer.GetDerivSink(0)), (std::vector<double>{3.0, -4.0, 0.0}));
  // The fourth value has no element to go to and has to be dropped, not written past the end.
  layer.IncrementSink(Vec({1.0, 1.0, 1.0, 1.0}), 1);
  layer.IncrementSink(Vec({1.0, 1.0, 1.0, 1.0}), 1);
  EXPECT_EQ(ToStd(layer.GetSink(1)), (std::vector<double>{2.0, 2.0, 2.0}));
  layer.IncrementSource(Vec({0.5}), 0);
  layer.IncrementDerivSource(Vec({0.0, 0.25}), 1);
  EXPECT_EQ(layer.GetSource(0)[0], 0.5);
  EXPECT_EQ(layer.GetDerivSource(1)[1], 0.25);
  layer.ClearDerivSink(0);
  layer.ClearSink(1);
  EXPECT_EQ(ToStd(layer.GetDerivSink(0)), (std::vector<double>{0.0, 0.0, 0.0}));
  EXPECT_EQ(ToStd(layer.GetSink(1)), (std::vector<double>{0.0, 0.0, 0.0}));
}

// A layer whose clearing leaves a mark: Set must go through the virtual
// Clear and Increment.
class MarkingLayer : public CQeLayer {
 public:
  using CQeLayer::CQeLayer;
  // Leaves 7 instead of 0, which makes it visible that this version was called.
  void ClearSink(int d) override { GetSink(d).Fill(7.0); }
  // Adds the vector twice, so its use shows as doubled values. The calls name the base class
  // because an unqualified call would come back here without end.
  void IncrementDerivSource(const QeMathLA::vector<double>& v, int d) override {
    CQeLayer::IncrementDerivSource(v, d);
    CQeLayer::IncrementDerivSource(v, d);
  }
};

TEST(EndpointDefaults, SetGoesThroughTheVirtualClearAndIncrement) {
  MarkingLayer layer(3);
  layer.SetSink(Vec({1.0}), 0);
  // Clearing leaves 7 in each place and the increment adds 1 to the first, which gives 8, 7, 7. A
  // Set that wrote its values directly would give 1, 0, 0.
  EXPECT_EQ(ToStd(layer.GetSink(0)), (std::vector<double>{8.0, 7.0, 7.0}));
  layer.SetDerivSource(Vec({1.0, 2.0, 3.0}), 0);
  // The clear is not overridden for this vector, so it starts from 0 and the doubled increment
  // gives 2, 4, 6.
  EXPECT_EQ(ToStd(layer.GetDerivSource(0)), (std::vector<double>{2.0, 4.0, 6.0}));
}

TEST(CopySrcSinkData, CopiesDepthZeroBetweenLayersOfEqualSize) {
  CQeLayer from(3);
  FillDistinct(from, 1.0);
  CQeTanhLayer to(3);
  FillDistinct(to, 1000.0);
  // The two layers may be of different classes, as here, because only the PE count has to match.
  to.CopySrcSinkData(from);
  for (int which = 0; which < 4; ++which) {
    EXPECT_EQ(ToStd(Vector(to, which, 0)), ToStd(Vector(from, which, 0)));
    // The values are copied into storage the target already owns. The two layers must not end up
    // sharing, as they would after an assignment.
    EXPECT_NE(Vector(to, which, 0).data, Vector(from, which, 0).data);
    // Depth 1 keeps what the target had before: 1010 in its first net input.
    EXPECT_EQ(Vector(to, which, 1)[0], 1000.0 + 100.0 * which + 10.0);
  }
  // Onto itself: unchanged.
  to.CopySrcSinkData(to);
  EXPECT_EQ(ToStd(to.GetSink(0)), ToStd(from.GetSink(0)));
}

TEST(CopySrcSinkData, ChangesNothingBetweenLayersOfDifferentSize) {
  CQeLayer from(4);
  FillDistinct(from, 1.0);
  CQeLayer to(3);
  FillDistinct(to, 1000.0);
  // Unlike the Set functions, this one doesn't fall back on the overlap. With 4 PEs against 3 it
  // copies nothing, so the target never holds a mixture of both layers.
  to.CopySrcSinkData(from);
  for (int which = 0; which < 4; ++which)
    EXPECT_EQ(Vector(to, which, 0)[0], 1000.0 + 100.0 * which);
  CQeLayer empty(0);
  // An empty layer is just another different size: the target is left alone, not cleared.
  to.CopySrcSinkData(empty);
  EXPECT_EQ(to.GetSink(0)[0], 1000.0);
}

}  // namespace
