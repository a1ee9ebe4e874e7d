// Propagation and weight derivatives of CQeConnection.
#include <qennrt/elements/CQeConnection.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ElementTestSupport.h"

using elements_test::Assign;
using elements_test::MakeLayer;
using elements_test::ToStd;
using elements_test::Vec;

namespace {

using Doubles = std::vector<double>;

// Reads through m(i, j), row by row, so the result follows the logical shape. A transposed view
// and a plain matrix holding the same logical values give equal vectors, which the layout
// comparisons below depend on.
std::vector<double> Elements(const QeMathLA::matrix<double>& m) {
  std::vector<double> out;
  for (int i = 0; i < m.Rows(); ++i)
    for (int j = 0; j < m.Cols(); ++j) out.push_back(m(i, j));
  return out;
}

// Every vector of a layer at both depths, for "left unchanged" checks.
std::vector<Doubles> Snapshot(CQeLayer& layer) {
  // ToStd yields std::vector values that own their elements, so a snapshot taken before a call
  // does not change when the layer does. Comparing two snapshots is then an exact
  // element-by-element comparison.
  std::vector<Doubles> out;
  for (int d = 0; d < 2; ++d) {
    out.push_back(ToStd(layer.GetSink(d)));
    out.push_back(ToStd(layer.GetSource(d)));
    out.push_back(ToStd(layer.GetDerivSource(d)));
    out.push_back(ToStd(layer.GetDerivSink(d)));
  }
  return out;
}

// A full 2 x 3 connection W = [[1, 2, 3], [4, 5, 6]].
struct FullExample : ::testing::Test {
  // The connection is given raw pointers to both layers, so they are declared first: they exist
  // before conn is built and outlive it when the fixture is torn down.
  CQeLayer source{3};
  CQeLayer sink{2};
  CQeConnection conn{&sink, &source};

  void SetUp() override {
    // Numbers the weights row by row from 1: i = 1, j = 2 gives 1 + 3 + 2 = 6.
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 3; ++j) conn.SetWeight(1.0 + 3.0 * i + j, i, j, 0);
  }
};

// With x = (1, 1, 1) the products are the row sums 1 + 2 + 3 = 6 and 4 + 5 + 6 = 15. The second
// pass runs without clearing the net input, so it doubles. Depth 1 stays at zero until its own
// pass, which gives 1 - 3 and 4 - 6.
TEST_F(FullExample, ForwardAddsTheProductIntoTheNetInput) {
  Assign(source.GetSource(0), {1.0, 1.0, 1.0});
  conn.ForwardPropagate(0);
  EXPECT_EQ(ToStd(sink.GetSink(0)), (Doubles{6.0, 15.0}));
  conn.ForwardPropagate(0);
  EXPECT_EQ(ToStd(sink.GetSink(0)), (Doubles{12.0, 30.0}));
  EXPECT_EQ(ToStd(sink.GetSink(1)), (Doubles{0.0, 0.0}));
  Assign(source.GetSource(1), {1.0, 0.0, -1.0});
  conn.ForwardPropagate(1);
  EXPECT_EQ(ToStd(sink.GetSink(1)), (Doubles{-2.0, -2.0}));
}

// The column sums for delta = (1, 1) are (5, 7, 9). The seeded 1 in the first element turns 5 into
// 6, which shows that the pass adds rather than replaces. At depth 1, delta = (0, 2) picks twice
// the second row. The last check shows that the weights themselves stay put.
TEST_F(FullExample, BackwardAddsTheTransposedProductIntoTheActivationDerivative) {
  Assign(sink.GetDerivSource(0), {1.0, 1.0});
  Assign(source.GetDerivSink(0), {1.0, 0.0, 0.0});
  conn.BackwardPropagate(0);
  EXPECT_EQ(ToStd(source.GetDerivSink(0)), (Doubles{6.0, 7.0, 9.0}));
  Assign(sink.GetDerivSource(1), {0.0, 2.0});
  conn.BackwardPropagate(1);
  EXPECT_EQ(ToStd(source.GetDerivSink(1)), (Doubles{8.0, 10.0, 12.0}));
  EXPECT_EQ(Elements(conn.GetWeightMatrix(0)), (Doubles{1.0, 2.0, 3.0, 4.0, 5.0, 6.0}));
}

// Only the third source PE is active, so the net input is the third column (3, 6). The 3 comes
// from the very weight flagged NotConnected: propagation uses the stored weight and not the flag.
TEST_F(FullExample, FlagsDoNotSilenceANonZeroWeight) {
  conn.SetConnectionFlag(0, 2, CQeConnection::NotConnected);
  Assign(source.GetSource(0), {0.0, 0.0, 1.0});
  conn.ForwardPropagate(0);
  EXPECT_EQ(ToStd(sink.GetSink(0)), (Doubles{3.0, 6.0}));
}

