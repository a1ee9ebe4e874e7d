// The network record: its items, round trips of the corpus networks (through
// a string stream and through a file), loaded networks evaluating bit for
// bit like the stored ones, and the records a load refuses.
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include <qennrt/elements/CQeConnection.h>
#include <qennrt/elements/CQeLayer.h>
#include <qennrt/elements/CQeRybLayer.h>
#include <qennrt/elements/CQeTanhLayer.h>
#include <qennrt/factory/CQeNNLayerFactory.h>
#include <qennrt/network/CQeNN.h>
#include <qennrt/persistence/QeRTArchive.h>

#include "ArchiveCorpus.h"
#include "ArchiveItems.h"
#include "RecordItems.h"

namespace {

using namespace qenn_test;
using QeMathLA::matrix;
using QeMathLA::vector;

// The thrown value of loading bytes into net, 0 on success.
int Load(CQeNN& net, const std::string& bytes) {
  // An int is the only type turned into a return value. An exception of another type leaves this
  // helper and fails the calling test, so a refusal that does not end in an int is noticed.
  try {
    LoadNetwork(net, bytes);
  } catch (int e) {
    return e;
  }
  return 0;
}

// Goes through Bits instead of ==, so -0.0 and 0.0 count as different and a NaN equals a NaN with
// the same bits.
void ExpectSameVector(vector<double>& a, vector<double>& b) {
  // Sizes must agree before the loop indexes b by a's size. ASSERT returns from this helper only;
  // the caller carries on with its next check.
  ASSERT_EQ(a.size, b.size);
  for (int i = 0; i < a.size; ++i) EXPECT_EQ(Bits(a[i]), Bits(b[i])) << "element " << i;
}

// Used for the double weight matrices and for the connection flags, which are not doubles.
template <class T>
void ExpectSameMatrix(const matrix<T>& a, const matrix<T>& b) {
  ASSERT_EQ(a.Rows(), b.Rows());
  ASSERT_EQ(a.Cols(), b.Cols());
  for (int i = 0; i < a.Rows(); ++i)
    for (int j = 0; j < a.Cols(); ++j) {
      // Doubles are compared by bit pattern, other element types by ==. The choice is made at
      // compile time, so Bits is not instantiated for the flag type.
      if constexpr (std::is_same_v<T, double>)
        EXPECT_EQ(Bits(a(i, j)), Bits(b(i, j))) << "(" << i << ", " << j << ")";
      else
        EXPECT_EQ(a(i, j), b(i, j)) << "(" << i << ", " << j << ")";
    }
}

// Everything the record carries; slots from the stored count on must be
// zeros of slot 0's shape. n is the value the network was stored with.
void ExpectLoadedAs(CQeNN& stored, CQeNN& loaded, int n) {
  // Network-wide settings come first. These are EXPECTs, so one wrong setting does not hide
  // differences in the layers or connections.
  EXPECT_EQ(loaded.IsConstant(), stored.IsConstant());
  EXPECT_EQ(loaded.GetPeriod(), stored.GetPeriod());
  EXPECT_TRUE(loaded.GetTagArray() == stored.GetTagArray());
  ExpectSameVector(loaded.GetInScaleMult(), stored.GetInScaleMult());
  ExpectSameVector(loaded.GetInScaleBias(), stored.GetInScaleBias());
  ExpectSameVector(loaded.GetInInvScaleMult(), stored.GetInInvScaleMult());
  ExpectSameVector(loaded.GetInInvScaleBias(), stored.GetInInvScaleBias());
  ExpectSameVector(loaded.GetOutScaleMult(), stored.GetOutScaleMult());
  ExpectSameVector(loaded.GetOutScaleBias(), stored.GetOutScaleBias());
  ExpectSameVector(loaded.GetOutInvScaleMult(), stored.GetOutInvScaleMult());
  ExpectSameVector(loaded.GetOutInvScaleBias(), stored.GetOutInvScaleBias());
  const int layers = stored.GetNumLayers();
  // Both loops below index loaded by stored's layer count, hence an ASSERT.
  ASSERT_EQ(loaded.GetNumLayers(), layers);
  for (int k = 0; k < layers; ++k) {
    SCOPED_TRACE("layer " + std::to_string(k));
    CQeBaseLayer* a = stored.GetLayer(k);
    CQeBaseLayer* b = loaded.GetLayer(k);
    // The casts of b further down rely on this check: with equal ids, b has the kind that a was
    // found to have.
    ASSERT_STREQ(b->GetId(), a->GetId());
    EXPECT_EQ(b->IsConstant(), a->IsConstant());
    // A nested network is compared as a whole network by recursion; the plain layer checks below
    // are skipped for it.
    if (auto* nested = dynamic_cast<CQeNN*>(a)) {
      ExpectLoadedAs(*nested, *dynamic_cast<CQeNN*>(b), 1);  // nested records keep slot 0
      continue;
    }
    ASSERT_EQ(b->GetSinkDim(), a->GetSinkDim());
    // Sink values are compared for constant layers only. For the other layers the dimension is
    // checked, not the momentary values.
    if (a->IsConstant()) ExpectSameVector(b->GetSink(0), a->GetSink(0));
    if (auto* ryb = dynamic_cast<CQeRybLayer*>(a)) {
      EXPECT_EQ(Bits(dynamic_cast<CQeRybLayer*>(b)->GetLinearCoeff()), Bits(ryb->GetLinearCoeff()));
      EXPECT_EQ(Bits(dynamic_cast<CQeRybLayer*>(b)->GetNonLinCoeff()), Bits(ryb->GetNonLinCoeff()));
    }
  }
  for (int i = 0; i < layers; ++i)
    for (int j = 0; j < layers; ++j) {
      SCOPED_TRACE("connection (" + std::to_string(i) + ", " + std::to_string(j) + ")");
      // The first index is the destination and the second the source, as the GetSink and GetSource
      // checks below show.
      CQeConnection* a = stored.GetConnection(i, j);
      CQeConnection* b = loaded.GetConnection(i, j);
      // Either both networks have a connection for this pair or neither has. A mismatch ends the
      // comparison before a null pointer is used.
      ASSERT_EQ(a == nullptr, b == nullptr);
      if (a == nullptr) continue;
      // The end points must be loaded's own layers. Equal weights alone would not show a
      // connection wired to a wrong layer.
      EXPECT_EQ(b->GetSink(), static_cast<CQeConnSink*>(loaded.GetLayer(i)));
      EXPECT_EQ(b->GetSource(), static_cast<CQeConnSource*>(loaded.GetLayer(j)));
      EXPECT_EQ(b->GetConnectionScheme(), a->GetConnectionScheme());
      EXPECT_EQ(Bits(b->GetRegularizationFactor()), Bits(a->GetRegularizationFactor()));
      const int depth = a->GetWeightDepth();
      ASSERT_EQ(b->GetWeightDepth(), depth);
      // An n from 1 to depth stores that many slots; any other n stores them all. With depth 3, n
      // = 1 gives m = 1, so slots 1 and 2 must be zero, while n = 0 or n = 5 gives m = 3.
      const int m = n >= 1 && n <= depth ? n : depth;
      for (int s = 0; s < depth; ++s) {
        SCOPED_TRACE("slot " + std::to_string(s));
        if (s < m) {
          ExpectSameMatrix(b->GetWeightMatrix(s), a->GetWeightMatrix(s));
        } else {
          // Slots that were not stored still exist after a load, so the depth is unchanged and
          // their matrices are filled with zeros, whatever stored holds there.
          matrix<double> zeros(a->GetWeightMatrix(0).Rows(), a->GetWeightMatrix(0).Cols());
          zeros.Fill(0.0);
          ExpectSameMatrix(b->GetWeightMatrix(s), zeros);
        }
      }
      ExpectSameMatrix(b->GetAllConnectionFlags(), a->GetAllConnectionFlags());
    }
}

// Outputs of a few evaluations in a row, so dynamic state counts too.
std::vector<std::uint64_t> Outputs(CQeNN& net) {
  std::vector<std::uint64_t> out;
  // A network without layers has no input layer to ask for its size; its result is an empty list,
  // which equals that of another empty network.
  if (net.GetNumLayers() == 0) return out;
  const int inputs = net.GetInputLayer()->GetSinkDim();
  for (int t = 0; t < 5; ++t) {
    vector<double> x(inputs);
    // Inputs vary with both step and element, so mixed-up inputs or steps change the result. For t
    // = 1, i = 2 the value is 0.6 - 1.4 + 0.02 = -0.78.
    for (int i = 0; i < inputs; ++i) x[i] = 0.3 * (t + 1) - 0.7 * i + 0.01 * t * i;
    net.CalculateOutput(x);
    vector<double> y;
    net.GetOutput(y);
    // Outputs are kept as bit patterns, so comparing two result lists with EXPECT_EQ allows no
    // rounding difference.
    for (int i = 0; i < y.size; ++i) out.push_back(Bits(y[i]));
  }
  return out;
}

class CorpusRoundTrip : public ::testing::TestWithParam<CorpusNetwork> {};

// Stores with the n the corpus gives for each network, then compares contents, stored bytes and
// outputs in turn.
TEST_P(CorpusRoundTrip, LoadsEverythingStoredAndEvaluatesBitForBit) {
  const CorpusNetwork& c = GetParam();
  CQeNN stored;
  c.build(stored);
  const std::string bytes = StoreNetwork(stored, c.n);

  CQeNN loaded;
  BuildMlp(loaded);  // a load erases what the network held
  ASSERT_EQ(Load(loaded, bytes), 0);
  ExpectLoadedAs(stored, loaded, c.n);
  // Storing the loaded network again gives the same archive.
  EXPECT_TRUE(StoreNetwork(loaded, c.n) == bytes);
  // Evaluation comes last, because running a network can change the dynamic state that the
  // comparisons above look at.
  EXPECT_EQ(Outputs(loaded), Outputs(stored));
}

// Same comparison through a real file and the << and >> operators, which take no n; slots from 1
// on are therefore expected to be zero.
TEST_P(CorpusRoundTrip, RoundTripsThroughAFile) {
  const CorpusNetwork& c = GetParam();
  // Process id and network name keep test processes running at the same time, and the different
  // corpus cases, from sharing a file.
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("qenn_record_" + std::to_string(getpid()) + "_" + c.name);
  CQeNN stored;
  c.build(stored);
  {
    // Binary mode keeps the bytes as written. The archive is declared after the stream, so it is
    // destroyed first and can still write its end before the file is closed.
    std::ofstream out(path, std::ios::binary);
    QeRTArchive ar(out);
    ar << stored;  // Serialize(ar): n = 1
  }                // the archive closes itself
  CQeNN loaded;
  {
    std::ifstream in(path, std::ios::binary);
    QeRTArchive ar(in);
    ar >> loaded;
  }
  // Removed before the comparisons, so a difference found below leaves no file behind.
  std::filesystem::remove(path);
  ExpectLoadedAs(stored, loaded, 1);
  EXPECT_EQ(Outputs(loaded), Outputs(stored));
}

// The generator puts the corpus name into the test name. GoogleTest needs these names to be unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Corpus, CorpusRoundTrip, ::testing::ValuesIn(CorpusNetworks()),
                         [](const auto& info) { return std::string(info.param.name); });

