// Tests of SingularValueDecomposition and matrix<double>::PseudoInverse.
//
// Three groups: replays of independently computed results, compared bit for
// bit; small matrices whose decomposition is known exactly; and a table of
// larger matrices checked for the properties of a decomposition and of a
// pseudo-inverse, within tolerances that a single-precision hypotenuse allows.

#include <qennrt/mathla/QeMathLA.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "JsonData.h"

namespace {

using QeMathLA::matrix;
using QeMathLA::SingularValueDecomposition;
using qenn_test::Json;

// ---------------------------------------------------------------------------
// Helpers

matrix<double> MakeMatrix(int rows, int cols, const std::vector<double>& data) {
  return matrix<double>(rows, cols, data.data());
}

std::string Hex(double x) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%a", x);
  return buffer;
}

bool SameBits(double x, double y) {
  return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
}

// Every logical element of `actual` has the bits of the row-major `expected`.
void ExpectMatrixBits(const matrix<double>& actual, int rows, int cols,
                      const std::vector<double>& expected, const std::string& what) {
  ASSERT_EQ(actual.Rows(), rows) << what;
  ASSERT_EQ(actual.Cols(), cols) << what;
  int mismatches = 0;
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) {
      const double got = actual(i, j);
      const double want = expected[static_cast<std::size_t>(i * cols + j)];
      if (!SameBits(got, want) && mismatches++ < 8)
        ADD_FAILURE() << what << "(" << i << "," << j << "): got " << Hex(got) << ", expected "
                      << Hex(want);
    }
  EXPECT_EQ(mismatches, 0) << what << ": elements differing in their bits";
}

void ExpectMatrixBits(const matrix<double>& actual, const Json& expected, const std::string& what) {
  ExpectMatrixBits(actual, expected.at("rows").get<int>(), expected.at("cols").get<int>(),
                   qenn_test::HexDoubles(expected.at("data")), what);
}

void ExpectSameBits(const matrix<double>& actual, const matrix<double>& expected,
                    const std::string& what) {
  std::vector<double> data;
  for (int i = 0; i < expected.Rows(); ++i)
    for (int j = 0; j < expected.Cols(); ++j) data.push_back(expected(i, j));
  ExpectMatrixBits(actual, expected.Rows(), expected.Cols(), data, what);
}

// Plain triple loop, independent of the library's product kernel.
std::vector<double> Multiply(const std::function<double(int, int)>& x, int rows, int inner,
                             const std::function<double(int, int)>& y, int cols) {
  std::vector<double> out(static_cast<std::size_t>(rows * cols), 0.0);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) {
      long double sum = 0.0L;
      for (int k = 0; k < inner; ++k) sum += static_cast<long double>(x(i, k)) * y(k, j);
      out[static_cast<std::size_t>(i * cols + j)] = static_cast<double>(sum);
    }
  return out;
}

std::function<double(int, int)> Of(const matrix<double>& mat) {
  return [&mat](int i, int j) { return mat(i, j); };
}
std::function<double(int, int)> OfTransposed(const matrix<double>& mat) {
  return [&mat](int i, int j) { return mat(j, i); };
}
std::function<double(int, int)> Of(const std::vector<double>& data, int cols) {
  return [&data, cols](int i, int j) { return data[static_cast<std::size_t>(i * cols + j)]; };
}

double MaxAbs(const std::vector<double>& data) {
  double m = 0.0;
  for (double x : data) m = std::max(m, std::fabs(x));
  return m;
}

double MaxAbsDiff(const std::vector<double>& x, const std::vector<double>& y) {
  double m = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) m = std::max(m, std::fabs(x[i] - y[i]));
  return m;
}

std::vector<double> Elements(const matrix<double>& mat) {
  std::vector<double> out;
  for (int i = 0; i < mat.Rows(); ++i)
    for (int j = 0; j < mat.Cols(); ++j) out.push_back(mat(i, j));
  return out;
}

