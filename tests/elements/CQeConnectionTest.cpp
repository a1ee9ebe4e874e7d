/*
 * Tests the connection between two layers: the shape and slots of its weights, its flags, its
 * random initial weights, and what copies and assignments share. Many tests start from one 2 x 3
 * connection, write recognisable values through one object and read them back through another.
 * Comparing data pointers, or writing on one side and reading on the other, tells shared storage
 * from separate storage. The random tests seed the C generator, record its draws, then seed it
 * again with the same value before the call under test, so the order of those steps matters.
 */
#include <qennrt/elements/CQeConnection.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "ElementTestSupport.h"

using elements_test::Vec;

namespace {

using Scheme = CQeConnection::ConnectionScheme;

// A full 2 x 3 connection from a 3-PE source to a 2-PE sink.
struct FullPair : ::testing::Test {
  // The layers come before the connection because members are built in declaration order, and the
  // connection's constructor needs the PE counts of both.
  CQeLayer source{3};
  CQeLayer sink{2};
  CQeConnection conn{&sink, &source};

  // Gives each element of slot 0 its own value, so a swapped row or column shows. Base 1 gives 1,
  // 2, 3 in the first row and 11, 12, 13 in the second. The other slots stay as they were.
  void SetWeights(double base) {
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 3; ++j) conn.SetWeight(base + 10.0 * i + j, i, j, 0);
  }
};

// Flattens row by row. An empty matrix gives an empty list, so a loop over the result checks
// nothing there, and a test that cares about shape has to compare Rows and Cols too.
std::vector<double> Elements(const QeMathLA::matrix<double>& m) {
  std::vector<double> out;
  for (int i = 0; i < m.Rows(); ++i)
    for (int j = 0; j < m.Cols(); ++j) out.push_back(m(i, j));
  return out;
}

// ---------------------------------------------------------------------------
// Structure.

TEST(ConnectionStructure, DefaultConstructionIsUnattached) {
  CQeConnection conn;
  // The depth is 4 even without endpoints: the slots exist, but each holds an empty matrix.
  EXPECT_EQ(conn.GetWeightDepth(), 4);
  EXPECT_EQ(conn.GetConnectionScheme(), CQeConnection::FullConnection);
  EXPECT_EQ(conn.GetSink(), nullptr);
  EXPECT_EQ(conn.GetSource(), nullptr);
  EXPECT_EQ(conn.GetRegularizationFactor(), 0.0);
  EXPECT_EQ(conn.GetAllConnectionFlags().data, nullptr);
  for (int s = 0; s < 4; ++s) EXPECT_EQ(conn.GetWeightMatrix(s).data, nullptr);
  // A depth below one is raised to one, so there is at least one slot and the modulo on slot
  // indices has a nonzero divisor.
  for (int depth : {0, -2}) EXPECT_EQ(CQeConnection(nullptr, nullptr, depth).GetWeightDepth(), 1);
}

// One row of the shape table: the scheme and both PE counts, then the matrix size expected in each
// slot. The scheme is a plain int so that a value outside the enumeration can be listed.
struct ShapeCase {
  int scheme, sinkPEs, sourcePEs, rows, cols;
};

// A full connection needs sink x source weights. A corresponding one keeps a single row with one
// weight per pair, as long as the smaller layer: 4 and 3 PEs give 1 x 3. When either layer has no
// PEs the matrix is 0 x 0, not 0 x 3.
const ShapeCase kShapes[] = {
    {CQeConnection::FullConnection, 2, 3, 2, 3},
    {CQeConnection::FullConnection, 3, 1, 3, 1},
    {CQeConnection::CorrespondingConnection, 2, 3, 1, 2},
    {CQeConnection::CorrespondingConnection, 4, 3, 1, 3},
    {7, 2, 3, 0, 0},  // unknown scheme: stored, empty slots
    {CQeConnection::FullConnection, 0, 3, 0, 0},
    {CQeConnection::CorrespondingConnection, 2, 0, 0, 0},
};