// The loading network is filled first, so an empty result shows that the load cleared it and not
// merely that nothing was added.
TEST(NetworkRecord, EmptyNetworkStoresNoLayersAndLoadsBackEmpty) {
  CQeNN empty;
  const std::string bytes = StoreNetwork(empty);
  ExpectItems(bytes, NetworkItems({}));
  CQeNN loaded;
  BuildDynamic(loaded);
  ASSERT_EQ(Load(loaded, bytes), 0);
  EXPECT_EQ(loaded.GetNumLayers(), 0);
  EXPECT_EQ(loaded.GetConnection(0, 0), nullptr);
  // The stored network never had its period set, so 60 is what an untouched network writes; the
  // load must bring it back over whatever BuildDynamic left.
  EXPECT_EQ(loaded.GetPeriod(), 60);
  EXPECT_EQ(loaded.GetStaticNN(), &loaded);
}

// Builds a small network by hand and compares its record item by item with a list written out
// here, so a change that storing and loading make alike is still caught.
TEST(NetworkRecord, WritesItsItemsWithConnectionsInRowOrder) {
  CQeNN net;
  AddLayer(net, new CQeLayer(2));
  boost::shared_ptr<CQeBaseLayer> hidden = AddLayer(net, new CQeTanhLayer(1));
  hidden->SetConstant(true);
  hidden->GetSink(0)[0] = 0.5;
  net.SetConstant(true);
  net.SetPeriod(7);
  AddTags(net, {"T1"});
  vector<double> mult = Vec({2.0, 4.0});
  vector<double> bias = Vec({1.0, 0.0});
  net.SetInputScaling(mult, bias);
  // Created in the order (1,1), (1,0), (0,1), the reverse of the expected one, so the record can
  // only match if it is written by row and then column, not by creation.
  net.CreateConnection(1, 1, 2, CQeConnection::CorrespondingConnection);
  net.CreateConnection(1, 0, 3, CQeConnection::FullConnection);
  net.CreateConnection(0, 1, 1, CQeConnection::FullConnection);
  net.GetConnectionMatrix(1, 0, 0)(0, 1) = -3.0;
  net.GetConnectionMatrix(1, 0, 1)(0, 0) = 8.0;  // slot 1: not stored with n = 1
  net.GetConnection(1, 0)->SetRegularizationFactor(0.25);

  NetworkRecordParts p;
  p.constant = true;
  p.period = 7;
  p.tags = {"T1"};
  // Order: input multipliers and biases, their inverses, then the four output vectors, empty here.
  // The inverse of 2x + 1 has multiplier 1/2 = 0.5 and bias -1/2 = -0.5; that of 4x + 0 has 0.25
  // and -0/4 = -0.0.
  p.scaling = {{2.0, 4.0}, {1.0, 0.0}, {0.5, 0.25}, {-0.5, -0.0}, {}, {}, {}, {}};
  p.layers = {{"CQeLayer", LayerItems(false, 2)}, {"CQeTanhLayer", LayerItems(true, 1, {0.5})}};
  // The depth is stored as created (1, 3, 2), yet each connection has one matrix because n = 1. A
  // full matrix has a row per destination element and a column per source element: 2 x 1 for
  // (0,1), 1 x 2 for (1,0).
  p.connections = {
      {{0, 1}, ConnectionItems(0, 0.0, 1, {MatrixItems(2, 1, {0.0, 0.0})})},
      {{1, 0}, ConnectionItems(0, 0.25, 3, {MatrixItems(1, 2, {0.0, -3.0})})},
      {{1, 1}, ConnectionItems(1, 0.0, 2, {MatrixItems(1, 1, {0.0})})},
  };
  ExpectItems(StoreNetwork(net, 1), NetworkItems(p));
}