std::vector<double> TransposeOf(const std::vector<double>& data, int rows, int cols) {
  std::vector<double> out(data.size());
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j)
      out[static_cast<std::size_t>(j * rows + i)] = data[static_cast<std::size_t>(i * cols + j)];
  return out;
}

// U * diag(w) * V^T, computed independently.
std::vector<double> Reconstruct(const matrix<double>& u, const matrix<double>& w,
                                const matrix<double>& v) {
  const int m = u.Rows();
  const int n = u.Cols();
  auto scaled = [&](int i, int k) { return u(i, k) * w(0, k); };
  return Multiply(scaled, m, n, OfTransposed(v), n);
}

// ---------------------------------------------------------------------------
// Replay of the independently computed results, bit for bit.

const Json& VectorFile() {
  static const Json file = qenn_test::ReadJsonFile(std::string(QENN_VECTORS_DIR) + "/svd.json");
  return file;
}

// The input of a case, built afresh: a plain matrix, or a transposed view of
// fresh storage (`stored` then keeps the storage for inspection).
matrix<double> BuildInput(const Json& c, matrix<double>& stored) {
  if (c.at("transposed").get<bool>()) {
    const Json& s = c.at("stored");
    stored = MakeMatrix(s.at("rows").get<int>(), s.at("cols").get<int>(),
                        qenn_test::HexDoubles(s.at("data")));
    return stored.Transpose();
  }
  const Json& a = c.at("a");
  return MakeMatrix(a.at("rows").get<int>(), a.at("cols").get<int>(),
                    qenn_test::HexDoubles(a.at("data")));
}

std::vector<int> CaseIndices() {
  std::vector<int> indices;
  try {
    for (std::size_t i = 0; i < VectorFile().at("cases").size(); ++i)
      indices.push_back(static_cast<int>(i));
  } catch (const std::exception&) {
    indices.push_back(-1);  // reported by the test itself
  }
  return indices;
}

class SvdReplay : public testing::TestWithParam<int> {};

TEST_P(SvdReplay, DecompositionAndPseudoInverseMatchBitForBit) {
  ASSERT_GE(GetParam(), 0) << "cannot read " << QENN_VECTORS_DIR << "/svd.json";
  const Json& c = VectorFile().at("cases")[static_cast<std::size_t>(GetParam())];
  SCOPED_TRACE(c.at("name").get<std::string>());
  const Json& expected = c.at("expected");

  matrix<double> stored;
  matrix<double> a = BuildInput(c, stored);
  ExpectMatrixBits(a, c.at("a"), "input");
  matrix<double> w, v;
  const int rc = SingularValueDecomposition(a, w, v, c.at("max_iterations").get<int>(),
                                            c.at("want_v").get<bool>());
  EXPECT_EQ(rc, expected.at("result").get<int>());
  ExpectMatrixBits(a, expected.at("u"), "u");
  ExpectMatrixBits(w, expected.at("w"), "w");
  ExpectMatrixBits(v, expected.at("v"), "v");
  if (c.at("transposed").get<bool>()) ExpectMatrixBits(stored, expected.at("u_stored"), "u_stored");

  if (c.contains("pinv")) {
    const Json& pinv = c.at("pinv");
    ASSERT_TRUE(SameBits(qenn_test::HexDouble(pinv.at("tolerance")), static_cast<double>(1e-6f)));
    matrix<double> stored2;
    const matrix<double> fresh = BuildInput(c, stored2);
    ExpectMatrixBits(fresh.PseudoInverse(1e-6f), pinv.at("expected"), "pinv");
  }
}

INSTANTIATE_TEST_SUITE_P(Vectors, SvdReplay, testing::ValuesIn(CaseIndices()),
                         [](const testing::TestParamInfo<int>& info) {
                           if (info.param < 0) return std::string("missing");
                           return VectorFile()
                               .at("cases")[static_cast<std::size_t>(info.param)]
                               .at("name")
                               .get<std::string>();
                         });

// ---------------------------------------------------------------------------
// Small matrices with a known decomposition.

