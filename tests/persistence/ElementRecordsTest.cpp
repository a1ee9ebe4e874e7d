// Records of the base layer, the layers and the connection: the items each
// writes, loading them back (stored or written by hand), the slot-count rule
// of a connection and the records a load refuses.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qennrt/elements/CQeConnection.h>
#include <qennrt/elements/CQeLayer.h>
#include <qennrt/elements/CQeRybLayer.h>
#include <qennrt/elements/CQeSigmoidLayer.h>
#include <qennrt/elements/CQeTanhLayer.h>
#include <qennrt/persistence/QeRTArchive.h>

#include "RecordItems.h"

namespace {

using namespace qenn_test;
using QeMathLA::matrix;

// Takes the base class, yet the record written is that of the layer's actual kind: a CQeRybLayer
// passed here writes its own items.
std::string StoreLayer(CQeBaseLayer& layer) {
  std::ostringstream out;
  {
    QeRTArchive ar(out);
    ar << layer;
    ar.Close();
  }
  return out.str();
}

// Here n asks for a number of weight slots; SlotCountFollowsN below pins how it is read.
std::string StoreConnection(CQeConnection& c, int n) {
  std::ostringstream out;
  {
    QeRTArchive ar(out);
    c.Serialize(ar, n);
    ar.Close();
  }
  return out.str();
}

// The thrown value of loading bytes into the layer, 0 on success.
int LoadLayer(CQeBaseLayer& layer, const std::string& bytes) {
  std::istringstream in(bytes);
  QeRTArchive ar(in);
  try {
    ar >> layer;
  } catch (int e) {
    return e;
  }
  return 0;
}

// The 1 passed as n does not limit a load: records with four slots come back whole through this
// helper, so the count in the record decides.
int LoadConnection(CQeConnection& c, const std::string& bytes) {
  std::istringstream in(bytes);
  QeRTArchive ar(in);
  try {
    c.Serialize(ar, 1);
  } catch (int e) {
    return e;
  }
  return 0;
}

TEST(LayerRecord, EachKindWritesItsItems) {
  CQeLayer plain(3);
  ExpectItems(StoreLayer(plain), LayerItems(false, 3));

  // Sigmoid and tanh write the CQeLayer record unchanged.
  CQeSigmoidLayer sigmoid(2);
  ExpectItems(StoreLayer(sigmoid), LayerItems(false, 2));
  // Zero PEs is a valid size and still gives a complete record.
  CQeTanhLayer tanhLayer(0);
  ExpectItems(StoreLayer(tanhLayer), LayerItems(false, 0));

  CQeRybLayer ryb(4, 0.3, -2.5);
  ExpectItems(StoreLayer(ryb), RybLayerItems(false, 4, 0.3, -2.5));
}

TEST(LayerRecord, ConstantLayerStoresItsNetInputAndGetsItBack) {
  CQeTanhLayer layer(2);
  layer.SetConstant(true);
  layer.GetSink(0)[0] = 0.5;
  layer.GetSink(0)[1] = -4.0;
  layer.GetSource(0)[0] = 9.0;  // activations are not part of the record
  ExpectItems(StoreLayer(layer), LayerItems(true, 2, {0.5, -4.0}));

  // Seven PEs and not constant beforehand, so the size and the flag checked below can only come
  // from the record.
  CQeTanhLayer loaded(7);
  ASSERT_EQ(LoadLayer(loaded, StoreLayer(layer)), 0);
  EXPECT_TRUE(loaded.IsConstant());
  ASSERT_EQ(loaded.GetNumPEs(), 2);
  EXPECT_EQ(loaded.GetSink(0)[0], 0.5);
  EXPECT_EQ(loaded.GetSink(0)[1], -4.0);
  EXPECT_EQ(loaded.GetSource(0)[0], 0.0);

  CQeRybLayer ryb(2, 2.0, 3.0);
  ryb.SetConstant(true);
  // Element 0 is left alone and is expected in the record as 0.0, so a fresh layer's net input
  // starts at zero.
  ryb.GetSink(0)[1] = 1.25;
  ExpectItems(StoreLayer(ryb), RybLayerItems(true, 2, 2.0, 3.0, {0.0, 1.25}));
}

TEST(LayerRecord, HandWrittenRecordsLoad) {
  CQeRybLayer ryb;
  ASSERT_EQ(LoadLayer(ryb, WriteItems(RybLayerItems(false, 5, -0.75, 0.125))), 0);
  EXPECT_EQ(ryb.GetNumPEs(), 5);
  EXPECT_FALSE(ryb.IsConstant());
  EXPECT_EQ(ryb.GetLinearCoeff(), -0.75);
  EXPECT_EQ(ryb.GetNonLinCoeff(), 0.125);

  // A stored net input of another length is taken over the common length.
  CQeLayer layer;
  // Four values for three PEs: the first three are taken and 4.0 is dropped.
  ASSERT_EQ(LoadLayer(layer, WriteItems(LayerItems(true, 3, {1.0, 2.0, 3.0, 4.0}))), 0);
  ASSERT_EQ(layer.GetNumPEs(), 3);
  EXPECT_EQ(layer.GetSink(0)[2], 3.0);
  // The layer still holds 1, 2, 3 from the load above. One stored value sets element 0, and
  // element 1 must read 0.0, not the old 2.0.
  ASSERT_EQ(LoadLayer(layer, WriteItems(LayerItems(true, 3, {5.0}))), 0);
  EXPECT_EQ(layer.GetSink(0)[0], 5.0);
  EXPECT_EQ(layer.GetSink(0)[1], 0.0);

  // The stored depths are not used.
  RecordItems odd = LayerItems(false, 2);
  // Items 7 and 8 follow the PE count at item 6. Neither -9 nor 40 is refused or taken over: the
  // layer ends with a sink depth of 2.
  odd[7] = I(-9);
  odd[8] = I(40);
  ASSERT_EQ(LoadLayer(layer, WriteItems(odd)), 0);
  EXPECT_EQ(layer.GetNumPEs(), 2);
  EXPECT_EQ(layer.GetSinkDepth(), 2);
}

TEST(LayerRecord, SigmoidRecordAloneLoadsIntoAnyLayerOfThatRecord) {
  CQeSigmoidLayer sigmoid(3);
  CQeLayer plain;
  // The record does not say which class wrote it, so a sigmoid record passes into a plain layer
  // and from there into a tanh layer. Code that must restore the right class has to keep the type
  // elsewhere.
  ASSERT_EQ(LoadLayer(plain, StoreLayer(sigmoid)), 0);
  EXPECT_EQ(plain.GetNumPEs(), 3);
  CQeTanhLayer tanhLayer;
  ASSERT_EQ(LoadLayer(tanhLayer, StoreLayer(plain)), 0);
  EXPECT_EQ(tanhLayer.GetNumPEs(), 3);
  // A Ryb record is not a CQeLayer record.
  CQeRybLayer ryb(2);
  // Refused both ways, because a Ryb record wraps the CQeLayer record in items of its own.
  EXPECT_EQ(LoadLayer(plain, StoreLayer(ryb)), -1);
  EXPECT_EQ(LoadLayer(ryb, StoreLayer(plain)), -1);
}

TEST(LayerRecord, OutputOperatorOnLoadingArchiveLoads) {
  CQeLayer stored(4);
  const std::string bytes = StoreLayer(stored);
  // Starts with one PE, so a count of 4 can only have been read.
  CQeLayer loaded(1);
  std::istringstream in(bytes);
  QeRTArchive ar(in);
  ar << loaded;  // the archive's direction decides
  EXPECT_EQ(loaded.GetNumPEs(), 4);
}

TEST(LayerRecord, DamagedRecordsFailWithMinusOne) {
  struct Case {
    const char* what;
    RecordItems items;
  };
  // The edits below go by position in a plain layer record: 0 start tag, 1 version, 2 base start
  // tag, 3 base version, 4 constant flag, 6 PE count, and the end tag last. A change to the record
  // layout must be followed here.
  RecordItems extraChar = LayerItems(false, 2);
  extraChar[0] = W("<StartQeLayer>>");
  RecordItems otherCase = LayerItems(false, 2);
  otherCase[0] = W("<startQeLayer>");
  RecordItems baseCase = LayerItems(false, 2);
  baseCase[2] = W("<StartQEBaseLayer>");
  RecordItems endShort = LayerItems(false, 2);
  endShort.back() = W("<EndQeLayer");
  RecordItems version2 = LayerItems(false, 2);
  version2[1] = I(2);
  RecordItems baseVersion2 = LayerItems(false, 2);
  baseVersion2[3] = I(2);
  RecordItems negativePEs = LayerItems(false, 2);
  negativePEs[6] = I(-1);
  RecordItems hugePEs = LayerItems(false, 2);
  // One above 1 << 20, which is 1048577 PEs.
  hugePEs[6] = I((1 << 20) + 1);
  RecordItems noNetInput = LayerItems(false, 2);
  noNetInput[4] = B(true);  // constant, but no vector follows
  RecordItems narrowTag = LayerItems(false, 2);
  narrowTag[0] = N("<StartQeLayer>");  // narrow strings read as wide: loads
  // Tags are compared exactly, in length and in case. The last entry has no items at all, so
  // running out of input must also surface as -1 and not as another exception.
  const Case kCases[] = {
      {"start tag with an extra character", extraChar},
      {"start tag in other case", otherCase},
      {"base tag in other case", baseCase},
      {"end tag one character short", endShort},
      {"version 2", version2},
      {"base record version 2", baseVersion2},
      {"negative PE count", negativePEs},
      {"PE count above the limit", hugePEs},
      {"constant flag without net input", noNetInput},
      {"empty archive", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    CQeLayer layer;
    EXPECT_EQ(LoadLayer(layer, WriteItems(c.items)), -1);
  }
  // The control case: the narrow tag has the right text and differs only in character width, so it
  // loads.
  CQeLayer layer;
  EXPECT_EQ(LoadLayer(layer, WriteItems(narrowTag)), 0);
}

TEST(LayerRecord, VersionsUpToOneLoad) {
  // Only versions above 1 are refused. Zero and negative numbers pass, and the rest of the record
  // is read in the same way.
  for (int version : {1, 0, -7}) {
    SCOPED_TRACE(version);
    RecordItems items = RybLayerItems(false, 2, 1.0, 2.0);
    // Three nested records each open with a tag and a version, which puts the versions at 1, 3 and
    // 5. In a plain layer record the base version sits at 3, two places earlier.
    items[1] = I(version);  // Ryb record
    items[3] = I(version);  // CQeLayer record
    items[5] = I(version);  // base record
    CQeRybLayer ryb;
    EXPECT_EQ(LoadLayer(ryb, WriteItems(items)), 0);
    EXPECT_EQ(ryb.GetNonLinCoeff(), 2.0);
  }
}

// A 2 x 3 full connection between fresh layers, every slot filled with
// distinct values.
struct ConnectionFixture {
  // The layers are declared before the connection because its constructor takes their addresses;
  // they are also destroyed after it.
  CQeLayer sink{2};
  CQeLayer source{3};
  CQeConnection c;
  explicit ConnectionFixture(int depth,
                             CQeConnection::ConnectionScheme scheme = CQeConnection::FullConnection)
      : c(&sink, &source, depth, scheme) {
    // Slot, row and column each leave their own trace: element (1, 2) of slot 2 is 20 + 1 + 0.25 =
    // 21.25. These values are exact in binary, so the tests can compare with ==.
    for (int k = 0; k < depth; ++k) {
      matrix<double>& m = c.GetWeightMatrix(k);
      for (int i = 0; i < m.Rows(); ++i)
        for (int j = 0; j < m.Cols(); ++j) m(i, j) = 10.0 * k + i + 0.125 * j;
    }
  }
  // Flattens one slot row by row, the order in which a matrix record lists its elements.
  std::vector<double> Slot(int k) {
    std::vector<double> out;
    matrix<double>& m = c.GetWeightMatrix(k);
    for (int i = 0; i < m.Rows(); ++i)
      for (int j = 0; j < m.Cols(); ++j) out.push_back(m(i, j));
    return out;
  }
};

TEST(ConnectionRecord, WritesItsItemsWithTheFlagMatrix) {
  ConnectionFixture f(3);
  f.c.SetRegularizationFactor(0.5);
  // In the 2 x 3 flag matrix, (1, 0) is element 1 * 3 + 0 = 3 in row order, where the expected
  // items hold the single 1.
  f.c.SetConnectionFlag(1, 0, CQeConnection::NotConnected);
  ExpectItems(
      StoreConnection(f.c, 2),
      ConnectionItems(0, 0.5, 3, {MatrixItems(2, 3, f.Slot(0)), MatrixItems(2, 3, f.Slot(1))},
                      IntMatrixItems(2, 3, {0, 0, 0, 1, 0, 0})));

  // The corresponding scheme is stored as 1, and between layers of 2 and 3 PEs its weights are 1 x
  // 2 instead of 2 x 3.
  ConnectionFixture g(1, CQeConnection::CorrespondingConnection);
  ExpectItems(StoreConnection(g.c, 1), ConnectionItems(1, 0.0, 1, {MatrixItems(1, 2, g.Slot(0))}));
}

TEST(ConnectionRecord, SlotCountFollowsN) {
  struct Case {
    int n;
    int m;
  };
  // With four slots, n from 1 to 4 is taken as given, and values outside that range store all
  // four. The pairs sit on both sides of each bound: 0 and 1, 4 and 5.
  const Case kCases[] = {{1, 1}, {2, 2}, {4, 4}, {0, 4}, {-3, 4}, {5, 4}, {1000, 4}};
  for (const Case& k : kCases) {
    SCOPED_TRACE("n = " + std::to_string(k.n));
    ConnectionFixture f(4);
    const std::string bytes = StoreConnection(f.c, k.n);
    std::vector<RecordItems> slots;
    for (int s = 0; s < k.m; ++s) slots.push_back(MatrixItems(2, 3, f.Slot(s)));
    // The depth item stays 4 even when fewer slots are written; this is how a load knows how many
    // slots to create.
    ExpectItems(bytes, ConnectionItems(0, 0.0, 4, slots));

    // Loaded: the stored slots come back, the others have slot 0's shape
    // and zeros.
    CQeConnection loaded;
    ASSERT_EQ(LoadConnection(loaded, bytes), 0);
    ASSERT_EQ(loaded.GetWeightDepth(), 4);
    // With n = 2, element (1, 2) of slot 1 comes back as 11.25, while in slot 2 it reads 0.0 where
    // the stored connection held 21.25.
    for (int s = 0; s < 4; ++s) {
      const matrix<double>& w = loaded.GetWeightMatrix(s);
      ASSERT_EQ(w.Rows(), 2);
      ASSERT_EQ(w.Cols(), 3);
      for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j)
          EXPECT_EQ(w(i, j), s < k.m ? f.c.GetWeightMatrix(s)(i, j) : 0.0) << "slot " << s;
    }
  }
}

TEST(ConnectionRecord, LoadTakesSchemeRegularizationDepthAndFlags) {
  ConnectionFixture f(2, CQeConnection::CorrespondingConnection);
  f.c.SetRegularizationFactor(-1.5);
  f.c.SetConnectionFlag(1, 1, CQeConnection::NotConnected);
  CQeConnection loaded;
  // An n of 0 stores both slots, which the check of slot 1 at the end relies on. With n = 1 that
  // slot would load as zeros.
  ASSERT_EQ(LoadConnection(loaded, StoreConnection(f.c, 0)), 0);
  EXPECT_EQ(loaded.GetConnectionScheme(), CQeConnection::CorrespondingConnection);
  EXPECT_EQ(loaded.GetRegularizationFactor(), -1.5);
  EXPECT_EQ(loaded.GetWeightDepth(), 2);
  EXPECT_EQ(loaded.GetConnectionFlag(1, 1), CQeConnection::NotConnected);
  EXPECT_EQ(loaded.GetConnectionFlag(0, 0), CQeConnection::Connected);
  EXPECT_EQ(loaded.GetSink(), nullptr);  // endpoints are not part of the record
  EXPECT_EQ(loaded.GetSource(), nullptr);
  EXPECT_EQ(loaded.GetWeightMatrix(1)(0, 1), f.c.GetWeightMatrix(1)(0, 1));
}

TEST(ConnectionRecord, HandWrittenRecordLoads) {
  CQeConnection c;
  // Depth 2 with one slot record: slot 1 has to be made up from slot 0's 1 x 2 shape. The first
  // flag is 1, which reads back as NotConnected.
  const std::string bytes = WriteItems(
      ConnectionItems(0, 2.0, 2, {MatrixItems(1, 2, {0.5, -0.5})}, IntMatrixItems(1, 2, {1, 0})));
  ASSERT_EQ(LoadConnection(c, bytes), 0);
  EXPECT_EQ(c.GetWeightDepth(), 2);
  EXPECT_EQ(c.GetWeightMatrix(0)(0, 1), -0.5);
  EXPECT_EQ(c.GetWeightMatrix(1).Rows(), 1);
  EXPECT_EQ(c.GetWeightMatrix(1)(0, 1), 0.0);
  EXPECT_EQ(c.GetConnectionFlag(0, 0), CQeConnection::NotConnected);
}

TEST(ConnectionRecord, OperatorsKeepTheWeightsOnly) {
  ConnectionFixture f(4);
  std::ostringstream out;
  {
    QeRTArchive ar(out);
    // The operator has no place for n and writes slot 0 alone, though all four are filled. Slots 1
    // to 3 would load as zeros, so a caller who needs them must call Serialize with a count.
    ar << f.c;
    ar.Close();
  }
  ExpectItems(out.str(), ConnectionItems(0, 0.0, 4, {MatrixItems(2, 3, f.Slot(0))}));
}

TEST(ConnectionRecord, DamagedRecordsFailWithMinusOne) {
  const RecordItems slot = MatrixItems(1, 1, {1.0});
  RecordItems wrongTagCase = ConnectionItems(0, 0.0, 1, {slot});
  wrongTagCase[0] = W("<StartQeconnection>");
  RecordItems version2 = ConnectionItems(0, 0.0, 1, {slot});
  version2[1] = I(2);
  RecordItems noFlags = ConnectionItems(0, 0.0, 1, {slot});
  // An empty flag matrix takes five items: start tag, version, rows, columns, end tag. They sit
  // just before the connection's own end tag, which is kept. With flags present the range would
  // have to be longer.
  noFlags.erase(noFlags.end() - 6, noFlags.end() - 1);  // the flag matrix record
  struct Case {
    const char* what;
    RecordItems items;
  };
  // The scheme is tried on both sides of its range, 0 to 1, and the depth at 0, below it and at
  // 65. The last entry announces two slots and then ends.
  const Case kCases[] = {
      {"start tag in other case", wrongTagCase},
      {"version 2", version2},
      {"unknown scheme", ConnectionItems(2, 0.0, 1, {slot})},
      {"negative scheme", ConnectionItems(-1, 0.0, 1, {slot})},
      {"weight depth 0", ConnectionItems(0, 0.0, 0, {})},
      {"negative weight depth", ConnectionItems(0, 0.0, -4, {})},
      {"weight depth above the limit", ConnectionItems(0, 0.0, 65, {slot})},
      {"more slots than the depth", ConnectionItems(0, 0.0, 1, {slot, slot})},
      {"no flag matrix", noFlags},
      {"slot record missing", {W("<StartQeConnection>"), I(1), I(0), D(0.0), I(2), I(2)}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    CQeConnection conn;
    EXPECT_EQ(LoadConnection(conn, WriteItems(c.items)), -1);
  }
}

// Nothing is rolled back: what was read before the fault stays loaded, and
// the weight depth always matches the slots the connection holds.
TEST(ConnectionRecord, FailedLoadKeepsWhatWasReadBeforeTheFault) {
  struct Case {
    const char* what;
    RecordItems items;
    int depthAfter;  // 3: the fixture's slots are untouched
  };
  // The items after the tag are version, scheme, regularization, depth and slot count. The first
  // two cases fail on depth or slot count before any slot is touched. In the third, 1 slot for
  // depth 5 is acceptable, so five new slots replace the old three before the missing matrix is
  // noticed.
  const Case kCases[] = {
      {"weight depth above the limit",
       {W("<StartQeConnection>"), I(1), I(1), D(2.5), I(65), I(1)},
       3},
      {"more slots than the depth", {W("<StartQeConnection>"), I(1), I(1), D(2.5), I(2), I(3)}, 3},
      {"slot record missing", {W("<StartQeConnection>"), I(1), I(1), D(2.5), I(5), I(1)}, 5},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.what);
    ConnectionFixture f(3);
    // Copied before the load, since the load may change the matrices that Slot reads.
    const std::vector<double> slot2 = f.Slot(2);
    EXPECT_EQ(LoadConnection(f.c, WriteItems(k.items)), -1);
    // The fixture was built with the full scheme and no regularization set, so this scheme and the
    // 2.5 must come from the broken record.
    EXPECT_EQ(f.c.GetConnectionScheme(), CQeConnection::CorrespondingConnection);
    EXPECT_EQ(f.c.GetRegularizationFactor(), 2.5);
    ASSERT_EQ(f.c.GetWeightDepth(), k.depthAfter);
    if (k.depthAfter == 3) {
      EXPECT_EQ(f.Slot(2), slot2);
    } else {
      // The new slots stay empty because their shape would have come from slot 0, which never
      // arrived.
      for (int s = 0; s < k.depthAfter; ++s) EXPECT_EQ(f.c.GetWeightMatrix(s).Rows(), 0);
    }
  }
}

}  // namespace
