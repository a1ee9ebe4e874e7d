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

#include <qennrt/mathla/QeLanes.h>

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

using lanes::HasAvx2;

inline bool Disjoint(const double* a, const double* b, int n) noexcept {
  return a + n <= b || b + n <= a;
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
// when kMatrixFirst, x-element first otherwise. The plain forms below define
// the results and serve the rows left over by the wide forms.

template <bool kMatrixFirst>
inline double Term(double m, double x) noexcept {
  return kMatrixFirst ? m * x : x * m;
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

// The wide forms, one set of definitions per instruction set: two lanes with
// SSE2 (always there on x86-64), four with AVX2 (never FMA: a fused
// multiply-add rounds once where the defining loop rounds twice).
namespace sse2 {
using Lanes = lanes::Sse2;
#define QENN_WIDE_TARGET
#include <qennrt/mathla/QeKernelsWide.h>
#undef QENN_WIDE_TARGET
}  // namespace sse2

namespace avx2 {
using Lanes = lanes::Avx2;
#define QENN_WIDE_TARGET QENN_AVX2_TARGET
#include <qennrt/mathla/QeKernelsWide.h>
#undef QENN_WIDE_TARGET
}  // namespace avx2

// Element-wise kernels: eight elements a step in SIMD when the ranges do not
// overlap (an overlapping range must see each write before its next read),
// element at a time otherwise and for the remainder. Each element gets the
// same single operation as in the plain loop.
template <bool kMultiply>
inline int ElementWiseBlocks(double* a, const double* b, int n) noexcept {
  if (n < 8 || !Disjoint(a, b, n)) return 0;
  return HasAvx2() ? avx2::ElementWise<kMultiply>(a, b, n) : sse2::ElementWise<kMultiply>(a, b, n);
}

inline void Add(double* a, const double* b, int n) noexcept {
  for (int i = ElementWiseBlocks<false>(a, b, n); i < n; ++i) a[i] = a[i] + b[i];
}

inline void Multiply(double* a, const double* b, int n) noexcept {
  for (int i = ElementWiseBlocks<true>(a, b, n); i < n; ++i) a[i] = a[i] * b[i];
}

template <bool kMatrixFirst>
inline void RowSums(const double* M, std::ptrdiff_t ld, int n, const double* x, std::ptrdiff_t xs,
                    int K, double* y, std::ptrdiff_t ys) noexcept {
  if (HasAvx2())
    avx2::RowSums<kMatrixFirst>(M, ld, n, x, xs, K, y, ys);
  else
    sse2::RowSums<kMatrixFirst>(M, ld, n, x, xs, K, y, ys);
}

template <bool kMatrixFirst>
inline void ColumnSums(const double* M, std::ptrdiff_t ld, int n, const double* x,
                       std::ptrdiff_t xs, int K, double* y, std::ptrdiff_t ys) noexcept {
  if (HasAvx2())
    avx2::ColumnSums<kMatrixFirst>(M, ld, n, x, xs, K, y, ys);
  else
    sse2::ColumnSums<kMatrixFirst>(M, ld, n, x, xs, K, y, ys);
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