TEST(SvdExamples, OneByOneIsMinusOneTwoMinusOne) {
  matrix<double> a = MakeMatrix(1, 1, {2.0});
  matrix<double> w, v;
  EXPECT_EQ(SingularValueDecomposition(a, w, v, 75, true), 0);
  ExpectMatrixBits(a, 1, 1, {-1.0}, "u");
  ExpectMatrixBits(w, 1, 1, {2.0}, "w");
  ExpectMatrixBits(v, 1, 1, {-1.0}, "v");
  ExpectMatrixBits(MakeMatrix(1, 1, {2.0}).PseudoInverse(1e-6f), 1, 1, {0.5}, "pinv");
}

TEST(SvdExamples, DiagonalIsOrderedWithItsColumns) {
  matrix<double> a = MakeMatrix(2, 2, {2.0, 0.0, 0.0, 4.0});
  matrix<double> w, v;
  EXPECT_EQ(SingularValueDecomposition(a, w, v, 75, true), 0);
  ExpectMatrixBits(w, 1, 2, {4.0, 2.0}, "w");
  // The larger value came from the second column: both U and V moved it first.
  for (const matrix<double>* q : {&a, &v}) {
    EXPECT_EQ(std::fabs((*q)(1, 0)), 1.0);
    EXPECT_EQ((*q)(0, 0), 0.0);
    EXPECT_EQ(std::fabs((*q)(0, 1)), 1.0);
    EXPECT_EQ((*q)(1, 1), 0.0);
  }
  const matrix<double> x = MakeMatrix(2, 2, {2.0, 0.0, 0.0, 4.0}).PseudoInverse(1e-6f);
  ASSERT_EQ(x.Rows(), 2);
  ASSERT_EQ(x.Cols(), 2);
  EXPECT_EQ(x(0, 0), 0.5);  // == lets a zero carry either sign
  EXPECT_EQ(x(0, 1), 0.0);
  EXPECT_EQ(x(1, 0), 0.0);
  EXPECT_EQ(x(1, 1), 0.25);
}

TEST(SvdExamples, ZeroMatrixGivesIdentityFactorsAndZeroPseudoInverse) {
  const std::vector<double> zeros(9, 0.0);
  const std::vector<double> identity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  matrix<double> a = MakeMatrix(3, 3, zeros);
  matrix<double> w, v;
  EXPECT_EQ(SingularValueDecomposition(a, w, v, 75, true), 0);
  ExpectMatrixBits(w, 1, 3, {0.0, 0.0, 0.0}, "w");
  ExpectMatrixBits(a, 3, 3, identity, "u");
  ExpectMatrixBits(v, 3, 3, identity, "v");
  const matrix<double> x = MakeMatrix(3, 3, zeros).PseudoInverse(1e-6f);
  for (double e : Elements(x)) EXPECT_EQ(e, 0.0);
}

TEST(SvdExamples, NegativeDiagonalEntryGivesPositiveValueAndOppositeColumns) {
  const std::vector<double> d = {3.0, -5.0, 1.0};
  const std::vector<double> input = {3, 0, 0, 0, -5, 0, 0, 0, 1};
  matrix<double> a = MakeMatrix(3, 3, input);
  matrix<double> w, v;
  EXPECT_EQ(SingularValueDecomposition(a, w, v, 75, true), 0);
  ExpectMatrixBits(w, 1, 3, {5.0, 3.0, 1.0}, "w");
  // Column k of U and V are the same unit vector up to the sign of the entry.
  const int source[3] = {1, 0, 2};
  for (int k = 0; k < 3; ++k) {
    const int r = source[k];
    EXPECT_EQ(std::fabs(a(r, k)), 1.0) << k;
    EXPECT_EQ(v(r, k), std::copysign(1.0, d[static_cast<std::size_t>(r)]) * a(r, k)) << k;
  }
  ExpectMatrixBits(MakeMatrix(3, 3, Reconstruct(a, w, v)), 3, 3, input, "U diag(w) V^T");
}

