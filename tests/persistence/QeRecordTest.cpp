// The record helpers of QeRecord.h, as a layer type written outside the
// library uses them.
#include <qennrt/qennrt.h>

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

using Reason = QeArchiveError::Reason;

// A layer with one field of its own, its record written with the helpers.
class GainLayer : public CQeLayer {
 public:
  explicit GainLayer(int n = 1) : CQeLayer(n) {}
  static int GetVersion() { return 2; }
  const char* GetId() const override { return "GainLayer"; }
  // One body serves both directions: the archive decides whether these calls write or read. The
  // order of frame, base part, gain and end is therefore the record layout, and changing it
  // changes what can be loaded.
  void Serialize(QeRTArchive& ar) override {
    QeRecord::Guarded(ar, [&] {
      QeRecord::Frame frame(ar, L"<StartGainLayer>", L"<EndGainLayer>", GetVersion());
      // On a load this is the version found in the record, not GetVersion(): a record written with
      // version 0 leaves 0 here.
      loadedVersion = frame.Version();
      CQeLayer::Serialize(ar);
      QeRecord::Item(ar, gain);
      frame.End();
    });
  }
  // Both defaults differ from what the loading tests expect (-0.25 or 4.0 here, 0 or 2 for the
  // version), so a field that was skipped would show.
  double gain = 1.5;
  int loadedVersion = -99;
};

// Runs the writer on a fresh archive and returns its bytes. Close() must come before str(): it
// seals the archive, and an unsealed one is reported as truncated when read.
std::string StoreItems(const std::function<void(QeRTArchive&)>& write) {
  std::ostringstream out;
  QeRTArchive ar(out);
  write(ar);
  ar.Close();
  return out.str();
}

TEST(QeRecord, AFrameAndItemsStoreAndLoadInOneBody) {
  GainLayer stored(3);
  stored.gain = -0.25;
  const std::string bytes = StoreItems([&](QeRTArchive& ar) { stored.Serialize(ar); });
  std::istringstream in(bytes);
  QeRTArchive ar(in);
  GainLayer loaded;
  loaded.Serialize(ar);
  EXPECT_EQ(loaded.GetNumPEs(), 3);
  EXPECT_EQ(loaded.gain, -0.25);
  EXPECT_EQ(loaded.loadedVersion, 2);
  EXPECT_FALSE(ar.HasFailed());
}

// Records as another program would have written them: tag, version, ...
TEST(QeRecord, AForeignOrNewerRecordFailsWithItsReason) {
  struct FrameCase {
    const char* name;
    const wchar_t* tag;
    int version;
    // Not checked when message is null, so its value has no effect in the older-version case.
    Reason reason;
    const char* message;  // null: the record loads
  };
  const FrameCase kCases[] = {
      {"older version", L"<StartGainLayer>", 0, Reason::BadVersion, nullptr},
      {"newer version", L"<StartGainLayer>", 3, Reason::BadVersion,
       "unsupported archive version 3 of <StartGainLayer>"},
      {"another tag", L"<StartGainLayers>", 2, Reason::BadRecord,
       "damaged: expected <StartGainLayer>, found <StartGainLayers>"},
  };
  for (const FrameCase& c : kCases) {
    GainLayer body;
    const std::string bytes = StoreItems([&](QeRTArchive& ar) {
      ar.WriteString(c.tag);
      ar << c.version;
      // The qualified call writes the base part alone. A virtual call would run the override and
      // put a second complete frame inside the handwritten one.
      body.CQeLayer::Serialize(ar);
      ar << 4.0;
      ar.WriteString(L"<EndGainLayer>");
    });
    std::istringstream in(bytes);
    QeRTArchive ar(in);
    GainLayer loaded;
    if (c.message == nullptr) {
      loaded.Serialize(ar);
      EXPECT_EQ(loaded.loadedVersion, c.version) << c.name;
      EXPECT_EQ(loaded.gain, 4.0) << c.name;
      continue;
    }
    // Only an int leaves Serialize, so the reason and the message have to be read from the archive
    // afterwards.
    EXPECT_THROW(loaded.Serialize(ar), int) << c.name;
    EXPECT_EQ(ar.GetFailReason(), c.reason) << c.name;
    EXPECT_EQ(ar.GetFailMessage(), c.message) << c.name;
  }
}

TEST(QeRecord, AnyFailureInsideGuardedIsMinusOneWithItsReasonKept) {
  struct BodyCase {
    const char* name;
    std::function<void()> body;
    Reason reason;
    const char* message;
  };
  // The text of a standard exception is kept as it is, while a QeArchiveError gets "damaged: " in
  // front. A bare -1 has no text of its own and ends up with a general message.
  const BodyCase kCases[] = {
      {"allocation", [] { throw std::bad_alloc(); }, Reason::OutOfMemory, "out of memory"},
      {"standard exception", [] { throw std::runtime_error("weights do not add up"); },
       Reason::BadRecord, "weights do not add up"},
      {"a bare -1", [] { throw -1; }, Reason::BadRecord, "damaged: a record did not load"},
      {"an archive error", [] { throw QeArchiveError(Reason::EndOfData, "no item left"); },
       Reason::EndOfData, "damaged: no item left"},
  };
  for (const BodyCase& c : kCases) {
    // A sealed archive of one int opens without trouble and no body reads from it, so the failure
    // recorded can only come from the body.
    std::istringstream in(StoreItems([](QeRTArchive& ar) { ar << 1; }));
    QeRTArchive ar(in);
    // Starting from 0 makes a Guarded call that returns normally fail the -1 check below.
    int thrown = 0;
    try {
      QeRecord::Guarded(ar, c.body);
    } catch (int e) {
      thrown = e;
    }
    EXPECT_EQ(thrown, -1) << c.name;
    EXPECT_EQ(ar.GetFailReason(), c.reason) << c.name;
    EXPECT_EQ(ar.GetFailMessage(), c.message) << c.name;
  }
}

// The inner call records its failure and throws -1. The outer call catches that -1, which on a
// clean archive would give "a record did not load", and must not overwrite the first message.
TEST(QeRecord, TheInnermostFailureIsTheOneKept) {
  std::istringstream in(StoreItems([](QeRTArchive& ar) { ar << 1; }));
  QeRTArchive ar(in);
  EXPECT_THROW(QeRecord::Guarded(
                   ar, [&] { QeRecord::Guarded(ar, [&] { QeRecord::Damaged(ar, "inner"); }); }),
               int);
  EXPECT_EQ(ar.GetFailMessage(), "damaged: inner");
}

TEST(QeRecord, AFailedStoreTakesNoMoreItemsAndIsNeverSealed) {
  std::ostringstream out;
  {
    QeRTArchive ar(out);
    ar << 1;
    EXPECT_THROW(QeRecord::Guarded(ar, [&] { QeRecord::Damaged(ar, "refused"); }), int);
    // Outside Guarded the archive's own exception arrives unconverted, not as an int.
    EXPECT_THROW(ar << 2, QeArchiveError);
    try {
      ar.Close();
      ADD_FAILURE() << "Close() of a failed store succeeded";
    } catch (const QeArchiveError& e) {
      EXPECT_EQ(e.GetReason(), Reason::BadRecord);
      EXPECT_STREQ(e.what(), "damaged: refused");
    }
  }  // nor does the destructor seal it
  // The 1 stored before the failure cannot be read back either, because the seal is missing.
  std::istringstream in(out.str());
  QeRTArchive ar(in);
  int i = 0;
  EXPECT_THROW(ar >> i, QeArchiveError);
  EXPECT_EQ(ar.GetFailReason(), Reason::Truncated);
}

}  // namespace