// The expected matrix is the outer product delta_i * x_j, for instance 2 * 5 = 10 in the last
// element.
TEST_F(FullExample, WeightDerivativeOverwritesOnlyTheNamedSlot) {
  Assign(sink.GetDerivSource(0), {1.0, 2.0});
  Assign(source.GetSource(0), {3.0, 4.0, 5.0});
  // Slot 2 starts at 99 everywhere, so a derivative that added to the slot, or skipped an element,
  // would show in the result.
  conn.Constant(2, 99.0);
  const std::vector<Doubles> sourceBefore = Snapshot(source);
  const std::vector<Doubles> sinkBefore = Snapshot(sink);
  conn.WeightDerivative(0, 2);
  EXPECT_EQ(Elements(conn.GetWeightMatrix(2)), (Doubles{3.0, 4.0, 5.0, 6.0, 8.0, 10.0}));
  EXPECT_EQ(Elements(conn.GetWeightMatrix(0)), (Doubles{1.0, 2.0, 3.0, 4.0, 5.0, 6.0}));
  EXPECT_EQ(Snapshot(source), sourceBefore);
  EXPECT_EQ(Snapshot(sink), sinkBefore);
  // The single-weight call must agree exactly with the stored matrix. Both go through the logical
  // indices (i, j).
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j)
      EXPECT_EQ(conn.IndividualWeightDerivative(0, i, j), conn.GetWeight(i, j, 2));
}

TEST(Propagation, AnEmptySlotZeroAddsNothing) {
  CQeLayer source(3);
  CQeLayer sink(2);
  CQeConnection conn(&sink, &source, 4, static_cast<CQeConnection::ConnectionScheme>(3));
  Assign(source.GetSource(0), {1.0, 2.0, 3.0});
  // A preset net input tells adding nothing apart from clearing: a pass that overwrote the sink
  // would lose 0.5 and -0.5. The inputs on both sides are nonzero, so they cannot hide a
  // contribution.
  Assign(sink.GetSink(0), {0.5, -0.5});
  Assign(sink.GetDerivSource(0), {1.0, 1.0});
  conn.ForwardPropagate(0);
  conn.BackwardPropagate(0);
  EXPECT_EQ(ToStd(sink.GetSink(0)), (Doubles{0.5, -0.5}));
  EXPECT_EQ(ToStd(source.GetDerivSink(0)), (Doubles{0.0, 0.0, 0.0}));
}

// The weights form one row, (2, 3), addressed from outside as (0, 0) and (1, 1). Two backward
// passes add (0.5 * 2, -1 * 3) twice, giving (2, -6), and the unpaired third source PE receives
// nothing. The derivative row pairs equal indices as well: 0.5 * 3 = 1.5 and -1 * 4 = -4.
TEST(Propagation, CorrespondingJoinsEqualIndicesOnly) {
  CQeLayer source(3);
  CQeLayer sink(2);
  CQeConnection conn(&sink, &source, 4, CQeConnection::CorrespondingConnection);
  conn.SetWeight(2.0, 0, 0, 0);
  conn.SetWeight(3.0, 1, 1, 0);
  Assign(source.GetSource(0), {1.0, 1.0, 1.0});
  conn.ForwardPropagate(0);
  EXPECT_EQ(ToStd(sink.GetSink(0)), (Doubles{2.0, 3.0}));
  Assign(source.GetSource(0), {1.0, 1.0, 50.0});  // the third PE is unused
  conn.ForwardPropagate(0);
  EXPECT_EQ(ToStd(sink.GetSink(0)), (Doubles{4.0, 6.0}));

  Assign(sink.GetDerivSource(0), {0.5, -1.0});
  conn.BackwardPropagate(0);
  conn.BackwardPropagate(0);
  EXPECT_EQ(ToStd(source.GetDerivSink(0)), (Doubles{2.0, -6.0, 0.0}));

  Assign(source.GetSource(0), {3.0, 4.0, 5.0});
  conn.WeightDerivative(0, 1);
  EXPECT_EQ(Elements(conn.GetWeightMatrix(1)), (Doubles{1.5, -4.0}));
}

// A connection that reports a scheme other than the one its matrices were
// built for, and layers whose Increment adds twice: propagation must ask
// the scheme, and reach the endpoints, through the virtual operations.
class ReportedScheme : public CQeConnection {
 public:
  // The base constructor receives the built scheme and sizes the matrices from it. A virtual call
  // made while the base is under construction resolves to the base's own function, so m_reported
  // cannot be read before it is set.
  ReportedScheme(CQeConnSink* sink, CQeConnSource* source, ConnectionScheme built,
                 ConnectionScheme reported)
      : CQeConnection(sink, source, 4, built), m_reported(reported) {}
  ConnectionScheme GetConnectionScheme() override { return m_reported; }

 private:
  ConnectionScheme m_reported;
};

class DoublingLayer : public CQeLayer {
 public:
  using CQeLayer::CQeLayer;
  // The qualified calls go straight to the base and so avoid recursion. Adding twice leaves a
  // visible factor of two whenever the connection reaches this override; a direct write to the
  // layer's vector would lack it.
  void IncrementSink(const QeMathLA::vector<double>& v, int d) override {
    CQeLayer::IncrementSink(v, d);
    CQeLayer::IncrementSink(v, d);
  }
  void IncrementDerivSink(const QeMathLA::vector<double>& v, int d) override {
    CQeLayer::IncrementDerivSink(v, d);
    CQeLayer::IncrementDerivSink(v, d);
  }
};