TEST(SvdExamples, SplitTestsUseASinglePrecisionNormBound) {
  // [2^-53, 1 + 2^-52]: the norm bound is single(1 + 2^-52) = 1, against which
  // 2^-53 is negligible (the sum ties to even), so the value splits off as it
  // stands and the other is the single-precision hypotenuse 1. A bound kept in
  // double is not absorbed by 2^-53 and the sweeps drive that value to 0.
  matrix<double> a = MakeMatrix(1, 2, {std::ldexp(1.0, -53), 1.0 + std::ldexp(1.0, -52)});
  matrix<double> w, v;
  EXPECT_EQ(SingularValueDecomposition(a, w, v, 75, true), 0);
  ExpectMatrixBits(w, 1, 2, {1.0, std::ldexp(1.0, -53)}, "w");
}

TEST(SvdExamples, EqualValuesKeepTheirOrder) {
  // w leaves the reduction as (1, 2, 2); a stable sort gives the columns from
  // rows 1, 2, 0 in that order.
  matrix<double> a = MakeMatrix(3, 3, {1, 0, 0, 0, 2, 0, 0, 0, 2});
  matrix<double> w, v;
  EXPECT_EQ(SingularValueDecomposition(a, w, v, 75, true), 0);
  ExpectMatrixBits(w, 1, 3, {2.0, 2.0, 1.0}, "w");
  const int source[3] = {1, 2, 0};
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(std::fabs(a(source[k], k)), 1.0) << k;
    EXPECT_EQ(std::fabs(v(source[k], k)), 1.0) << k;
  }
}

TEST(SvdExamples, FewerRowsThanColumnsGivesTrailingZeroValues) {
  const std::vector<double> input = {1.0, 2.0, 0.5, -1.0, 0.25, 3.0};
  matrix<double> a = MakeMatrix(2, 3, input);
  matrix<double> w, v;
  EXPECT_EQ(SingularValueDecomposition(a, w, v, 75, true), 0);
  ASSERT_EQ(a.Rows(), 2);
  ASSERT_EQ(a.Cols(), 3);
  EXPECT_LE(w(0, 2), 1e-15 * w(0, 0));  // zero up to rounding
  EXPECT_GT(w(0, 1), 0.0);
  EXPECT_LE(MaxAbsDiff(Reconstruct(a, w, v), input), 1e-6);
  const matrix<double> x = MakeMatrix(2, 3, input).PseudoInverse(1e-6f);
  EXPECT_EQ(x.Rows(), 3);
  EXPECT_EQ(x.Cols(), 2);
}

TEST(SvdExamples, TransposedViewIsDecomposedAsTheTransposedMatrix) {
  const std::vector<double> storedData = {1.5, -2.0, 0.75, 3.0, 0.5, -1.25};
  matrix<double> stored = MakeMatrix(2, 3, storedData);
  matrix<double> view = stored.Transpose();  // logical 3 x 2
  matrix<double> plain(view, true);
  ASSERT_EQ(plain.transposed, 0);

  matrix<double> wView, vView, wPlain, vPlain;
  EXPECT_EQ(SingularValueDecomposition(view, wView, vView, 75, true), 0);
  EXPECT_EQ(SingularValueDecomposition(plain, wPlain, vPlain, 75, true), 0);
  EXPECT_NE(view.transposed, 0);
  ExpectSameBits(view, plain, "u through the view");
  ExpectSameBits(wView, wPlain, "w");
  ExpectSameBits(vView, vPlain, "v");
  // U was written into the shared storage: the stored block is U^T.
  ExpectMatrixBits(stored, 2, 3, TransposeOf(Elements(plain), 3, 2), "stored block");

  matrix<double> again = MakeMatrix(2, 3, storedData);
  ExpectSameBits(
      again.Transpose().PseudoInverse(1e-6f),
      matrix<double>(MakeMatrix(2, 3, storedData).Transpose(), true).PseudoInverse(1e-6f),
      "pinv of the view");
}