TEST(ConnectionStructure, EverySlotHasTheSchemesZeroMatrix) {
  for (const ShapeCase& c : kShapes) {
    SCOPED_TRACE(::testing::Message()
                 << "scheme " << c.scheme << ", " << c.sinkPEs << " <- " << c.sourcePEs);
    CQeLayer source(c.sourcePEs);
    CQeLayer sink(c.sinkPEs);
    CQeConnection conn(&sink, &source, 3, static_cast<Scheme>(c.scheme));
    EXPECT_EQ(conn.GetConnectionScheme(), c.scheme);
    for (int s = 0; s < 3; ++s) {
      const QeMathLA::matrix<double>& m = conn.GetWeightMatrix(s);
      EXPECT_EQ(m.Rows(), c.rows);
      EXPECT_EQ(m.Cols(), c.cols);
      for (double w : Elements(m)) EXPECT_EQ(w, 0.0);
    }
    // All slots hold zeros, so their contents can't show whether two indices reach the same
    // matrix. The addresses can.
    EXPECT_NE(&conn.GetWeightMatrix(0), &conn.GetWeightMatrix(1));
  }
}

TEST_F(FullPair, ReconnectLosesWeightsAndFlags) {
  SetWeights(1.0);
  conn.SetConnectionFlag(1, 2, CQeConnection::NotConnected);
  // Passing the endpoints it already has still starts afresh: the weights return to zero and the
  // flag matrix goes away, after which (1, 2) reads as connected again.
  conn.Reconnect(&sink, &source);
  for (double w : Elements(conn.GetWeightMatrix(0))) EXPECT_EQ(w, 0.0);
  EXPECT_EQ(conn.GetAllConnectionFlags().data, nullptr);
  EXPECT_EQ(conn.GetConnectionFlag(1, 2), CQeConnection::Connected);

  // With one endpoint missing there is no size to give the matrices, so the slots become empty,
  // while the other endpoint is still recorded.
  conn.Reconnect(nullptr, &source);
  EXPECT_EQ(conn.GetSink(), nullptr);
  EXPECT_EQ(conn.GetSource(), &source);
  for (int s = 0; s < 4; ++s) EXPECT_EQ(conn.GetWeightMatrix(s).data, nullptr);
}

TEST_F(FullPair, SettingAnEndpointDoesNotRedimension) {
  CQeLayer bigger(5);
  // The setters change only the pointer. The source now has 5 PEs but the matrix keeps 3 columns,
  // and a null sink leaves its 2 rows. A caller that wants matching sizes has to call Reconnect.
  conn.SetSource(&bigger);
  EXPECT_EQ(conn.GetSource(), &bigger);
  EXPECT_EQ(conn.GetWeightMatrix(0).Cols(), 3);
  conn.SetSink(nullptr);
  EXPECT_EQ(conn.GetWeightMatrix(0).Rows(), 2);
}

TEST_F(FullPair, SlotIndicesWrapModuloTheWeightDepth) {
  // With four slots, index 5 means 5 % 4 = 1. In the same way, 4 below reaches slot 0 and 6
  // reaches slot 2, while slot 3 must stay untouched.
  EXPECT_EQ(&conn.GetWeightMatrix(5), &conn.GetWeightMatrix(1));
  conn.SetWeight(2.5, 1, 2, 4);
  EXPECT_EQ(conn.GetWeight(1, 2, 0), 2.5);
  conn.Constant(6, -1.0);
  for (double w : Elements(conn.GetWeightMatrix(2))) EXPECT_EQ(w, -1.0);
  for (double w : Elements(conn.GetWeightMatrix(3))) EXPECT_EQ(w, 0.0);
}

TEST_F(FullPair, SetWeightMatrixSharesTheCallersStorage) {
  QeMathLA::matrix<double> m(2, 3);
  m.Fill(4.0);
  // The slot takes over a reference to the caller's storage rather than a copy of the values, so
  // the later write to m is seen through the connection.
  conn.SetWeightMatrix(m, 1);
  EXPECT_EQ(conn.GetWeightMatrix(1).data, m.data);
  m(0, 1) = 5.0;
  EXPECT_EQ(conn.GetWeight(0, 1, 1), 5.0);
}

