// Matrix set-up, logical shape and transposed views, slices and the cursor.
#include <qennrt/mathla/QeMathLA.h>

#include <gtest/gtest.h>

#include <new>
#include <vector>

using QeMathLA::matrix;
using QeMathLA::slice;

namespace {

// Compares the raw fields rather than Rows() and Cols(), so a leftover flag, cursor or sharing
// pointer also fails. The same state is demanded of refused dimensions, of views of an empty
// matrix and of its copies.
void ExpectEmpty(const matrix<double>& m) {
  EXPECT_EQ(m.rows, 0);
  EXPECT_EQ(m.cols, 0);
  EXPECT_EQ(m.transposed, 0);
  EXPECT_EQ(m.data, nullptr);
  EXPECT_EQ(m.cursorRow, 0);
  EXPECT_EQ(m.cursorCol, 0);
  EXPECT_EQ(m.elementCount, 0);
  EXPECT_EQ(m.cursorIndex, 0);
  EXPECT_EQ(m.shareCount, nullptr);
  EXPECT_EQ(m.lockWord, nullptr);
}

const double k3x2[] = {1, 2, 3, 4, 5, 6};  // stored 3x2: (0,0)=1 (0,1)=2 (1,0)=3 ...

}  // namespace

TEST(MatrixLayout, FieldsAreTheBinaryInterface) {
  // These numbers hold for 8-byte pointers: lockWord at 48 plus its 8 bytes gives the size of 56.
  // The element type may vary between the lines because elements sit behind the data pointer, not
  // in the object.
  EXPECT_EQ(offsetof(matrix<int>, transposed), 8u);
  EXPECT_EQ(offsetof(matrix<float>, data), 16u);
  EXPECT_EQ(offsetof(matrix<float>, elementCount), 32u);
  EXPECT_EQ(offsetof(matrix<float>, lockWord), 48u);
  EXPECT_EQ(sizeof(matrix<float>), 56u);
}

TEST(MatrixSetUp, DimensionsBelowOneGiveAnEmptyMatrix) {
  // Each dimension has to be tested by itself, before any product: -3 * -4 is a plausible 12, and
  // -65536 * -65536 is 2^32, which must end as an empty matrix and not as the exception of the
  // next test.
  const int dims[][2] = {{0, 5}, {5, 0}, {-1, 5}, {-3, -4}, {0, 0}, {-65536, -65536}};
  for (const auto& d : dims) {
    SCOPED_TRACE(::testing::Message() << d[0] << "x" << d[1]);
    ExpectEmpty(matrix<double>(d[0], d[1], k3x2));
    ExpectEmpty(matrix<double>(d[0], d[1], k3x2, true));
  }
}

TEST(MatrixSetUp, ElementCountBeyondThirtyTwoBitsIsRefused) {
  // 65536 * 65536 is 2^32, whose low 32 bits are 0, so a wrapped count would look like an empty
  // matrix. 46341 squared is 2147488281, just past INT32_MAX.
  EXPECT_THROW(matrix<double>(65536, 65536), std::bad_array_new_length);
  EXPECT_THROW(matrix<double>(46341, 46341), std::bad_array_new_length);
  // One-byte elements show that the limit applies to the element count, not only to the size in
  // bytes.
  EXPECT_THROW(matrix<char>(INT32_MAX, 2), std::bad_array_new_length);
}

TEST(MatrixSetUp, CopiesOrWrapsTheSource) {
  matrix<double> m(3, 2, k3x2);
  EXPECT_EQ(m.rows, 3);
  EXPECT_EQ(m.cols, 2);
  EXPECT_EQ(m.elementCount, 6);
  EXPECT_NE(m.data, k3x2);
  EXPECT_EQ(m(2, 1), 6);
  EXPECT_EQ(*m.shareCount, 1);

  // The fourth argument makes the matrix use the caller's array in place. There is no share count,
  // so the array must outlive w and wc, and nothing may write through them because k3x2 is const.
  matrix<double> w(3, 2, k3x2, true);
  EXPECT_EQ(w.data, k3x2);
  EXPECT_EQ(w.shareCount, nullptr);
  matrix<double> wc(w);
  EXPECT_EQ(wc.data, k3x2);
  EXPECT_EQ(wc.elementCount, 6);
}

