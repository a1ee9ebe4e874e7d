// Vector and matrix records: the items they write, what loading makes of
// them, and the records a load refuses.
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qennrt/mathla/QeMathLA.h>
#include <qennrt/persistence/QeRTArchive.h>

#include "RecordItems.h"

namespace {

using QeMathLA::matrix;
using QeMathLA::vector;
using namespace qenn_test;

template <class Object>
std::string Store(Object& object) {
  std::ostringstream out;
  {
    // The archive is closed and destroyed before the stream's text is taken, so the returned
    // string is a finished archive.
    QeRTArchive ar(out);
    object.Serialize(ar);
    ar.Close();
  }
  return out.str();
}

// Uses the same Serialize as Store; the archive loads because it is built on an input stream.
template <class Object>
void Load(Object& object, const std::string& bytes) {
  std::istringstream in(bytes);
  QeRTArchive ar(in);
  object.Serialize(ar);
}

// Loads and reports the thrown value, or 0 when the load succeeded.
template <class Object>
int LoadResult(Object& object, const std::string& bytes) {
  // Only int is caught. An exception of another type escapes and fails the test instead of passing
  // as a refusal.
  try {
    Load(object, bytes);
  } catch (int e) {
    return e;
  }
  return 0;
}

TEST(VectorRecord, StoresCountAndElementsBetweenNarrowTags) {
  // Negative zero, the smallest denormal and infinity are values that a conversion through text or
  // a narrower type could easily alter.
  const double values[] = {1.5, -0.0, std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::infinity()};
  vector<double> v(4, values);
  ExpectItems(Store(v), VectorItems({1.5, -0.0, values[2], values[3]}));

  vector<double> empty;
  ExpectItems(Store(empty), VectorItems({}));
}

TEST(VectorRecord, LoadGivesUnsharedStorageWithTheStoredElements) {
  const double values[] = {3.0, -2.25, 7.0};
  vector<double> stored(3, values);
  // The target starts with five elements in storage shared with another vector, so the load has to
  // replace that storage; writing into it would change the sharer too.
  vector<double> loaded(5);
  vector<double> sharer = loaded;
  Load(loaded, Store(stored));
  ASSERT_EQ(loaded.size, 3);
  // Compared by bit pattern, which is stricter than ==: 0.0 and -0.0 would differ here.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Bits(loaded[i]), Bits(values[i]));
  EXPECT_NE(loaded.data, stored.data);
  EXPECT_EQ(sharer.size, 5);  // the old storage stays with its other sharer
  ASSERT_NE(loaded.shareCount, nullptr);
  EXPECT_EQ(*loaded.shareCount, 1);
}

TEST(VectorRecord, HandWrittenRecordLoadsAndEmptyCountGivesEmptyVector) {
  vector<double> v;
  Load(v, WriteItems(VectorItems({0.5, 0.25}, 0)));  // version 0 loads too
  ASSERT_EQ(v.size, 2);
  EXPECT_EQ(v[1], 0.25);

  // The vector still holds two elements from the load above, so the null data pointer below shows
  // that an empty record drops old contents.
  Load(v, WriteItems(VectorItems({})));
  EXPECT_EQ(v.size, 0);
  EXPECT_EQ(v.data, nullptr);
}

TEST(MatrixRecord, StoresLogicalShapeAndElementsRowByRow) {
  const double values[] = {1, 2, 3, 4, 5, 6};
  matrix<double> m(2, 3, values);
  ExpectItems(Store(m), MatrixItems(2, 3, {1, 2, 3, 4, 5, 6}));

  // The transposed view is stored as the 3 x 2 matrix it shows.
  matrix<double> t = m.Transpose();
  // The view swaps the indices: its row 0 is m(0, 0), m(1, 0), which is 1, 4, then come 2, 5 and
  // 3, 6.
  ExpectItems(Store(t), MatrixItems(3, 2, {1, 4, 2, 5, 3, 6}));

  const int flags[] = {0, 1, 1, 0};
  matrix<int> f(2, 2, flags);
  ExpectItems(Store(f), IntMatrixItems(2, 2, {0, 1, 1, 0}));
  matrix<int> none;
  ExpectItems(Store(none), IntMatrixItems(0, 0, {}));
}

TEST(MatrixRecord, TransposedMatrixLoadsAsOrdinaryMatrixOfItsShape) {
  const double values[] = {1, 2, 3, 4, 5, 6};
  matrix<double> m(2, 3, values);
  matrix<double> t = m.Transpose();
  matrix<double> loaded;
  Load(loaded, Store(t));
  // The record carries the shape and elements as seen through the view and no mark of the
  // transposition, so the loaded matrix owes nothing to the original's layout.
  EXPECT_EQ(loaded.transposed, 0);
  ASSERT_EQ(loaded.Rows(), 3);
  ASSERT_EQ(loaded.Cols(), 2);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 2; ++j) EXPECT_EQ(loaded(i, j), t(i, j));
}

