// The arithmetic on vectors, matrices and slices.
//
// Rules every kernel keeps:
//  - Operands of different lengths or shapes are not an error: the kernel
//    uses the shorter length (the smaller extent in each dimension) and
//    leaves everything beyond it untouched.
//  - Every sum has one accumulator, starting at +0.0 and adding its terms in
//    ascending index order, so results can be compared bit for bit.
//  - Division by a scalar multiplies by its reciprocal 1 / x, computed once.
//  - Element-wise kernels read an element's operands right before writing
//    it, in ascending order: v += v doubles v, overlapping slice copies are
//    forward copies.
//  - No kernel takes the containers' lock. Only the kernels that return a new
//    container allocate, once per call; the operands are left unchanged.
//
// Each fast path sits next to the plain loop that defines its result
// (namespace reference) and reproduces it bit for bit.
#pragma once

#include <qennrt/mathla/QeMatrix.h>

#include <algorithm>
#include <cstddef>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace QeMathLA {

// A read-only logical view of a matrix: element (i, k) is
// data[i * rowStep + k * colStep].
template <class T>
struct MatrixView {
  const T* data;
  std::ptrdiff_t rowStep;
  std::ptrdiff_t colStep;
  int rows;
  int cols;

  explicit MatrixView(const matrix<T>& m) noexcept : MatrixView(m, m.transposed != 0) {}
  // The view of m read with the transposed flag `flipped`; true for a plain
  // m gives the view of m.Transpose() without making that sharing copy.
  MatrixView(const matrix<T>& m, bool flipped) noexcept
      : data(m.data),
        rowStep(flipped ? 1 : m.cols),
        colStep(flipped ? m.cols : 1),
        rows(m.data ? (flipped ? m.cols : m.rows) : 0),
        cols(m.data ? (flipped ? m.rows : m.cols) : 0) {}
  const T& operator()(int i, int k) const noexcept { return data[i * rowStep + k * colStep]; }
};

namespace reference {

// The plain loops that define each kernel's result.

template <class T>
void Add(T* a, const T* b, int n) noexcept {
  for (int i = 0; i < n; ++i) a[i] = a[i] + b[i];
}

template <class T>
void Multiply(T* a, const T* b, int n) noexcept {
  for (int i = 0; i < n; ++i) a[i] = a[i] * b[i];
}

// y[i] = sum over k < K of A(i, k) * v[k], i < A.rows.
template <class T>
void MatVec(const MatrixView<T>& A, const T* v, int K, T* y) noexcept {
  for (int i = 0; i < A.rows; ++i) {
    T acc = T(0);
    for (int k = 0; k < K; ++k) acc = acc + A(i, k) * v[k];
    y[i] = acc;
  }
}

// P (row-major, A.rows x B.cols) = A * B over k < K.
template <class T>
void MatMul(const MatrixView<T>& A, const MatrixView<T>& B, int K, T* P) noexcept {
  for (int i = 0; i < A.rows; ++i)
    for (int j = 0; j < B.cols; ++j) {
      T acc = T(0);
      for (int k = 0; k < K; ++k) acc = acc + A(i, k) * B(k, j);
      *P++ = acc;
    }
}

template <class T>
T Dot(const slice<T>& s, const slice<T>& t) noexcept {
  T acc = T(0);
  if (s.first == nullptr || t.first == nullptr) return acc;
  const int n = std::min(s.count, t.count);
  for (int k = 0; k < n; ++k) acc = acc + s[k] * t[k];
  return acc;
}

}  // namespace reference