TEST(MatrixTranspose, ViewSharesStorageAndSwapsTheLogicalShape) {
  matrix<double> m(3, 2, k3x2);
  matrix<double> t = m.Transpose();
  EXPECT_EQ(t.data, m.data);
  EXPECT_EQ(t.transposed, 1);
  EXPECT_EQ(t.Rows(), 2);
  EXPECT_EQ(t.Cols(), 3);
  EXPECT_EQ(t(1, 2), m(2, 1));
  // Logical (0,1) of the view is stored (1,0), so the write shows up in m.
  t(0, 1) = 40;
  EXPECT_EQ(m(1, 0), 40);
  EXPECT_EQ(*m.shareCount, 2);

  matrix<double> back = t.Transpose();
  EXPECT_EQ(back.transposed, 0);
  EXPECT_EQ(back.data, m.data);
  EXPECT_EQ(*m.shareCount, 3);

  // The flag has to be negated logically: flipping only its lowest bit would turn 7 into 6, which
  // still means transposed.
  t.transposed = 7;  // any non-zero value means transposed
  EXPECT_EQ(t.Transpose().transposed, 0);

  // The view of an empty matrix is empty in every field, flag included.
  ExpectEmpty(matrix<double>().Transpose());
  ExpectEmpty(matrix<double>(0, 4).Transpose().Transpose());
}

TEST(MatrixCopy, DeepCopyOfTransposedViewIsPlainWithTheLogicalElements) {
  matrix<double> m(3, 2, k3x2);
  const matrix<double> view = m.Transpose();
  matrix<double> deep(view, true);
  EXPECT_EQ(deep.rows, 2);
  EXPECT_EQ(deep.cols, 3);
  EXPECT_EQ(deep.transposed, 0);
  EXPECT_NE(deep.data, m.data);
  // The logical rows of the view are the stored columns of m: 1, 3, 5 and then 2, 4, 6.
  const double expected[] = {1, 3, 5, 2, 4, 6};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(deep.data[k], expected[k]) << k;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(deep(i, j), view(i, j));

  matrix<double> shared(view);
  EXPECT_EQ(shared.transposed, 1);
  EXPECT_EQ(shared.data, m.data);

  matrix<double> moved(m);
  moved.cursorRow = 1;
  moved.cursorCol = 1;
  // Left stale on purpose: a plain field copy would carry the 0 over, while row 1, column 1 with
  // two columns gives 1 * 2 + 1 = 3. The deep copy starts its cursor at the origin instead.
  moved.cursorIndex = 0;  // recomputed by the sharing copy
  matrix<double> c(moved);
  EXPECT_EQ(c.cursorIndex, 3);
  EXPECT_EQ(c.elementCount, 6);
  matrix<double> d(moved, true);
  EXPECT_EQ(d.cursorRow, 0);
  EXPECT_EQ(d.cursorIndex, 0);
}

TEST(MatrixSharing, AssignmentSharesAndReleases) {
  matrix<double> b(2, 2);
  {
    matrix<double> a(5, 5);
    a = b;
    EXPECT_EQ(*b.shareCount, 2);
    a.data[0] = 3;
    EXPECT_EQ(b.data[0], 3);
    // Assignment must not drop the block before taking it again; the count stays at 2, for a and
    // b.
    const matrix<double>& same = a;  // a self-assignment, through an alias
    a = same;
    EXPECT_EQ(*b.shareCount, 2);
  }
  EXPECT_EQ(*b.shareCount, 1);
  matrix<double> e;
  matrix<double> ec(e);
  ExpectEmpty(ec);
}

// One call of Slice with its expected result. index and start are given before wrapping, and a len
// of 0 means up to the end; stride and offset count stored elements.
struct SliceCase {
  const char* what;
  bool transposedView;
  int index;
  bool column;
  int start;
  int len;
  int stride;
  int count;
  int offset;  // first - data
};

// Stored 3x4 matrix; its transposed view is 4x3.
const SliceCase kSliceCases[] = {
    {"row 1", false, 1, false, 0, 0, 1, 4, 4},
    {"row 1 from column 2", false, 1, false, 2, 0, 1, 2, 6},
    {"last column of row 0", false, 0, false, 3, 0, 1, 1, 3},
    {"row index wraps", false, 4, false, 5, 0, 1, 3, 5},
    {"column 2", false, 2, true, 0, 0, 4, 3, 2},
    {"column 2 from row 1, two", false, 2, true, 1, 2, 4, 2, 6},
    {"len beyond the end", false, 2, true, 1, 9, 4, 2, 6},
    {"view row 1 walks a stored column", true, 1, false, 0, 0, 4, 3, 1},
    {"view row 3 from column 1", true, 3, false, 1, 0, 4, 2, 7},
    {"view column 2 walks a stored row", true, 2, true, 1, 2, 1, 2, 9},
};

