// The kernels against the plain loops that define them, bit for bit, and the
// length, aliasing and reciprocal rules.
#include <qennrt/mathla/QeMathLA.h>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>

using QeMathLA::matrix;
using QeMathLA::MatrixView;
using QeMathLA::slice;
using QeMathLA::vector;
namespace reference = QeMathLA::reference;

namespace {

// Values spread over many magnitudes and both signs, so that any change in
// the order of additions shows up in the last bits.
class Values {
 public:
  explicit Values(unsigned seed) : gen_(seed) {}
  double Next() {
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-20, 20);
    return std::ldexp(mantissa(gen_), exponent(gen_));
  }
  void Fill(double* p, int n) {
    for (int i = 0; i < n; ++i) p[i] = Next();
  }

 private:
  std::mt19937 gen_;
};

matrix<double> RandomMatrix(int rows, int cols, Values& values) {
  matrix<double> m(rows, cols);
  values.Fill(m.data, m.elementCount);
  return m;
}

vector<double> RandomVector(int n, Values& values) {
  vector<double> v(n);
  values.Fill(v.data, v.size);
  return v;
}

::testing::AssertionResult SameBits(const double* expected, const double* actual, int n) {
  for (int i = 0; i < n; ++i) {
    if (std::bit_cast<uint64_t>(expected[i]) != std::bit_cast<uint64_t>(actual[i])) {
      return ::testing::AssertionFailure()
             << "element " << i << ": expected " << expected[i] << ", got " << actual[i];
    }
  }
  return ::testing::AssertionSuccess();
}

// Stored shapes of A (and B) with the transposed flag of each; odd sizes and
// remainders of every block width, plus mismatched inner lengths.
struct ProductCase {
  int aRows, aCols;
  bool aTransposed;
  int bRows, bCols;  // for A * v, bRows is the length of v
  bool bTransposed;
};

const ProductCase kProductCases[] = {
    {1, 1, false, 1, 1, false},    {3, 4, false, 4, 2, false},    {3, 4, false, 2, 5, false},
    {8, 8, false, 8, 8, false},    {9, 7, false, 7, 9, false},    {33, 17, false, 17, 35, false},
    {17, 33, true, 17, 35, false}, {33, 17, false, 35, 17, true}, {17, 33, true, 35, 17, true},
    {64, 64, false, 64, 64, true}, {40, 37, true, 39, 41, false}, {5, 70, false, 70, 3, true},
    {70, 5, true, 3, 70, true},    {2, 3, false, 0, 0, false},    {31, 1, false, 1, 31, false},
    {1, 31, true, 31, 1, true},    {12, 11, false, 13, 7, false}, {36, 36, true, 30, 36, false},
};

std::string Describe(const ProductCase& c) {
  return std::to_string(c.aRows) + "x" + std::to_string(c.aCols) + (c.aTransposed ? "T" : "") +
         " by " + std::to_string(c.bRows) + "x" + std::to_string(c.bCols) +
         (c.bTransposed ? "T" : "");
}

}  // namespace

TEST(KernelProducts, MatrixVectorMatchesPlainLoopBitForBit) {
  Values values(1);
  for (const ProductCase& c : kProductCases) {
    SCOPED_TRACE(Describe(c));
    matrix<double> stored = RandomMatrix(c.aRows, c.aCols, values);
    const matrix<double> A = c.aTransposed ? stored.Transpose() : stored;
    for (int n : {c.bRows, A.Cols(), A.Cols() + 3, A.Cols() / 2}) {
      vector<double> v = RandomVector(n, values);
      const vector<double> y = A * v;
      ASSERT_EQ(y.size, A.Rows());
      vector<double> expected(A.Rows());
      reference::MatVec(MatrixView<double>(A), v.data, std::min(A.Cols(), v.size), expected.data);
      EXPECT_TRUE(SameBits(expected.data, y.data, y.size)) << "v of " << n;
    }
  }
}

