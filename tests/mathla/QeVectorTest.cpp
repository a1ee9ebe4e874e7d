// Sharing, counting, wrapping and release of vectors, element types with
// constructors, and the spin lock.
#include <qennrt/mathla/QeMathLA.h>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

using QeMathLA::matrix;
using QeMathLA::slice;
using QeMathLA::vector;

namespace {

// Records constructions and destructions by serial number.
struct Logged {
  // The log is a function-local static, so entries outlive the objects that made them and carry
  // over from test to test. A test has to call Reset before it builds its first Logged.
  static std::vector<int>& Built() {
    static std::vector<int> log;
    return log;
  }
  static std::vector<int>& Destroyed() {
    static std::vector<int> log;
    return log;
  }
  static int& Next() {
    static int next = 0;
    return next;
  }
  static int& ThrowAt() {  // serial number whose construction throws; -1: none
    static int at = -1;
    return at;
  }
  static void Reset() {
    Built().clear();
    Destroyed().clear();
    Next() = 0;
    ThrowAt() = -1;
  }

  int id;
  // The number is taken before the throw and logged after it. With ThrowAt at 3, the failed object
  // uses up 3 but enters neither log, since no destructor runs for an object whose constructor
  // threw.
  Logged() : id(Next()++) {
    if (id == ThrowAt()) throw std::runtime_error("construction fails");
    Built().push_back(id);
  }
  // Assignment copies the id too, so an overwritten object logs its source's number when it is
  // destroyed.
  Logged& operator=(const Logged&) = default;
  ~Logged() { Destroyed().push_back(id); }
};

// An empty vector has no count and no lock word at all, so `*v.shareCount` may be read only on a
// vector that owns a block.
void ExpectEmpty(const vector<double>& v) {
  EXPECT_EQ(v.size, 0);
  EXPECT_EQ(v.data, nullptr);
  EXPECT_EQ(v.position, 0);
  EXPECT_EQ(v.shareCount, nullptr);
  EXPECT_EQ(v.lockWord, nullptr);
}

}  // namespace

// Five fields at 8-byte steps, 40 bytes in total, which presumes 8-byte pointers. Adding, removing
// or reordering a field breaks these numbers.
TEST(VectorLayout, FieldsAreTheBinaryInterface) {
  EXPECT_EQ(offsetof(vector<float>, size), 0u);
  EXPECT_EQ(offsetof(vector<float>, data), 8u);
  EXPECT_EQ(offsetof(vector<float>, position), 16u);
  EXPECT_EQ(offsetof(vector<float>, shareCount), 24u);
  EXPECT_EQ(offsetof(vector<float>, lockWord), 32u);
  EXPECT_EQ(sizeof(vector<int>), 40u);
}

TEST(VectorConstruction, SizedCopiesSourceAndSmallSizesAreEmpty) {
  const double src[] = {1.5, 2.5, 3.5};
  vector<double> v(3, src);
  ASSERT_NE(v.data, nullptr);
  EXPECT_NE(v.data, src);
  EXPECT_EQ(v.size, 3);
  EXPECT_EQ(v[2], 3.5);
  EXPECT_EQ(*v.shareCount, 1);
  EXPECT_EQ(*v.lockWord, 0u);

  // A count of zero or less wins over both the source and the wrap flag, so the third argument
  // makes no difference here.
  for (int n : {0, -1, -100}) {
    SCOPED_TRACE(n);
    ExpectEmpty(vector<double>(n, src));
    ExpectEmpty(vector<double>(n, src, true));
  }
  ExpectEmpty(vector<double>());
}