struct DispatchCase {
  CQeConnection::ConnectionScheme built, reported;
  // The first two are doubled by DoublingLayer, slot2 is not. For the full matrix read as a row,
  // net is 2 * (1 * 3, 2 * 4) = (6, 16). There is no third delta, so the third elements, 6 = 2 * 3
  // in act and 5 in slot2, come from the bare weight and the bare activation.
  Doubles net, act, slot2;  // after one pass each, from zero
};

// Slot 0 holds 1, 2, 3, ... row by row; x_0 = (3, 4, 5), delta_0 = (1, 2).
const DispatchCase kDispatch[] = {
    // A full 2 x 3 matrix read as a single row: w = (1, 2, 3).
    {CQeConnection::FullConnection,
     CQeConnection::CorrespondingConnection,
     {6.0, 16.0},
     {2.0, 8.0, 6.0},
     {3.0, 8.0, 5.0, 0.0, 0.0, 0.0}},
    // A 1 x 2 row read as a full matrix: net_0 = (1 * 3 + 2 * 4, 0).
    {CQeConnection::CorrespondingConnection,
     CQeConnection::FullConnection,
     {22.0, 0.0},
     {2.0, 4.0, 0.0},
     {3.0, 4.0}},
    // Any other reported value is a full connection.
    {CQeConnection::FullConnection,
     static_cast<CQeConnection::ConnectionScheme>(5),
     {52.0, 124.0},
     {18.0, 24.0, 30.0},
     {3.0, 4.0, 5.0, 6.0, 8.0, 10.0}},
};

TEST(Propagation, AsksTheSchemeAndReachesTheEndpointsVirtually) {
  for (const DispatchCase& c : kDispatch) {
    SCOPED_TRACE(::testing::Message() << "built " << c.built << ", reported " << c.reported);
    DoublingLayer source(3);
    DoublingLayer sink(2);
    ReportedScheme conn(&sink, &source, c.built, c.reported);
    QeMathLA::matrix<double>& w = conn.GetWeightMatrix(0);
    // Filling through the matrix reference follows the shape the built scheme produced,
    // independent of the reported one. A 2 x 3 matrix gets 4 at (1, 0), a 1 x 2 row gets 1 and 2.
    for (int i = 0; i < w.Rows(); ++i)
      for (int j = 0; j < w.Cols(); ++j) w(i, j) = 1.0 + w.Cols() * i + j;
    Assign(source.GetSource(0), {3.0, 4.0, 5.0});
    Assign(sink.GetDerivSource(0), {1.0, 2.0});
    conn.ForwardPropagate(0);
    conn.BackwardPropagate(0);
    // The derivative goes into the connection's own slot and not through an increment, so the
    // endpoints' doubling must not appear in it: for the full case, 2 * 5 stays 10 while the net
    // input 26 becomes 52.
    conn.WeightDerivative(0, 2);
    EXPECT_EQ(ToStd(sink.GetSink(0)), c.net);
    EXPECT_EQ(ToStd(source.GetDerivSink(0)), c.act);
    EXPECT_EQ(Elements(conn.GetWeightMatrix(2)), c.slot2);
  }
}

// Layers that keep what propagation hands them: a sharing copy (as an
// endpoint may store it) and the address of its elements.
class KeepingLayer : public CQeLayer {
 public:
  using CQeLayer::CQeLayer;
  void IncrementSink(const QeMathLA::vector<double>& v, int d) override {
    // The copy shares elements with the vector handed over. A connection that went on writing into
    // those elements would change the kept entry afterwards.
    kept.push_back(v);
    CQeLayer::IncrementSink(v, d);
  }
  void IncrementDerivSink(const QeMathLA::vector<double>& v, int d) override {
    kept.push_back(v);
    CQeLayer::IncrementDerivSink(v, d);
  }
  std::vector<QeMathLA::vector<double>> kept;
};

// A layer that reads what it is handed and keeps only its element address.
class PeekingLayer : public CQeLayer {
 public:
  using CQeLayer::CQeLayer;
  void IncrementSink(const QeMathLA::vector<double>& v, int d) override {
    // Storing the bare address takes no share of the elements, so the connection stays free to
    // reuse them. The addresses are only compared, never read through.
    seen.push_back(v.data);
    CQeLayer::IncrementSink(v, d);
  }
  void IncrementDerivSink(const QeMathLA::vector<double>& v, int d) override {
    seen.push_back(v.data);
    CQeLayer::IncrementDerivSink(v, d);
  }
  std::vector<const double*> seen;
};

// Compares representations, not values: 0.0 and -0.0 differ here although == calls them equal, and
// a NaN matches an identical NaN. Different lengths fail before any element is read, and two empty
// vectors match.
bool SameBits(const QeMathLA::vector<double>& a, const QeMathLA::vector<double>& b) {
  if (a.size != b.size) return false;
  for (int k = 0; k < a.size; ++k)
    if (std::memcmp(&a.data[k], &b.data[k], sizeof(double)) != 0) return false;
  return true;
}