// n = 0 asks for all slots, so outer and nested connections must come back differently from one
// and the same record.
TEST(NetworkRecord, NestedNetworkStoresSlotZeroOnlyWhateverTheOuterN) {
  CQeNN net;
  BuildNested(net);
  CQeNN loaded;
  ASSERT_EQ(Load(loaded, StoreNetwork(net, 0)), 0);
  // Outer connections: every slot; nested ones: slot 0, then zeros.
  ExpectLoadedAs(net, loaded, 0);
  CQeNN* inner = dynamic_cast<CQeNN*>(loaded.GetLayer(1));
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->GetConnectionMatrix(1, 0, 1)(0, 0), 0.0);
  // Makes sure the outer slot 3 holds something; otherwise the equality below could pass by
  // comparing zero with zero.
  EXPECT_NE(net.GetConnectionMatrix(1, 0, 3)(0, 0), 0.0);
  EXPECT_EQ(loaded.GetConnectionMatrix(1, 0, 3)(0, 0), net.GetConnectionMatrix(1, 0, 3)(0, 0));
}

// The record is composed here and not taken from a stored network, so the load is tested without
// help from the storing code.
TEST(NetworkRecord, HandWrittenRecordLoads) {
  NetworkRecordParts p;
  p.period = 3;
  p.tags = {"X"};
  // Entry 4 is the first of the output vectors, the output multipliers, as the GetOutScaleMult
  // check below confirms.
  p.scaling[4] = {10.0};
  p.layers = {{"CQeLayer", LayerItems(false, 1)},
              {"CQeRybLayer", RybLayerItems(false, 1, 2.0, 0.0)},
              {"CQeSigmoidLayer", LayerItems(false, 1)}};
  // The second connection declares two slots but stores one; the loaded depth must still be 2.
  p.connections = {{{1, 0}, ConnectionItems(0, 0.0, 1, {MatrixItems(1, 1, {3.0})})},
                   {{2, 1}, ConnectionItems(1, 0.0, 2, {MatrixItems(1, 1, {0.0})})}};
  CQeNN net;
  ASSERT_EQ(Load(net, WriteItems(NetworkItems(p))), 0);
  ASSERT_EQ(net.GetNumLayers(), 3);
  EXPECT_STREQ(net.GetLayer(2)->GetId(), "CQeSigmoidLayer");
  EXPECT_EQ(net.GetPeriod(), 3);
  EXPECT_EQ(net.GetOutScaleMult()[0], 10.0);
  EXPECT_EQ(net.GetConnection(2, 1)->GetWeightDepth(), 2);
  vector<double> x = Vec({1.5});
  net.CalculateOutput(x);
  // Ryb: 2 * (3 * 1.5) + 0 * log cosh; sigmoid of a zero-weighted input.
  EXPECT_EQ(net.GetLayer(1)->GetSource(0)[0], 9.0);
  EXPECT_EQ(net.GetLayer(2)->GetSource(0)[0], 0.5);
}

