// The fused weight derivative and sum: the AVX2 form against the element
// loop on the same data, for every shape the rows can take. The processor
// decides which form a connection runs, so the other one is seen here only.
#include <qennrt/elements/QeDerivativeRows.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace {

#if defined(__x86_64__)

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Values that include signed zeros, infinities and NaNs every few elements.
double Value(int k) {
  switch (k % 11) {
    case 3:
      return -0.0;
    case 5:
      return 0.0;
    case 7:
      return k % 2 ? kInf : -kInf;
    case 9:
      return kNaN;
    default:
      return std::sin(0.7 * k + 0.3) * (1.0 + k % 4);
  }
}

// A NaN matches any NaN (the compiler may pick either operand order of a
// commutative instruction, and so either payload); all else bit for bit.
bool Same(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

struct RowShape {
  const char* name;
  int allRows, cols, rows, copied;
};

const RowShape kShapes[] = {
    {"whole rows, a multiple of four long", 3, 8, 3, 8},
    {"whole rows with a tail", 4, 7, 4, 7},
    {"whole rows shorter than four", 5, 3, 5, 3},
    {"a row past the net-input derivative", 4, 8, 3, 8},
    {"copied part shorter than the rows", 3, 8, 3, 5},
    {"copied part shorter than four", 2, 9, 2, 2},
    {"nothing copied", 2, 6, 2, 0},
    {"every kind at once", 6, 11, 4, 6},
    {"no row with a derivative", 3, 5, 0, 5},
};

TEST(DerivativeRows, WideFormGivesTheBitsOfTheElementLoop) {
  if (!QeMathLA::fast::HasAvx2()) GTEST_SKIP() << "the processor has no AVX2";
  for (const RowShape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    const int n = shape.allRows * shape.cols;
    std::vector<double> x(shape.cols), delta(shape.allRows), out(n), sum(n);
    for (int c = 0; c < shape.cols; ++c) x[c] = Value(c + 1);
    for (int r = 0; r < shape.allRows; ++r) delta[r] = Value(3 * r + 2);
    for (int k = 0; k < n; ++k) {
      out[k] = Value(5 * k + 4);
      sum[k] = Value(2 * k + 6);
    }
    std::vector<double> outWide = out, sumWide = sum;
    QeElements::DerivativeRows(out.data(), sum.data(), shape.allRows, shape.cols, x.data(),
                               delta.data(), shape.rows, shape.copied);
    QeElements::DerivativeRowsAvx2(outWide.data(), sumWide.data(), shape.allRows, shape.cols,
                                   x.data(), delta.data(), shape.rows, shape.copied);
    for (int k = 0; k < n; ++k) {
      EXPECT_TRUE(Same(outWide[k], out[k]))
          << "derivative " << k << ": " << outWide[k] << " wide, " << out[k] << " element loop";
      EXPECT_TRUE(Same(sumWide[k], sum[k]))
          << "sum " << k << ": " << sumWide[k] << " wide, " << sum[k] << " element loop";
    }
  }
}

#endif

}  // namespace