namespace fast {

// Generic element types use the plain loops; double has the SIMD paths below.

template <class T>
void Add(T* a, const T* b, int n) noexcept {
  reference::Add(a, b, n);
}

template <class T>
void Multiply(T* a, const T* b, int n) noexcept {
  reference::Multiply(a, b, n);
}

template <class T>
void MatVec(const MatrixView<T>& A, const T* v, int K, T* y) noexcept {
  reference::MatVec(A, v, K, y);
}

template <class T>
void MatMul(const MatrixView<T>& A, const MatrixView<T>& B, int K, T* P) noexcept {
  reference::MatMul(A, B, K, P);
}

#if defined(__x86_64__)

// True when the running processor has AVX2. Only AVX2 is asked of the
// compiler for the wide paths, never FMA: a fused multiply-add rounds once
// where the defining loop rounds twice.
inline bool HasAvx2() noexcept {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

inline bool Disjoint(const double* a, const double* b, int n) noexcept {
  return a + n <= b || b + n <= a;
}

// Element-wise kernels: eight elements a step in SIMD (four-lane when the
// processor has AVX2, two-lane otherwise) when the ranges do not overlap: an
// overlapping range must see each write before its next read. Element at a
// time otherwise and for the remainder. Each element gets the same single
// operation as in the plain loop.
template <class Op>
__attribute__((target("avx2"))) inline int ElementWiseAvx2(double* a, const double* b, int n,
                                                           Op op) noexcept {
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm256_storeu_pd(a + i, op(_mm256_loadu_pd(a + i), _mm256_loadu_pd(b + i)));
    _mm256_storeu_pd(a + i + 4, op(_mm256_loadu_pd(a + i + 4), _mm256_loadu_pd(b + i + 4)));
  }
  return i;
}

template <class Op>
inline int ElementWiseSse2(double* a, const double* b, int n, Op op) noexcept {
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int q = 0; q < 8; q += 2)
      _mm_storeu_pd(a + i + q, op(_mm_loadu_pd(a + i + q), _mm_loadu_pd(b + i + q)));
  }
  return i;
}

struct AddLanes {
  __m128d operator()(__m128d x, __m128d y) const noexcept { return _mm_add_pd(x, y); }
  __attribute__((target("avx2"))) __m256d operator()(__m256d x, __m256d y) const noexcept {
    return _mm256_add_pd(x, y);
  }
};

struct MultiplyLanes {
  __m128d operator()(__m128d x, __m128d y) const noexcept { return _mm_mul_pd(x, y); }
  __attribute__((target("avx2"))) __m256d operator()(__m256d x, __m256d y) const noexcept {
    return _mm256_mul_pd(x, y);
  }
};

template <class Op>
inline int ElementWiseBlocks(double* a, const double* b, int n, Op op) noexcept {
  if (n < 8 || !Disjoint(a, b, n)) return 0;
  return HasAvx2() ? ElementWiseAvx2(a, b, n, op) : ElementWiseSse2(a, b, n, op);
}

inline void Add(double* a, const double* b, int n) noexcept {
  for (int i = ElementWiseBlocks(a, b, n, AddLanes()); i < n; ++i) a[i] = a[i] + b[i];
}

inline void Multiply(double* a, const double* b, int n) noexcept {
  for (int i = ElementWiseBlocks(a, b, n, MultiplyLanes()); i < n; ++i) a[i] = a[i] * b[i];
}

// The two product shapes every matrix product reduces to. Both compute,
// for each output r < n, one sum over k < K in ascending k from +0.0, each
// output in its own accumulator (a SIMD lane), so several outputs advance
// together without changing any output's order of operations.
//
//   RowSums:    y[r*ys] = sum_k M[r*ld + k] (.) x[k*xs]   (M's rows contiguous in k)
//   ColumnSums: y[r*ys] = sum_k M[k*ld + r] (.) x[k*xs]   (outputs contiguous in M's rows)
//
// (.) is the product in the defining loop's operand order: M-element first
// when kMatrixFirst, x-element first otherwise.

template <bool kMatrixFirst>
inline double Term(double m, double x) noexcept {
  return kMatrixFirst ? m * x : x * m;
}

template <bool kMatrixFirst>
inline __m128d Term(__m128d m, __m128d x) noexcept {
  return kMatrixFirst ? _mm_mul_pd(m, x) : _mm_mul_pd(x, m);
}

template <bool kMatrixFirst>
__attribute__((target("avx2"))) inline __m256d Term(__m256d m, __m256d x) noexcept {
  return kMatrixFirst ? _mm256_mul_pd(m, x) : _mm256_mul_pd(x, m);
}

template <bool kMatrixFirst>
inline double RowSumPlain(const double* row, const double* x, std::ptrdiff_t xs, int K) noexcept {
  double acc = 0.0;
  for (int k = 0; k < K; ++k) acc = acc + Term<kMatrixFirst>(row[k], x[k * xs]);
  return acc;
}

template <bool kMatrixFirst>
inline double ColumnSumPlain(const double* col, std::ptrdiff_t ld, const double* x,
                             std::ptrdiff_t xs, int K) noexcept {
  double acc = 0.0;
  for (int k = 0; k < K; ++k) acc = acc + Term<kMatrixFirst>(col[k * ld], x[k * xs]);
  return acc;
}