TEST(NetworkRecord, StringsBeforeTheStartTagAreSkipped) {
  CQeNN stored;
  BuildFlags(stored);
  const std::string record = StoreNetwork(stored);
  // The same record behind a few strings of both kinds.
  std::ostringstream out;
  {
    QeRTArchive ar(out);
    ar.WriteString("header");
    // Differs from the real start tag by one blank, so a scan that accepts near matches would
    // start here and fail.
    ar.WriteString(L"<StartQeNN >");
    ar.WriteString(L"");
    ar.WriteString(std::wstring(300, L'x').c_str());  // longer than the scan buffer
    stored.Serialize(ar, 1);
    // Closing writes the end of the archive, so it must come before the bytes are taken from out.
    ar.Close();
  }
  CQeNN loaded;
  ASSERT_EQ(Load(loaded, out.str()), 0);
  ExpectLoadedAs(stored, loaded, 1);
}

TEST(NetworkRecord, ArchiveWithoutStartTagFails) {
  // In order: an empty archive, an end tag and an unfinished start tag, a tag with an extra
  // character, one in lower case, and a correct tag placed behind an int.
  const RecordItems kCases[] = {
      {},
      {W("<EndQeNN>"), N("<StartQeNN")},
      {W("<StartQeNN>x")},
      {W("<startqenn>"), I(1)},
      {N("a"), I(1), W("<StartQeNN>")},  // a non-string item ends the scan
  };
  for (const RecordItems& items : kCases) {
    CQeNN net;
    EXPECT_EQ(Load(net, WriteItems(items)), -1);
  }
}

