// vector<T>: a one-dimensional array with shared, sign-counted storage.
//
// Ownership and sharing:
//  - Copy construction and assignment SHARE the element block: afterwards a
//    write through either object is seen through both. vector(other, true)
//    and vector(n, src) make a copy with elements of its own.
//  - A block allocated here comes with a share count (its magnitude is the
//    number of containers pointing at the block) and a 32-bit lock word. The
//    last sharer frees the block when the count is positive; a negative count
//    marks a block the containers do not own, of which only the count and the
//    lock word are freed.
//  - vector(n, buffer, true) wraps a caller's buffer: no count, no lock, and
//    no release ever frees it. The buffer must outlive the vector and every
//    copy of it.
//
// Threads: the lock word guards the share count while a sharer is added or
// removed, and nothing else. Copies, assignments and destruction of sharers
// of one block may run on different threads; element reads and writes are
// not protected and must be kept apart by the caller.
//
// Elements of double, float and int are left uninitialised unless a source
// is given. Element types with constructors are default-constructed first to
// last and destroyed last to first; copying from a source uses the element's
// own assignment (so a vector of matrices shares each source matrix's block).
//
// Field order and widths are part of the binary interface: hosts build and
// read these objects directly.
#pragma once

#include <qennrt/mathla/QeSharedBlock.h>
#include <qennrt/mathla/QeSlice.h>
#include <qennrt/platform/QeExport.h>

#include <cstddef>
#include <cstdint>

class QeRTArchive;

namespace QeMathLA {

template <class T>
class QENN_API vector {
 public:
  int32_t size;         // number of elements; 0 when empty
  T* data;              // first element; null when empty
  int32_t position;     // cursor: index of the current element
  int32_t* shareCount;  // null when empty or wrapping
  uint32_t* lockWord;   // null exactly when shareCount is null

  // An empty vector.
  vector() noexcept : size(0), data(nullptr), position(0), shareCount(nullptr), lockWord(nullptr) {}

  // n < 1: empty. wrap with a non-null src: wraps src (the caller keeps
  // ownership). Otherwise allocates n elements, copied from src if given.
  explicit vector(int n, const T* src = nullptr, bool wrap = false) : vector() {
    if (n < 1) return;
    if (wrap && src != nullptr) {
      data = const_cast<T*>(src);
      size = n;
      return;
    }
    detail::Block<T> b = detail::Allocate<T>(static_cast<std::size_t>(n), src);
    lockWord = b.lockWord;
    shareCount = b.shareCount;
    data = b.data;
    size = n;
  }

  // A new vector with its own copy of the slice's elements.
  explicit vector(const slice<T>& s) : vector() {
    if (s.count < 1) return;
    detail::Block<T> b = detail::AllocateFilled<T>(static_cast<std::size_t>(s.count), [&s](T* out) {
      for (int32_t k = 0; k < s.count; ++k) out[k] = s[k];
    });
    lockWord = b.lockWord;
    shareCount = b.shareCount;
    data = b.data;
    size = s.count;
  }

  // deep false: shares other's block (constant time). deep true: a copy with
  // its own elements and the cursor at 0.
  vector(const vector& other, bool deep = false) : vector() {
    if (deep) {
      vector copy(other.size, other.data);
      ShareFrom(copy);
      return;
    }
    ShareFrom(other);
  }

  // Releases this object's share, then shares other's block. Self-assignment
  // changes nothing.
  vector& operator=(const vector& other) {
    if (&other == this) return *this;
    Release();
    ShareFrom(other);
    return *this;
  }

  ~vector() { Release(); }

  // The spin lock of this object's block; no-ops without a lock word.
  void Lock() const noexcept { detail::LockWord(lockWord); }
  void Unlock() const noexcept { detail::UnlockWord(lockWord); }

  // Drops this object's share. The last sharer of a positively counted block
  // destroys the elements (last to first) and frees the block; the last
  // sharer of any counted block frees the count and the lock word. Leaves
  // size and position as they were.
  void Release() noexcept { detail::ReleaseShare(shareCount, data, lockWord); }

  // Element i, no bounds check.
  T& operator[](int i) noexcept { return data[i]; }
  const T& operator[](int i) const noexcept { return data[i]; }

  // Sets all size elements to x.
  void Fill(const T& x) {
    for (int32_t i = 0; i < size; ++i) data[i] = x;
  }

  // Cursor: position = i mod size. The vector must not be empty.
  void SetPosition(int i) noexcept { position = i % size; }
  // Moves the cursor to the next element, wrapping from the last to the first.
  void Advance() noexcept { position = position + 1 < size ? position + 1 : 0; }

  // Kernels (QeKernels.h), over the common length; the rest is untouched.
  vector& operator+=(const vector& w);  // v[i] = v[i] + w[i]
  vector& operator*=(const vector& w);  // v[i] = v[i] * w[i]

  // Archive record (persistence); defined for vector<double> only.
  void Serialize(QeRTArchive& ar);

 private:
  // The sharing copy: under other's lock, copy the fields and take a share.
  // An empty or null-data source gives an empty object and touches no count.
  void ShareFrom(const vector& other) noexcept {
    other.Lock();
    size = other.size;
    data = other.data;
    position = other.position;
    shareCount = other.shareCount;
    lockWord = other.lockWord;
    if (size < 1 || data == nullptr) {
      size = 0;
      data = nullptr;
      position = 0;
      shareCount = nullptr;
      lockWord = nullptr;
    } else {
      detail::AddShare(shareCount);
    }
    other.Unlock();
  }
};

template <>
QENN_API void vector<double>::Serialize(QeRTArchive& ar);

// Index k reduced into [0, n) for n > 0, negative k included: how the
// network wraps indices into scaling vectors, inputs and outputs.
inline int WrapIndex(int k, int n) noexcept {
  const int r = k % n;
  return r < 0 ? r + n : r;
}

// x rounded to single precision: the rounding step wherever a value is kept
// at the precision of single-precision data.
inline float ToSingle(double x) noexcept {
  return static_cast<float>(x);
}

// A vector over n elements of a caller's buffer: no count, no lock, and the
// buffer is never freed. It must outlive the vector and every copy of it,
// and writes through the vector change it (as the wrapping constructor, a
// const buffer is the caller's to keep unwritten).
template <class T>
vector<T> WrapBuffer(const T* buffer, int n) {
  return vector<T>(n, buffer, true);
}

static_assert(offsetof(vector<double>, size) == 0);
static_assert(offsetof(vector<double>, data) == 8);
static_assert(offsetof(vector<double>, position) == 16);
static_assert(offsetof(vector<double>, shareCount) == 24);
static_assert(offsetof(vector<double>, lockWord) == 32);
static_assert(sizeof(vector<double>) == 40);

}  // namespace QeMathLA

#include <qennrt/mathla/QeMatrix.h>
