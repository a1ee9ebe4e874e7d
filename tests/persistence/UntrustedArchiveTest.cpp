// Damaged and hostile archives: every corpus archive, cut at every item
// boundary, with every item dropped, with bytes flipped and with counts
// inflated, re-sealed so that the damage reaches the record parser. Each
// load must be refused with int -1 or give a whole network; the sanitizer
// build turns any out-of-bounds access or leak on the way into a failure.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ArchiveCorpus.h"
#include "ArchiveItems.h"
#include "ArchiveProbe.h"

namespace {

using namespace qenn_test;

class DamagedArchive : public ::testing::TestWithParam<CorpusArchive> {
 protected:
  // Loads one damaged archive; counts the outcomes.
  void Probe(const std::string& bytes, const std::string& what) {
    try {
      if (ProbeArchive(bytes) == LoadOutcome::Loaded)
        ++m_loaded;
      else
        ++m_refused;
    } catch (const ProbeFailure& e) {
      ADD_FAILURE() << what << ": " << e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << what << ": an exception other than int -1: " << e.what();
    } catch (...) {
      ADD_FAILURE() << what << ": an exception other than int -1";
    }
  }
  void TearDown() override {
    RecordProperty("loaded", m_loaded);
    RecordProperty("refused", m_refused);
  }
  int m_loaded = 0;
  int m_refused = 0;
};

TEST_P(DamagedArchive, TheUndamagedArchiveLoads) {
  EXPECT_EQ(ProbeArchive(GetParam().bytes), LoadOutcome::Loaded);
}

TEST_P(DamagedArchive, EveryTruncationIsRefused) {
  const std::string& bytes = GetParam().bytes;
  const std::vector<ArchiveItem> items = ArchiveItems(bytes);
  for (std::size_t k = 0; k < items.size(); ++k) {
    SCOPED_TRACE("cut before item " + std::to_string(k));
    EXPECT_EQ(ProbeArchive(TruncateBeforeItem(bytes, items, k)), LoadOutcome::Refused);
  }
  // Cut bytes without re-sealing: the archive itself refuses them.
  for (std::size_t at = 0; at < bytes.size(); at += 7)
    EXPECT_EQ(ProbeArchive(bytes.substr(0, at)), LoadOutcome::Refused) << "cut at byte " << at;
}

TEST_P(DamagedArchive, DroppedItemsAreRefusedOrLoadWhole) {
  const std::string& bytes = GetParam().bytes;
  const std::vector<ArchiveItem> items = ArchiveItems(bytes);
  for (std::size_t k = 0; k < items.size(); ++k)
    Probe(DropItem(bytes, items[k]), "item " + std::to_string(k) + " dropped");
}

TEST_P(DamagedArchive, FlippedBytesAreRefusedOrLoadWhole) {
  const std::string& bytes = GetParam().bytes;
  const std::size_t end = bytes.size() - kArchiveTrailerBytes;
  for (std::size_t at = kArchiveHeaderBytes; at < end; ++at)
    for (unsigned char mask : {0x01, 0x80})
      Probe(WithFlippedByte(bytes, at, mask),
            "byte " + std::to_string(at) + " xor " + std::to_string(mask));
}

TEST_P(DamagedArchive, InflatedCountsAreRefusedOrLoadWhole) {
  const std::string& bytes = GetParam().bytes;
  const std::vector<ArchiveItem> items = ArchiveItems(bytes);
  for (const ArchiveItem& item : items) {
    if (item.kind != kItemInt) continue;
    const std::int32_t v = IntItemValue(bytes, item);
    const std::int32_t kValues[] = {-1,
                                    0,
                                    v + 1,
                                    v - 1,
                                    v * 2 + 1,
                                    65,
                                    257,
                                    (1 << 20) + 1,
                                    (1 << 24) + 1,
                                    std::numeric_limits<std::int32_t>::max(),
                                    std::numeric_limits<std::int32_t>::min()};
    for (std::int32_t value : kValues)
      Probe(WithIntItem(bytes, item, value),
            "int at byte " + std::to_string(item.offset) + " set to " + std::to_string(value));
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, DamagedArchive, ::testing::ValuesIn(CorpusArchives()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