// Every record in an archive: its version item follows its start tag.
TEST(NetworkRecord, VersionsUpToOneLoadAndTwoFails) {
  for (const char* name : {"nested", "ryb_corresponding_constant", "flags"}) {
    // Picks the network from the corpus by name; the count at the end of the loop body also fails
    // if no name matched.
    CQeNN stored;
    for (const CorpusNetwork& c : CorpusNetworks())
      if (std::string(c.name) == name) c.build(stored);
    const std::string bytes = StoreNetwork(stored);
    const std::vector<ArchiveItem> items = ArchiveItems(bytes);
    int starts = 0;
    // Stops one short of the end because the version is read from the item after the tag.
    for (std::size_t k = 0; k + 1 < items.size(); ++k) {
      if (items[k].kind != kItemNarrow && items[k].kind != kItemWide) continue;
      const std::string text = StringItemText(bytes, items[k]);
      if (text.rfind("<Start", 0) != 0) continue;
      ++starts;
      SCOPED_TRACE(std::string(name) + ": " + text + " at item " + std::to_string(k));
      // One version item is changed at a time, so each record in the archive is shown to check its
      // own version. 0 and -1 must load the same contents as the original.
      for (int version : {0, -1}) {
        CQeNN loaded;
        ASSERT_EQ(Load(loaded, WithIntItem(bytes, items[k + 1], version)), 0);
        ExpectLoadedAs(stored, loaded, 1);
      }
      CQeNN loaded;
      EXPECT_EQ(Load(loaded, WithIntItem(bytes, items[k + 1], 2)), -1);
    }
    // Guards against an empty scan: without it the test would pass if no start tag were found.
    EXPECT_GT(starts, 10);
  }
}