TEST(ConnectionStructure, CorrespondingWeightsLiveOnTheDiagonalOnly) {
  CQeLayer source(3);
  CQeLayer sink(2);
  CQeConnection conn(&sink, &source, 4, CQeConnection::CorrespondingConnection);
  conn.SetWeight(2.0, 1, 1, 0);
  // Weight (i, i) is stored at column i of the single row, so the 2.0 written above sits at (0,
  // 1). This write is off the diagonal and must be ignored. Code that used the column index
  // without checking the row would overwrite the 2.0 with 9.0.
  conn.SetWeight(9.0, 0, 1, 0);
  EXPECT_EQ(conn.GetWeightMatrix(0)(0, 1), 2.0);
  EXPECT_EQ(conn.GetWeightMatrix(0)(0, 0), 0.0);
  conn.GetWeightMatrix(0)(0, 0) = 3.0;
  EXPECT_EQ(conn.GetWeight(0, 0, 0), 3.0);
  // Off the diagonal the getter gives 0 without looking in the matrix, though column 0 holds 3.0
  // and column 1 holds 2.0.
  EXPECT_EQ(conn.GetWeight(0, 1, 0), 0.0);
  EXPECT_EQ(conn.GetWeight(1, 0, 0), 0.0);
}

// ---------------------------------------------------------------------------
// Flags.

TEST(ConnectionFlags, CorrespondingPairsOffTheDiagonalAreNotConnected) {
  CQeLayer source(3);
  CQeLayer sink(2);
  CQeConnection conn(&sink, &source, 4, CQeConnection::CorrespondingConnection);
  // No flag matrix exists yet, so this answer comes from the scheme alone.
  EXPECT_EQ(conn.GetConnectionFlag(0, 1), CQeConnection::NotConnected);
  EXPECT_EQ(conn.GetConnectionFlag(1, 1), CQeConnection::Connected);
  // Flagging a pair that the scheme doesn't connect still creates the 1 x 2 flag matrix, but must
  // not mark any diagonal pair. The two reads below would catch a flag stored by column only.
  conn.SetConnectionFlag(0, 1, CQeConnection::NotConnected);
  EXPECT_EQ(conn.GetAllConnectionFlags().Rows(), 1);
  EXPECT_EQ(conn.GetAllConnectionFlags().Cols(), 2);
  EXPECT_EQ(conn.GetConnectionFlag(0, 0), CQeConnection::Connected);
  EXPECT_EQ(conn.GetConnectionFlag(1, 1), CQeConnection::Connected);
  conn.SetConnectionFlag(1, 1, CQeConnection::NotConnected);
  EXPECT_EQ(conn.GetAllConnectionFlags()(0, 1), CQeConnection::NotConnected);
  EXPECT_EQ(conn.GetConnectionFlag(1, 1), CQeConnection::NotConnected);
  EXPECT_EQ(conn.GetConnectionFlag(1, 0), CQeConnection::NotConnected);
}

TEST_F(FullPair, SettingOneFlagCreatesAConnectedFlagMatrix) {
  // Without a flag matrix everything counts as connected. The first flag set creates one in the
  // shape of the weights, with the other entries connected, so no other pair changes its meaning.
  conn.SetConnectionFlag(1, 2, CQeConnection::NotConnected);
  const QeMathLA::matrix<int>& flags = conn.GetAllConnectionFlags();
  ASSERT_EQ(flags.Rows(), 2);
  ASSERT_EQ(flags.Cols(), 3);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j)
      EXPECT_EQ(conn.GetConnectionFlag(i, j),
                i == 1 && j == 2 ? CQeConnection::NotConnected : CQeConnection::Connected);
  // Any value is stored.
  conn.SetConnectionFlag(0, 0, static_cast<CQeConnection::ConnectionFlag>(5));
  EXPECT_EQ(conn.GetConnectionFlag(0, 0), 5);
}