TEST(MatrixRecord, ShapeWithoutElementsLoadsAsEmptyMatrix) {
  for (auto [rows, cols] : {std::pair{0, 3}, std::pair{4, 0}, std::pair{0, 0}}) {
    SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(cols));
    // Starts as 2 x 2 so that the load has something to clear. A stored 0 x 3 or 4 x 0 does not
    // keep its nonzero side; both become 0 x 0.
    matrix<double> m(2, 2);
    Load(m, WriteItems(MatrixItems(rows, cols, {})));
    EXPECT_EQ(m.Rows(), 0);
    EXPECT_EQ(m.Cols(), 0);
    EXPECT_EQ(m.data, nullptr);
  }
}

TEST(MatrixRecord, IntMatrixRoundTrips) {
  // The 7 shows that int elements are kept as numbers and not reduced to 0 or 1.
  const int flags[] = {1, 0, 0, 1, 1, 7};
  matrix<int> f(3, 2, flags);
  matrix<int> loaded;
  Load(loaded, Store(f));
  ASSERT_EQ(loaded.Rows(), 3);
  ASSERT_EQ(loaded.Cols(), 2);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 2; ++j) EXPECT_EQ(loaded(i, j), f(i, j));
}

// One refused record: the text names the case in a failure trace, and the items are written to an
// archive as they stand.
struct BadContainerRecord {
  const char* what;
  RecordItems items;
};

TEST(ContainerRecord, MalformedRecordsFailWithMinusOne) {
  // Each entry departs from a good record in one respect. The count limit is probed one above 1 <<
  // 24, at 16777217, with no elements behind it, so the refusal needs no large input.
  const BadContainerRecord kVectors[] = {
      {"version 2", VectorItems({1.0}, 2)},
      {"start tag with an extra character", {N("<StartVector>x"), I(1), I(0), N("<EndVector>")}},
      {"start tag in other case", {N("<startvector>"), I(1), I(0), N("<EndVector>")}},
      {"wide start tag", {W("<StartVector>"), I(1), I(0), N("<EndVector>")}},
      {"end tag of a matrix", {N("<StartVector>"), I(1), I(0), N("<EndMatrix>")}},
      {"negative count", {N("<StartVector>"), I(1), I(-1), N("<EndVector>")}},
      {"count above the elements present", {N("<StartVector>"), I(1), I(3), D(1.0), D(2.0)}},
      {"count above the limit", {N("<StartVector>"), I(1), I((1 << 24) + 1), N("<EndVector>")}},
      {"int element", {N("<StartVector>"), I(1), I(1), I(4), N("<EndVector>")}},
      {"no end tag", {N("<StartVector>"), I(1), I(1), D(4.0)}},
  };
  for (const BadContainerRecord& c : kVectors) {
    SCOPED_TRACE(c.what);
    vector<double> v;
    EXPECT_EQ(LoadResult(v, WriteItems(c.items)), -1);
  }

  // Some shapes are chosen to defeat a check of the product alone: -2 times -3 is 6, and 0 times
  // -1 is 0. In the limit case 8192 times 4096 is 33554432, twice 1 << 24, although each side is
  // small by itself.
  const BadContainerRecord kMatrices[] = {
      {"version 2", {N("<StartMatrix>"), I(2), I(0), I(0), N("<EndMatrix>")}},
      {"negative rows", {N("<StartMatrix>"), I(1), I(-2), I(-3), N("<EndMatrix>")}},
      {"negative columns", {N("<StartMatrix>"), I(1), I(0), I(-1), N("<EndMatrix>")}},
      {"rows times columns above the limit",
       {N("<StartMatrix>"), I(1), I(1 << 13), I(1 << 12), N("<EndMatrix>")}},
      {"elements missing",
       {N("<StartMatrix>"), I(1), I(2), I(2), D(1), D(2), D(3), N("<EndMatrix>")}},
      {"vector tags", VectorItems({})},
  };
  for (const BadContainerRecord& c : kMatrices) {
    SCOPED_TRACE(c.what);
    matrix<double> m;
    EXPECT_EQ(LoadResult(m, WriteItems(c.items)), -1);
  }
}

TEST(ContainerRecord, StoringToAClosedArchiveFailsWithMinusOne) {
  std::ostringstream out;
  QeRTArchive ar(out);
  ar.Close();
  vector<double> v(2);
  matrix<int> m(1, 1);
  // EXPECT_THROW checks only the type of what is thrown, so the inner catch checks the value and
  // throws it again for the outer macro to see.
  EXPECT_THROW(
      {
        try {
          v.Serialize(ar);
        } catch (int e) {
          EXPECT_EQ(e, -1);
          throw;
        }
      },
      int);
  EXPECT_THROW(m.Serialize(ar), int);
}

}  // namespace