TEST(MatrixSlices, DirectionCountAndWrapAround) {
  matrix<double> m(3, 4);
  const matrix<double> view = m.Transpose();
  for (const SliceCase& c : kSliceCases) {
    SCOPED_TRACE(c.what);
    const matrix<double>& target = c.transposedView ? view : m;
    // For "row index wraps", 4 mod 3 is row 1 and 5 mod 4 is column 1, so the slice starts at 1 *
    // 4 + 1 = 5 and has 4 - 1 = 3 elements. Only addresses are compared, so m needs no values.
    const slice<double> s = target.Slice(c.index, c.column, c.start, c.len);
    EXPECT_EQ(s.stride, c.stride);
    EXPECT_EQ(s.count, c.count);
    EXPECT_EQ(s.first - m.data, c.offset);
  }
}

TEST(MatrixSlices, RowsWrapAndEmptyMatrixGivesTheEmptySlice) {
  matrix<double> m(3, 4);
  EXPECT_EQ(m.Row(m.Rows()).first, m.Row(0).first);
  EXPECT_EQ(m.Row(2).first - m.data, 8);
  EXPECT_EQ(m.Row(2).count, 4);
  const matrix<double> view = m.Transpose();
  const slice<double> r = view.Row(5);  // logical row 5 mod 4 = 1: stored column 1
  EXPECT_EQ(r.stride, 4);
  EXPECT_EQ(r.count, 3);
  EXPECT_EQ(r.first - m.data, 1);

  matrix<double> five(5, 2);
  EXPECT_EQ(five.Slice(1, true, 0, 2).count, 2);

  const matrix<double> empty;
  for (const slice<double>& s : {empty.Row(0), empty.Slice(0, true, 0, 0)}) {
    EXPECT_EQ(s.stride, 0);
    EXPECT_EQ(s.count, 0);
    EXPECT_EQ(s.first, nullptr);
  }
}

TEST(MatrixCursor, AdvanceVisitsLogicalRowMajorOrderAndWraps) {
  matrix<double> m(2, 3, k3x2);
  // The plain pass reads indices 0 to 5 in order; the transposed pass reads 0, 3, 1, 4, 2, 5, that
  // is 1, 4, 2, 5, 3, 6.
  for (bool transposed : {false, true}) {
    SCOPED_TRACE(transposed);
    matrix<double> target = transposed ? m.Transpose() : m;
    target.cursorRow = target.cursorCol = target.cursorIndex = 0;
    std::vector<double> seen;
    for (int k = 0; k < target.elementCount; ++k) {
      seen.push_back(target.data[target.cursorIndex]);
      EXPECT_EQ(target.cursorIndex, target.cursorRow * target.cols + target.cursorCol);
      target.Advance();
    }
    std::vector<double> expected;
    for (int i = 0; i < target.Rows(); ++i)
      for (int j = 0; j < target.Cols(); ++j) expected.push_back(target(i, j));
    EXPECT_EQ(seen, expected);
    // After elementCount steps the cursor must be back at the origin, ready for another pass.
    EXPECT_EQ(target.cursorRow, 0);
    EXPECT_EQ(target.cursorCol, 0);
    EXPECT_EQ(target.cursorIndex, 0);
  }
}

TEST(MatrixFill, SetsEveryStoredElementAndSliceFillFollowsTheStride) {
  matrix<int> m(3, 3);
  m.Fill(4);
  for (int k = 0; k < 9; ++k) EXPECT_EQ(m.data[k], 4);
  // Column 1 covers indices 1, 4 and 7; a fill that ignored the stride of 3 would overwrite 2 and
  // 3 instead.
  m.Slice(1, true, 0, 0).Fill(0);
  const int expected[] = {4, 0, 4, 4, 0, 4, 4, 0, 4};
  for (int k = 0; k < 9; ++k) EXPECT_EQ(m.data[k], expected[k]) << k;
  slice<int>().Fill(1);  // null first: nothing
}