TEST_F(FullPair, SetAllConnectionFlagsFillsOrClears) {
  conn.SetAllConnectionFlags(CQeConnection::NotConnected);
  ASSERT_EQ(conn.GetAllConnectionFlags().Rows(), 2);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j)
      EXPECT_EQ(conn.GetConnectionFlag(i, j), CQeConnection::NotConnected);
  // Marking everything connected says the same as having no matrix, so the storage is dropped
  // instead of being filled.
  conn.SetAllConnectionFlags(CQeConnection::Connected);
  EXPECT_EQ(conn.GetAllConnectionFlags().data, nullptr);
  conn.SetConnectionFlag(0, 0, CQeConnection::NotConnected);
  conn.ClearAllConnectionFlags();
  EXPECT_EQ(conn.GetAllConnectionFlags().data, nullptr);
  EXPECT_EQ(conn.GetConnectionFlag(0, 0), CQeConnection::Connected);
}

// ---------------------------------------------------------------------------
// Initial weights.

TEST(ConnectionRandomize, DefaultLimitDependsOnSchemeAndSource) {
  CQeLayer four(4);
  CQeLayer none(0);
  CQeLayer sink(2);
  // For a full connection the limit is one over the number of source PEs: 1 / 4 = 0.25. An empty
  // or missing source would divide by zero and gives 1 instead, and a corresponding connection
  // uses 1 whatever the size.
  EXPECT_EQ(CQeConnection(&sink, &four).GetDefaultRandLimit(), 0.25);
  EXPECT_EQ(CQeConnection(&sink, &none).GetDefaultRandLimit(), 1.0);
  EXPECT_EQ(CQeConnection().GetDefaultRandLimit(), 1.0);
  EXPECT_EQ(
      CQeConnection(&sink, &four, 4, CQeConnection::CorrespondingConnection).GetDefaultRandLimit(),
      1.0);
}

// Randomize(slot) takes its limit and does its drawing through the virtual
// operations, so a derived connection can replace either.
class RecordingConnection : public CQeConnection {
 public:
  using CQeConnection::CQeConnection;
  double GetDefaultRandLimit() const override { return 0.125; }
  // Records the call and draws nothing. Declaring this overload hides the inherited ones of the
  // same name, including the one that takes just a slot, so the using declaration below is needed
  // for the test to call it.
  void Randomize(double low, double high, int slot) override {
    calls.push_back({low, high, static_cast<double>(slot)});
  }
  using CQeConnection::Randomize;
  std::vector<std::vector<double>> calls;
};

TEST(ConnectionRandomize, DefaultRangeGoesThroughTheVirtualOperations) {
  CQeLayer source(3);
  CQeLayer sink(2);
  RecordingConnection conn(&sink, &source);
  conn.Randomize(6);
  // The range is the overridden limit with both signs. The slot arrives as 6, not wrapped to 2, so
  // an override receives the index its caller gave.
  EXPECT_EQ(conn.calls, (std::vector<std::vector<double>>{{-0.125, 0.125, 6.0}}));
}

// The weight a draw gives: r * ((high - low) * (1 / 32767)) + low, with the
// scale a rounded constant, so dividing by 32767 can differ in the last bit.
double Weight(int draw, double low, double high) {
  // Draw 0 gives low exactly, and 32767 gives high up to rounding. The tests compare with
  // EXPECT_EQ, so the order of these operations must stay as it is.
  return static_cast<double>(draw) * ((high - low) * 3.051850947599719e-05) + low;
}

struct RangeCase {
  double low, high;
};

// The second range is one where dividing the width by 32767 rounds
// differently from multiplying it by the scale, for most draws.
const RangeCase kRanges[] = {{-0.5, 0.5}, {0.1, 4.1}};