// The products into an existing vector against the returning product they
// stand in for: the same bits for every written element, elements past
// Rows(A) untouched, and no sharing copy (the transpose is read in place).
TEST(KernelProducts, ProductIntoAVectorMatchesTheReturningProductBitForBit) {
  Values values(8);
  for (const ProductCase& c : kProductCases) {
    SCOPED_TRACE(Describe(c));
    matrix<double> stored = RandomMatrix(c.aRows, c.aCols, values);
    const matrix<double> A = c.aTransposed ? stored.Transpose() : stored;
    const int32_t sharers = A.shareCount != nullptr ? *A.shareCount : 0;
    for (bool transpose : {false, true}) {
      const matrix<double> logical = transpose ? A.Transpose() : A;
      for (int n : {c.bRows, logical.Cols(), logical.Cols() + 3, logical.Cols() / 2}) {
        const vector<double> v = RandomVector(n, values);
        const vector<double> expected = logical * v;
        // y exactly as long, longer (the tail keeps its marker) and shorter.
        for (int extra : {0, 2, -1}) {
          const int length = std::max(expected.size + extra, 0);
          vector<double> y(length);
          y.Fill(-7.0);
          if (transpose) {
            QeMathLA::TransposeMultiplyInto(A, v, y);
          } else {
            QeMathLA::MultiplyInto(A, v, y);
          }
          const int written = std::min(length, expected.size);
          EXPECT_TRUE(SameBits(expected.data, y.data, written))
              << (transpose ? "transposed, " : "") << "v of " << n << ", y of " << length;
          for (int i = written; i < length; ++i) EXPECT_EQ(y[i], -7.0) << i;
        }
      }
    }
    if (A.shareCount != nullptr) {
      EXPECT_EQ(*A.shareCount, sharers);
    }
  }
  // An empty matrix or an empty y writes nothing; an empty v gives zeros.
  vector<double> y(2);
  y.Fill(-7.0);
  QeMathLA::MultiplyInto(matrix<double>(), vector<double>(), y);
  QeMathLA::TransposeMultiplyInto(matrix<double>(), vector<double>(), y);
  EXPECT_EQ(y[0], -7.0);
  vector<double> none;
  QeMathLA::MultiplyInto(matrix<double>(2, 2), vector<double>(), none);
  QeMathLA::TransposeMultiplyInto(matrix<double>(3, 2), vector<double>(), y);
  EXPECT_EQ(std::bit_cast<uint64_t>(y[0]), 0u);
  EXPECT_EQ(std::bit_cast<uint64_t>(y[1]), 0u);
}

TEST(KernelProducts, MatrixProductMatchesPlainLoopBitForBit) {
  Values values(2);
  for (const ProductCase& c : kProductCases) {
    SCOPED_TRACE(Describe(c));
    matrix<double> sa = RandomMatrix(c.aRows, c.aCols, values);
    matrix<double> sb = RandomMatrix(c.bRows, c.bCols, values);
    const matrix<double> A = c.aTransposed ? sa.Transpose() : sa;
    const matrix<double> B = c.bTransposed ? sb.Transpose() : sb;
    const matrix<double> P = A * B;
    if (A.Rows() < 1 || B.Cols() < 1) {
      EXPECT_EQ(P.data, nullptr);
      continue;
    }
    ASSERT_EQ(P.rows, A.Rows());
    ASSERT_EQ(P.cols, B.Cols());
    EXPECT_EQ(P.transposed, 0);
    matrix<double> expected(A.Rows(), B.Cols());
    reference::MatMul(MatrixView<double>(A), MatrixView<double>(B), std::min(A.Cols(), B.Rows()),
                      expected.data);
    EXPECT_TRUE(SameBits(expected.data, P.data, P.elementCount));
  }
}

