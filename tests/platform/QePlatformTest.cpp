/*
 * Checks that thread ids are non-zero, distinct between live threads and stable within one, and
 * that library and symbol lookups report failure as null.
 */
#include <qennrt/platform/QePlatform.h>

#include <gtest/gtest.h>

#include <thread>

TEST(PlatformThreadId, IsNonZeroAndDiffersBetweenThreads) {
  const unsigned int mine = QePlatform::CurrentThreadId();
  unsigned int other = 0;
  std::thread t([&] { other = QePlatform::CurrentThreadId(); });
  // The join completes the thread's write to other, so the reads below do not race with it.
  t.join();
  EXPECT_NE(mine, 0u);
  EXPECT_NE(other, 0u);
  EXPECT_NE(mine, other);
  EXPECT_EQ(mine, QePlatform::CurrentThreadId());
}

TEST(PlatformLibrary, RefusesPathsAndFindsNothingForUnknownNames) {
  EXPECT_EQ(QePlatform::OpenLibrary(nullptr), nullptr);
  EXPECT_EQ(QePlatform::OpenLibrary(""), nullptr);
  EXPECT_EQ(QePlatform::OpenLibrary("./libc.so.6"), nullptr);
  EXPECT_EQ(QePlatform::OpenLibrary("libqenn-does-not-exist.so"), nullptr);
  EXPECT_EQ(QePlatform::FindSymbol(nullptr, "x"), nullptr);
}

TEST(PlatformLibrary, OpensASystemLibraryByBareName) {
  void* lib = QePlatform::OpenLibrary("libm.so.6");
  ASSERT_NE(lib, nullptr);
  EXPECT_NE(QePlatform::FindSymbol(lib, "cos"), nullptr);
  // The handle is known to be good here, so null can only mean the symbol is missing.
  EXPECT_EQ(QePlatform::FindSymbol(lib, "qenn_no_such_symbol"), nullptr);
}