TEST_F(FullPair, RandomizeReplaysRandInRowMajorOrderSkippingFlaggedWeights) {
  for (const RangeCase& range : kRanges) {
    SCOPED_TRACE(::testing::Message() << "[" << range.low << ", " << range.high << "]");
    SetWeights(1.0);
    conn.SetConnectionFlag(1, 2, CQeConnection::NotConnected);
    // The sequence of rand differs between C libraries, so the expected numbers are recorded from
    // the running one. The mask keeps 15 bits, 0 to 32767, where rand may return more.
    std::srand(20240611);
    std::vector<int> draws;
    for (int k = 0; k < 6; ++k) draws.push_back(std::rand() & 0x7FFF);

    std::srand(20240611);
    conn.Randomize(range.low, range.high, 0);
    // After five draws the next call has to return the sixth recorded number. Had the flagged
    // weight used up a draw too, this would be the seventh.
    EXPECT_EQ(std::rand() & 0x7FFF, draws[5]);  // exactly five draws were taken
    int k = 0;
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 3; ++j) {
        if (i == 1 && j == 2) {
          // SetWeights(1.0) put 1 + 10 + 2 = 13 here, and the flag must protect it.
          EXPECT_EQ(conn.GetWeight(i, j, 0), 13.0);
          continue;
        }
        const double w = conn.GetWeight(i, j, 0);
        // k moves on only for weights that were drawn, which ties each draw to its place in row
        // order.
        EXPECT_EQ(w, Weight(draws[k++], range.low, range.high));
        EXPECT_GE(w, range.low);
        EXPECT_LE(w, range.high);
      }
  }
}

TEST_F(FullPair, RandomizeIgnoresFlagsOfAnotherShapeAndUsesTheDefaultLimit) {
  std::srand(7);
  std::vector<int> draws;
  for (int k = 0; k < 6; ++k) draws.push_back(std::rand() & 0x7FFF);
  // Flags apply only when shaped like the randomised slot: slot 1 of a
  // connection whose slot 1 was replaced by a 1 x 6 matrix.
  conn.SetConnectionFlag(0, 0, CQeConnection::NotConnected);
  // The flag matrix is 2 x 3 and this one 1 x 6: as many elements, but another shape. The flag at
  // (0, 0) must therefore not apply, and six draws fill six weights. Since the slot shares this
  // storage, the results can be read from wide itself.
  QeMathLA::matrix<double> wide(1, 6);
  wide.Fill(0.0);
  conn.SetWeightMatrix(wide, 1);
  std::srand(7);
  conn.Randomize(5);  // slot 1, limit 1/3
  for (int k = 0; k < 6; ++k) EXPECT_EQ(wide(0, k), Weight(draws[k], -1.0 / 3.0, 1.0 / 3.0));
}

TEST(ConnectionRandomize, CorrespondingDrawsOnePerDiagonalWeight) {
  CQeLayer source(3);
  CQeLayer sink(3);
  CQeConnection conn(&sink, &source, 4, CQeConnection::CorrespondingConnection);
  conn.SetConnectionFlag(1, 1, CQeConnection::NotConnected);
  std::srand(99);
  // Two draws are enough for three weights: the flagged middle one keeps its initial 0 and takes
  // no draw, so the second number belongs to (2, 2).
  const int d0 = std::rand() & 0x7FFF;
  const int d1 = std::rand() & 0x7FFF;
  std::srand(99);
  conn.Randomize(0);
  EXPECT_EQ(conn.GetWeight(0, 0, 0), Weight(d0, -1.0, 1.0));
  EXPECT_EQ(conn.GetWeight(1, 1, 0), 0.0);
  EXPECT_EQ(conn.GetWeight(2, 2, 0), Weight(d1, -1.0, 1.0));
}

// ---------------------------------------------------------------------------
// Copying, assignment and their sharing.