// Every tag of every record, start and end, narrow and wide.
TEST(NetworkRecord, TagsOffByOneCharacterOrInOtherCaseFail) {
  CQeNN stored;
  BuildNested(stored);
  const std::string bytes = StoreNetwork(stored);
  const std::vector<ArchiveItem> items = ArchiveItems(bytes);
  int tags = 0;
  for (const ArchiveItem& item : items) {
    if (item.kind != kItemNarrow && item.kind != kItemWide) continue;
    const std::string text = StringItemText(bytes, item);
    // Only strings starting with '<' count as tags; type ids and other texts are left alone. The
    // empty test comes first because front() needs a character.
    if (text.empty() || text.front() != '<') continue;
    ++tags;
    std::string lower = text;
    // The cast matters because tolower is undefined for negative values other than EOF, and char
    // may be signed.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string upper = text;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // One tag at a time is made longer, given a trailing blank, cut by one character, put in lower
    // and upper case, and prefixed.
    for (const std::string& changed :
         {text + ">", text + " ", text.substr(0, text.size() - 1), lower, upper, "x" + text}) {
      SCOPED_TRACE(text + " -> " + changed);
      CQeNN loaded;
      EXPECT_EQ(Load(loaded, WithStringItem(bytes, item, changed)), -1);
    }
  }
  EXPECT_GT(tags, 50);
}

// A failed load is not rolled back: the layers read before the unknown id stay in the network,
// complete with their dimensions.
TEST(NetworkRecord, UnknownTypeIdFailsAfterTheLayersBeforeItWereAppended) {
  CQeNN stored;
  BuildMlp(stored);
  const std::string bytes = StoreNetwork(stored);
  const std::vector<ArchiveItem> items = ArchiveItems(bytes);
  for (const ArchiveItem& item : items) {
    if (item.kind != kItemNarrow || StringItemText(bytes, item) != "CQeSigmoidLayer") continue;
    // Near misses: an added character, other case, a prefix of the real id, and the empty string.
    for (const char* id : {"CQeSigmoidLayerX", "cqesigmoidlayer", "CQeSigmoid", ""}) {
      SCOPED_TRACE(id);
      CQeNN loaded;
      ASSERT_EQ(Load(loaded, WithStringItem(bytes, item, id)), -1);
      ASSERT_EQ(loaded.GetNumLayers(), 2);
      EXPECT_STREQ(loaded.GetLayer(0)->GetId(), "CQeLayer");
      EXPECT_STREQ(loaded.GetLayer(1)->GetId(), "CQeTanhLayer");
      EXPECT_EQ(loaded.GetLayer(1)->GetSinkDim(), 5);
    }
  }
}

CQeBaseLayer* MakeRyb() {
  return new CQeRybLayer();
}

// The factory is shared by the whole process, so the type has to be registered again before the
// test ends or later tests could not load this layer. The checks in between are EXPECTs, so a
// failing one does not skip that step.
TEST(NetworkRecord, TypeNotRegisteredAtLoadTimeFails) {
  CQeNN stored;
  BuildRybCorrespondingConstant(stored);
  const std::string bytes = StoreNetwork(stored);
  theLayerFactory.UnregisterLayerType(MakeRyb);
  CQeNN loaded;
  EXPECT_EQ(Load(loaded, bytes), -1);
  EXPECT_EQ(loaded.GetNumLayers(), 2);
  theLayerFactory.RegisterLayerType(MakeRyb);
  EXPECT_EQ(Load(loaded, bytes), 0);
  // Four layers, not six: the second load replaces the two that the failed one left behind.
  EXPECT_EQ(loaded.GetNumLayers(), 4);
}