__attribute__((target("avx2"))) inline void Store4(double* y, std::ptrdiff_t ys,
                                                   __m256d acc) noexcept {
  if (ys == 1) {
    _mm256_storeu_pd(y, acc);
    return;
  }
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, acc);
  for (int q = 0; q < 4; ++q) y[q * ys] = lanes[q];
}

// Rows r..r+4*kGroups-1 at once, four rows a lane group. For each step of
// four k, the 4x4 block of a group is turned so that lane q holds row r+q:
// two 128-bit halves a register, then unpack, which keeps the work off the
// single cross-lane shuffle unit.
template <bool kMatrixFirst, int kGroups>
__attribute__((target("avx2"))) inline void RowSumsBlockAvx2(const double* m, std::ptrdiff_t ld,
                                                             const double* x, std::ptrdiff_t xs,
                                                             int K, double* y,
                                                             std::ptrdiff_t ys) noexcept {
  __m256d acc[kGroups];
  for (int g = 0; g < kGroups; ++g) acc[g] = _mm256_setzero_pd();
  int k = 0;
  for (; k + 4 <= K; k += 4) {
    const __m256d x0 = _mm256_set1_pd(x[k * xs]);
    const __m256d x1 = _mm256_set1_pd(x[(k + 1) * xs]);
    const __m256d x2 = _mm256_set1_pd(x[(k + 2) * xs]);
    const __m256d x3 = _mm256_set1_pd(x[(k + 3) * xs]);
#pragma GCC unroll 2
    for (int g = 0; g < kGroups; ++g) {
      const double* r0 = m + 4 * g * ld + k;
      const double* r1 = r0 + ld;
      const double* r2 = r1 + ld;
      const double* r3 = r2 + ld;
      const __m256d lo02 =
          _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(r0)), _mm_loadu_pd(r2), 1);
      const __m256d lo13 =
          _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(r1)), _mm_loadu_pd(r3), 1);
      const __m256d hi02 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(r0 + 2)),
                                                _mm_loadu_pd(r2 + 2), 1);
      const __m256d hi13 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(r1 + 2)),
                                                _mm_loadu_pd(r3 + 2), 1);
      acc[g] = _mm256_add_pd(acc[g], Term<kMatrixFirst>(_mm256_unpacklo_pd(lo02, lo13), x0));
      acc[g] = _mm256_add_pd(acc[g], Term<kMatrixFirst>(_mm256_unpackhi_pd(lo02, lo13), x1));
      acc[g] = _mm256_add_pd(acc[g], Term<kMatrixFirst>(_mm256_unpacklo_pd(hi02, hi13), x2));
      acc[g] = _mm256_add_pd(acc[g], Term<kMatrixFirst>(_mm256_unpackhi_pd(hi02, hi13), x3));
    }
  }
  for (; k < K; ++k) {
    const __m256d xk = _mm256_set1_pd(x[k * xs]);
    for (int g = 0; g < kGroups; ++g) {
      const double* r0 = m + 4 * g * ld + k;
      const __m256d col = _mm256_set_pd(r0[3 * ld], r0[2 * ld], r0[ld], r0[0]);
      acc[g] = _mm256_add_pd(acc[g], Term<kMatrixFirst>(col, xk));
    }
  }
  for (int g = 0; g < kGroups; ++g) Store4(y + 4 * g * ys, ys, acc[g]);
}

template <bool kMatrixFirst>
__attribute__((target("avx2"))) inline void RowSumsAvx2(const double* M, std::ptrdiff_t ld, int n,
                                                        const double* x, std::ptrdiff_t xs, int K,
                                                        double* y, std::ptrdiff_t ys) noexcept {
  int r = 0;
  // Eight rows a block: more rows hide more latency but, past eight, the
  // concurrent row streams defeat the prefetcher on large matrices.
  for (; r + 8 <= n; r += 8)
    RowSumsBlockAvx2<kMatrixFirst, 2>(M + r * ld, ld, x, xs, K, y + r * ys, ys);
  for (; r + 4 <= n; r += 4)
    RowSumsBlockAvx2<kMatrixFirst, 1>(M + r * ld, ld, x, xs, K, y + r * ys, ys);
  for (; r < n; ++r) y[r * ys] = RowSumPlain<kMatrixFirst>(M + r * ld, x, xs, K);
}