// The vector each propagation hands its endpoint, against a new vector
// built by the container products that define it: W x_d, W^T delta_d, and
// the single row times x_d or delta_d. Each kept
// copy must keep its own values when later passes with other inputs follow.
TEST(Propagation, HandsTheEndpointTheProductBitForBitAndLetsItKeepIt) {
  struct Shape {
    CQeConnection::ConnectionScheme scheme;
    int sourcePEs, sinkPEs;
    bool transposed;  // slot 0 replaced by a transposed view
  };
  const Shape shapes[] = {
      {CQeConnection::FullConnection, 13, 9, false},
      {CQeConnection::FullConnection, 9, 13, true},
      {CQeConnection::FullConnection, 1, 17, false},
      {CQeConnection::CorrespondingConnection, 7, 5, false},
      {CQeConnection::CorrespondingConnection, 5, 11, false},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(::testing::Message() << shape.scheme << " " << shape.sourcePEs << " -> "
                                      << shape.sinkPEs << (shape.transposed ? " T" : ""));
    KeepingLayer source(shape.sourcePEs);
    KeepingLayer sink(shape.sinkPEs);
    CQeConnection conn(&sink, &source, 4, shape.scheme);
    // A fixed seed before Randomize makes the rand() sequence, and with it a failure, repeatable.
    std::srand(9);
    conn.Randomize(-2.0, 2.0, 0);
    if (shape.transposed) {
      const QeMathLA::matrix<double>& w = conn.GetWeightMatrix(0);
      // The stored matrix has rows and columns swapped, so its transposed view has the same
      // logical shape and values as the weights it replaces. Only the memory layout differs.
      QeMathLA::matrix<double> stored(w.Cols(), w.Rows());
      for (int r = 0; r < w.Rows(); ++r)
        for (int c = 0; c < w.Cols(); ++c) stored(c, r) = w(r, c);
      QeMathLA::matrix<double> view = stored.Transpose();
      conn.SetWeightMatrix(view, 0);
    }
    // Taken after the possible replacement above, so the expected products are computed from the
    // weights the connection really uses.
    const QeMathLA::matrix<double>& w = conn.GetWeightMatrix(0);
    std::vector<QeMathLA::vector<double>> expected;
    for (int pass = 0; pass < 3; ++pass) {
      for (int d = 0; d < 2; ++d) {
        QeMathLA::vector<double>& x = source.GetSource(d);
        QeMathLA::vector<double>& delta = sink.GetDerivSource(d);
        // Inputs change with both pass and depth. If kept copies shared one reused buffer, the
        // earlier ones would show the values of a later pass and fail the comparison.
        for (int j = 0; j < x.size; ++j) x[j] = std::sin(1.0 + j + 3.0 * pass + d) * 7.0;
        for (int i = 0; i < delta.size; ++i) delta[i] = std::cos(0.3 + i - pass + d) / 3.0;
        // The expected products are built before the connection runs and stored in turn, forward
        // then backward. They must be taken now, because the next round at this depth overwrites x
        // and delta.
        if (shape.scheme == CQeConnection::CorrespondingConnection) {
          QeMathLA::vector<double> forward(w.Row(0)), backward(w.Row(0));
          forward *= x;
          backward *= delta;
          expected.push_back(forward);
          expected.push_back(backward);
        } else {
          expected.push_back(w * x);
          expected.push_back(w.Transpose() * delta);
        }
        conn.ForwardPropagate(d);
        conn.BackwardPropagate(d);
      }
    }
    // Three passes at two depths give 6 kept vectors per endpoint against 12 expected ones. The
    // sizes are asserted because the loop below indexes both lists.
    ASSERT_EQ(sink.kept.size(), expected.size() / 2);
    ASSERT_EQ(source.kept.size(), expected.size() / 2);
    // Forward product k sits at 2k and backward product k at 2k + 1; for k = 2 these are entries 4
    // and 5.
    for (size_t k = 0; k < sink.kept.size(); ++k) {
      EXPECT_TRUE(SameBits(sink.kept[k], expected[2 * k])) << "forward " << k;
      EXPECT_TRUE(SameBits(source.kept[k], expected[2 * k + 1])) << "backward " << k;
    }
  }
}