TEST(VectorConstruction, WrapUsesCallerBufferAndNullSourceAllocates) {
  double buf[] = {1, 2, 3};
  // The third argument makes the vector refer to buf instead of copying it. Without a count,
  // nothing keeps buf alive for the vector, so the caller must do so.
  vector<double> wrapped(3, buf, true);
  EXPECT_EQ(wrapped.data, buf);
  EXPECT_EQ(wrapped.shareCount, nullptr);
  EXPECT_EQ(wrapped.lockWord, nullptr);
  {
    // Copying a wrapper yields another wrapper on the same buffer, which is why the 9 written
    // through copy appears in buf[0].
    vector<double> copy(wrapped);
    EXPECT_EQ(copy.data, buf);
    EXPECT_EQ(copy.shareCount, nullptr);
    copy[0] = 9;
  }  // no release frees the caller's buffer
  EXPECT_EQ(buf[0], 9);
  wrapped.Release();

  // With nothing to wrap, the flag is overridden and the vector gets a counted block of its own.
  vector<double> allocated(4, nullptr, true);
  ASSERT_NE(allocated.shareCount, nullptr);
  EXPECT_EQ(*allocated.shareCount, 1);
}

TEST(VectorSharing, AssignmentSharesStorageUntilRelease) {
  vector<double> b(3);
  b.Fill(1.0);
  {
    vector<double> a;
    a = b;
    EXPECT_EQ(a.data, b.data);
    EXPECT_EQ(a.shareCount, b.shareCount);
    EXPECT_EQ(a.lockWord, b.lockWord);
    // Both vectors point at one count, which went from 1 to 2. It returns to 1 when a leaves the
    // inner scope.
    EXPECT_EQ(*b.shareCount, 2);
    a.data[0] = 5.0;
    EXPECT_EQ(b.data[0], 5.0);
  }
  EXPECT_EQ(*b.shareCount, 1);
}

TEST(VectorSharing, AssignmentReleasesThePreviousBlock) {
  vector<double> a(2), b(3), c(4);
  // keepA holds a second share of a's first block, so that block and its count still exist to be
  // read after a moves on to b.
  vector<double> keepA(a);
  EXPECT_EQ(*a.shareCount, 2);
  a = b;
  EXPECT_EQ(*keepA.shareCount, 1);
  EXPECT_EQ(*b.shareCount, 2);
  a = c;
  EXPECT_EQ(*b.shareCount, 1);
  EXPECT_EQ(*c.shareCount, 2);
  EXPECT_EQ(a.size, 4);
}

TEST(VectorSharing, SelfAssignmentAndEmptySourcesTouchNoCount) {
  vector<double> a(3);
  int32_t* count = a.shareCount;
  // Assigning through a reference is a true self-assignment. Releasing first would take the count
  // from 1 to 0 and free the block that is about to be shared again.
  vector<double>& self = a;
  a = self;
  EXPECT_EQ(a.shareCount, count);
  EXPECT_EQ(*count, 1);

  vector<double> empty;
  vector<double> copy(empty);
  ExpectEmpty(copy);
  a = empty;  // releases a's block (its last share) and becomes empty
  ExpectEmpty(a);
}

TEST(VectorSharing, CopyKeepsCursorAndDeepCopyHasItsOwnElements) {
  const double src[] = {1, 2, 3, 4};
  vector<double> v(4, src);
  // The position is reduced modulo the size: 6 mod 4 is 2.
  v.SetPosition(6);
  EXPECT_EQ(v.position, 2);
  vector<double> shared(v);
  EXPECT_EQ(shared.position, 2);
  // The second argument asks for separate storage. The new block starts with count 1 and position
  // 0, so the 2 on v's count comes from v and shared alone.
  vector<double> deep(v, true);
  EXPECT_NE(deep.data, v.data);
  EXPECT_EQ(deep.position, 0);
  EXPECT_EQ(*deep.shareCount, 1);
  EXPECT_EQ(*v.shareCount, 2);
  deep[0] = 100;
  EXPECT_EQ(v[0], 1);
  EXPECT_EQ(deep[3], 4);
}