TEST_F(FullPair, SharingCopyChangesTogetherAndPlainCopyDoesNot) {
  SetWeights(1.0);
  conn.SetConnectionFlag(0, 1, CQeConnection::NotConnected);
  conn.SetRegularizationFactor(0.125);
  CQeLayer source2(3);
  CQeLayer sink2(2);
  for (bool share : {true, false}) {
    SCOPED_TRACE(share ? "sharing" : "not sharing");
    // The sharing pass writes into conn as well, leaving random weights in slot 0 and 8.0 in slot
    // 3. Both are reset here, otherwise the second pass would find the old 8.0 in conn and take it
    // for sharing.
    SetWeights(1.0);
    conn.Constant(3, 0.0);
    // A depth of 0 asks for as many slots as the connection being copied has, here 4.
    CQeConnection copy(conn, &sink2, &source2, share, 0);
    EXPECT_EQ(copy.GetSink(), &sink2);
    EXPECT_EQ(copy.GetSource(), &source2);
    EXPECT_EQ(copy.GetWeightDepth(), 4);
    EXPECT_EQ(copy.GetRegularizationFactor(), 0.125);
    EXPECT_EQ(Elements(copy.GetWeightMatrix(0)), Elements(conn.GetWeightMatrix(0)));
    EXPECT_EQ(copy.GetConnectionFlag(0, 1), CQeConnection::NotConnected);
    // Comparing the result with share lets one line demand equal pointers in the first pass and
    // different ones in the second.
    EXPECT_EQ(copy.GetAllConnectionFlags().data == conn.GetAllConnectionFlags().data, share);

    // New numbers are written in place. With shared storage conn sees the same ones, without it
    // conn keeps 1.0 and 13.0.
    copy.Randomize(-1.0, 1.0, 0);  // (0, 1) is skipped in both cases
    EXPECT_EQ(conn.GetWeight(0, 0, 0) == copy.GetWeight(0, 0, 0), share);
    EXPECT_EQ(conn.GetWeight(1, 2, 0) == copy.GetWeight(1, 2, 0), share);
    copy.Constant(3, 8.0);
    EXPECT_EQ(conn.GetWeight(0, 0, 3) == 8.0, share);
  }
}

TEST_F(FullPair, CopyKeepsOnlyTheRequestedSlots) {
  for (int s = 0; s < 4; ++s) conn.Constant(s, s + 1.0);
  CQeLayer source2(3);
  CQeLayer sink2(2);
  // Keeps slots 0 and 1, which hold 1.0 and 2.0.
  CQeConnection two(conn, &sink2, &source2, false, 2);
  EXPECT_EQ(two.GetWeightDepth(), 2);
  EXPECT_EQ(two.GetWeight(1, 1, 0), 1.0);
  EXPECT_EQ(two.GetWeight(1, 1, 1), 2.0);
  // Asking for more slots than there are gives the 4 that exist, not 9 with empty ones at the end.
  CQeConnection tooDeep(conn, &sink2, &source2, false, 9);
  EXPECT_EQ(tooDeep.GetWeightDepth(), 4);
  EXPECT_EQ(tooDeep.GetWeight(1, 1, 3), 4.0);
}

TEST_F(FullPair, CopyOntoOtherDimensionsStartsFromZero) {
  SetWeights(1.0);
  conn.SetConnectionFlag(0, 0, CQeConnection::NotConnected);
  CQeLayer wider(4);
  CQeLayer sink2(2);
  // Sharing is requested, but a 2 x 3 matrix doesn't fit a source of 4 PEs. The copy then gets
  // zero weights of its own size, and the flags are dropped with the weights.
  CQeConnection copy(conn, &sink2, &wider, true, 0);
  EXPECT_EQ(copy.GetWeightMatrix(0).Cols(), 4);
  for (double w : Elements(copy.GetWeightMatrix(0))) EXPECT_EQ(w, 0.0);
  EXPECT_EQ(copy.GetAllConnectionFlags().data, nullptr);

  // The plain copy constructor takes over the depth and scheme but neither endpoints nor weights.
  // Assignment, tested below, takes all of them.
  CQeConnection lone(conn);
  EXPECT_EQ(lone.GetSink(), nullptr);
  EXPECT_EQ(lone.GetWeightDepth(), 4);
  EXPECT_EQ(lone.GetConnectionScheme(), CQeConnection::FullConnection);
  for (int s = 0; s < 4; ++s) EXPECT_EQ(lone.GetWeightMatrix(s).data, nullptr);
}

TEST_F(FullPair, PlainCopyOfAnEmptyFlagMatrixStaysEmpty) {
  CQeLayer source2(3);
  CQeLayer sink2(2);
  // Copying must not turn the missing flag matrix into an allocated one that says the same.
  CQeConnection copy(conn, &sink2, &source2, false, 0);
  EXPECT_EQ(copy.GetAllConnectionFlags().data, nullptr);
}