// A two-layer record with a 1 x 2 full connection at (1, 0), ready to be
// spoiled.
NetworkRecordParts TwoLayerParts() {
  // Two source elements and one destination element give 1 x 2 weights. Depth is 2 with one slot
  // stored, which is valid.
  NetworkRecordParts p;
  p.layers = {{"CQeLayer", LayerItems(false, 2)}, {"CQeTanhLayer", LayerItems(false, 1)}};
  p.connections = {{{1, 0}, ConnectionItems(0, 0.0, 2, {MatrixItems(1, 2, {0.5, 0.25})})}};
  return p;
}

TEST(NetworkRecord, RefusedStructuresFailWithMinusOne) {
  struct Case {
    const char* what;
    NetworkRecordParts parts;
  };
  std::vector<Case> cases;
  // Each case starts from a fresh valid record and applies one change, so cases do not affect each
  // other.
  auto add = [&](const char* what, auto change) {
    NetworkRecordParts p = TwoLayerParts();
    change(p);
    cases.push_back({what, p});
  };
  // With two layers the connection matrix must be 2 x 2; this case and the next two declare 3 x 2,
  // 2 x 1 and 0 x 0.
  add("connection matrix with a row too many", [](NetworkRecordParts& p) { p.rows = 3; });
  add("connection matrix with a column too few", [](NetworkRecordParts& p) { p.cols = 1; });
  add("connection matrix 0 x 0", [](NetworkRecordParts& p) { p.rows = p.cols = 0; });
  add("destination index L", [](NetworkRecordParts& p) { p.connections[0].first = {2, 0}; });
  add("destination index -1", [](NetworkRecordParts& p) { p.connections[0].first = {-1, 0}; });
  add("source index L", [](NetworkRecordParts& p) { p.connections[0].first = {1, 2}; });
  add("source index -1", [](NetworkRecordParts& p) { p.connections[0].first = {1, -1}; });
  add("two connections for one pair",
      [](NetworkRecordParts& p) { p.connections.push_back(p.connections[0]); });
  add("full weights of the transposed shape", [](NetworkRecordParts& p) {
    p.connections[0].second = ConnectionItems(0, 0.0, 2, {MatrixItems(2, 1, {0.5, 0.25})});
  });
  add("full weights of one element", [](NetworkRecordParts& p) {
    p.connections[0].second = ConnectionItems(0, 0.0, 2, {MatrixItems(1, 1, {0.5})});
  });
  add("no weights between layers with PEs", [](NetworkRecordParts& p) {
    p.connections[0].second = ConnectionItems(0, 0.0, 2, {MatrixItems(0, 0, {})});
  });
  add("no slot stored",
      [](NetworkRecordParts& p) { p.connections[0].second = ConnectionItems(0, 0.0, 2, {}); });
  add("second slot of another shape", [](NetworkRecordParts& p) {
    p.connections[0].second =
        ConnectionItems(0, 0.0, 2, {MatrixItems(1, 2, {0.5, 0.25}), MatrixItems(1, 1, {0.5})});
  });
  // Layer 1 is widened to 2 so that both ends have equal sizes and the weight shape is what
  // remains wrong.
  add("corresponding weights of the full shape", [](NetworkRecordParts& p) {
    p.layers[1].second = LayerItems(false, 2);
    p.connections[0].second = ConnectionItems(1, 0.0, 2, {MatrixItems(2, 2, {1, 2, 3, 4})});
  });
  add("flags of another shape", [](NetworkRecordParts& p) {
    p.connections[0].second =
        ConnectionItems(0, 0.0, 2, {MatrixItems(1, 2, {0.5, 0.25})}, IntMatrixItems(2, 1, {0, 1}));
  });
  // Two layers allow 2 * 2 = 4 pairs; five connections exceed that.
  add("more connections than pairs", [](NetworkRecordParts& p) {
    while (p.connections.size() < 5) p.connections.push_back(p.connections[0]);
  });
  // The builder derives the count from the list, so the -1 is put in by the loop below, which
  // recognises this case by its text.
  add("negative connection count", [](NetworkRecordParts& p) { p.connections.clear(); });
  add("nested network without layers", [](NetworkRecordParts& p) {
    p.layers.push_back({"CQeNN", NetworkItems({})});
    p.connections.clear();
  });
  add("unregistered type id", [](NetworkRecordParts& p) { p.layers[1].first = "CQeLayer2"; });
  // The items are those of a plain layer, without the two coefficients a CQeRybLayer record
  // carries.
  add("type id of the wrong record",
      [](NetworkRecordParts& p) { p.layers[1].first = "CQeRybLayer"; });

  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordItems items = NetworkItems(c.parts);
    if (std::string(c.what) == "negative connection count") {
      // The count item follows rows and columns; set it to -1.
      items[items.size() - 2] = I(-1);
    }
    CQeNN net;
    EXPECT_EQ(Load(net, WriteItems(items)), -1);
  }
  // The unspoiled record loads.
  CQeNN net;
  // Control case: if this failed, the refusals above would prove nothing about their changes.
  EXPECT_EQ(Load(net, WriteItems(NetworkItems(TwoLayerParts()))), 0);
}