TEST(SvdExamples, WithoutVTheSameUAndValuesLeaveVUntouched) {
  const std::vector<double> input = {0.3, -1.2, 2.2,  0.7, 1.9, -0.4,
                                     1.1, 0.05, -2.5, 0.6, 0.9, 1.4};
  matrix<double> withV = MakeMatrix(4, 3, input);
  matrix<double> withoutV = MakeMatrix(4, 3, input);
  matrix<double> w1, v1, w2;
  matrix<double> v2 = MakeMatrix(1, 2, {7.0, 8.0});
  const double* before = v2.data;
  EXPECT_EQ(SingularValueDecomposition(withV, w1, v1, 75, true), 0);
  EXPECT_EQ(SingularValueDecomposition(withoutV, w2, v2, 75, false), 0);
  ExpectSameBits(withoutV, withV, "u");
  ExpectSameBits(w2, w1, "w");
  EXPECT_EQ(v2.data, before);
  ExpectMatrixBits(v2, 1, 2, {7.0, 8.0}, "untouched v");
}

TEST(SvdExamples, EmptyMatrixGivesEmptyResults) {
  matrix<double> a;
  matrix<double> w = MakeMatrix(1, 1, {1.0});
  matrix<double> v = MakeMatrix(1, 1, {1.0});
  EXPECT_EQ(SingularValueDecomposition(a, w, v, 75, true), 0);
  EXPECT_EQ(w.data, nullptr);
  EXPECT_EQ(v.data, nullptr);
  const matrix<double> x = matrix<double>().PseudoInverse(1e-6f);
  EXPECT_EQ(x.data, nullptr);
}

// ---------------------------------------------------------------------------
// The iteration limit.

const std::vector<double> kGeneral3x3 = {0.2, 1.7, -0.9, 2.4, 0.1, 0.8, -1.3, 0.6, 1.5};

TEST(SvdIterationLimit, OneIterationStopsBeforeTheFirstSweepUnsorted) {
  // With one iteration allowed nothing is rotated, so the state is exactly the
  // one the reductions leave, which maxIterations = 0 returns.
  matrix<double> a1 = MakeMatrix(3, 3, kGeneral3x3);
  matrix<double> a0 = MakeMatrix(3, 3, kGeneral3x3);
  matrix<double> w1, v1, w0, v0;
  EXPECT_EQ(SingularValueDecomposition(a1, w1, v1, 1, true), -1);
  EXPECT_EQ(SingularValueDecomposition(a0, w0, v0, 0, true), -1);
  ExpectSameBits(a1, a0, "u");
  ExpectSameBits(w1, w0, "w");
  ExpectSameBits(v1, v0, "v");
  // Unfinished: the diagonal of the bidiagonal form is not sorted here.
  EXPECT_FALSE(std::is_sorted(&w1(0, 0), &w1(0, 0) + 3, std::greater<double>()));
  matrix<double> a75 = MakeMatrix(3, 3, kGeneral3x3);
  matrix<double> w75, v75;
  EXPECT_EQ(SingularValueDecomposition(a75, w75, v75, 75, true), 0);
}

TEST(SvdIterationLimit, OneIterationSufficesWhenNoSweepIsNeeded) {
  matrix<double> a = MakeMatrix(2, 2, {1.0, 0.0, 0.0, 3.0});
  matrix<double> w, v;
  EXPECT_EQ(SingularValueDecomposition(a, w, v, 1, true), 0);
  ExpectMatrixBits(w, 1, 2, {3.0, 1.0}, "w sorted");
}

TEST(SvdIterationLimit, NoIterationAllowedIsAFailureForAnyNonEmptyMatrix) {
  matrix<double> a = MakeMatrix(1, 1, {2.0});
  matrix<double> w, v;
  EXPECT_EQ(SingularValueDecomposition(a, w, v, 0, true), -1);
  // The reductions ran: the value keeps the sign the reflection gave it.
  ExpectMatrixBits(w, 1, 1, {-2.0}, "w");
  matrix<double> b = MakeMatrix(1, 1, {2.0});
  EXPECT_EQ(SingularValueDecomposition(b, w, v, -3, false), -1);
  matrix<double> empty;
  EXPECT_EQ(SingularValueDecomposition(empty, w, v, 0, true), 0);
}

// ---------------------------------------------------------------------------
// The pseudo-inverse threshold.