TEST(VectorSharing, NegativeCountFreesCountAndLockButNotElements) {
  // These elements live on the stack, so a release that tried to free them would be an invalid
  // free. The negative count is what prevents it.
  double elements[] = {1, 2};
  vector<double> owner;
  owner.size = 2;
  owner.data = elements;
  // Sharing moves a negative count away from zero (-1, -2, -3) and releasing moves it back, so -1
  // means one holder. Count and lock word must come from the heap because the last release frees
  // them.
  owner.shareCount = new int32_t(-1);
  owner.lockWord = new uint32_t(0);
  {
    vector<double> copy(owner);
    EXPECT_EQ(*owner.shareCount, -2);
    vector<double> third;
    third = copy;
    EXPECT_EQ(*owner.shareCount, -3);
  }
  EXPECT_EQ(*owner.shareCount, -1);
  owner.Release();  // frees the count and the lock word only
  EXPECT_EQ(owner.shareCount, nullptr);
  EXPECT_EQ(owner.lockWord, nullptr);
  EXPECT_EQ(owner.data, elements);
  EXPECT_EQ(elements[1], 2);
}

TEST(VectorSharing, SliceConstructionCopiesAlongTheStride) {
  const double src[] = {0, 1, 2, 3, 4, 5, 6};
  // Elements 0, 3 and 6 are taken, the last at index (3 - 1) * 3, which just fits the seven
  // values. Size and stride are both 3, so this call does not show which argument is which.
  const slice<double> s(3, 3, const_cast<double*>(src));
  vector<double> v(s);
  ASSERT_EQ(v.size, 3);
  EXPECT_EQ(v[0], 0);
  EXPECT_EQ(v[1], 3);
  EXPECT_EQ(v[2], 6);
  ExpectEmpty(vector<double>(slice<double>()));
}

TEST(VectorCursor, SetPositionAndAdvanceWrap) {
  vector<int> v(3);
  // 7 mod 3 is 1, and the two advances then go 1, 2, 0.
  v.SetPosition(7);
  EXPECT_EQ(v.position, 1);
  v.Advance();
  v.Advance();
  EXPECT_EQ(v.position, 0);
}