template <bool kMatrixFirst>
__attribute__((target("avx2"))) inline void ColumnSumsAvx2(const double* M, std::ptrdiff_t ld,
                                                           int n, const double* x,
                                                           std::ptrdiff_t xs, int K, double* y,
                                                           std::ptrdiff_t ys) noexcept {
  constexpr int kLanes = 4;
  constexpr int kAccs = 8;  // enough independent sums to hide the add latency
  int r = 0;
  for (; r + kLanes * kAccs <= n; r += kLanes * kAccs) {
    __m256d acc[kAccs];
    for (int q = 0; q < kAccs; ++q) acc[q] = _mm256_setzero_pd();
    const double* row = M + r;
    for (int k = 0; k < K; ++k, row += ld) {
      const __m256d xk = _mm256_set1_pd(x[k * xs]);
#pragma GCC unroll 8
      for (int q = 0; q < kAccs; ++q)
        acc[q] = _mm256_add_pd(acc[q], Term<kMatrixFirst>(_mm256_loadu_pd(row + kLanes * q), xk));
    }
    for (int q = 0; q < kAccs; ++q) Store4(y + (r + kLanes * q) * ys, ys, acc[q]);
  }
  for (; r + kLanes <= n; r += kLanes) {
    __m256d acc = _mm256_setzero_pd();
    const double* row = M + r;
    for (int k = 0; k < K; ++k, row += ld)
      acc = _mm256_add_pd(acc, Term<kMatrixFirst>(_mm256_loadu_pd(row), _mm256_set1_pd(x[k * xs])));
    Store4(y + r * ys, ys, acc);
  }
  for (; r < n; ++r) y[r * ys] = ColumnSumPlain<kMatrixFirst>(M + r, ld, x, xs, K);
}

// Two-lane forms for processors without AVX2 (SSE2 is always there).
inline void Store2(double* y, std::ptrdiff_t ys, __m128d acc) noexcept {
  if (ys == 1) {
    _mm_storeu_pd(y, acc);
    return;
  }
  _mm_storel_pd(y, acc);
  _mm_storeh_pd(y + ys, acc);
}

template <bool kMatrixFirst>
inline void RowSumsSse2(const double* M, std::ptrdiff_t ld, int n, const double* x,
                        std::ptrdiff_t xs, int K, double* y, std::ptrdiff_t ys) noexcept {
  int r = 0;
  for (; r + 4 <= n; r += 4) {
    const double* m0 = M + r * ld;
    const double* m2 = m0 + 2 * ld;
    __m128d acc0 = _mm_setzero_pd();  // rows r, r+1
    __m128d acc1 = _mm_setzero_pd();  // rows r+2, r+3
    int k = 0;
    for (; k + 2 <= K; k += 2) {
      const __m128d p0 = _mm_loadu_pd(m0 + k), p1 = _mm_loadu_pd(m0 + ld + k);
      const __m128d q0 = _mm_loadu_pd(m2 + k), q1 = _mm_loadu_pd(m2 + ld + k);
      const __m128d x0 = _mm_set1_pd(x[k * xs]);
      const __m128d x1 = _mm_set1_pd(x[(k + 1) * xs]);
      acc0 = _mm_add_pd(acc0, Term<kMatrixFirst>(_mm_unpacklo_pd(p0, p1), x0));
      acc1 = _mm_add_pd(acc1, Term<kMatrixFirst>(_mm_unpacklo_pd(q0, q1), x0));
      acc0 = _mm_add_pd(acc0, Term<kMatrixFirst>(_mm_unpackhi_pd(p0, p1), x1));
      acc1 = _mm_add_pd(acc1, Term<kMatrixFirst>(_mm_unpackhi_pd(q0, q1), x1));
    }
    for (; k < K; ++k) {
      const __m128d xk = _mm_set1_pd(x[k * xs]);
      acc0 = _mm_add_pd(acc0, Term<kMatrixFirst>(_mm_set_pd(m0[ld + k], m0[k]), xk));
      acc1 = _mm_add_pd(acc1, Term<kMatrixFirst>(_mm_set_pd(m2[ld + k], m2[k]), xk));
    }
    Store2(y + r * ys, ys, acc0);
    Store2(y + (r + 2) * ys, ys, acc1);
  }
  for (; r < n; ++r) y[r * ys] = RowSumPlain<kMatrixFirst>(M + r * ld, x, xs, K);
}