TEST(PseudoInverse, ValueEqualToTheThresholdIsInvertedOneBelowIsDropped) {
  const double tol = static_cast<double>(1e-6f);
  const double below = std::nextafter(tol, 0.0);
  const matrix<double> at = MakeMatrix(2, 2, {1.0, 0.0, 0.0, tol}).PseudoInverse(1e-6f);
  EXPECT_EQ(at(0, 0), 1.0);
  EXPECT_EQ(at(1, 1), 1.0 / tol);
  const matrix<double> under = MakeMatrix(2, 2, {1.0, 0.0, 0.0, below}).PseudoInverse(1e-6f);
  EXPECT_EQ(under(0, 0), 1.0);
  EXPECT_EQ(under(1, 1), 0.0);
}

TEST(PseudoInverse, LeavesItsMatrixUnchangedAndSharersToo) {
  const std::vector<double> input = {0.5, 1.0, -2.0, 0.25, 3.0, 1.5};
  matrix<double> a = MakeMatrix(3, 2, input);
  matrix<double> sharer = a;
  const matrix<double> x = a.PseudoInverse(1e-6f);
  EXPECT_EQ(x.Rows(), 2);
  EXPECT_EQ(x.Cols(), 3);
  ExpectMatrixBits(sharer, 3, 2, input, "sharer");
  EXPECT_NE(x.data, a.data);
}

// ---------------------------------------------------------------------------
// Properties on a table of matrices.
//
// The rotations are built from a single-precision hypotenuse, so their
// cosines and sines are orthonormal only to about single precision
// (epsF = 2^-24 relative), and every sweep adds such an error; on these
// matrices the errors stay below max(m,n) * epsF. Every check allows 64 times
// that, tol = 64 * max(m,n) * epsF:
//   reconstruction  max|A - U diag(w) V^T|          <= tol * max|A|
//   orthonormality  max|V^T V - I|, max|U^T U - I|  <= tol  (U: the columns
//                   with a non-zero value only; the others A leaves open)
//   Penrose         max|A X A - A| <= tol * max|A|,  max|X A X - X| <= tol * max|X|,
//                   max|(AX)^T - AX| <= tol,          max|(XA)^T - XA| <= tol
// The graded and Hilbert matrices show that the pseudo-inverse conditions do
// not lose the condition number: X is built from the same nearly orthonormal
// factors, not by solving with A.

struct PropertyCase {
  const char* name;
  int m, n;
  std::function<double(int, int, std::mt19937&)> element;
};

double Uniform(std::mt19937& rng) {
  return std::uniform_real_distribution<double>(-1.0, 1.0)(rng);
}

std::vector<double> Generate(const PropertyCase& pc, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<double> data;
  for (int i = 0; i < pc.m; ++i)
    for (int j = 0; j < pc.n; ++j) data.push_back(pc.element(i, j, rng));
  return data;
}

std::vector<double> RankDeficient(int m, int n, int rank, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<double> left, right;
  for (int i = 0; i < m * rank; ++i) left.push_back(Uniform(rng));
  for (int i = 0; i < rank * n; ++i) right.push_back(Uniform(rng));
  return Multiply(Of(left, rank), m, rank, Of(right, n), n);
}

const PropertyCase kPropertyCases[] = {
    {"random_9x5", 9, 5, [](int, int, std::mt19937& r) { return Uniform(r); }},
    {"random_7x7", 7, 7, [](int, int, std::mt19937& r) { return Uniform(r); }},
    {"random_4x8", 4, 8, [](int, int, std::mt19937& r) { return Uniform(r); }},
    {"random_30x30", 30, 30, [](int, int, std::mt19937& r) { return Uniform(r); }},
    {"graded_6x6", 6, 6,
     [](int, int j, std::mt19937& r) { return Uniform(r) * std::pow(10.0, -j); }},
    {"hilbert_6x6", 6, 6, [](int i, int j, std::mt19937&) { return 1.0 / (i + j + 1); }},
    // Upper bidiagonal with a zero second diagonal entry and a tiny coupling
    // below it: the zero value splits the form, and the cancellation of the
    // superdiagonal under it stops early once the rotated term is negligible.
    {"bidiagonal_zero_pivot_5x5", 5, 5,
     [](int i, int j, std::mt19937&) {
       const double diagonal[] = {2.0, 0.0, 1.0, 1.5, 0.75};
       const double superdiagonal[] = {0.5, 0.25, 1e-9, 1e-9};
       if (i == j) return diagonal[i];
       if (j == i + 1) return superdiagonal[i];
       return 0.0;
     }},
    {"rank_deficient_7x5", 7, 5, nullptr},
    {"rank_deficient_4x6", 4, 6, nullptr},
};

