// Allocation failures: the standard exception passes out and nothing leaks.
//
// This suite replaces the global allocation functions so that a chosen
// allocation fails, or every request above a limit fails as on a host
// without that much memory. Requests are forwarded to malloc and free, so
// the sanitizer build still sees and checks every block.
#include <qennrt/mathla/QeMathLA.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

using QeMathLA::matrix;
using QeMathLA::vector;

namespace {

std::atomic<long> gLive{0};          // blocks handed out and not yet freed
std::atomic<int> gFailAt{-1};        // the allocation (counted from 0) that fails; -1: none
std::atomic<int> gSeen{0};           // allocations since the countdown was armed
std::atomic<std::size_t> gLimit{0};  // requests above this fail; 0: no limit

void* Allocate(std::size_t n) {
  const int failAt = gFailAt.load();
  if (failAt >= 0 && gSeen.fetch_add(1) == failAt) throw std::bad_alloc();
  const std::size_t limit = gLimit.load();
  if (limit != 0 && n > limit) throw std::bad_alloc();
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  ++gLive;
  return p;
}

void Free(void* p) noexcept {
  if (p == nullptr) return;
  --gLive;
  std::free(p);
}

// Runs f with the given failure armed and reports whether it threw
// std::bad_alloc; the live-block count must be back where it started.
template <class F>
bool ThrowsBadAllocWithoutLeak(F f, int failAt, std::size_t limit = 0) {
  const long before = gLive.load();
  bool threw = false;
  gSeen = 0;
  gLimit = limit;
  gFailAt = failAt;
  try {
    f();
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  gFailAt = -1;
  gLimit = 0;
  EXPECT_EQ(gLive.load(), before) << "blocks leaked";
  return threw;
}

}  // namespace

void* operator new(std::size_t n) {
  return Allocate(n);
}
void* operator new[](std::size_t n) {
  return Allocate(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return Allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept {
  Free(p);
}
void operator delete[](void* p) noexcept {
  Free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  Free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  Free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  Free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  Free(p);
}

TEST(ContainerAllocation, EachOfTheThreeBlocksCanFailWithoutLeaking) {
  const double src[] = {1, 2, 3, 4, 5, 6};
  for (int failAt = 0; failAt < 3; ++failAt) {
    SCOPED_TRACE(failAt);
    EXPECT_TRUE(ThrowsBadAllocWithoutLeak([&] { vector<double> v(6, src); }, failAt));
    EXPECT_TRUE(ThrowsBadAllocWithoutLeak([&] { matrix<double> m(2, 3, src); }, failAt));
    matrix<double> m(2, 3, src);
    const matrix<double> view = m.Transpose();
    EXPECT_TRUE(ThrowsBadAllocWithoutLeak([&] { matrix<double> deep(view, true); }, failAt));
  }
  // The fourth allocation is past the construction: it succeeds.
  EXPECT_FALSE(ThrowsBadAllocWithoutLeak([&] { vector<double> v(6, src); }, 3));
}

namespace {
// An element whose default constructor allocates (three blocks of its own).
struct Holder {
  vector<double> values{4};
};
}  // namespace

TEST(ContainerAllocation, FailureInsideElementConstructionUnwindsEverything) {
  // Blocks 0-2 are the container's own; 3-11 belong to the three elements.
  for (int failAt = 0; failAt < 12; ++failAt) {
    SCOPED_TRACE(failAt);
    EXPECT_TRUE(ThrowsBadAllocWithoutLeak([] { vector<Holder> v(3); }, failAt));
    EXPECT_TRUE(ThrowsBadAllocWithoutLeak([] { matrix<Holder> m(1, 3); }, failAt));
  }
  EXPECT_FALSE(ThrowsBadAllocWithoutLeak([] { vector<Holder> v(3); }, 12));

  // Copying sources into a block of matrices shares them; a failure before
  // the copy leaves every source's count as it was.
  matrix<double> sources[2] = {matrix<double>(2, 2), matrix<double>(3, 3)};
  for (int failAt = 0; failAt < 3; ++failAt)
    EXPECT_TRUE(ThrowsBadAllocWithoutLeak([&] { vector<matrix<double>> s(2, sources); }, failAt));
  EXPECT_EQ(*sources[0].shareCount, 1);
  EXPECT_EQ(*sources[1].shareCount, 1);
}

TEST(ContainerAllocation, HugeRequestRaisesTheStandardExceptionAndLeaksNothing) {
  const std::size_t kHostLimit = std::size_t{1} << 30;  // a host with 1 GiB to spare
  EXPECT_TRUE(ThrowsBadAllocWithoutLeak([] { vector<double> v(INT32_MAX); }, -1, kHostLimit));
  EXPECT_TRUE(ThrowsBadAllocWithoutLeak([] { matrix<double> m(46340, 46340); }, -1, kHostLimit));
  EXPECT_TRUE(ThrowsBadAllocWithoutLeak([] { vector<matrix<double>> slots(INT32_MAX / 2); }, -1,
                                        kHostLimit));
}

// The products into an existing vector allocate nothing: even a failure of
// the very first allocation goes unnoticed.
TEST(ContainerAllocation, ProductIntoAnExistingVectorAllocatesNothing) {
  const double src[] = {1, 2, 3, 4, 5, 6};
  matrix<double> A(2, 3, src);
  vector<double> v(3, src), w(2, src), into(3);
  EXPECT_FALSE(ThrowsBadAllocWithoutLeak([&] { QeMathLA::MultiplyInto(A, v, into); }, 0));
  EXPECT_FALSE(ThrowsBadAllocWithoutLeak([&] { QeMathLA::TransposeMultiplyInto(A, w, into); }, 0));
  EXPECT_EQ(into[0], 9.0);  // column 0 of A times w = (1, 2)
  EXPECT_EQ(*A.shareCount, 1);
}

TEST(ContainerAllocation, FailingProductLeavesOperandsUnchanged) {
  const double src[] = {1, 2, 3, 4};
  matrix<double> A(2, 2, src);
  vector<double> v(2, src);
  EXPECT_TRUE(ThrowsBadAllocWithoutLeak([&] { vector<double> y = A * v; }, 2));
  EXPECT_TRUE(ThrowsBadAllocWithoutLeak([&] { matrix<double> P = A * A; }, 1));
  EXPECT_TRUE(ThrowsBadAllocWithoutLeak([&] { vector<double> r = A.Row(0) / 2.0; }, 0));
  EXPECT_EQ(*A.shareCount, 1);
  EXPECT_EQ(*v.shareCount, 1);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(A.data[k], src[k]);
  EXPECT_EQ(v[1], 2);
}

// The decomposition allocates w and v (three blocks each) and one scratch
// block, nothing else; each of those allocations can fail without a leak.
TEST(DecompositionAllocation, ResultBlocksAndOneScratchBlockPerCall) {
  const struct {
    int m, n;
    bool wantV;
    int blocks;
  } cases[] = {{4, 3, true, 7}, {3, 5, true, 7}, {4, 3, false, 4}, {1, 1, true, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.m) + "x" + std::to_string(c.n) + (c.wantV ? " with V" : ""));
    std::vector<double> values;
    for (int k = 0; k < c.m * c.n; ++k) values.push_back(1.0 / (k + 1) - 0.3 * (k % 3));
    // The input is made before the count starts; w and v live inside it.
    const auto decompose = [&](matrix<double>& a) {
      return [&a, &c] {
        matrix<double> w, v;
        QeMathLA::SingularValueDecomposition(a, w, v, 75, c.wantV);
      };
    };
    matrix<double> counted(c.m, c.n, values.data());
    EXPECT_FALSE(ThrowsBadAllocWithoutLeak(decompose(counted), 1 << 30));
    EXPECT_EQ(gSeen.load(), c.blocks);
    for (int failAt = 0; failAt < c.blocks; ++failAt) {
      SCOPED_TRACE(failAt);
      matrix<double> a(c.m, c.n, values.data());
      EXPECT_TRUE(ThrowsBadAllocWithoutLeak(decompose(a), failAt));
    }
  }
}