template <bool kMatrixFirst>
inline void ColumnSumsSse2(const double* M, std::ptrdiff_t ld, int n, const double* x,
                           std::ptrdiff_t xs, int K, double* y, std::ptrdiff_t ys) noexcept {
  constexpr int kLanes = 2;
  constexpr int kAccs = 8;
  int r = 0;
  for (; r + kLanes * kAccs <= n; r += kLanes * kAccs) {
    __m128d acc[kAccs];
    for (int q = 0; q < kAccs; ++q) acc[q] = _mm_setzero_pd();
    const double* row = M + r;
    for (int k = 0; k < K; ++k, row += ld) {
      const __m128d xk = _mm_set1_pd(x[k * xs]);
#pragma GCC unroll 8
      for (int q = 0; q < kAccs; ++q)
        acc[q] = _mm_add_pd(acc[q], Term<kMatrixFirst>(_mm_loadu_pd(row + kLanes * q), xk));
    }
    for (int q = 0; q < kAccs; ++q) Store2(y + (r + kLanes * q) * ys, ys, acc[q]);
  }
  for (; r + kLanes <= n; r += kLanes) {
    __m128d acc = _mm_setzero_pd();
    const double* row = M + r;
    for (int k = 0; k < K; ++k, row += ld)
      acc = _mm_add_pd(acc, Term<kMatrixFirst>(_mm_loadu_pd(row), _mm_set1_pd(x[k * xs])));
    Store2(y + r * ys, ys, acc);
  }
  for (; r < n; ++r) y[r * ys] = ColumnSumPlain<kMatrixFirst>(M + r, ld, x, xs, K);
}

template <bool kMatrixFirst>
inline void RowSums(const double* M, std::ptrdiff_t ld, int n, const double* x, std::ptrdiff_t xs,
                    int K, double* y, std::ptrdiff_t ys) noexcept {
  if (HasAvx2())
    RowSumsAvx2<kMatrixFirst>(M, ld, n, x, xs, K, y, ys);
  else
    RowSumsSse2<kMatrixFirst>(M, ld, n, x, xs, K, y, ys);
}

template <bool kMatrixFirst>
inline void ColumnSums(const double* M, std::ptrdiff_t ld, int n, const double* x,
                       std::ptrdiff_t xs, int K, double* y, std::ptrdiff_t ys) noexcept {
  if (HasAvx2())
    ColumnSumsAvx2<kMatrixFirst>(M, ld, n, x, xs, K, y, ys);
  else
    ColumnSumsSse2<kMatrixFirst>(M, ld, n, x, xs, K, y, ys);
}

// y = A * v over k < K. A plain matrix has its rows contiguous (row sums);
// a transposed view has its outputs contiguous along each stored row
// (column sums), so neither needs a copy of A.
inline void MatVec(const MatrixView<double>& A, const double* v, int K, double* y) noexcept {
  if (A.colStep == 1)
    RowSums<true>(A.data, A.rowStep, A.rows, v, 1, K, y, 1);
  else
    ColumnSums<true>(A.data, A.colStep, A.rows, v, 1, K, y, 1);
}

// P = A * B over k < K, P row-major with B.cols columns. Each row (or
// column) of P is a matrix-vector product with the other operand, taken in
// the orientation in which its elements are contiguous.
inline void MatMul(const MatrixView<double>& A, const MatrixView<double>& B, int K,
                   double* P) noexcept {
  const std::ptrdiff_t N = B.cols;
  if (B.colStep == 1) {
    // P(i, .) = sum_k A(i, k) * B(k, .): B's rows are contiguous in j.
    for (int i = 0; i < A.rows; ++i)
      ColumnSums<false>(B.data, B.rowStep, B.cols, A.data + i * A.rowStep, A.colStep, K, P + i * N,
                        1);
  } else if (A.colStep == 1) {
    // P(i, j) = A(i, .) . B(., j): B's columns are contiguous in k.
    for (int i = 0; i < A.rows; ++i)
      RowSums<false>(B.data, B.colStep, B.cols, A.data + i * A.rowStep, 1, K, P + i * N, 1);
  } else {
    // Both transposed views: P(., j) = sum_k A(., k) * B(k, j), A's columns
    // contiguous in i.
    for (int j = 0; j < B.cols; ++j)
      ColumnSums<true>(A.data, A.colStep, A.rows, B.data + j * B.colStep, B.rowStep, K, P + j, N);
  }
}

#endif  // __x86_64__

template <class T>
T Dot(const slice<T>& s, const slice<T>& t) noexcept {
  return reference::Dot(s, t);
}

}  // namespace fast

// ---- vector ----------------------------------------------------------------

template <class T>
vector<T>& vector<T>::operator+=(const vector<T>& w) {
  fast::Add(data, w.data, std::min(size, w.size));
  return *this;
}

template <class T>
vector<T>& vector<T>::operator*=(const vector<T>& w) {
  fast::Multiply(data, w.data, std::min(size, w.size));
  return *this;
}