#if defined(__x86_64__)
// Both instruction-set forms are checked whatever the test machine has, so the
// two-lane fallback is not left untested on wide machines.
TEST(KernelProducts, EveryInstructionSetFormMatchesPlainLoop) {
  using Form = void (*)(const double*, std::ptrdiff_t, int, const double*, std::ptrdiff_t, int,
                        double*, std::ptrdiff_t);
  namespace fast = QeMathLA::fast;
  struct Named {
    const char* name;
    Form form;
    bool rows;  // row sums (else column sums)
    bool wide;
  };
  const Named forms[] = {
      {"RowSumsSse2", fast::sse2::RowSums<true>, true, false},
      {"ColumnSumsSse2", fast::sse2::ColumnSums<true>, false, false},
      {"RowSumsAvx2", fast::avx2::RowSums<true>, true, true},
      {"ColumnSumsAvx2", fast::avx2::ColumnSums<true>, false, true},
      // Operand order x * m, as the matrix product uses them.
      {"RowSumsSse2 x-first", fast::sse2::RowSums<false>, true, false},
      {"ColumnSumsSse2 x-first", fast::sse2::ColumnSums<false>, false, false},
      {"RowSumsAvx2 x-first", fast::avx2::RowSums<false>, true, true},
      {"ColumnSumsAvx2 x-first", fast::avx2::ColumnSums<false>, false, true},
  };
  Values values(3);
  for (const Named& f : forms) {
    if (f.wide && !fast::HasAvx2()) continue;
    SCOPED_TRACE(f.name);
    for (int n : {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 70}) {
      for (int K : {0, 1, 3, 4, 5, 8, 13}) {
        for (std::ptrdiff_t ys : {1, 3}) {
          const int outRange = n == 0 ? 1 : static_cast<int>((n - 1) * ys + 1);
          // Rows form: n rows of length K. Columns form: K rows of length n.
          const std::ptrdiff_t ld = (f.rows ? K : n) + 2;
          vector<double> M(static_cast<int>(ld * (f.rows ? n : K)) + 1);
          values.Fill(M.data, M.size);
          vector<double> x(2 * K + 1);
          values.Fill(x.data, x.size);
          vector<double> y(outRange), expected(outRange);
          y.Fill(-1.0);
          expected.Fill(-1.0);
          f.form(M.data, ld, n, x.data, 2, K, y.data, ys);
          for (int r = 0; r < n; ++r) {
            expected.data[r * ys] = f.rows
                                        ? fast::RowSumPlain<true>(M.data + r * ld, x.data, 2, K)
                                        : fast::ColumnSumPlain<true>(M.data + r, ld, x.data, 2, K);
          }  // the plain sums in matrix-first order: a product is the same either way round
          EXPECT_TRUE(SameBits(expected.data, y.data, outRange))
              << "n " << n << " K " << K << " ys " << ys;
        }
      }
    }
  }
}
#endif

// Every product is rounded before it is added. With p = (1 + 2^-30)(1 - 2^-30)
// = 1 - 2^-60, which rounds to 1, the sum -1 + p is exactly +0; a fused
// multiply-add keeps -2^-60. Each logical row of A is (-1, p's first factor,
// 0, ...) and the other operand (1, p's second factor, 0, ...), so every
// result element must be +0 on every path: row counts and inner lengths hit
// each SIMD block width and its remainder, in both orientations of both
// operands.
TEST(KernelProducts, EachTermIsRoundedBeforeItIsAdded) {
  const double f1 = 1.0 + std::ldexp(1.0, -30);
  const double f2 = 1.0 - std::ldexp(1.0, -30);
  auto expectPositiveZeros = [](const double* p, int n, const std::string& what) {
    for (int i = 0; i < n; ++i)
      ASSERT_EQ(std::bit_cast<uint64_t>(p[i]), 0u) << what << " element " << i << ": " << p[i];
  };
  for (int rows : {1, 3, 4, 5, 8, 9, 33, 40}) {
    for (int K : {2, 3, 6, 9}) {
      for (bool aT : {false, true}) {
        const std::string what = std::to_string(rows) + "x" + std::to_string(K) + (aT ? "T" : "");
        // A: rows x K logical, stored as its transpose when aT.
        matrix<double> stored = aT ? matrix<double>(K, rows) : matrix<double>(rows, K);
        stored.Fill(0.0);
        const matrix<double> A = aT ? stored.Transpose() : stored;
        matrix<double> writable = A;
        for (int i = 0; i < rows; ++i) {
          writable(i, 0) = -1.0;
          writable(i, 1) = f1;
        }
        vector<double> v(K);
        v.Fill(0.0);
        v[0] = 1.0;
        v[1] = f2;
        const vector<double> y = A * v;
        ASSERT_EQ(y.size, rows);
        expectPositiveZeros(y.data, y.size, "A * v " + what);

        for (bool bT : {false, true}) {
          const int cols = rows + 1;  // K x cols, every column equal to v
          matrix<double> sb = bT ? matrix<double>(cols, K) : matrix<double>(K, cols);
          const matrix<double> B = bT ? sb.Transpose() : sb;
          matrix<double> writableB = B;
          for (int k = 0; k < K; ++k)
            for (int j = 0; j < cols; ++j) writableB(k, j) = v[k];
          const matrix<double> P = A * B;
          ASSERT_EQ(P.elementCount, rows * cols);
          expectPositiveZeros(P.data, P.elementCount, "A * B " + what + (bT ? " by T" : ""));
        }
      }
    }
  }
  const double a[] = {-1.0, f1}, b[] = {1.0, f2};
  const double d =
      slice<double>(1, 2, const_cast<double*>(a)).Dot(slice<double>(1, 2, const_cast<double*>(b)));
  EXPECT_EQ(std::bit_cast<uint64_t>(d), 0u) << d;
}