// A product an endpoint kept stays as it was handed over, also once the
// connection feeds a library layer, which keeps nothing: the scratch that
// endpoint holds a share of is never written again.
TEST(Propagation, AKeptProductSurvivesAMoveToALibraryLayer) {
  for (auto scheme : {CQeConnection::FullConnection, CQeConnection::CorrespondingConnection}) {
    SCOPED_TRACE(scheme);
    CQeLayer source(3);
    KeepingLayer keeping(3);
    CQeLayer plain(3);
    CQeConnection conn(&keeping, &source, 4, scheme);
    conn.Constant(0, 2.0);
    source.GetSource(0).Fill(1.0);
    conn.ForwardPropagate(0);
    ASSERT_EQ(keeping.kept.size(), 1u);
    // Needs elements of its own. A copy sharing them with kept[0] would change along with it, and
    // the later comparison could not fail.
    const QeMathLA::vector<double> first(keeping.kept[0], true);
    conn.SetSink(&plain);
    for (int pass = 0; pass < 2; ++pass) {
      source.GetSource(0).Fill(5.0 + pass);
      conn.ForwardPropagate(0);
    }
    EXPECT_TRUE(SameBits(keeping.kept[0], first));
    // Each pass adds every weight times every activation (one of each for
    // the corresponding connection).
    const double terms = scheme == CQeConnection::FullConnection ? 3.0 : 1.0;
    // The sink is not cleared between passes, so both contribute: 3 * 10 + 3 * 12 = 66 for the
    // full connection and 10 + 12 = 22 for the corresponding one.
    EXPECT_EQ(plain.GetSink(0)[0], terms * (2.0 * 5.0) + terms * (2.0 * 6.0));
  }
}

// Without kept copies, every pass writes into the same scratch elements, so
// repeated propagation allocates nothing; a copy of the connection has its
// own scratch, and a length change gets a fresh one.
TEST(Propagation, ReusesItsScratchUnlessTheLengthChanges) {
  for (auto scheme : {CQeConnection::FullConnection, CQeConnection::CorrespondingConnection}) {
    SCOPED_TRACE(scheme);
    PeekingLayer source(6);
    PeekingLayer sink(4);
    CQeConnection conn(&sink, &source, 4, scheme);
    conn.Constant(0, 0.5);
    // Blocks of the products' sizes taken between the passes: a block freed
    // by a pass goes to them, so a new block would show a new address.
    std::vector<QeMathLA::vector<double>> taken;
    // The depths run 0, 1, 0, so equal addresses also show that both depths share one scratch per
    // direction.
    for (int pass = 0; pass < 3; ++pass) {
      conn.ForwardPropagate(pass % 2);
      conn.BackwardPropagate(pass % 2);
      for (int n : {4, 6}) taken.emplace_back(n);
    }
    ASSERT_EQ(sink.seen.size(), 3u);
    ASSERT_EQ(source.seen.size(), 3u);
    EXPECT_EQ(sink.seen[1], sink.seen[0]);
    EXPECT_EQ(sink.seen[2], sink.seen[0]);
    EXPECT_EQ(source.seen[2], source.seen[0]);
    // Forward and backward scratch are separate blocks, so one direction does not overwrite the
    // other's product.
    EXPECT_NE(source.seen[0], sink.seen[0]);

    // The original still holds its scratch while the copies propagate. Two live blocks cannot have
    // the same address, so a different address here proves a scratch of the copy's own.
    CQeConnection copy(conn, &sink, &source);
    copy.ForwardPropagate(0);
    EXPECT_NE(sink.seen.back(), sink.seen[0]);
    CQeConnection assigned;
    assigned = conn;
    assigned.ForwardPropagate(0);
    EXPECT_NE(sink.seen.back(), sink.seen[0]);
    // Copying and assigning from the connection must leave its own scratch in place: it still
    // writes to the first address.
    conn.ForwardPropagate(0);
    EXPECT_EQ(sink.seen.back(), sink.seen[0]);

    PeekingLayer wider(5);
    conn.Reconnect(&sink, &wider);
    wider.GetSource(0).Fill(1.0);
    conn.Constant(0, 0.25);
    // Earlier passes have added to this net input, so it is cleared to isolate the next one: 5 *
    // 0.25 = 1.25 for the full connection, a single 0.25 for the corresponding one.
    sink.ClearSink(0);
    conn.ForwardPropagate(0);
    EXPECT_EQ(sink.GetSink(0)[0], scheme == CQeConnection::FullConnection ? 1.25 : 0.25);
  }
}

// The plain loops that define propagation through a full connection.
Doubles PlainForward(const QeMathLA::matrix<double>& w, const Doubles& x, Doubles net) {
  // The product is summed on its own, in ascending j from 0.0, and then added to the net input
  // once. Adding each term directly to net[i] would round differently and break the bit-for-bit
  // comparison.
  for (int i = 0; i < w.Rows(); ++i) {
    double sum = 0.0;
    for (int j = 0; j < w.Cols(); ++j) sum += w(i, j) * x[j];
    net[i] += sum;
  }
  return net;
}

// The same rule for the transposed product: each column is summed in ascending i before one
// addition. The start values come in by value and return updated, so the caller's vector is
// untouched.
Doubles PlainBackward(const QeMathLA::matrix<double>& w, const Doubles& delta, Doubles a) {
  for (int j = 0; j < w.Cols(); ++j) {
    double sum = 0.0;
    for (int i = 0; i < w.Rows(); ++i) sum += w(i, j) * delta[i];
    a[j] += sum;
  }
  return a;
}

