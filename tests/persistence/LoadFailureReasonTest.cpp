// Why a load failed: each refused record leaves its reason and a one-line
// message on the archive, and the load still throws int -1.
#include <qennrt/qennrt.h>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "ArchiveCorpus.h"
#include "ArchiveItems.h"

namespace {

using namespace qenn_test;
using Reason = QeArchiveError::Reason;

// Layers of 2 and 3 PEs joined by a full connection (1, 0).
std::string SmallNetwork() {
  // Connection (1, 0) has weights of 3 x 2, rows for layer 1 and columns for layer 0. The expected
  // messages below depend on these sizes.
  CQeNN net;
  AddLayer(net, new CQeLayer(2));
  AddLayer(net, new CQeLayer(3));
  net.CreateConnection(1, 0, 4, CQeConnection::FullConnection);
  return StoreNetwork(net);
}

// The item `after` places behind the `nth` string item reading `text` (1 the
// first, 0 the last).
const ArchiveItem& ItemAfter(const std::string& bytes, const std::vector<ArchiveItem>& items,
                             const std::string& text, std::size_t after, int nth = 1) {
  // The size serves as the mark for "not found". An nth of 0 never equals the running count, so
  // the loop goes on to the end and keeps the last match. The result refers into the caller's
  // vector, which must outlive it, and at() throws when the offset runs past the end.
  std::size_t found = items.size();
  int seen = 0;
  for (std::size_t k = 0; k < items.size(); ++k) {
    const bool isString = items[k].kind == kItemNarrow || items[k].kind == kItemWide;
    if (!isString || StringItemText(bytes, items[k]) != text) continue;
    found = k;
    if (++seen == nth) break;
  }
  if (found == items.size()) throw std::invalid_argument("no item " + text);
  return items.at(found + after);
}

// One way to spoil a good archive: edit gets the intact bytes with their item list and returns a
// changed copy. The message is the expected beginning of the text, not always all of it.
struct ReasonCase {
  const char* name;
  std::function<std::string(const std::string&, const std::vector<ArchiveItem>&)> edit;
  Reason reason;
  const char* message;
};

const ReasonCase kCases[] = {
    {"a newer record version",
     [](const std::string& b, const auto& items) {
       return WithIntItem(b, ItemAfter(b, items, "<StartQeLayer>", 1), 2);
     },
     Reason::BadVersion, "unsupported archive version 2 of the layer record"},
    {"an unknown layer type",
     [](const std::string& b, const auto& items) {
       return WithStringItem(b, ItemAfter(b, items, "CQeLayer", 0), "CQeMysteryLayer");
     },
     Reason::UnknownLayerType, "unknown layer type CQeMysteryLayer"},
    {"a changed end tag",
     [](const std::string& b, const auto& items) {
       return WithStringItem(b, ItemAfter(b, items, "<EndQeLayer>", 0), "<EndQeLayerX>");
     },
     Reason::BadRecord, "damaged: expected <EndQeLayer>, found <EndQeLayerX>"},
    // The base records: the network's own, then one per layer.
    {"a negative PE count",
     [](const std::string& b, const auto& items) {
       // Each base record's end tag is followed by a PE count. The first such tag is the
       // network's, so the second leads to layer 0.
       return WithIntItem(b, ItemAfter(b, items, "<EndQeBaseLayer>", 1, 2), -1);
     },
     Reason::BadRecord, "damaged: negative PE count -1"},
    {"weights that do not fit the layers",
     [](const std::string& b, const auto& items) {
       // The third tag leads to layer 1, whose count goes from 3 to 4. The layer itself is still
       // valid; the fault shows only when the stored 3 x 2 weights are held against it.
       return WithIntItem(b, ItemAfter(b, items, "<EndQeBaseLayer>", 1, 3), 4);
     },
     Reason::BadRecord,
     "damaged: connection (1, 0) has weights of 3 x 2 in slot 0 where its layers give 4 x 2"},
    {"a connection matrix of the wrong shape",
     [](const std::string& b, const auto& items) {
       // Behind the last layer comes the connection matrix, which must be 2 x 2 for two layers.
       // Its row count becomes 3.
       return WithIntItem(b, ItemAfter(b, items, "<EndQeLayer>", 1, 0), 3);
     },
     Reason::BadRecord, "damaged: a connection matrix of 3 x 2 for 2 layers"},
    {"a connection outside the layers",
     [](const std::string& b, const auto& items) {
       return WithIntItem(b, ItemAfter(b, items, "<EndQeLayer>", 4, 0), 5);
     },
     Reason::BadRecord, "damaged: connection (5, 0) outside the 2 layers"},
    {"an unknown connection scheme",
     [](const std::string& b, const auto& items) {
       return WithIntItem(b, ItemAfter(b, items, "<StartQeConnection>", 2), 7);
     },
     Reason::BadRecord, "damaged: connection scheme 7 is neither 0 nor 1"},
    {"an item of another kind",
     [](const std::string& b, const auto& items) {
       // Without the scheme, the regularization double stands where an int is due. The expected
       // text stops before the byte position, which is thus not pinned.
       return DropItem(b, ItemAfter(b, items, "<StartQeConnection>", 2));
     },
     Reason::WrongKind, "damaged: expected int, found double at byte "},
};

TEST(LoadFailureReason, EachRefusedRecordSaysWhyAndThrowsMinusOne) {
  const std::string good = SmallNetwork();
  const std::vector<ArchiveItem> items = ArchiveItems(good);
  // Every edit starts from the same intact bytes, so faults do not add up and the item list stays
  // valid.
  for (const ReasonCase& c : kCases) {
    std::istringstream in(c.edit(good, items));
    QeRTArchive ar(in);
    CQeNN net;
    int thrown = 0;
    try {
      net.Serialize(ar);
    } catch (int e) {
      thrown = e;
    }
    EXPECT_EQ(thrown, -1) << c.name;
    EXPECT_TRUE(ar.HasFailed()) << c.name;
    EXPECT_EQ(ar.GetFailReason(), c.reason) << c.name;
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(ar.GetFailMessage().rfind(c.message, 0), 0u) << c.name << ": " << ar.GetFailMessage();
  }
}

TEST(LoadFailureReason, AnArchiveWithoutANetworkSaysSo) {
  std::ostringstream out;
  {
    // Nothing calls Close here; the block ends the archive's life before the bytes are read. A
    // layer tag among the strings must not be taken for a network.
    QeRTArchive ar(out);
    ar.WriteString("a note");
    ar.WriteString(L"<StartQeLayer>");
  }
  std::istringstream in(out.str());
  QeRTArchive ar(in);
  CQeNN net;
  EXPECT_THROW(net.Serialize(ar), int);
  EXPECT_EQ(ar.GetFailMessage(), "damaged: no network record in the archive");
}

TEST(LoadFailureReason, AGoodLoadLeavesNoFailure) {
  std::istringstream in(SmallNetwork());
  QeRTArchive ar(in);
  CQeNN net;
  // Not wrapped in a try block, so a throw here would fail the test by itself.
  net.Serialize(ar);
  EXPECT_FALSE(ar.HasFailed());
  EXPECT_EQ(ar.GetFailMessage(), "");
}

}  // namespace