TEST(KernelProducts, ShorterInnerLengthBoundsTheSums) {
  // A 3x4 times a 2-element v: each row sums over k < 2 only.
  const double a[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const double v2[] = {1, 10};
  matrix<double> A(3, 4, a);
  vector<double> y = A * vector<double>(2, v2);
  ASSERT_EQ(y.size, 3);
  EXPECT_EQ(y[0], 21.0);
  EXPECT_EQ(y[1], 65.0);
  EXPECT_EQ(y[2], 109.0);

  // An empty v gives Rows(A) zeros, positive zeros.
  vector<double> zeros = A * vector<double>();
  ASSERT_EQ(zeros.size, 3);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(std::signbit(zeros[i])) << i;
  EXPECT_EQ(zeros[0], 0.0);

  // A 2x3 times a 2x4: inner sums over k < 2, a 2x4 result.
  const double b[] = {1, 2, 3, 4, 5, 6, 7, 8};
  matrix<double> A23(2, 3, a);
  matrix<double> P = A23 * matrix<double>(2, 4, b);
  ASSERT_EQ(P.rows, 2);
  ASSERT_EQ(P.cols, 4);
  EXPECT_EQ(P(0, 0), 1 * 1 + 2 * 5.0);
  EXPECT_EQ(P(1, 3), 4 * 4 + 5 * 8.0);

  // An empty left operand gives an empty result.
  EXPECT_EQ((matrix<double>() * A).data, nullptr);
  EXPECT_EQ((matrix<double>() * vector<double>(2, v2)).size, 0);
}

TEST(KernelProducts, TransposedViewMultipliesAsTheTransposeWithoutCopying) {
  const double a[] = {1, 2, 3, 4, 5, 6};  // 2x3
  matrix<double> A(2, 3, a);
  const double v[] = {1, 10};
  const matrix<double> At = A.Transpose();
  EXPECT_EQ(At.data, A.data);
  vector<double> y = At * vector<double>(2, v);
  ASSERT_EQ(y.size, 3);
  EXPECT_EQ(y[0], 41.0);
  EXPECT_EQ(y[1], 52.0);
  EXPECT_EQ(y[2], 63.0);
  EXPECT_EQ(*A.shareCount, 2);  // the view, no new block
}

TEST(KernelElementWise, FastPathsMatchPlainLoopsIncludingOverlap) {
  Values values(4);
  for (int n : {0, 1, 7, 8, 9, 16, 23, 64, 101}) {
    for (int shift : {0, 1, 3, -2, 200}) {  // 200: disjoint; others overlap one block
      SCOPED_TRACE("n " + std::to_string(n) + " shift " + std::to_string(shift));
      vector<double> block(2 * n + 220);
      values.Fill(block.data, block.size);
      for (int op = 0; op < 2; ++op) {
        vector<double> mine(block, true), ref(block, true);
        double* a = mine.data + 10;
        double* b = mine.data + 10 + shift;
        double* ra = ref.data + 10;
        double* rb = ref.data + 10 + shift;
        vector<double> va(n, a, true), vb(n, b, true);
        if (op == 0) {
          va += vb;
          reference::Add(ra, rb, n);
        } else {
          va *= vb;
          reference::Multiply(ra, rb, n);
        }
        EXPECT_TRUE(SameBits(ref.data, mine.data, block.size)) << "op " << op;
      }
    }
  }
}

#if defined(__x86_64__)
// Both instruction-set forms, whatever the test machine has (the wide one
// where the processor allows it).
TEST(KernelElementWise, EveryInstructionSetFormMatchesPlainLoop) {
  namespace fast = QeMathLA::fast;
  using Form = int (*)(double*, const double*, int);
  const struct {
    const char* name;
    Form add;
    Form multiply;
    bool wide;
  } forms[] = {
      {"sse2", fast::sse2::ElementWise<false>, fast::sse2::ElementWise<true>, false},
      {"avx2", fast::avx2::ElementWise<false>, fast::avx2::ElementWise<true>, true},
  };
  Values values(7);
  for (const auto& f : forms) {
    if (f.wide && !fast::HasAvx2()) continue;
    SCOPED_TRACE(f.name);
    for (int n : {8, 9, 15, 16, 41}) {
      vector<double> a = RandomVector(n, values), b = RandomVector(n, values);
      vector<double> sum(a, true), product(a, true), refSum(a, true), refProduct(a, true);
      const int doneSum = f.add(sum.data, b.data, n);
      const int doneProduct = f.multiply(product.data, b.data, n);
      EXPECT_EQ(doneSum, n / 8 * 8);
      EXPECT_EQ(doneProduct, n / 8 * 8);
      reference::Add(refSum.data, b.data, doneSum);
      reference::Multiply(refProduct.data, b.data, doneProduct);
      EXPECT_TRUE(SameBits(refSum.data, sum.data, n)) << n;
      EXPECT_TRUE(SameBits(refProduct.data, product.data, n)) << n;
    }
  }
}
#endif

TEST(KernelElementWise, CommonLengthIsTheShorter) {
  const double five[] = {1, 2, 3, 4, 5};
  const double three[] = {10, 20, 30};
  vector<double> v5(5, five), v3(3, three);
  v5 += v3;
  const double after5[] = {11, 22, 33, 4, 5};
  EXPECT_TRUE(SameBits(after5, v5.data, 5));
  vector<double> w3(3, three), w5(5, five);
  w3 += w5;
  const double after3[] = {11, 22, 33};
  EXPECT_TRUE(SameBits(after3, w3.data, 3));
  w3 *= vector<double>();
  EXPECT_TRUE(SameBits(after3, w3.data, 3));

  vector<double> self(5, five);
  self += self;  // reads each element before writing it
  const double doubled[] = {2, 4, 6, 8, 10};
  EXPECT_TRUE(SameBits(doubled, self.data, 5));
}

TEST(KernelElementWise, MatrixAdditionUsesTheCommonLogicalBlock) {
  const double a[] = {1, 2, 3, 4, 5, 6};
  const double b[] = {10, 20, 30, 40, 50, 60};
  matrix<double> A(2, 3, a);
  A += matrix<double>(3, 2, b);  // only the leading 2x2 block
  const double expected[] = {11, 22, 3, 34, 45, 6};
  EXPECT_TRUE(SameBits(expected, A.data, 6));

  // Logical elements through a transposed right operand: A(i,j) += B^T(i,j).
  matrix<double> C(2, 3, a);
  C += matrix<double>(3, 2, b).Transpose();
  const double expectedT[] = {11, 32, 53, 24, 45, 66};
  EXPECT_TRUE(SameBits(expectedT, C.data, 6));

  matrix<double> D(2, 3, a);
  D += D;
  const double doubled[] = {2, 4, 6, 8, 10, 12};
  EXPECT_TRUE(SameBits(doubled, D.data, 6));
}

TEST(KernelSlices, AddSubtractAndAssignAlongTheStride) {
  const double a[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};  // 3x3
  const double v[] = {100, 200, 300, 400};
  matrix<double> M(3, 3, a);
  M.Slice(1, true, 0, 0) += vector<double>(4, v);   // column 1, three elements
  M.Slice(0, false, 1, 0) -= vector<double>(1, v);  // row 0 from column 1: one element
  const double expected[] = {1, 2, 3, 4, 205, 6, 7, 308, 9};
  EXPECT_TRUE(SameBits(expected, M.data, 9));

  matrix<double> N(3, 3, a);
  N.Row(2) = vector<double>(2, v);  // the shorter length
  N.Slice(0, true, 0, 0) = N.Row(2);
  const double assigned[] = {100, 2, 3, 200, 5, 6, 9, 200, 9};
  EXPECT_TRUE(SameBits(assigned, N.data, 9));
}

TEST(KernelSlices, CopyIsForwardAndIgnoresItselfAndNullViews) {
  double buf[] = {1, 2, 3, 4, 5, 6};
  slice<double> from(1, 5, buf);
  slice<double> to(1, 5, buf + 1);
  to = from;  // forward copy: each element read right before it is written
  const double forward[] = {1, 1, 1, 1, 1, 1};
  EXPECT_TRUE(SameBits(forward, buf, 6));

  double b2[] = {1, 2, 3};
  slice<double> s(1, 3, b2);
  const slice<double>& same = s;  // a self-assignment, through an alias
  s = same;
  s = slice<double>();
  slice<double> empty;
  empty = s;
  s = vector<double>();
  const double unchanged[] = {1, 2, 3};
  EXPECT_TRUE(SameBits(unchanged, b2, 3));
}

TEST(KernelSlices, ScalingAndReciprocalDivision) {
  Values values(5);
  vector<double> src = RandomVector(64, values);
  src[0] = 1.0;
  src[2] = 5.0;  // 5 * (1/3) differs in the last bit from 5 / 3
  const slice<double> s(2, 32, src.data);
  const vector<double> scaled = s * 3.0;
  const vector<double> divided = s / 3.0;
  ASSERT_EQ(scaled.size, 32);
  ASSERT_EQ(divided.size, 32);
  const double r = 1.0 / 3.0;
  bool someDiffer = false;
  for (int k = 0; k < 32; ++k) {
    EXPECT_EQ(std::bit_cast<uint64_t>(scaled[k]), std::bit_cast<uint64_t>(s[k] * 3.0)) << k;
    EXPECT_EQ(std::bit_cast<uint64_t>(divided[k]), std::bit_cast<uint64_t>(s[k] * r)) << k;
    someDiffer = someDiffer || divided[k] != s[k] / 3.0;
  }
  EXPECT_TRUE(someDiffer);
  EXPECT_NE((slice<double>(1, 1, src.data + 2) / 3.0)[0], 5.0 / 3.0);
  EXPECT_TRUE(std::isinf((slice<double>(1, 1, src.data) / 0.0)[0]));
  EXPECT_EQ((slice<double>() * 2.0).size, 0);
  EXPECT_NE(scaled.data, src.data);  // a new block
}

TEST(KernelSlices, DotProductOrderAndEmptyOperands) {
  Values values(6);
  vector<double> a = RandomVector(41, values), b = RandomVector(50, values);
  const slice<double> s(1, 41, a.data), t(1, 50, b.data);
  double acc = 0.0;
  for (int k = 0; k < 41; ++k) acc = acc + a[k] * b[k];
  EXPECT_EQ(std::bit_cast<uint64_t>(acc), std::bit_cast<uint64_t>(s.Dot(t)));
  EXPECT_EQ(std::bit_cast<uint64_t>(acc), std::bit_cast<uint64_t>(t.Dot(s)));
  const double d = s.Dot(slice<double>());
  EXPECT_EQ(d, 0.0);
  EXPECT_FALSE(std::signbit(d));
  EXPECT_EQ(slice<double>(1, 3, nullptr).Dot(s), 0.0);
}
