// The correctly rounded tanh, cosh and log against MPFR, bit for bit: the
// special values, the ends of each range, arguments whose double-double
// value the rounding test rejects, the exact path on its own, and a quick
// random sample from the distributions the long run draws 10^7 from. Then
// the array forms against the scalar functions.
#include <qennrt/mathla/QeCorrectlyRounded.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <vector>

#include "CorrectlyRoundedReference.h"

namespace {

using crtest::Evaluate;
using crtest::Function;
namespace Parts = QeMathLA::CorrectlyRoundedParts;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMax = std::numeric_limits<double>::max();
constexpr Function kAll[] = {Function::kTanh, Function::kCosh, Function::kLog};

std::uint64_t Bits(double x) {
  return std::bit_cast<std::uint64_t>(x);
}

std::string Describe(Function f, double x, double got, double want) {
  std::ostringstream os;
  os << crtest::Name(f) << "(" << std::hexfloat << x << ") = " << got << ", MPFR " << want;
  return os.str();
}

// Checks every argument against MPFR; returns the number of mismatches and
// reports the first few.
int CountMismatches(Function f, const std::vector<double>& args) {
  crtest::Reference ref;
  int bad = 0;
  for (double x : args) {
    const double got = Evaluate(f, x);
    const double want = ref.Rounded(f, x);
    if (!crtest::SameBits(got, want)) {
      if (++bad <= 5) ADD_FAILURE() << Describe(f, x, got, want);
    }
  }
  return bad;
}

struct Special {
  Function f;
  double x;
  double want;
};

const Special kSpecials[] = {
    {Function::kTanh, 0.0, 0.0},
    {Function::kTanh, -0.0, -0.0},
    {Function::kTanh, 0x1p-1074, 0x1p-1074},
    {Function::kTanh, -0x1.8p-1070, -0x1.8p-1070},
    {Function::kTanh, 0x1p-1022, 0x1p-1022},
    {Function::kTanh, 0x1.fffffffffffffp-29, 0x1.fffffffffffffp-29},
    {Function::kTanh, kInf, 1.0},
    {Function::kTanh, -kInf, -1.0},
    {Function::kTanh, 19.1, 1.0},
    {Function::kTanh, -kMax, -1.0},
    {Function::kCosh, 0.0, 1.0},
    {Function::kCosh, -0.0, 1.0},
    {Function::kCosh, 0x1p-1074, 1.0},
    {Function::kCosh, -0x1.fffffffffffffp-28, 1.0},
    {Function::kCosh, kInf, kInf},
    {Function::kCosh, -kInf, kInf},
    {Function::kCosh, 710.5, kInf},
    {Function::kCosh, -kMax, kInf},
    {Function::kLog, 1.0, 0.0},
    {Function::kLog, 0.0, -kInf},
    {Function::kLog, -0.0, -kInf},
    {Function::kLog, kInf, kInf},
};

TEST(CorrectlyRoundedSpecialValues, AsListedAndAsMpfrRoundsThem) {
  crtest::Reference ref;
  for (const Special& s : kSpecials) {
    const double got = Evaluate(s.f, s.x);
    EXPECT_EQ(Bits(got), Bits(s.want)) << Describe(s.f, s.x, got, s.want);
    EXPECT_TRUE(crtest::SameBits(got, ref.Rounded(s.f, s.x))) << Describe(s.f, s.x, got, s.want);
  }
}

TEST(CorrectlyRoundedSpecialValues, LogOfANegativeIsThePositiveQuietNaN) {
  for (double x : {-kInf, -kMax, -1.0, -0x1p-1022, -0x1p-1074})
    EXPECT_EQ(Bits(QeMathLA::Log(x)), 0x7ff8000000000000u) << x;
}

TEST(CorrectlyRoundedSpecialValues, NaNIsPassedThroughQuietWithSignAndPayload) {
  const std::uint64_t nans[] = {0x7ff8000000000000u, 0xfff8000000000000u, 0x7ff8000000000123u,
                                0xfffc0000000abcdeu, 0x7ff0000000000001u, 0xfff4000000000042u};
  constexpr std::uint64_t kQuiet = 0x0008000000000000u;
  for (Function f : kAll)
    for (std::uint64_t n : nans)
      EXPECT_EQ(Bits(Evaluate(f, std::bit_cast<double>(n))), n | kQuiet)
          << crtest::Name(f) << " of " << std::hex << n;
}

// Every argument within a few thousand doubles of a place where the
// evaluation changes method or the result saturates or overflows.
TEST(CorrectlyRoundedRangeEnds, MatchMpfrAroundEveryThreshold) {
  struct End {
    Function f;
    double at;
  };
  const End ends[] = {
      {Function::kTanh, 0x1p-28},             // tanh(x) = x below
      {Function::kTanh, 19.061547465398498},  // first argument where tanh rounds to 1
      {Function::kTanh, 19.1},                // saturated from here directly
      {Function::kTanh, 0x1p-7},              // the quick tanh leaves its table point 0
      {Function::kTanh, 4.0},                 // its table points 1/8 apart from here
      {Function::kCosh, 0x1p-27},             // cosh(x) = 1 below
      {Function::kCosh, 1.3169578969248168},  // cosh(x) = 2: the gap below halves
      {Function::kCosh, 693.8403277405052},   // cosh(x) = 2^1000
      {Function::kCosh, 708.0},               // the quick cosh ends
      {Function::kCosh, 710.4758600739439},   // first argument where cosh overflows
      {Function::kCosh, 710.5},               // overflow from here directly
      {Function::kLog, 1.0},                  // the cancellation near 1
      {Function::kLog, 1.0 - 0x1p-11},        // the quick log's reduction row around 1
      {Function::kLog, 1.0 + 0x1p-10},        //   ends (c = 1 inside, c != 1 outside)
      {Function::kLog, 0x1.664p-1},           // its mantissa wraps to the next exponent
      {Function::kLog, 0x1.664p+0},
      {Function::kLog, 0x1.664p-129},  // its exponent table's range
      {Function::kLog, 0x1.664p+127},
      {Function::kLog, 0x1p-1022},  // subnormal arguments below
      {Function::kLog, kMax},
  };
  for (const End& e : ends) {
    std::vector<double> args;
    double up = e.at, down = e.at;
    for (int i = 0; i < 3000; ++i) {
      up = std::nextafter(up, kInf);
      down = std::nextafter(down, 0.0);
      for (double x : {up, down, -up, -down}) args.push_back(x);
    }
    args.push_back(e.at);
    args.push_back(-e.at);
    EXPECT_EQ(CountMismatches(e.f, args), 0) << crtest::Name(e.f) << " near " << e.at;
  }
}

// Arguments whose double-double value lies too near a midpoint between
// doubles for the rounding test to accept (found by scanning the long run's
// distributions), so the exact path decides them.
struct Hard {
  Function f;
  double x;
};

const Hard kHard[] = {
#include "CorrectlyRoundedHardCases.inc"
};

bool FastPathDecides(Function f, double x) {
  double hi = 0, lo = 0;
  int scale = 0;
  switch (f) {
    case Function::kTanh:
      return Parts::TanhFast(x, hi, lo) && Parts::RoundingTestPasses(hi, lo, Parts::TanhBound());
    case Function::kCosh:
      return Parts::CoshFast(x, hi, lo, scale) &&
             Parts::RoundingTestPasses(hi, lo, Parts::CoshBound());
    case Function::kLog:
      break;
  }
  return Parts::LogFast(x, hi, lo) && Parts::RoundingTestPasses(hi, lo, Parts::LogBound());
}

TEST(CorrectlyRoundedHardCases, TheExactPathDecidesThemAsMpfrDoes) {
  crtest::Reference ref;
  for (const Hard& h : kHard) {
    EXPECT_FALSE(FastPathDecides(h.f, h.x)) << crtest::Name(h.f) << " " << std::hexfloat << h.x;
    for (double x : {h.x, h.f == Function::kLog ? h.x : -h.x}) {
      const double got = Evaluate(h.f, x);
      const double want = ref.Rounded(h.f, x);
      EXPECT_TRUE(crtest::SameBits(got, want)) << Describe(h.f, x, got, want);
    }
  }
}

std::vector<double> Sample(Function f, int n, std::uint64_t seed) {
  crtest::Arguments gen(f, seed);
  std::vector<double> args(n);
  for (double& x : args) x = gen.Next();
  return args;
}

TEST(CorrectlyRoundedSample, RandomArgumentsMatchMpfr) {
  for (Function f : kAll) {
    const std::vector<double> args = Sample(f, 40000, 20261224);
    EXPECT_EQ(CountMismatches(f, args), 0) << crtest::Name(f);
    ::testing::Test::RecordProperty(std::string(crtest::Name(f)) + "_checked",
                                    static_cast<int>(args.size()));
  }
}

// The arguments at both ends of every row of the quick stages' tables,
// where each row's reduced argument, and so its error, is largest: tanh's
// points i/64 below 4 and j/8 from there, cosh's n ln2/128 (at several
// exponents k = n / 128), and the log's runs of 2^43 bit patterns from
// 0x1.664p-1 (at several exponents, subnormal arguments included).
std::vector<double> RowEnds(Function f) {
  std::vector<double> args;
  auto both = [&args](double end) {
    for (double x : {std::nextafter(end, 0.0), end, std::nextafter(end, kInf)}) args.push_back(x);
  };
  switch (f) {
    case Function::kTanh:
      for (int i = 0; i <= 256; ++i) both((i + 0.5) / 64.0);
      for (int j = 32; j <= 153; ++j) both((j + 0.5) / 8.0);
      break;
    case Function::kCosh:
      for (int k : {0, 1, 30, 400, 550})
        for (int j = 0; j < 128; ++j) both((128.0 * k + j + 0.5) * 0.6931471805599453 / 128.0);
      break;
    case Function::kLog:
      for (std::uint64_t j = 0; j <= 512; ++j) {
        const std::uint64_t bits = Bits(0x1.664p-1) + (j << 43);
        for (int e : {0, 1, -1, 700, -1060})
          for (std::uint64_t b : {bits - 1, bits})
            args.push_back(std::ldexp(std::bit_cast<double>(b), e));
      }
      break;
  }
  return args;
}

// The bound each rounding test relies on, checked at 400 bits: the largest
// relative error seen must stay within it (it is about 2^-72.6 for tanh,
// 2^-81.8 for cosh and 2^-71.4 for log, each a few bits inside, and about
// 2^-65 for the quick tanh). The quick log's bound depends on the argument's
// reduction row, so it comes with each pair, and the test checks it there.
// Each stage is checked where it serves and only there, over the random
// sample and the ends of every row of the quick stages' tables.
TEST(CorrectlyRoundedSample, EveryStageStaysWithinItsBound) {
  struct Stage {
    Function f;
    const char* name;
    // bound comes in as the stage's constant bound; a stage may narrow it
    // for the argument.
    bool (*evaluate)(double x, double& hi, double& lo, int& scale, double& bound);
  };
  const Stage stages[] = {
      {Function::kTanh, "quick",
       [](double x, double& hi, double& lo, int&, double& bound) {
         bound = Parts::TanhQuickBound();
         return Parts::TanhQuick(x, hi, lo);
       }},
      {Function::kTanh, "double-double",
       [](double x, double& hi, double& lo, int&, double& bound) {
         bound = Parts::TanhBound();
         return Parts::TanhFast(x, hi, lo);
       }},
      {Function::kCosh, "quick",
       [](double x, double& hi, double& lo, int& scale, double& bound) {
         bound = Parts::CoshQuickBound();
         return Parts::CoshQuick(x, hi, lo, scale);
       }},
      {Function::kCosh, "double-double",
       [](double x, double& hi, double& lo, int& scale, double& bound) {
         bound = Parts::CoshBound();
         return Parts::CoshFast(x, hi, lo, scale);
       }},
      {Function::kLog, "quick",
       [](double x, double& hi, double& lo, int&, double& bound) {
         return Parts::LogQuick(x, hi, lo, bound);
       }},
      {Function::kLog, "double-double",
       [](double x, double& hi, double& lo, int&, double& bound) {
         bound = Parts::LogBound();
         return Parts::LogFast(x, hi, lo);
       }},
  };
  crtest::Reference ref;
  for (const Stage& st : stages) {
    double worst = 0.0, worstBound = 0.0;
    int checked = 0;
    std::vector<double> args = Sample(st.f, 30000, 7);
    const std::vector<double> ends = RowEnds(st.f);
    args.insert(args.end(), ends.begin(), ends.end());
    for (double x : args) {
      double hi = 0, lo = 0, bound = 0;
      int scale = 0;
      if (!st.evaluate(x, hi, lo, scale, bound)) continue;
      ++checked;
      ASSERT_LE(std::fabs(lo), std::fabs(hi) * 0x1p-53)
          << st.name << " " << Describe(st.f, x, hi, lo);
      const double err = ref.RelativeError(st.f, x, hi, lo, scale);
      worst = std::max(worst, err);
      worstBound = std::max(worstBound, bound);
      EXPECT_LE(err, bound) << st.name << " " << Describe(st.f, x, hi, lo);
    }
    EXPECT_GT(checked, 10000) << crtest::Name(st.f) << " " << st.name;
    std::printf("%s, %s: largest error 2^%.1f of a bound up to 2^%.1f\n", crtest::Name(st.f),
                st.name, std::log2(worst), std::log2(worstBound));
  }
}

// Within a few units of 1, log x lies next to a midpoint between doubles,
// closer than the double-double stage can tell; the path for x within
// 2^-30 of 1 decides these from their structure, as MPFR rounds them.
TEST(CorrectlyRoundedNearOne, LogDecidesTheArgumentsNextToOneAsMpfrDoes) {
  crtest::Reference ref;
  std::vector<double> args = {1.0, 1.0 + 0x1p-30, 1.0 - 0x1p-30};
  for (int k = 1; k <= 3000; ++k) {
    args.push_back(1.0 + k * 0x1p-52);
    args.push_back(1.0 - k * 0x1p-53);
  }
  std::mt19937_64 gen(30);
  std::uniform_int_distribution<int> exponent(-53, -31);
  std::uniform_real_distribution<double> unit(1.0, 2.0);
  for (int i = 0; i < 6000; ++i) {
    const double u = std::ldexp(unit(gen), exponent(gen));
    args.push_back(1.0 + u);
    args.push_back(1.0 - u);
  }
  int undecided = 0;
  for (double x : args) {
    double got = 0.0;
    if (!Parts::LogNearOne(x, got)) {
      ++undecided;
      continue;
    }
    ASSERT_TRUE(crtest::SameBits(got, ref.Rounded(Function::kLog, x)))
        << Describe(Function::kLog, x, got, ref.Rounded(Function::kLog, x));
    ASSERT_TRUE(crtest::SameBits(QeMathLA::Log(x), got)) << std::hexfloat << x;
  }
  EXPECT_EQ(undecided, 0);
  double out = 0.0;
  for (double x :
       {std::nextafter(1.0 + 0x1p-30, 2.0), std::nextafter(1.0 - 0x1p-30, 0.0), 2.0, 0.5})
    EXPECT_FALSE(Parts::LogNearOne(x, out)) << std::hexfloat << x;
}

// Arguments where u - u^2/2 alone lies just below the midpoint past it and
// the rest u^3/3 - u^4/4 + ... carries log x over: dropping the rest, or
// taking it with the wrong sign, rounds these the other way. About 9000 of
// the 12.6 million arguments within 2^-30 of 1 are such, few enough that a
// random sample hardly meets one with x > 1.
TEST(CorrectlyRoundedNearOne, LogTakesTheRestWhereItDecidesTheRounding) {
  crtest::Reference ref;
  for (double x :
       {0x1.000000002ffffp+0, 0x1.000000029001p+0, 0x1.000000032f1c9p+0, 0x1.00000003e9894p+0,
        0x1.ffffffff644d9p-1, 0x1.fffffffacb8a1p-1, 0x1.fffffff8c6893p-1, 0x1.fffffff82e17ap-1}) {
    const double want = ref.Rounded(Function::kLog, x);
    const double u = x - 1.0;
    ASSERT_NE(Bits(want), Bits(u - (u * u) * 0.5))
        << "not a case the rest decides: " << std::hexfloat << x;
    double got = 0.0;
    ASSERT_TRUE(Parts::LogNearOne(x, got)) << std::hexfloat << x;
    EXPECT_EQ(Bits(got), Bits(want)) << Describe(Function::kLog, x, got, want);
    EXPECT_EQ(Bits(QeMathLA::Log(x)), Bits(want)) << std::hexfloat << x;
  }
}

TEST(CorrectlyRoundedSample, TheExactPathAloneMatchesMpfr) {
  crtest::Reference ref;
  for (Function f : kAll) {
    int checked = 0;
    for (double x : Sample(f, 6000, 11)) {
      const double got = f == Function::kTanh   ? Parts::TanhExact(x)
                         : f == Function::kCosh ? Parts::CoshExact(x)
                                                : Parts::LogExact(x);
      if (std::isnan(got)) continue;  // outside the exact path's range
      ++checked;
      const double want = ref.Rounded(f, x);
      EXPECT_TRUE(crtest::SameBits(got, want)) << Describe(f, x, got, want);
    }
    EXPECT_GT(checked, 1000) << crtest::Name(f);
  }
}

// Arrays mixing every kind of argument, at every length around the SIMD
// widths and at odd offsets, out of place and in place.
TEST(CorrectlyRoundedArrays, GiveTheScalarBitsElementForElement) {
  std::printf("array form: %s\n", Parts::ArrayForm());
  std::vector<double> pool = Sample(Function::kTanh, 3000, 5);
  const std::vector<double> more = Sample(Function::kCosh, 3000, 6);
  pool.insert(pool.end(), more.begin(), more.end());
  for (double s : {0.0, -0.0, kInf, -kInf, std::numeric_limits<double>::quiet_NaN(), 0x1p-1074,
                   49.9, 50.0, -700.0, 710.0, 711.0})
    pool.insert(pool.begin() + static_cast<long>(pool.size() / 3), s);
  for (const Hard& h : kHard) pool.insert(pool.begin() + static_cast<long>(pool.size() / 2), h.x);

  // form: the dispatched functions (nullptr) or one form by its name, which
  // runs on any x86-64 machine whatever the dispatch would choose.
  auto check = [&](const char* form, int offset, int n, bool inPlace) {
    const double* x = pool.data() + offset;
    std::vector<double> y(x, x + n);
    std::vector<double> z(x, x + n);
    if (form == nullptr) {
      QeMathLA::TanhArray(inPlace ? y.data() : x, y.data(), n);
      QeMathLA::LogCoshArray(inPlace ? z.data() : x, z.data(), n);
    } else if (!Parts::RunArrayForm(form, false, inPlace ? y.data() : x, y.data(), n) ||
               !Parts::RunArrayForm(form, true, inPlace ? z.data() : x, z.data(), n)) {
      return;  // not in this build or on this processor
    }
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(crtest::SameBits(y[i], QeMathLA::Tanh(x[i])))
          << (form ? form : "dispatched") << " " << std::hexfloat << x[i];
      ASSERT_TRUE(crtest::SameBits(z[i], QeMathLA::Log(QeMathLA::Cosh(x[i]))))
          << (form ? form : "dispatched") << " " << std::hexfloat << x[i];
    }
  };
  for (const char* form : {static_cast<const char*>(nullptr), "avx512", "avx2", "sse2", "scalar"}) {
    for (int n = 0; n <= 57; ++n)
      for (int offset : {0, 1, 3})
        for (bool inPlace : {false, true}) check(form, offset, n, inPlace);
    check(form, 0, static_cast<int>(pool.size()), false);
    check(form, 0, static_cast<int>(pool.size()), true);
  }
}

TEST(CorrectlyRoundedArrays, OnlyTheBuiltFormsRun) {
  double y = 7.0;
  const double x = 0.5;
  EXPECT_TRUE(Parts::RunArrayForm("scalar", false, &x, &y, 1));
  EXPECT_EQ(y, QeMathLA::Tanh(0.5));
  y = 7.0;
  EXPECT_FALSE(Parts::RunArrayForm("neon", false, &x, &y, 1));
  EXPECT_EQ(y, 7.0);
  EXPECT_TRUE(Parts::RunArrayForm(Parts::ArrayForm(), true, &x, &y, 1));
  EXPECT_EQ(y, QeMathLA::Log(QeMathLA::Cosh(0.5)));
}

TEST(CorrectlyRoundedArrays, NonPositiveLengthWritesNothing) {
  double x[2] = {1.0, 2.0};
  double y[2] = {7.0, 7.0};
  QeMathLA::TanhArray(x, y, 0);
  QeMathLA::LogCoshArray(x, y, -3);
  EXPECT_EQ(y[0], 7.0);
  EXPECT_EQ(y[1], 7.0);
}

}  // namespace