TEST(Propagation, FullConnectionMatchesThePlainLoopBitForBit) {
  CQeLayer source(13);
  CQeLayer sink(9);
  CQeConnection conn(&sink, &source);
  std::srand(5);
  conn.Randomize(-3.0, 3.0, 0);
  for (int j = 0; j < 13; ++j) {
    source.GetSource(0)[j] = std::sin(1.0 + j) * 7.0;
    source.GetDerivSink(0)[j] = std::cos(2.0 * j);
  }
  for (int i = 0; i < 9; ++i) {
    // Both targets start from nonzero values, so the rounding of the final addition is tested too,
    // not just the product.
    sink.GetSink(0)[i] = 0.1 * i;
    sink.GetDerivSource(0)[i] = std::cos(0.3 + i) / 3.0;
  }
  // Computed before the propagation calls, because those add into the very vectors that serve as
  // start values here.
  const Doubles net =
      PlainForward(conn.GetWeightMatrix(0), ToStd(source.GetSource(0)), ToStd(sink.GetSink(0)));
  const Doubles act = PlainBackward(conn.GetWeightMatrix(0), ToStd(sink.GetDerivSource(0)),
                                    ToStd(source.GetDerivSink(0)));
  conn.ForwardPropagate(0);
  conn.BackwardPropagate(0);
  EXPECT_EQ(ToStd(sink.GetSink(0)), net);
  EXPECT_EQ(ToStd(source.GetDerivSink(0)), act);

  // A slot-0 matrix that is a transposed view propagates as its logical shape.
  QeMathLA::matrix<double> stored(13, 9);
  for (int r = 0; r < 13; ++r)
    for (int c = 0; c < 9; ++c) stored(r, c) = conn.GetWeight(c, r, 0);
  QeMathLA::matrix<double> view = stored.Transpose();
  conn.SetWeightMatrix(view, 0);
  // The first half left sums in both targets. They are cleared to match the zero-filled start
  // vectors passed to the plain loops below.
  sink.ClearSink(0);
  source.ClearDerivSink(0);
  conn.ForwardPropagate(0);
  conn.BackwardPropagate(0);
  EXPECT_EQ(ToStd(sink.GetSink(0)), PlainForward(view, ToStd(source.GetSource(0)), Doubles(9)));
  EXPECT_EQ(ToStd(source.GetDerivSink(0)),
            PlainBackward(view, ToStd(sink.GetDerivSource(0)), Doubles(13)));
}

TEST(WeightDerivative, DepthOneEqualsTheIndividualDerivativeEverywhere) {
  for (auto scheme : {CQeConnection::FullConnection, CQeConnection::CorrespondingConnection}) {
    SCOPED_TRACE(scheme);
    CQeTanhLayer source(4);
    CQeSigmoidLayer sink(3);
    CQeConnection conn(&sink, &source, 6, scheme);
    // Both depths get distinct values because the derivative of the product delta_i * x_j along a
    // direction has two terms, delta1_i * x0_j + delta0_i * x1_j. Swapped or missing depths would
    // change the result.
    for (int j = 0; j < 4; ++j) {
      source.GetSource(0)[j] = 0.5 - 0.3 * j;
      source.GetSource(1)[j] = std::sin(3.0 * j);
    }
    for (int i = 0; i < 3; ++i) {
      sink.GetDerivSource(0)[i] = 1.0 / (i + 3.0);
      sink.GetDerivSource(1)[i] = std::cos(1.0 + i);
    }
    const std::vector<Doubles> sourceBefore = Snapshot(source);
    const std::vector<Doubles> sinkBefore = Snapshot(sink);
    conn.WeightDerivative(1, 4);
    const QeMathLA::matrix<double>& m = conn.GetWeightMatrix(4);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 4; ++j) {
        if (scheme == CQeConnection::CorrespondingConnection) {
          // A corresponding connection stores one row, with weight (i, i) at m(0, i). Pairs with i
          // != j have no element to compare, and the fourth source PE has no partner.
          if (i != j) continue;
          EXPECT_EQ(m(0, i), conn.IndividualWeightDerivative(1, i, i));
        } else {
          EXPECT_EQ(m(i, j), conn.IndividualWeightDerivative(1, i, j));
        }
      }
    EXPECT_EQ(Snapshot(source), sourceBefore);
    EXPECT_EQ(Snapshot(sink), sinkBefore);
  }
}

// ---------------------------------------------------------------------------
// The chain layer -> connection -> layer against finite differences of the
// composition F(u, W) = c . f_sink(W f_source(u)).

struct ChainCase {
  const char* source;
  const char* sink;
  CQeConnection::ConnectionScheme scheme;
  int sourcePEs, sinkPEs;
};

const ChainCase kChains[] = {
    {"CQeTanhLayer", "CQeSigmoidLayer", CQeConnection::FullConnection, 3, 2},
    {"CQeRybLayer", "CQeTanhLayer", CQeConnection::FullConnection, 4, 3},
    {"CQeSigmoidLayer", "CQeRybLayer", CQeConnection::FullConnection, 2, 5},
    {"CQeLayer", "CQeSigmoidLayer", CQeConnection::FullConnection, 3, 3},
    {"CQeSigmoidLayer", "CQeTanhLayer", CQeConnection::CorrespondingConnection, 4, 3},
};