class SvdProperties : public testing::TestWithParam<PropertyCase> {};

TEST_P(SvdProperties, FactorsReproduceTheMatrixAndPseudoInverseSatisfiesPenrose) {
  const PropertyCase& pc = GetParam();
  const int m = pc.m;
  const int n = pc.n;
  const std::vector<double> input = pc.element
                                        ? Generate(pc, 12345u + static_cast<unsigned>(m * 31 + n))
                                        : RankDeficient(m, n, 3, 777u + static_cast<unsigned>(m));
  const double epsF = std::ldexp(1.0, -24);
  const double base = 64.0 * std::max(m, n) * epsF;

  matrix<double> a = MakeMatrix(m, n, input);
  matrix<double> w, v;
  ASSERT_EQ(SingularValueDecomposition(a, w, v, 75, true), 0);
  ASSERT_EQ(w.Rows(), 1);
  ASSERT_EQ(w.Cols(), n);

  for (int i = 0; i < n; ++i) {
    EXPECT_GE(w(0, i), 0.0) << i;
    if (i > 0) {
      EXPECT_LE(w(0, i), w(0, i - 1)) << i;
    }
  }

  const double normA = MaxAbs(input);
  EXPECT_LE(MaxAbsDiff(Reconstruct(a, w, v), input), base * normA);

  // Columns of U with a zero value are not determined by A: they are checked
  // only when the value is non-zero.
  const auto gramU = Multiply(OfTransposed(a), n, m, Of(a), n);
  const auto gramV = Multiply(OfTransposed(v), n, n, Of(v), n);
  double worstU = 0.0, worstV = 0.0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const double id = i == j ? 1.0 : 0.0;
      worstV = std::max(worstV, std::fabs(gramV[static_cast<std::size_t>(i * n + j)] - id));
      if (w(0, i) > 1e-12 * w(0, 0) && w(0, j) > 1e-12 * w(0, 0))
        worstU = std::max(worstU, std::fabs(gramU[static_cast<std::size_t>(i * n + j)] - id));
    }
  EXPECT_LE(worstU, base);
  EXPECT_LE(worstV, base);

  const matrix<double> original = MakeMatrix(m, n, input);
  const matrix<double> x = original.PseudoInverse(1e-6f);
  ASSERT_EQ(x.Rows(), n);
  ASSERT_EQ(x.Cols(), m);
  ExpectMatrixBits(original, m, n, input, "pseudo-inverted matrix");

  const std::vector<double> xv = Elements(x);
  const auto ax = Multiply(Of(original), m, n, Of(x), m);  // m x m
  const auto xa = Multiply(Of(x), n, m, Of(original), n);  // n x n
  const auto axa = Multiply(Of(ax, m), m, m, Of(original), n);
  const auto xax = Multiply(Of(xa, n), n, n, Of(x), m);
  EXPECT_LE(MaxAbsDiff(axa, input), base * normA) << "A X A = A";
  EXPECT_LE(MaxAbsDiff(xax, xv), base * MaxAbs(xv)) << "X A X = X";
  EXPECT_LE(MaxAbsDiff(ax, TransposeOf(ax, m, m)), base) << "A X symmetric";
  EXPECT_LE(MaxAbsDiff(xa, TransposeOf(xa, n, n)), base) << "X A symmetric";
}