// The count must be refused while the network still has its old contents, which the four layers of
// BuildMlp make visible.
TEST(NetworkRecord, LayerCountAboveTheLimitFailsBeforeAnyLayerIsRead) {
  NetworkRecordParts p;
  RecordItems items = NetworkItems(p);
  // Items: 2 + 4 (base) + 2 + 8 vectors of 4 items, then L.
  const std::size_t at = 2 + 4 + 2 + 8 * 4;
  // The position 2 + 4 + 2 + 32 = 40 is computed by hand; this stops the test if the record layout
  // moves and another item sits there.
  ASSERT_EQ(items[at].kind, RecordItem::Int);
  // One above the limit of 256, a negative count, and a count far too large to attempt.
  for (int count : {257, -1, 1 << 30}) {
    items[at] = I(count);
    CQeNN net;
    BuildMlp(net);
    EXPECT_EQ(Load(net, WriteItems(items)), -1);
    EXPECT_EQ(net.GetNumLayers(), 4) << "the network was erased before the count was checked";
  }
  // The limit itself loads.
  CQeNN wide;
  for (int k = 0; k < 256; ++k) AddLayer(wide, new CQeLayer(1));
  // Connects the last layer, so the highest row index is exercised as well as the count.
  wide.CreateConnection(255, 0, 1, CQeConnection::FullConnection);
  CQeNN loaded;
  ASSERT_EQ(Load(loaded, StoreNetwork(wide)), 0);
  EXPECT_EQ(loaded.GetNumLayers(), 256);
  EXPECT_NE(loaded.GetConnection(255, 0), nullptr);
}

// levels network records in all, each holding the next as its only layer.
TEST(NetworkRecord, FailedLoadKeepsNothingThatBreaksALaterLoad) {
  CQeNN stored;
  BuildNested(stored);
  const std::string bytes = StoreNetwork(stored);
  const std::vector<ArchiveItem> items = ArchiveItems(bytes);
  CQeNN net;
  // Cutting at half of the items makes the load fail midway. The same network is then loaded again
  // and must match as if it had been new.
  EXPECT_EQ(Load(net, TruncateBeforeItem(bytes, items, items.size() / 2)), -1);
  ASSERT_EQ(Load(net, bytes), 0);
  ExpectLoadedAs(stored, net, 1);
}

TEST(NetworkRecord, StoringIntoAClosedArchiveFailsWithMinusOne) {
  CQeNN net;
  BuildMlp(net);
  std::ostringstream out;
  QeRTArchive ar(out);
  ar.Close();
  // EXPECT_THROW checks only the type, so the inner catch checks the value and throws it on.
  EXPECT_THROW(
      {
        try {
          ar << net;
        } catch (int e) {
          EXPECT_EQ(e, -1);
          throw;
        }
      },
      int);
}

}  // namespace
