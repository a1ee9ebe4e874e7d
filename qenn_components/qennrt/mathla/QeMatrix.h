// matrix<T>: a two-dimensional array stored row by row, with shared,
// sign-counted storage and a transposed flag.
//
// Stored element (r, c) is data[r * cols + c]. The LOGICAL matrix is the
// stored array, or its transpose when `transposed` is non-zero: Rows(), Cols()
// and m(i, j) apply that rule, and every kernel works on the logical shape, so
// a transposed view behaves everywhere as the transposed matrix.
//
// Ownership, sharing, wrapping and threads follow vector<T> (QeVector.h):
// copies and assignment share the block, matrix(other, true) makes a plain
// (untransposed) copy with elements of its own, Transpose() is a sharing view.
// The lock guards only the share count; elements are unprotected.
//
// A matrix with a dimension below 1 is empty in every field. A product
// rows * cols beyond the 32-bit signed range raises std::bad_array_new_length;
// a block that cannot be allocated raises std::bad_alloc and leaks nothing.
//
// The cursor (cursorRow, cursorCol, cursorIndex) is a stored position that
// Advance() moves in logical row-major order, wrapping at the end.
#pragma once

#include <qennrt/mathla/QeSharedBlock.h>
#include <qennrt/mathla/QeVector.h>
#include <qennrt/platform/QeExport.h>

#include <cstddef>
#include <cstdint>
#include <new>

class QeRTArchive;

namespace QeMathLA {

template <class T>
class QENN_API matrix {
 public:
  int32_t rows;          // stored row count
  int32_t cols;          // stored column count
  int32_t transposed;    // non-zero: the matrix is the transpose of its stored array
  T* data;               // stored element (r, c) is data[r * cols + c]
  int32_t cursorRow;     // cursor, stored row
  int32_t cursorCol;     // cursor, stored column
  int32_t elementCount;  // rows * cols
  int32_t cursorIndex;   // cursorRow * cols + cursorCol
  int32_t* shareCount;   // null when empty or wrapping
  uint32_t* lockWord;    // null exactly when shareCount is null

  // An empty matrix.
  matrix() noexcept { Clear(); }

  // rows x cols, copied from src (row-major) if given; wraps src when wrap is
  // set and src is non-null.
  matrix(int rows_, int cols_, const T* src = nullptr, bool wrap = false) {
    Clear();
    SetUp(rows_, cols_, src, false, wrap);
  }

  // deep false: shares other's block and keeps its transposed flag and
  // cursor. deep true: a plain matrix with other's logical shape and logical
  // elements, its own block and the cursor at (0, 0).
  matrix(const matrix& other, bool deep = false) {
    Clear();
    if (deep) {
      SetUp(other.rows, other.cols, other.data, other.transposed != 0, false);
      return;
    }
    ShareFrom(other);
  }

  // Releases this object's share, then shares other's block. Self-assignment
  // changes nothing.
  matrix& operator=(const matrix& other) {
    if (&other == this) return *this;
    Release();
    ShareFrom(other);
    return *this;
  }

  ~matrix() { Release(); }

  void Lock() const noexcept { detail::LockWord(lockWord); }
  void Unlock() const noexcept { detail::UnlockWord(lockWord); }

  // As vector<T>::Release; leaves rows, cols, transposed and the cursor.
  void Release() noexcept { detail::ReleaseShare(shareCount, data, lockWord); }

  // Logical shape.
  int Rows() const noexcept { return transposed ? cols : rows; }
  int Cols() const noexcept { return transposed ? rows : cols; }

  // Logical element (i, j), no bounds check.
  T& operator()(int i, int j) noexcept { return data[Index(i, j)]; }
  const T& operator()(int i, int j) const noexcept { return data[Index(i, j)]; }

  // Logical row i mod Rows(); the empty slice for an empty matrix.
  slice<T> Row(int i) const noexcept {
    if (data == nullptr) return slice<T>();
    if (!transposed) return slice<T>(1, cols, data + static_cast<std::ptrdiff_t>(i % rows) * cols);
    return slice<T>(cols, rows, data + (i % cols));
  }

  // Logical row `index` from logical column `start` (column false), or
  // logical column `index` from logical row `start` (column true); indices
  // wrap modulo the dimension. len > 0 caps the count.
  slice<T> Slice(int index, bool column, int start, int len) const noexcept {
    if (data == nullptr) return slice<T>();
    // Built in place: assigning to a slice copies elements, not the view.
    const bool alongRow = column == (transposed != 0);
    const int r = alongRow ? index % rows : start % rows;
    const int c = alongRow ? start % cols : index % cols;
    slice<T> s(alongRow ? 1 : cols, alongRow ? cols - c : rows - r,
               data + static_cast<std::ptrdiff_t>(r) * cols + c);
    if (len > 0 && len < s.count) s.count = len;
    return s;
  }

  // A sharing view with the transposed flag inverted (0 becomes 1, any other
  // value 0); writes through it change this matrix's elements. The view of an
  // empty matrix is empty in every field, its flag included.
  // (A sharing copy allocates nothing and cannot throw; only a deep one can.)
  // NOLINTNEXTLINE(bugprone-exception-escape)
  matrix Transpose() const noexcept {
    matrix t(*this);
    if (t.data != nullptr) t.transposed = transposed ? 0 : 1;
    return t;
  }

