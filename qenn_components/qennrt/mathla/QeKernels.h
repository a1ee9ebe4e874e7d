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

  explicit MatrixView(const matrix<T>& m) noexcept
      : data(m.data),
        rowStep(m.transposed ? 1 : m.cols),
        colStep(m.transposed ? m.cols : 1),
        rows(m.data ? m.Rows() : 0),
        cols(m.data ? m.Cols() : 0) {}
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

template <class T>
vector<T> matrix<T>::operator*(const vector<T>& v) const {
  const MatrixView<T> a(*this);
  vector<T> y(a.rows);
  if (y.data == nullptr) return y;
  fast::MatVec(a, v.data, v.data ? std::min(a.cols, v.size) : 0, y.data);
  return y;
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
