// The shared-block mechanics of vector<T> and matrix<T>: allocation of a
// counted element block, the lock word, and taking and dropping a share.
//
// A counted block is three allocations: a 32-bit lock word, a signed share
// count and the elements. The count's magnitude is the number of containers
// pointing at the block; a positive count means the containers own the
// elements, a negative one that they do not (only the count and the lock
// word are theirs). A wrapped buffer has neither count nor lock word, and
// every step below leaves it alone.
//
// The lock word guards the share count while a sharer is added or removed,
// and nothing else; element reads and writes are the caller's to keep apart.
//
// Internal to the containers: hosts use vector<T> and matrix<T>, whose
// fields and behaviour are the interface.
#pragma once

#include <qennrt/platform/QePlatform.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

namespace QeMathLA {
namespace detail {

// The calling thread's id (the platform layer asks the system once per
// thread: the system call costs far more than the rest of a sharing copy).
inline uint32_t LockOwnerId() noexcept {
  return QePlatform::CurrentThreadId();
}

// Takes the spin lock: compare-and-exchange 0 -> caller's thread id, yielding
// while the word holds another id. The owner passes straight through (there
// is no nesting count). Both atomics are sequentially consistent, so the
// share-count accesses between Lock and Unlock cannot move out of the region.
inline void LockWord(uint32_t* word) noexcept {
  if (word == nullptr) return;
  const uint32_t self = LockOwnerId();
  std::atomic_ref<uint32_t> lock(*word);
  for (;;) {
    uint32_t expected = 0;
    lock.compare_exchange_strong(expected, self, std::memory_order_seq_cst);
    if (lock.load(std::memory_order_seq_cst) == self) return;
    QePlatform::YieldThread();
  }
}

// Frees the lock whoever holds it; one Unlock undoes any number of Locks.
inline void UnlockWord(uint32_t* word) noexcept {
  if (word == nullptr) return;
  std::atomic_ref<uint32_t>(*word).exchange(0, std::memory_order_seq_cst);
}

// One step away from zero: +1 for 0 or more, -1 for a negative count.
inline int32_t StepAwayFromZero(int32_t c) noexcept {
  return c >= 0 ? c + 1 : c - 1;
}
// One step toward zero; only applied to counts with |c| > 1.
inline int32_t StepTowardZero(int32_t c) noexcept {
  return c > 0 ? c - 1 : c + 1;
}
inline int32_t Magnitude(int32_t c) noexcept {
  return c < 0 ? -c : c;
}

// The three blocks of a fresh allocation.
template <class T>
struct Block {
  uint32_t* lockWord;
  int32_t* shareCount;
  T* data;
};

// Frees a fresh block nobody shares yet: the elements (last to first), then
// the count, then the lock word.
template <class T>
void FreeBlock(const Block<T>& b) noexcept {
  delete[] b.data;
  delete b.shareCount;
  delete b.lockWord;
}

// Allocates, in this order, the lock word (0), the share count (1) and n > 0
// elements (default-constructed first to last), then lets fill(data) write
// the elements. Any failure frees what was built and passes the exception on
// (std::bad_alloc for memory).
template <class T, class Fill>
Block<T> AllocateFilled(std::size_t n, Fill&& fill) {
  Block<T> b{nullptr, nullptr, nullptr};
  b.lockWord = new uint32_t(0);
  try {
    b.shareCount = new int32_t(1);
    b.data = new T[n];  // a throwing element constructor unwinds the built ones
  } catch (...) {
    delete b.shareCount;
    delete b.lockWord;
    throw;
  }
  try {
    fill(b.data);
  } catch (...) {
    FreeBlock(b);
    throw;
  }
  return b;
}

// As AllocateFilled; if src is non-null, element i is assigned src[i] in
// ascending i.
template <class T>
Block<T> Allocate(std::size_t n, const T* src = nullptr) {
  return AllocateFilled<T>(n, [n, src](T* data) {
    if (src == nullptr) return;
    for (std::size_t i = 0; i < n; ++i) data[i] = src[i];
  });
}

// Takes one more share of a counted block (nothing for a wrapped buffer).
// The caller holds the block's lock.
inline void AddShare(int32_t* shareCount) noexcept {
  if (shareCount != nullptr) *shareCount = StepAwayFromZero(*shareCount);
}

// Drops one container's share, given as references to its three fields. The
// last sharer of a positively counted block destroys the elements (last to
// first) and frees them; the last sharer of any counted block frees the
// count and the lock word. Afterwards shareCount and lockWord are null, and
// data too unless this was the last share of a block the containers do not
// own; a wrapped buffer (no count) is left as it is.
template <class T>
void ReleaseShare(int32_t*& shareCount, T*& data, uint32_t*& lockWord) noexcept {
  LockWord(lockWord);
  if (shareCount == nullptr) return;  // no lock word either: nothing held
  const int32_t c = *shareCount;
  if (Magnitude(c) > 1) {
    *shareCount = StepTowardZero(c);
    UnlockWord(lockWord);
    shareCount = nullptr;
    data = nullptr;
    lockWord = nullptr;
    return;
  }
  if (c >= 0) {
    delete[] data;
    data = nullptr;
  }
  delete shareCount;
  shareCount = nullptr;
  UnlockWord(lockWord);
  delete lockWord;
  lockWord = nullptr;
}

}  // namespace detail

// Sharing as code outside the containers may ask about it. C is vector<T>
// or matrix<T>.

// Whether c holds a counted block: false for an empty container and for one
// that wraps a caller's buffer.
template <class C>
bool HoldsCountedBlock(const C& c) noexcept {
  return c.shareCount != nullptr;
}

// The number of containers sharing c's block, read under the block's lock
// (another sharer may be letting go of it on its own thread); 0 without a
// counted block.
template <class C>
int32_t ShareCount(const C& c) noexcept {
  if (c.shareCount == nullptr) return 0;
  c.Lock();
  const int32_t n = detail::Magnitude(*c.shareCount);
  c.Unlock();
  return n;
}

// True when c is the only container holding its counted block.
template <class C>
bool IsSoleHolder(const C& c) noexcept {
  return ShareCount(c) == 1;
}

}  // namespace QeMathLA