  // Sets all elementCount stored elements to x.
  void Fill(const T& x) {
    for (int32_t i = 0; i < elementCount; ++i) data[i] = x;
  }

  // Moves the cursor to the next element in logical row-major order, wrapping
  // from the last element to (0, 0). The matrix must not be empty.
  void Advance() noexcept {
    if (!transposed) {
      if (++cursorCol < cols) {
        ++cursorIndex;
        return;
      }
      cursorCol = 0;
      if (++cursorRow < rows) {
        cursorIndex = cursorRow * cols;
      } else {
        cursorRow = 0;
        cursorIndex = 0;
      }
      return;
    }
    if (++cursorRow < rows) {
      cursorIndex += cols;
      return;
    }
    cursorRow = 0;
    if (++cursorCol < cols) {
      cursorIndex = cursorCol;
    } else {
      cursorCol = 0;
      cursorIndex = 0;
    }
  }

  // Kernels (QeKernels.h), on logical shapes; mismatches use the smaller
  // extent in each dimension.
  matrix& operator+=(const matrix& B);            // A(i,j) += B(i,j)
  matrix operator*(const matrix& B) const;        // Rows(A) x Cols(B)
  vector<T> operator*(const vector<T>& v) const;  // Rows(A) elements

  // The Moore-Penrose pseudo-inverse; defined for matrix<double> only, next
  // to the singular value decomposition.
  matrix PseudoInverse(float tolerance) const;

  // Archive record (persistence); defined for matrix<double> and matrix<int>.
  void Serialize(QeRTArchive& ar);

 private:
  std::ptrdiff_t Index(int i, int j) const noexcept {
    return transposed ? static_cast<std::ptrdiff_t>(j) * cols + i
                      : static_cast<std::ptrdiff_t>(i) * cols + j;
  }

  void Clear() noexcept {
    rows = 0;
    cols = 0;
    transposed = 0;
    data = nullptr;
    cursorRow = 0;
    cursorCol = 0;
    elementCount = 0;
    cursorIndex = 0;
    shareCount = nullptr;
    lockWord = nullptr;
  }

  // The construction step shared by the sized constructor and the deep copy.
  // Writes every field of a cleared object and never releases a block. With
  // transposeSource, src is read as a r x c row-major array and its
  // transpose (c x r) is stored, written j outer, i inner.
  void SetUp(int r, int c, const T* src, bool transposeSource, bool wrap) {
    if (r < 1 || c < 1) return;  // empty, rows and cols included
    const int64_t n = static_cast<int64_t>(r) * c;
    if (n > INT32_MAX) throw std::bad_array_new_length();
    if (wrap && src != nullptr) {
      data = const_cast<T*>(src);
      rows = r;
      cols = c;
      elementCount = static_cast<int32_t>(n);
      return;
    }
    const bool transposing = transposeSource && src != nullptr;
    const auto storeTranspose = [src, r, c](T* out) {
      for (int j = 0; j < c; ++j)
        for (int i = 0; i < r; ++i) *out++ = src[static_cast<std::ptrdiff_t>(i) * c + j];
    };
    const std::size_t count = static_cast<std::size_t>(n);
    detail::Block<T> b = transposing ? detail::AllocateFilled<T>(count, storeTranspose)
                                     : detail::Allocate<T>(count, src);
    rows = transposing ? c : r;
    cols = transposing ? r : c;
    lockWord = b.lockWord;
    shareCount = b.shareCount;
    data = b.data;
    elementCount = static_cast<int32_t>(n);
  }

  // The sharing copy: under other's lock, copy the fields and take a share.
  void ShareFrom(const matrix& other) noexcept {
    other.Lock();
    rows = other.rows;
    cols = other.cols;
    transposed = other.transposed;
    data = other.data;
    cursorRow = other.cursorRow;
    cursorCol = other.cursorCol;
    shareCount = other.shareCount;
    lockWord = other.lockWord;
    const int64_t n = static_cast<int64_t>(rows) * cols;
    if (rows < 1 || cols < 1 || data == nullptr) {
      Clear();
    } else {
      elementCount = static_cast<int32_t>(n);
      cursorIndex = cursorRow * cols + cursorCol;
      detail::AddShare(shareCount);
    }
    other.Unlock();
  }
};

// The stored elements of m, in storage order, as a vector that wraps them;
// valid while m's block lives.
template <class T>
vector<T> StoredElements(const matrix<T>& m) {
  return vector<T>(m.elementCount, m.data, true);
}

template <>
QENN_API void matrix<double>::Serialize(QeRTArchive& ar);
template <>
QENN_API void matrix<int>::Serialize(QeRTArchive& ar);

static_assert(offsetof(matrix<double>, rows) == 0);
static_assert(offsetof(matrix<double>, cols) == 4);
static_assert(offsetof(matrix<double>, transposed) == 8);
static_assert(offsetof(matrix<double>, data) == 16);
static_assert(offsetof(matrix<double>, cursorRow) == 24);
static_assert(offsetof(matrix<double>, cursorCol) == 28);
static_assert(offsetof(matrix<double>, elementCount) == 32);
static_assert(offsetof(matrix<double>, cursorIndex) == 36);
static_assert(offsetof(matrix<double>, shareCount) == 40);
static_assert(offsetof(matrix<double>, lockWord) == 48);
static_assert(sizeof(matrix<double>) == 56);

}  // namespace QeMathLA

#include <qennrt/mathla/QeKernels.h>