// ---- matrix ----------------------------------------------------------------

template <class T>
matrix<T>& matrix<T>::operator+=(const matrix<T>& B) {
  if (data == nullptr || B.data == nullptr) return *this;
  const int m = std::min(Rows(), B.Rows());
  const int n = std::min(Cols(), B.Cols());
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) (*this)(i, j) = (*this)(i, j) + B(i, j);
  return *this;
}

template <class T>
matrix<T> matrix<T>::operator*(const matrix<T>& B) const {
  const MatrixView<T> a(*this);
  const MatrixView<T> b(B);
  matrix<T> P(a.rows, b.cols);
  if (P.data == nullptr) return P;
  fast::MatMul(a, b, std::min(a.cols, b.rows), P.data);
  return P;
}

namespace detail {

// y[i] = A(i, .) . v for i < A.rows: the arithmetic of every matrix-vector
// product, whether it returns a new vector or writes into one.
template <class T>
void MatVecInto(const MatrixView<T>& A, const vector<T>& v, T* y) noexcept {
  fast::MatVec(A, v.data, v.data ? std::min(A.cols, v.size) : 0, y);
}

// The product into y's first min(A.rows, y.size) elements. Each output row
// is its own sum, so bounding the row count changes no result.
template <class T>
void MatVecIntoVector(MatrixView<T> A, const vector<T>& v, vector<T>& y) noexcept {
  if (y.data == nullptr || y.size < 1) return;
  if (A.rows > y.size) A.rows = y.size;
  MatVecInto(A, v, y.data);
}

}  // namespace detail

template <class T>
vector<T> matrix<T>::operator*(const vector<T>& v) const {
  const MatrixView<T> a(*this);
  vector<T> y(a.rows);
  if (y.data == nullptr) return y;
  detail::MatVecInto(a, v, y.data);
  return y;
}

// y = A * v written into y's own elements: y[i] for i < min(Rows(A),
// y.size) gets exactly the bits A * v gives for element i; elements of y
// beyond Rows(A) are untouched. Nothing is allocated and no lock is taken;
// y's elements must not overlap A's or v's.
template <class T>
void MultiplyInto(const matrix<T>& A, const vector<T>& v, vector<T>& y) noexcept {
  detail::MatVecIntoVector(MatrixView<T>(A), v, y);
}

// y = A^T * v, as MultiplyInto(A.Transpose(), v, y) but without the
// sharing copy (and its lock) that the view takes.
template <class T>
void TransposeMultiplyInto(const matrix<T>& A, const vector<T>& v, vector<T>& y) noexcept {
  detail::MatVecIntoVector(MatrixView<T>(A, A.transposed == 0), v, y);
}

// ---- slice -----------------------------------------------------------------

template <class T>
slice<T>& slice<T>::operator+=(const vector<T>& v) {
  const int n = std::min(count, v.size);
  for (int k = 0; k < n; ++k) (*this)[k] = (*this)[k] + v.data[k];
  return *this;
}

template <class T>
slice<T>& slice<T>::operator-=(const vector<T>& v) {
  const int n = std::min(count, v.size);
  for (int k = 0; k < n; ++k) (*this)[k] = (*this)[k] - v.data[k];
  return *this;
}

template <class T>
slice<T>& slice<T>::operator=(const slice<T>& t) {
  if (&t == this || first == nullptr || t.first == nullptr) return *this;
  const int n = std::min(count, t.count);
  for (int k = 0; k < n; ++k) (*this)[k] = t[k];
  return *this;
}

template <class T>
slice<T>& slice<T>::operator=(const vector<T>& v) {
  if (first == nullptr || v.data == nullptr) return *this;
  const int n = std::min(count, v.size);
  for (int k = 0; k < n; ++k) (*this)[k] = v.data[k];
  return *this;
}

template <class T>
vector<T> slice<T>::operator*(const T& x) const {
  vector<T> r(*this);
  for (int k = 0; k < r.size; ++k) r.data[k] = r.data[k] * x;
  return r;
}

template <class T>
vector<T> slice<T>::operator/(const T& x) const {
  const T reciprocal = T(1) / x;  // division is multiplication by 1/x
  vector<T> r(*this);
  for (int k = 0; k < r.size; ++k) r.data[k] = r.data[k] * reciprocal;
  return r;
}

template <class T>
T slice<T>::Dot(const slice<T>& t) const {
  return fast::Dot(*this, t);
}

}  // namespace QeMathLA
