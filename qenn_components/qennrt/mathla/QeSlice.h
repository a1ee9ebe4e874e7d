// slice<T>: a non-owning strided view of a run of elements.
//
// Slice element k is first[k * stride]. A slice owns nothing and holds no
// share of the block it points into: it is valid only while some container
// keeps that block alive. The empty slice has every field zero.
//
// Copy construction copies the view. Assignment from another slice or from a
// vector copies ELEMENTS into the viewed run (over the shorter length); it
// never re-points the slice. Nothing here takes the containers' lock.
//
// The three container headers (QeSlice.h, QeVector.h, QeMatrix.h) always come
// in together with the kernels (QeKernels.h), whichever one is included.
#pragma once

#include <qennrt/platform/QeExport.h>

#include <cstddef>
#include <cstdint>

namespace QeMathLA {

template <class T>
class vector;
template <class T>
class matrix;

template <class T>
class QENN_API slice {
 public:
  int32_t stride;  // distance in elements between consecutive slice elements
  int32_t count;   // number of elements
  T* first;        // the first element; null for the empty slice

  slice() noexcept : stride(0), count(0), first(nullptr) {}
  slice(int32_t stride_, int32_t count_, T* first_) noexcept
      : stride(stride_), count(count_), first(first_) {}
  slice(const slice& other) noexcept = default;

  // Element k, no bounds check.
  T& operator[](int k) const noexcept { return first[static_cast<std::ptrdiff_t>(k) * stride]; }

  // Sets count elements along the stride to x; nothing when first is null.
  void Fill(const T& x) {
    if (first == nullptr) return;
    for (int32_t k = 0; k < count; ++k) (*this)[k] = x;
  }

  // Kernels (QeKernels.h). Over the common length n; the rest is untouched.
  slice& operator+=(const vector<T>& v);  // s[k] += v[k]
  slice& operator-=(const vector<T>& v);  // s[k] -= v[k]
  // s[k] = t[k]; nothing if t is this very object or either first is null.
  // Overlapping slices of one block behave as a forward copy.
  slice& operator=(const slice& t);
  // s[k] = v[k]; nothing if first or v.data is null.
  slice& operator=(const vector<T>& v);

  // A new vector of count elements, s[k] * x.
  vector<T> operator*(const T& x) const;
  // A new vector of count elements, s[k] * r with r = 1 / x computed once.
  vector<T> operator/(const T& x) const;
  // Sum of s[k] * t[k] over the common length in one accumulator from +0,
  // ascending k; 0 when either first is null.
  T Dot(const slice& t) const;
};

static_assert(offsetof(slice<double>, stride) == 0);
static_assert(offsetof(slice<double>, count) == 4);
static_assert(offsetof(slice<double>, first) == 8);
static_assert(sizeof(slice<double>) == 16);

}  // namespace QeMathLA

#include <qennrt/mathla/QeVector.h>