class Chain {
 public:
  explicit Chain(const ChainCase& c)
      : m_source(MakeLayer(c.source, c.sourcePEs)),
        m_sink(MakeLayer(c.sink, c.sinkPEs)),
        m_conn(m_sink.get(), m_source.get(), 6, c.scheme) {
    // The fixed seed gives each chain repeatable weights. The coefficients c are 1, 0.6, 0.2,
    // -0.2, ..., so the outputs count differently and a mix-up between sink PEs changes F.
    std::srand(31);
    m_conn.Randomize(-1.5, 1.5, 0);
    for (int k = 0; k < c.sinkPEs; ++k) m_c.push_back(1.0 - 0.4 * k);
  }

  int Inputs() const { return m_source->GetNumPEs(); }
  CQeConnection& Conn() { return m_conn; }
  CQeLayer& Source() { return *m_source; }
  CQeLayer& Sink() { return *m_sink; }

  // The forward and backward passes at depth 0; returns F.
  double Run(const Doubles& u) {
    m_source->SetSink(FromStd(u), 0);
    m_source->ForwardCalculate(0);
    // Propagation adds into its target, so the net input must be cleared first, and likewise the
    // source's activation derivative below. Without this, repeated runs would pile up and the
    // finite differences would be wrong.
    m_sink->ClearSink(0);
    m_conn.ForwardPropagate(0);
    m_sink->ForwardCalculate(0);
    // F is the sum of c_k times the sink activation k, so c is its derivative with respect to
    // those activations and starts the backward pass. Afterwards the source's GetDerivSource(0)
    // holds the gradient with respect to u, and the state for WeightDerivative(0, ...) is in
    // place.
    m_sink->SetDerivSink(FromStd(m_c), 0);
    m_sink->BackwardCalculate(0);
    m_source->ClearDerivSink(0);
    m_conn.BackwardPropagate(0);
    m_source->BackwardCalculate(0);
    double f = 0.0;
    for (int k = 0; k < m_sink->GetNumPEs(); ++k) f += m_c[k] * m_sink->GetSource(0)[k];
    return f;
  }

  // The passes at depth 1 along the input direction v; run after Run(u).
  void RunDirection(const Doubles& v) {
    // Depth 1 carries the change along v, linearised at the depth 0 state. That state must
    // therefore come from Run(u) with the same u and the same weights.
    m_source->SetSink(FromStd(v), 1);
    m_source->ForwardCalculate(1);
    m_sink->ClearSink(1);
    m_conn.ForwardPropagate(1);
    m_sink->ForwardCalculate(1);
    m_sink->ClearDerivSink(1);  // c does not depend on u
    m_sink->BackwardCalculate(1);
    m_source->ClearDerivSink(1);
    m_conn.BackwardPropagate(1);
    m_source->BackwardCalculate(1);
  }

 private:
  static QeMathLA::vector<double> FromStd(const Doubles& v) {
    return QeMathLA::vector<double>(static_cast<int>(v.size()), v.data());
  }

  // Members are initialised in declaration order and destroyed in reverse. The layers stay ahead
  // of m_conn, which takes their raw pointers.
  std::unique_ptr<CQeLayer> m_source;
  std::unique_ptr<CQeLayer> m_sink;
  CQeConnection m_conn;
  Doubles m_c;
};

// Returns u + t * v and leaves u unchanged. The loop runs over the length of u, so v must be at
// least as long.
Doubles Axpy(const Doubles& u, double t, const Doubles& v) {
  Doubles out(u);
  for (size_t k = 0; k < u.size(); ++k) out[k] += t * v[k];
  return out;
}

TEST(ChainDerivatives, GradientsMatchFiniteDifferencesOfTheComposition) {
  // The central difference has a truncation error of order h * h = 1e-12 and a rounding error of
  // roughly 1e-16 / h = 1e-10 for values near 1. Both are well below the tolerance of 1e-7.
  const double h = 1e-6;
  for (const ChainCase& c : kChains) {
    SCOPED_TRACE(std::string(c.source) + " -> " + c.sink);
    Chain chain(c);
    Doubles u;
    for (int k = 0; k < chain.Inputs(); ++k) u.push_back(0.9 * std::sin(2.0 + 1.7 * k));
    chain.Run(u);
    // The gradient and the weight derivative are copied out here because the difference runs below
    // overwrite the layer state they come from.
    const Doubles grad = ToStd(chain.Source().GetDerivSource(0));
    chain.Conn().WeightDerivative(0, 2);
    const QeMathLA::matrix<double> dW(chain.Conn().GetWeightMatrix(2), true);

    // With respect to the inputs.
    for (int k = 0; k < chain.Inputs(); ++k) {
      Doubles e(u.size(), 0.0);
      e[k] = 1.0;
      const double fd = (chain.Run(Axpy(u, h, e)) - chain.Run(Axpy(u, -h, e))) / (2.0 * h);
      EXPECT_NEAR(grad[k], fd, 1e-7) << "input " << k;
    }
    // With respect to the weights.
    QeMathLA::matrix<double>& w = chain.Conn().GetWeightMatrix(0);
    for (int i = 0; i < w.Rows(); ++i)
      for (int j = 0; j < w.Cols(); ++j) {
        const double w0 = w(i, j);
        // w refers to the live slot 0, so the next Run sees the change. The saved w0 is written
        // back instead of undoing the step by arithmetic, which could leave a rounding error for
        // the later weights.
        w(i, j) = w0 + h;
        const double up = chain.Run(u);
        w(i, j) = w0 - h;
        const double down = chain.Run(u);
        w(i, j) = w0;
        EXPECT_NEAR(dW(i, j), (up - down) / (2.0 * h), 1e-7) << "weight " << i << ", " << j;
      }
  }
}