TEST_F(FullPair, AssignmentSharesWeightsAndFlags) {
  SetWeights(1.0);
  conn.SetConnectionFlag(1, 0, CQeConnection::NotConnected);
  // Starts with another depth and scheme, so the checks below show that assignment replaced both.
  CQeConnection other(nullptr, nullptr, 6, CQeConnection::CorrespondingConnection);
  other = conn;
  EXPECT_EQ(other.GetWeightDepth(), 4);
  EXPECT_EQ(other.GetConnectionScheme(), CQeConnection::FullConnection);
  EXPECT_EQ(other.GetSink(), &sink);
  EXPECT_EQ(other.GetSource(), &source);
  // Both objects now use the same matrices, so a write through one is read through the other.
  other.SetWeight(-7.0, 0, 0, 0);
  EXPECT_EQ(conn.GetWeight(0, 0, 0), -7.0);
  EXPECT_EQ(other.GetConnectionFlag(1, 0), CQeConnection::NotConnected);
  QeMathLA::matrix<double> m(2, 3);
  m.Fill(3.0);
  other.SetWeightMatrix(m, 2);  // the slot vector itself is shared
  EXPECT_EQ(conn.GetWeight(1, 1, 2), 3.0);
}

TEST_F(FullPair, ReconnectAfterAssignmentLeavesTheOtherItsWeights) {
  SetWeights(1.0);
  conn.SetConnectionFlag(1, 0, CQeConnection::NotConnected);
  CQeConnection other;
  other = conn;
  // Reconnect has to give other new slots and flags of its own. Clearing the shared ones in place
  // would wipe the weights of conn too.
  other.Reconnect(&sink, &source);
  for (double w : Elements(other.GetWeightMatrix(0))) EXPECT_EQ(w, 0.0);
  EXPECT_EQ(conn.GetWeight(1, 2, 0), 13.0);
  EXPECT_EQ(conn.GetWeightMatrix(3).Rows(), 2);
  EXPECT_EQ(conn.GetConnectionFlag(1, 0), CQeConnection::NotConnected);
  // No longer shared.
  other.SetWeight(5.0, 0, 0, 0);
  EXPECT_EQ(conn.GetWeight(0, 0, 0), 1.0);
}

TEST_F(FullPair, DestroyingAnAssignedCopyLeavesTheOtherItsWeights) {
  SetWeights(1.0);
  {
    // The inner scope ends the life of other while conn still uses the shared slots. Its
    // destructor may give up only its own share, or the reads below would touch freed memory.
    CQeConnection other;
    other = conn;
  }
  EXPECT_EQ(Elements(conn.GetWeightMatrix(0)),
            (std::vector<double>{1.0, 2.0, 3.0, 11.0, 12.0, 13.0}));
  for (int s = 1; s < 4; ++s) EXPECT_EQ(conn.GetWeightMatrix(s).Rows(), 2);
  // And the other way round.
  auto first = std::make_unique<CQeConnection>(&sink, &source);
  first->SetWeight(4.0, 1, 1, 0);
  CQeConnection second;
  second = *first;
  // Now the object that created the matrices goes first. The one that was assigned has to keep
  // them alive.
  first.reset();
  EXPECT_EQ(second.GetWeight(1, 1, 0), 4.0);
}

TEST_F(FullPair, DestroyingTheSoleHolderLeavesAnOutsideSharerItsMatrix) {
  QeMathLA::matrix<double> m(2, 3);
  m.Fill(6.0);
  {
    CQeConnection holder(&sink, &source);
    holder.SetWeightMatrix(m, 0);
    // Here holder is the only owner of its slots, but m still refers to the matrix in slot 0.
    // Reconnect must let go of that matrix rather than fill it with zeros, and the destructor must
    // not free it.
    holder.Reconnect(&sink, &source);
    EXPECT_EQ(holder.GetWeight(0, 0, 0), 0.0);
  }
  EXPECT_EQ(Elements(m), (std::vector<double>(6, 6.0)));
}

}  // namespace