TEST(VectorElements, ConstructedFirstToLastAndDestroyedLastToFirst) {
  Logged::Reset();
  { vector<Logged> v(4); }
  EXPECT_EQ(Logged::Built(), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(Logged::Destroyed(), (std::vector<int>{3, 2, 1, 0}));
}

TEST(VectorElements, FailingConstructionUnwindsTheBuiltElements) {
  Logged::Reset();
  // The fourth of five elements fails, so element 4 is never started and the three finished ones
  // are destroyed in reverse.
  Logged::ThrowAt() = 3;
  EXPECT_THROW(vector<Logged>(5), std::runtime_error);
  EXPECT_EQ(Logged::Built(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(Logged::Destroyed(), (std::vector<int>{2, 1, 0}));  // no leak: the sanitizer run checks
}

TEST(VectorElements, VectorOfMatricesSharesEachSourceMatrix) {
  // The last source is empty and has no count, so the loop below stops after two elements.
  matrix<double> sources[3] = {matrix<double>(2, 2), matrix<double>(1, 3), matrix<double>()};
  {
    vector<matrix<double>> slots(3, sources);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(slots[i].data, sources[i].data);
      EXPECT_EQ(*sources[i].shareCount, 2);
    }
    EXPECT_EQ(slots[2].data, nullptr);
    slots[0](1, 1) = 7.0;
    EXPECT_EQ(sources[0](1, 1), 7.0);

    vector<matrix<double>> defaults(2);
    EXPECT_EQ(defaults[1].data, nullptr);
    EXPECT_EQ(defaults[1].rows, 0);
  }
  EXPECT_EQ(*sources[0].shareCount, 1);
  EXPECT_EQ(*sources[1].shareCount, 1);
}

TEST(VectorElements, MatrixOfSharedPointersAddsReferencesAndDropsThemLastToFirst) {
  Logged::Reset();
  // keep outlives the inner scope, so id 0 is still alive, and absent from the log, when the
  // destructions are compared.
  boost::shared_ptr<Logged> keep(new Logged);  // id 0
  {
    matrix<boost::shared_ptr<Logged>> connections(2, 2);
    for (int k = 0; k < 4; ++k) EXPECT_FALSE(connections.data[k]);
    // Four cells plus keep itself make five references.
    connections.Fill(keep);
    EXPECT_EQ(keep.use_count(), 5);
    // Resetting each cell drops its reference to keep, from 5 back to 1. The new ids follow
    // storage order, which lets the log reveal the order of destruction.
    for (int k = 0; k < 4; ++k) connections.data[k].reset(new Logged);  // ids 1..4
    EXPECT_EQ(keep.use_count(), 1);
    matrix<boost::shared_ptr<Logged>> shared(connections);
    EXPECT_EQ(connections.data[0].use_count(), 1);  // sharing the block adds no reference
  }
  EXPECT_EQ(Logged::Destroyed(), (std::vector<int>{4, 3, 2, 1}));
}

TEST(ContainerLock, OwnerReentersAndOneUnlockFreesIt) {
  vector<double> v(2);
  v.Lock();
  // Locking keeps no depth: two locks are undone by one unlock. Code that nests them loses the
  // outer hold at the inner Unlock.
  v.Lock();  // the owner passes straight through
  EXPECT_EQ(*v.lockWord, QePlatform::CurrentThreadId());
  v.Unlock();
  EXPECT_EQ(*v.lockWord, 0u);

  // This needs a second thread, because the owner would pass through Lock even if the word were
  // still held.
  std::thread other([&] {
    v.Lock();
    v.Unlock();
  });
  other.join();  // would hang if the lock were still held
  vector<double> wrapped(2, v.data, true);
  wrapped.Lock();  // no lock word: nothing to take
  wrapped.Unlock();
}

TEST(ContainerLock, SharingCopyWaitsForTheHolder) {
  vector<double> v(2);
  v.Lock();
  std::atomic<bool> copied{false};
  std::thread other([&] {
    vector<double> copy(v);
    copied = true;
  });
  // A slow start of the other thread cannot fail this test, since copied would merely still be
  // false. The wait gives a copy that ignores the lock time to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(copied.load());
  EXPECT_EQ(*v.shareCount, 1);
  v.Unlock();
  other.join();
  EXPECT_TRUE(copied.load());
  EXPECT_EQ(*v.shareCount, 1);
}

namespace {
// Counts destructions alone, atomically because sharers on several threads may be the ones to free
// a block.
struct Counted {
  static std::atomic<int>& Destructions() {
    static std::atomic<int> n{0};
    return n;
  }
  double value = 0;
  ~Counted() { ++Destructions(); }
};
}  // namespace

TEST(ContainerLock, ConcurrentSharersKeepTheCountExact) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  constexpr int kElements = 16;
  Counted::Destructions() = 0;
  {
    vector<Counted> block(kElements);
    matrix<Counted> grid(4, 4);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        // Each thread waits here until all eight have arrived, so that their rounds overlap.
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        vector<Counted> held;
        matrix<Counted> view;
        // A thread holds up to three shares of block at once (copy, held, again). Dropping held
        // every third round and view every fifth varies the order in which counts rise and fall.
        for (int r = 0; r < kRounds; ++r) {
          vector<Counted> copy(block);
          held = copy;
          vector<Counted> again(held);
          if (r % 3 == 0) held = vector<Counted>();
          view = grid.Transpose();
          matrix<Counted> m(view);
          if (r % 5 == 0) view = matrix<Counted>();
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(*block.shareCount, 1);
    EXPECT_EQ(*grid.shareCount, 1);
    EXPECT_EQ(*block.lockWord, 0u);
    // No element may be destroyed while block and grid still hold their shares. Afterwards the
    // total must be 16 + 16 = 32: less would be a leak, more a double release.
    EXPECT_EQ(Counted::Destructions().load(), 0);
  }
  // Each block was freed once: every element destroyed exactly once.
  EXPECT_EQ(Counted::Destructions().load(), kElements + 16);
}