TEST(ChainDerivatives, DepthOneMatchesDirectionalFiniteDifferences) {
  const double h = 1e-6;
  for (const ChainCase& c : kChains) {
    SCOPED_TRACE(std::string(c.source) + " -> " + c.sink);
    Chain chain(c);
    Doubles u, v;
    for (int k = 0; k < chain.Inputs(); ++k) {
      u.push_back(0.9 * std::sin(2.0 + 1.7 * k));
      v.push_back(std::cos(0.5 + k));
    }
    // At u + t v: sink activations, input gradient and weight gradient.
    auto at = [&](double t, Doubles& act, Doubles& grad, Doubles& dW) {
      // Each call reuses slot 2 and the depth 0 vectors, so the results are copied into the
      // caller's vectors before the next call replaces them.
      chain.Run(Axpy(u, t, v));
      act = ToStd(chain.Sink().GetSource(0));
      grad = ToStd(chain.Source().GetDerivSource(0));
      chain.Conn().WeightDerivative(0, 2);
      dW = Elements(chain.Conn().GetWeightMatrix(2));
    };
    Doubles actUp, gradUp, dWUp, actDown, gradDown, dWDown, act0, grad0, dW0;
    at(h, actUp, gradUp, dWUp);
    at(-h, actDown, gradDown, dWDown);
    // Must be the last of the three calls: it leaves the depth 0 state at u, where RunDirection
    // linearises. After at(-h, ...) the state would belong to u - h * v.
    at(0.0, act0, grad0, dW0);
    chain.RunDirection(v);
    // Runs after RunDirection, since it needs the depth 1 vectors of both layers. The expected
    // value is the rate of change of the depth 0 weight gradient along v.
    chain.Conn().WeightDerivative(1, 3);

    const Doubles act1 = ToStd(chain.Sink().GetSource(1));
    const Doubles grad1 = ToStd(chain.Source().GetDerivSource(1));
    const Doubles dW1 = Elements(chain.Conn().GetWeightMatrix(3));
    for (size_t k = 0; k < act1.size(); ++k)
      EXPECT_NEAR(act1[k], (actUp[k] - actDown[k]) / (2.0 * h), 1e-7) << "activation " << k;
    for (size_t k = 0; k < grad1.size(); ++k)
      EXPECT_NEAR(grad1[k], (gradUp[k] - gradDown[k]) / (2.0 * h), 1e-7) << "gradient " << k;
    ASSERT_EQ(dW1.size(), dW0.size());
    for (size_t k = 0; k < dW1.size(); ++k)
      EXPECT_NEAR(dW1[k], (dWUp[k] - dWDown[k]) / (2.0 * h), 1e-7) << "weight " << k;
  }
}

}  // namespace

// The weight derivative writes stored rows through a contiguous fast path and
// other layouts element by element; both must give the same bits.
TEST(WeightDerivative, TransposedSlotGivesTheSameBitsAsAPlainOne) {
  CQeTanhLayer source(5);
  CQeSigmoidLayer sink(3);
  CQeConnection conn(&sink, &source, 6, CQeConnection::FullConnection);
  for (int j = 0; j < 5; ++j) {
    source.GetSource(0)[j] = 0.7 - 0.31 * j;
    source.GetSource(1)[j] = std::sin(1.0 + 2.0 * j);
  }
  for (int i = 0; i < 3; ++i) {
    sink.GetDerivSource(0)[i] = 1.0 / (i + 7.0);
    sink.GetDerivSource(1)[i] = std::cos(0.5 + i);
  }
  for (int d = 0; d < 2; ++d) {
    SCOPED_TRACE(d);
    QeMathLA::matrix<double> rows(3, 5);
    rows.Fill(0.0);
    conn.SetWeightMatrix(rows, 2);
    conn.WeightDerivative(d, 2);
    // Copied out before the slot is replaced, so the result of the plain layout survives for the
    // comparison.
    const Doubles plain = Elements(conn.GetWeightMatrix(2));
    QeMathLA::matrix<double> stored(5, 3);
    stored.Fill(0.0);
    // The view is logically 3 x 5, like the plain matrix, but neighbours in a logical row are not
    // adjacent in the 5 x 3 storage. Elements reads by logical index, so a difference can come
    // only from how the derivative was written.
    QeMathLA::matrix<double> view = stored.Transpose();
    conn.SetWeightMatrix(view, 2);
    conn.WeightDerivative(d, 2);
    EXPECT_EQ(Elements(conn.GetWeightMatrix(2)), plain);
  }
}