INSTANTIATE_TEST_SUITE_P(Table, SvdProperties, testing::ValuesIn(kPropertyCases),
                         [](const testing::TestParamInfo<PropertyCase>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// Overflow of the single-precision steps.
//
// The hypotenuse and the norm bound are single-precision values, so entries
// beyond FLT_MAX (about 3.4e38) make them infinite while every double stays
// finite. Such a decomposition is reported as a failure; one below the
// threshold succeeds with the accuracy of an unscaled one.

TEST(SvdOverflow, OneByOneSucceedsUpToTheSinglePrecisionRangeAndFailsBeyond) {
  const struct {
    double entry;
    int result;
  } cases[] = {{3.4e38, 0}, {-3.4e38, 0}, {3.41e38, -1}, {-1e39, -1}, {1e300, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    matrix<double> a = MakeMatrix(1, 1, {c.entry});
    matrix<double> w, v;
    ASSERT_EQ(SingularValueDecomposition(a, w, v, 75, true), c.result);
    if (c.result == 0) {
      EXPECT_EQ(w(0, 0), std::fabs(c.entry));
      EXPECT_EQ(a(0, 0) * w(0, 0) * v(0, 0), c.entry);
    }
  }
}

// The same random matrix at growing scales: a decomposition that succeeds
// reproduces the matrix, one whose single-precision steps overflow reports
// it. Below 1e39 the square and tall shapes succeed; the 3 x 6 one overflows
// in a QR sweep already at 1e30, where the unchecked decomposition gave a
// relative error of 0.46 with result 0.
TEST(SvdOverflow, ScaledMatricesEitherReproduceTheMatrixOrFail) {
  struct Scaled {
    double scale;
    int result;
  };
  struct Shape {
    int m, n;
    std::vector<Scaled> scales;
  };
  const std::vector<Scaled> regular = {{1.0, 0},   {1e30, 0},  {1e36, 0},  {1e38, 0},
                                       {1e39, -1}, {1e40, -1}, {1e150, -1}};
  const Shape shapes[] = {
      {3, 3, regular},
      {5, 4, regular},
      {4, 8, regular},
      {3, 6, {{1.0, 0}, {1e20, 0}, {1e30, -1}, {1e40, -1}}},
  };
  const double tol = 64.0 * 8 * std::ldexp(1.0, -24);
  for (const Shape& shape : shapes) {
    std::mt19937 rng(99u + static_cast<unsigned>(shape.m * 7 + shape.n));
    std::vector<double> unit;
    for (int k = 0; k < shape.m * shape.n; ++k) unit.push_back(Uniform(rng));
    for (const Scaled& sc : shape.scales) {
      SCOPED_TRACE(std::to_string(shape.m) + "x" + std::to_string(shape.n) + " scaled by " +
                   Hex(sc.scale));
      std::vector<double> input;
      for (double x : unit) input.push_back(x * sc.scale);
      matrix<double> a = MakeMatrix(shape.m, shape.n, input);
      matrix<double> w, v;
      ASSERT_EQ(SingularValueDecomposition(a, w, v, 75, true), sc.result);
      const matrix<double> x = MakeMatrix(shape.m, shape.n, input).PseudoInverse(1e-6f);
      ASSERT_EQ(x.Rows(), shape.n);
      ASSERT_EQ(x.Cols(), shape.m);
      if (sc.result != 0) {
        // No finite pseudo-inverse is made from a decomposition that overflowed.
        for (double e : Elements(x)) EXPECT_TRUE(std::isnan(e));
        continue;
      }
      EXPECT_LE(MaxAbsDiff(Reconstruct(a, w, v), input), tol * MaxAbs(input));
      const matrix<double> original = MakeMatrix(shape.m, shape.n, input);
      const auto xa = Multiply(Of(x), shape.n, shape.m, Of(original), shape.n);
      const auto axa = Multiply(Of(original), shape.m, shape.n, Of(xa, shape.n), shape.n);
      EXPECT_LE(MaxAbsDiff(axa, input), tol * MaxAbs(input)) << "A X A = A";
    }
  }
}

}  // namespace
