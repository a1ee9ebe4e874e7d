/*
 * Checks the archive's round trips, exact byte layout, refusal of damaged input, and errors on
 * failing streams or memory. Store runs a writing function, closes the archive and returns its
 * bytes; tests then alter those bytes and pass them to FirstReadReason, which opens them, makes
 * one read and reports the reason thrown. ResealArchive recomputes the checksum after an edit, so
 * that the checks behind it are reached. The replaced allocation functions share global settings,
 * which a test arms just around the load it watches and resets before its own checks.
 */
#include <qennrt/elements/CQeLayer.h>
#include <qennrt/network/CQeNN.h>
#include <qennrt/persistence/QeRTArchive.h>
#include <qennrt/persistence/QeTagArray.h>

#include "ArchiveReseal.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <new>
#include <sstream>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

// Records the largest single allocation while armed, so a test can show that
// a length read from a stream is never trusted with an allocation; and
// refuses allocations above a size while that is armed, to run a load out of
// memory.
namespace {
// Atomic because operator new can run on several threads. Their constant initialisation also makes
// them usable by allocations during static initialisation.
std::atomic<bool> gTrackAllocations{false};
std::atomic<std::size_t> gLargestAllocation{0};
std::atomic<std::size_t> gRefuseAllocationsAbove{0};  // 0: refuse none
}  // namespace

// Out of line, so the compiler does not pair the inlined malloc and free
// with the allocation expressions of this file.
[[gnu::noinline]] void* operator new(std::size_t n) {
  if (gTrackAllocations.load(std::memory_order_relaxed)) {
    std::size_t seen = gLargestAllocation.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends when n is stored or another thread has
    // recorded something at least as large.
    while (n > seen && !gLargestAllocation.compare_exchange_weak(seen, n)) {
    }
  }
  const std::size_t refuseAbove = gRefuseAllocationsAbove.load(std::memory_order_relaxed);
  // A request exactly at the limit passes. The size has been recorded by then, so a refused
  // request counts as seen too.
  if (refuseAbove != 0 && n > refuseAbove) throw std::bad_alloc();
  // malloc(0) may return null, but operator new must give a non-null pointer, so one byte is
  // requested instead.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// The array forms too: under AddressSanitizer they do not reach the scalar
// form by themselves.
[[gnu::noinline]] void* operator new[](std::size_t n) {
  // Forwarding applies the tracking and the limit to array allocations as well.
  return ::operator new(n);
}
// Replaced together with the array new: its memory comes from malloc and has to go back through
// free.
[[gnu::noinline]] void operator delete[](void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
// The size is not needed, since free finds it itself.
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using qenn_test::ArchiveCrc32;
using qenn_test::kArchiveHeaderBytes;
using qenn_test::ResealArchive;
using Reason = QeArchiveError::Reason;

// Compile-time rules: a stream of one direction settles the archive's direction, while a
// stringstream needs an explicit Mode.
static_assert(std::is_constructible_v<QeRTArchive, std::ostringstream&>);
static_assert(std::is_constructible_v<QeRTArchive, std::istringstream&>);
static_assert(std::is_constructible_v<QeRTArchive, std::stringstream&, QeRTArchive::Mode>);
static_assert(!std::is_constructible_v<QeRTArchive, std::stringstream&>,
              "a stream that reads and writes must say which");
// A copy would be a second archive over the same stream, with its own idea of what has been
// written and whether it is sealed.
static_assert(!std::is_copy_constructible_v<QeRTArchive>);

// Close comes before the bytes are taken; without it they would lack the end marker and checksum
// and be read as cut short.
std::string Store(const std::function<void(QeRTArchive&)>& write) {
  std::ostringstream out;
  QeRTArchive ar(out);
  write(ar);
  ar.Close();
  return out.str();
}

// Runs f and gives the reason of the QeArchiveError it throws. Exceptions of other types pass
// through and fail the test.
template <typename F>
Reason ReasonOf(F&& f) {
  try {
    f();
  } catch (const QeArchiveError& e) {
    return e.GetReason();
  }
  ADD_FAILURE() << "no QeArchiveError thrown";
  // Reached only when nothing was thrown. The failure is already recorded, so the value just
  // satisfies the return type.
  return Reason::BadArgument;
}

std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// Lowest byte first, independent of the host: 258 = 0x102 becomes 02 01 00 00.
std::string LE32(std::uint32_t v) {
  return Bytes({int(v & 0xFF), int((v >> 8) & 0xFF), int((v >> 16) & 0xFF), int(v >> 24)});
}

// Every way an item can be read; a damaged stream must fail whichever comes first.
enum class Read { Int, Double, Bool, Narrow, Wide, Tags };
const Read kAllReads[] = {Read::Int,    Read::Narrow, Read::Wide,
                          Read::Double, Read::Bool,   Read::Tags};

// Performs one read; for ReadString returns whether it gave a string.
bool DoRead(QeRTArchive& ar, Read r) {
  // The string buffers have 8 characters for a limit of 7, leaving room for the terminator.
  int i;
  double d;
  bool b;
  char n[8];
  wchar_t w[8];
  QeTagArray t;
  switch (r) {
    case Read::Int:
      ar >> i;
      return true;
    case Read::Double:
      ar >> d;
      return true;
    case Read::Bool:
      ar >> b;
      return true;
    case Read::Narrow:
      // ReadString reports the end of the data by null and not by an exception, which is why this
      // function needs a result.
      return ar.ReadString(n, 7) != nullptr;
    case Read::Wide:
      return ar.ReadString(w, 7) != nullptr;
    case Read::Tags:
      ar >> t;
      return true;
  }
  return false;
}

// Opens the bytes anew for each call, so no earlier failure can influence the reason returned.
Reason FirstReadReason(const std::string& bytes, Read r) {
  std::istringstream in(bytes);
  QeRTArchive ar(in);  // never throws, whatever the bytes
  return ReasonOf([&] { DoRead(ar, r); });
}

// A sample holding every item kind, used where the content does not matter.
std::string SampleArchive() {
  // The int comes first on purpose: its kind byte is at offset 12, right behind the header, and
  // its value at 13 to 16. Tests that change fixed offsets depend on this order.
  return Store([](QeRTArchive& ar) {
    QeTagArray tags;
    tags.AddTag("FIC101.PV");
    tags.AddTag("");
    ar << 42 << -1.5 << true;
    ar.WriteString("<StartVector>");
    ar.WriteString(L"<StartQe\u00e9>");
    ar << tags;
  });
}

// ---------------------------------------------------------------------------
// Round trips

using Item = std::variant<int, double, bool, std::string, std::wstring, std::vector<std::string>>;

// Lets tests compare doubles exactly: == would treat 0.0 and -0.0 as equal and a NaN as unequal to
// itself.
std::uint64_t Bits(double d) {
  return std::bit_cast<std::uint64_t>(d);
}

// Writes a list of values of every kind into one archive and reads them back in the same order, so
// an item that consumed too much or too little would upset those after it.
TEST(ArchiveRoundTrip, EveryItemKindComesBackExactlyInOrder) {
  const std::string longNarrow(100000, 'x');
  std::wstring longWide(70000, L'\u4e2d');
  // One character beyond 16 bits in the middle of a long string; a unit narrower than 32 bits
  // could not hold it.
  longWide[12345] = L'\U0001F600';
  const Item kItems[] = {
      0,
      1,
      -1,
      std::numeric_limits<int>::min(),
      std::numeric_limits<int>::max(),
      0.0,
      -0.0,
      0.1,
      std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(),
      std::bit_cast<double>(std::uint64_t{0x7FF8000000000123}),  // quiet NaN with payload
      std::bit_cast<double>(std::uint64_t{0xFFF8000000000000}),  // negative NaN
      std::bit_cast<double>(std::uint64_t{0x7FF0000000000001}),  // signalling NaN
      std::numeric_limits<double>::denorm_min(),
      std::numeric_limits<double>::max(),
      std::numeric_limits<double>::lowest(),
      true,
      false,
      std::string(),
      std::string("<StartMatrix>"),
      std::string("caf\xC3\xA9 \xFF\x01"),
      longNarrow,
      std::wstring(),
      std::wstring(L"<StartQeNN>"),
      std::wstring(L"\u00e9\u4e2d\U0001F600\U0010FFFF\x7F"),
      longWide,
      std::vector<std::string>{},
      std::vector<std::string>{"TI-100", "", std::string("a\0b", 3), "\xC3\xA9", longNarrow},
  };

  const std::string bytes = Store([&](QeRTArchive& ar) {
    for (const Item& item : kItems) {
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            // Strings go through c_str() and so end at their first null character. Tags are passed
            // as std::string and can contain one, as "a\0b" in the list does.
            if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::wstring>) {
              ar.WriteString(v.c_str());
            } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
              QeTagArray tags;
              for (const auto& t : v) tags.AddTag(t);
              ar << tags;
            } else {
              ar << v;
            }
          },
          item);
    }
  });

  std::istringstream in(bytes);
  QeRTArchive ar(in);
  EXPECT_FALSE(ar.IsStoring());
  for (std::size_t k = 0; k < std::size(kItems); ++k) {
    SCOPED_TRACE("item " + std::to_string(k));
    const Item& item = kItems[k];
    if (auto* i = std::get_if<int>(&item)) {
      // Each variable starts with a value other than the expected one, so a read that stores
      // nothing is noticed.
      int got = 12345;
      ar >> got;
      EXPECT_EQ(got, *i);
    } else if (auto* d = std::get_if<double>(&item)) {
      double got = 0.5;
      ar >> got;
      EXPECT_EQ(Bits(got), Bits(*d));
    } else if (auto* b = std::get_if<bool>(&item)) {
      bool got = !*b;
      ar >> got;
      EXPECT_EQ(got, *b);
    } else if (auto* s = std::get_if<std::string>(&item)) {
      // Exactly one character more than the text, filled with 'q': a missing terminator would show
      // up in the comparison.
      std::vector<char> buf(s->size() + 1, 'q');
      ASSERT_EQ(ar.ReadString(buf.data(), static_cast<unsigned>(s->size())), buf.data());
      EXPECT_EQ(std::string(buf.data()), *s);
    } else if (auto* w = std::get_if<std::wstring>(&item)) {
      std::vector<wchar_t> buf(w->size() + 1, L'q');
      ASSERT_EQ(ar.ReadString(buf.data(), static_cast<unsigned>(w->size())), buf.data());
      EXPECT_EQ(std::wstring(buf.data()), *w);
    } else {
      const auto& tags = std::get<std::vector<std::string>>(item);
      QeTagArray got;
      // The read must replace what the array held; appending would give one tag too many.
      got.AddTag("stale");
      ar >> got;
      ASSERT_EQ(got.GetNumTags(), static_cast<int>(tags.size()));
      for (std::size_t t = 0; t < tags.size(); ++t) EXPECT_EQ(got.GetTag(int(t)), tags[t]);
    }
  }
  // After the last item a string read returns null, which shows that no bytes were left over as a
  // further item.
  char end[4] = "xyz";
  EXPECT_EQ(ar.ReadString(end, 3), nullptr);
}

// The exact bytes of each item kind: little-endian fixed widths, a kind byte
// first, wide characters as 32-bit units, whatever the host.
TEST(ArchiveFormat, ItemsHaveFixedPortableBytes) {
  struct FormatCase {
    const char* name;
    std::function<void(QeRTArchive&)> write;
    std::string item;
  };
  // -2 is 0xFFFFFFFE, hence FE FF FF FF after kind 1, and 1.0 has the bits 0x3FF0000000000000.
  // String lengths count characters, not bytes: the wide text has length 2 but 8 bytes. Tags store
  // their count, then a length before each text.
  const FormatCase kCases[] = {
      {"none", [](QeRTArchive&) {}, ""},
      {"int", [](QeRTArchive& ar) { ar << -2; }, Bytes({0x01, 0xFE, 0xFF, 0xFF, 0xFF})},
      {"double", [](QeRTArchive& ar) { ar << 1.0; }, Bytes({0x02, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F})},
      {"bool", [](QeRTArchive& ar) { ar << true << false; }, Bytes({0x03, 1, 0x03, 0})},
      {"narrow", [](QeRTArchive& ar) { ar.WriteString("Ab"); },
       Bytes({0x04, 2, 0, 0, 0, 'A', 'b'})},
      {"wide", [](QeRTArchive& ar) { ar.WriteString(L"\u00e9\U0001F600"); },
       Bytes({0x05, 2, 0, 0, 0, 0xE9, 0, 0, 0, 0x00, 0xF6, 0x01, 0x00})},
      {"tags",
       [](QeRTArchive& ar) {
         QeTagArray t;
         t.AddTag("ab");
         t.AddTag("");
         ar << t;
       },
       Bytes({0x06, 2, 0, 0, 0, 2, 0, 0, 0, 'a', 'b', 0, 0, 0, 0})},
  };
  // Eight signature bytes followed by the format version 1 as four bytes, 12 in all.
  const std::string header = Bytes({'Q', 'e', 'R', 'T', 'A', '\r', '\n', 0x1A, 1, 0, 0, 0});
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string sealed = header + c.item + Bytes({0xFF});
    // The checksum covers the version, the items and the end marker 0xFF. The signature is left
    // out, hence substr(8).
    EXPECT_EQ(Store(c.write), sealed + LE32(ArchiveCrc32(sealed.substr(8))));
  }
}

TEST(ArchiveFiles, WrittenThroughOfstreamReadsBackThroughIfstream) {
  const auto path = std::filesystem::path(testing::TempDir()) /
                    ("archive_" + std::to_string(::getpid()) + ".qea");
  {
    // Binary mode matters: the signature contains \r, \n and 0x1A, which a text-mode stream may
    // alter on some platforms.
    std::ofstream out(path, std::ios::binary);
    QeRTArchive ar(out);
    ar << 7 << 2.5;
    ar.WriteString(L"<StartQeNN>");
    ar.Close();
  }
  std::ifstream in(path, std::ios::binary);
  QeRTArchive ar(in);
  int i = 0;
  double d = 0;
  wchar_t tag[40];
  ar >> i >> d;
  ASSERT_NE(ar.ReadString(tag, 39), nullptr);
  EXPECT_EQ(i, 7);
  EXPECT_EQ(d, 2.5);
  EXPECT_STREQ(tag, L"<StartQeNN>");
  EXPECT_EQ(ar.ReadString(tag, 39), nullptr);
  in.close();
  std::filesystem::remove(path);
}

TEST(ArchiveFiles, AStreamThatReadsAndWritesWorksInEachDirection) {
  std::stringstream io;
  {
    // Direction cannot be deduced from a stringstream, so it is given. The scope ends before the
    // reading archive is made, because the end marker and checksum are written on destruction.
    QeRTArchive ar(io, QeRTArchive::Store);
    EXPECT_TRUE(ar.IsStoring());
    ar << 3;
  }  // the destructor closes
  QeRTArchive ar(io, QeRTArchive::Load);
  EXPECT_FALSE(ar.IsStoring());
  int i = 0;
  ar >> i;
  EXPECT_EQ(i, 3);
}

// ---------------------------------------------------------------------------
// Damaged streams: the constructor accepts anything, the first read fails.

TEST(ArchiveDamage, EveryTruncationFailsTheFirstRead) {
  const std::string good = SampleArchive();
  for (std::size_t n = 0; n < good.size(); ++n) {
    // Fewer than 8 bytes cannot hold the signature. From 8 on the signature matches and what is
    // missing counts as truncation, even if only one checksum byte is gone.
    const Reason expected = n < 8 ? Reason::BadSignature : Reason::Truncated;
    for (Read r : kAllReads)
      ASSERT_EQ(FirstReadReason(good.substr(0, n), r), expected) << "length " << n;
  }
}

TEST(ArchiveDamage, AFlippedBitAnywhereFailsTheFirstRead) {
  const std::string good = SampleArchive();
  for (std::size_t pos = 0; pos < good.size(); ++pos) {
    // Flips the lowest bit, the highest bit, or all eight bits of a byte.
    for (int mask : {0x01, 0x80, 0xFF}) {
      std::string bad = good;
      bad[pos] = static_cast<char>(bad[pos] ^ mask);
      // Past the header a flip is damage; one that turns a kind or a length
      // into something longer than the bytes left reads as cut short.
      for (Read r : kAllReads) {
        const Reason got = FirstReadReason(bad, r);
        // Regions follow the layout: bytes 0 to 7 signature, 8 to 11 version, then items, and in
        // the last five bytes the end marker and the four checksum bytes.
        if (pos < 8)
          ASSERT_EQ(got, Reason::BadSignature) << "byte " << pos;
        else if (pos < 12)
          ASSERT_EQ(got, Reason::BadVersion) << "byte " << pos;
        else if (pos >= good.size() - 5)  // end marker and checksum
          ASSERT_EQ(got, Reason::BadChecksum) << "byte " << pos << " mask " << mask;
        else
          ASSERT_TRUE(got == Reason::BadChecksum || got == Reason::Truncated)
              << "byte " << pos << " mask " << mask << " reason " << got;
      }
    }
  }
}

TEST(ArchiveDamage, StreamsThatAreNotWholeArchivesFailTheFirstRead) {
  std::ostringstream unclosed;
  QeRTArchive writer(unclosed);
  writer << 1 << 2.0;
  writer.WriteString("<StartVector>");
  // Taken while the writer is still open, so the items are there but the end marker and checksum
  // are not.
  const std::string neverClosed = unclosed.str();  // copied before Close()
  writer.Close();

  const std::string good = SampleArchive();
  std::string changed = good;
  // Byte 13 is the low byte of 42: 0x2A ^ 0x20 = 0x0A, a perfectly readable int 10. Only the
  // checksum can tell.
  changed[13] ^= 0x20;  // the first int's value
  struct DamageCase {
    const char* name;
    std::string bytes;
    Reason reason;
    const char* message;  // what the archive keeps, and the exception says
  };
  // The two version cases are resealed, so a wrong checksum cannot be what gets them refused.
  const DamageCase kCases[] = {
      {"empty stream", "", Reason::BadSignature, "not a network archive"},
      {"text", "this is not an archive at all", Reason::BadSignature, "not a network archive"},
      {"never closed", neverClosed, Reason::Truncated, "cut short"},
      {"signature only", good.substr(0, 8), Reason::Truncated, "cut short"},
      {"header only", good.substr(0, 12), Reason::Truncated, "cut short"},
      {"cut inside the checksum", good.substr(0, good.size() - 2), Reason::Truncated, "cut short"},
      {"one byte changed", changed, Reason::BadChecksum, "damaged: checksum mismatch"},
      {"extra byte after the checksum", good + "x", Reason::Malformed,
       "damaged: data after the end of the archive"},
      {"two archives back to back", good + good, Reason::Malformed,
       "damaged: data after the end of the archive"},
      {"newer format version", ResealArchive(good.substr(0, 8) + LE32(2) + good.substr(12)),
       Reason::BadVersion, "unsupported archive version 2"},
      {"format version 0", ResealArchive(good.substr(0, 8) + LE32(0) + good.substr(12)),
       Reason::BadVersion, "unsupported archive version 0"},
  };
  for (const auto& c : kCases) {
    for (Read r : kAllReads) EXPECT_EQ(FirstReadReason(c.bytes, r), c.reason) << c.name;
    std::istringstream in(c.bytes);
    QeRTArchive ar(in);
    // Opening alone reports nothing, even for an empty stream; the failure appears with the first
    // read and stays on the archive.
    EXPECT_FALSE(ar.HasFailed());
    int i = 0;
    try {
      ar >> i;
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const QeArchiveError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
    EXPECT_TRUE(ar.HasFailed()) << c.name;
    EXPECT_EQ(ar.GetFailReason(), c.reason) << c.name;
    EXPECT_EQ(ar.GetFailMessage(), c.message) << c.name;
  }
}

// Sealed with a valid checksum but not a sequence of items: the item check
// still refuses it before handing out anything. Each case edits the bytes
// right after the header, where the item written by `write` starts.
TEST(ArchiveDamage, ResealedMalformedItemsFailTheFirstRead) {
  // Here the checksum is right, so the refusal has to come from checking the items themselves.
  struct MalformedCase {
    const char* name;
    std::function<void(QeRTArchive&)> write;
    std::function<void(std::string&)> edit;
    Reason reason;
  };
  constexpr std::size_t at = kArchiveHeaderBytes;
  // An item starts at `at` with its kind; a string has its length at at + 1 and its text from at +
  // 5. So at + 6 is the 'b' of "abc", and at + 9 the second wide character. Length 4 for "abc"
  // takes in the end marker, leaving none; length 5 runs past it into the checksum.
  const MalformedCase kCases[] = {
      {"unknown kind", [](QeRTArchive& ar) { ar << 1; }, [](std::string& s) { s[at] = 0x09; },
       Reason::Malformed},
      {"bool of 2", [](QeRTArchive& ar) { ar << true; }, [](std::string& s) { s[at + 1] = 2; },
       Reason::Malformed},
      {"int cut short", [](QeRTArchive& ar) { ar << 1; },
       [](std::string& s) { s.erase(at + 3, 2); }, Reason::Malformed},
      {"no end marker", [](QeRTArchive& ar) { ar << 1; },
       [](std::string& s) { s.erase(s.size() - 5, 1); }, Reason::Malformed},
      {"item after the end marker", [](QeRTArchive& ar) { ar << 1; },
       [](std::string& s) {
         s.insert(s.size() - 4, Bytes({0x03, 0x01}));
       },
       Reason::Malformed},
      {"null inside a narrow string", [](QeRTArchive& ar) { ar.WriteString("abc"); },
       [](std::string& s) { s[at + 6] = 0; }, Reason::Malformed},
      {"null inside a wide string", [](QeRTArchive& ar) { ar.WriteString(L"ab"); },
       [](std::string& s) { s[at + 9] = 0; }, Reason::Malformed},
      {"narrow length swallowing the end marker", [](QeRTArchive& ar) { ar.WriteString("abc"); },
       [](std::string& s) { s.replace(at + 1, 4, LE32(4)); }, Reason::Malformed},
      {"narrow length reaching into the checksum", [](QeRTArchive& ar) { ar.WriteString("abc"); },
       [](std::string& s) { s.replace(at + 1, 4, LE32(5)); }, Reason::BadLength},
      {"wide length reaching into the checksum", [](QeRTArchive& ar) { ar.WriteString(L"a"); },
       [](std::string& s) { s.replace(at + 1, 4, LE32(2)); }, Reason::BadLength},
  };
  for (const auto& c : kCases) {
    std::string bytes = Store(c.write);
    c.edit(bytes);
    // Must follow the edit: resealing first would leave the old checksum over changed bytes and
    // give BadChecksum.
    bytes = ResealArchive(bytes);
    for (Read r : kAllReads) EXPECT_EQ(FirstReadReason(bytes, r), c.reason) << c.name;
  }
}

TEST(ArchiveDamage, AnAbsurdLengthFailsWithoutAllocatingForIt) {
  struct LengthCase {
    const char* name;
    std::function<void(QeRTArchive&)> write;
    std::size_t lengthAt;  // offset of the length field
  };
  // A length follows the 12 header bytes and the kind byte, so it is at 13. The first tag's length
  // comes after the four-byte tag count, at 17.
  const LengthCase kCases[] = {
      {"narrow string", [](QeRTArchive& ar) { ar.WriteString("abc"); }, 13},
      {"wide string", [](QeRTArchive& ar) { ar.WriteString(L"abc"); }, 13},
      {"tag count",
       [](QeRTArchive& ar) {
         QeTagArray t;
         t.AddTag("abc");
         ar << t;
       },
       13},
      {"tag length",
       [](QeRTArchive& ar) {
         QeTagArray t;
         t.AddTag("abc");
         ar << t;
       },
       17},
  };
  for (const auto& c : kCases) {
    // The largest 32-bit value, one that is negative as a signed int, and 0x40000000, which times
    // four bytes per wide character wraps to 0 in 32 bits.
    for (std::uint32_t absurd : {0xFFFFFFFFu, 0x80000000u, 0x40000000u}) {
      std::string bytes = Store(c.write);
      bytes.replace(c.lengthAt, 4, LE32(absurd));
      bytes = ResealArchive(bytes);
      for (Read r : kAllReads) {
        // Stream and archive are made before tracking starts, so only allocations of the read are
        // measured.
        std::istringstream in(bytes);
        QeRTArchive ar(in);
        gLargestAllocation = 0;
        gTrackAllocations = true;
        const Reason reason = ReasonOf([&] { DoRead(ar, r); });
        gTrackAllocations = false;
        EXPECT_EQ(reason, Reason::BadLength) << c.name << " " << absurd;
        // The archives here are tiny, so 64 KiB leaves ample room for ordinary buffers yet is far
        // below the claimed lengths.
        EXPECT_LT(gLargestAllocation.load(), std::size_t{1} << 16) << c.name << " " << absurd;
      }
    }
  }
}

TEST(ArchiveDamage, AFailedArchiveKeepsFailing) {
  std::string bad = SampleArchive();
  // Byte 20 is inside the value of the double, the second item; the first read, an int, must fail
  // all the same.
  bad[20] ^= 0x10;
  std::istringstream in(bad);
  QeRTArchive ar(in);
  int i;
  EXPECT_EQ(ReasonOf([&] { ar >> i; }), Reason::BadChecksum);
  EXPECT_EQ(ReasonOf([&] { ar >> i; }), Reason::BadChecksum);
  char buf[4];
  EXPECT_EQ(ReasonOf([&] { ar.ReadString(buf, 3); }), Reason::BadChecksum);
  // The buffer is emptied even though the read threw, so a caller does not see uninitialised
  // characters.
  EXPECT_STREQ(buf, "");
}

TEST(ArchiveDamage, AnUnreadableHostStreamFailsTheFirstRead) {
  std::istringstream in(SampleArchive());
  // The bytes are a valid archive; the state of the stream is the only thing wrong.
  in.setstate(std::ios::failbit);
  QeRTArchive ar(in);
  int i;
  EXPECT_EQ(ReasonOf([&] { ar >> i; }), Reason::ReadFailed);
}

// ---------------------------------------------------------------------------
// Kinds, end of data and strings

enum class Write { Int, Double, Bool, Narrow, Wide, Tags };

// Counterpart of DoRead: writes one item of the requested kind, and for strings and tags a short
// text that fits DoRead's buffers.
void DoWrite(QeRTArchive& ar, Write w) {
  QeTagArray t;
  t.AddTag("x");
  switch (w) {
    case Write::Int:
      ar << 5;
      break;
    case Write::Double:
      ar << 5.0;
      break;
    case Write::Bool:
      ar << true;
      break;
    case Write::Narrow:
      ar.WriteString("s");
      break;
    case Write::Wide:
      ar.WriteString(L"s");
      break;
    case Write::Tags:
      ar << t;
      break;
  }
}

TEST(ArchiveKinds, ReadingAnotherKindThrowsAndConsumesNothing) {
  const Write kWrites[] = {Write::Int,    Write::Double, Write::Bool,
                           Write::Narrow, Write::Wide,   Write::Tags};
  // Parallel to kWrites: the entry at the same index reads what that write produced.
  const Read kSameKind[] = {Read::Int,    Read::Double, Read::Bool,
                            Read::Narrow, Read::Wide,   Read::Tags};
  for (std::size_t w = 0; w < std::size(kWrites); ++w) {
    for (Read r : kAllReads) {
      // Besides equal kinds one mix is allowed: a narrow string may be read as wide. The reverse
      // is refused.
      const bool accepted = r == kSameKind[w] || (kWrites[w] == Write::Narrow && r == Read::Wide);
      if (accepted) continue;
      const std::string bytes = Store([&](QeRTArchive& ar) { DoWrite(ar, kWrites[w]); });
      std::istringstream in(bytes);
      QeRTArchive ar(in);
      EXPECT_EQ(ReasonOf([&] { DoRead(ar, r); }), Reason::WrongKind)
          << "written " << w << " read " << int(r);
      // Reading with the right kind after the refusal shows that WrongKind neither moves on nor
      // marks the archive as failed.
      EXPECT_TRUE(DoRead(ar, kSameKind[w])) << "the item is still there";
      // The single item is now used up, so a string read gives null and DoRead returns false.
      EXPECT_FALSE(DoRead(ar, Read::Narrow));
    }
  }
}

TEST(ArchiveKinds, ReadingPastTheEndThrowsButReadStringGivesNull) {
  for (Read r : kAllReads) {
    const std::string bytes = Store([](QeRTArchive& ar) { ar << 1; });
    std::istringstream in(bytes);
    QeRTArchive ar(in);
    int i;
    ar >> i;
    if (r == Read::Narrow || r == Read::Wide) {
      char n[4] = "abc";
      wchar_t w[4] = L"abc";
      // Repeating both reads shows that reaching the end is not an error and does not change the
      // archive's state.
      for (int twice = 0; twice < 2; ++twice) {
        EXPECT_EQ(ar.ReadString(n, 3), nullptr);
        EXPECT_EQ(ar.ReadString(w, 3), nullptr);
      }
      EXPECT_STREQ(n, "");
      EXPECT_STREQ(w, L"");
    } else {
      EXPECT_EQ(ReasonOf([&] { DoRead(ar, r); }), Reason::EndOfData) << int(r);
    }
  }
}

// Fills buf beyond the terminator with a guard value to catch any overrun.
template <typename Char>
struct GuardedBuffer {
  static constexpr Char kGuard = Char('#');
  // Room for size characters, the terminator and eight more guards, so a small overrun lands in
  // the vector and can be detected.
  explicit GuardedBuffer(unsigned size) : size(size), chars(size + 9, kGuard) {}
  Char* data() { return chars.data(); }
  // Characters after the terminator at `used` are all untouched.
  bool Untouched(std::size_t used) const {
    // Starts behind the terminator. When a text is shorter than the limit, the unused part of the
    // buffer is checked as well.
    for (std::size_t i = used + 1; i < chars.size(); ++i)
      if (chars[i] != kGuard) return false;
    return true;
  }
  unsigned size;
  std::vector<Char> chars;
};

TEST(ArchiveStrings, ReadStringStoresAtMostSizeCharactersAndATerminator) {
  struct CutCase {
    std::string text;
    unsigned size;
    std::string expected;
  };
  // "<StartVector>" has 13 characters: 19 leaves spare room, 13 fits exactly, 12 drops the '>',
  // and 0 leaves only the terminator.
  const CutCase kCases[] = {
      {"<StartVector>", 19, "<StartVector>"},
      {"<StartVector>", 13, "<StartVector>"},
      {"<StartVector>", 12, "<StartVector"},
      {"<StartVector>", 1, "<"},
      {"<StartVector>", 0, ""},
      {"", 0, ""},
      {"", 5, ""},
      {std::string(300, 'z'), 255, std::string(255, 'z')},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text.substr(0, 20) + " size " + std::to_string(c.size));
    // The text is stored narrow twice and wide once, because the loop below reads one narrow and
    // two wide strings. The int behind them shows whether the position is still right.
    const std::string bytes = Store([&](QeRTArchive& ar) {
      ar.WriteString(c.text.c_str());
      ar.WriteString(c.text.c_str());
      ar.WriteString(std::wstring(c.text.begin(), c.text.end()).c_str());
      ar << 9;
    });
    std::istringstream in(bytes);
    QeRTArchive ar(in);
    GuardedBuffer<char> narrow(c.size);
    ASSERT_EQ(ar.ReadString(narrow.data(), c.size), narrow.data());
    EXPECT_EQ(std::string(narrow.data()), c.expected);
    EXPECT_TRUE(narrow.Untouched(c.expected.size()));
    for (int wideRead = 0; wideRead < 2; ++wideRead) {  // narrow item widened, then wide item
      GuardedBuffer<wchar_t> wide(c.size);
      ASSERT_EQ(ar.ReadString(wide.data(), c.size), wide.data());
      EXPECT_EQ(std::wstring(wide.data()), std::wstring(c.expected.begin(), c.expected.end()));
      EXPECT_TRUE(wide.Untouched(c.expected.size()));
    }
    int after = 0;
    ar >> after;  // a cut string is still consumed whole
    EXPECT_EQ(after, 9);
  }
}

TEST(ArchiveStrings, TheWideReadWidensEveryByteOfANarrowString) {
  const std::string bytes = Store([](QeRTArchive& ar) { ar.WriteString("CQe\xE9\x7F\xFF"); });
  std::istringstream in(bytes);
  QeRTArchive ar(in);
  wchar_t buf[40];
  ASSERT_NE(ar.ReadString(buf, 39), nullptr);
  // 0xE9 must become U+00E9. Where char is signed, converting it directly would extend the sign
  // and give a different character.
  EXPECT_STREQ(buf, L"CQe\u00e9\u007f\u00ff");
}

TEST(ArchiveStrings, TheNarrowReadRefusesAWideStringAndLeavesAnEmptyBuffer) {
  const std::string bytes = Store([](QeRTArchive& ar) { ar.WriteString(L"<StartQeNN>"); });
  std::istringstream in(bytes);
  QeRTArchive ar(in);
  char buf[20] = "previous";
  EXPECT_EQ(ReasonOf([&] { ar.ReadString(buf, 19); }), Reason::WrongKind);
  // The old text is gone although nothing was read, so it cannot be taken for a result.
  EXPECT_STREQ(buf, "");
}

TEST(ArchiveStrings, NullArgumentsAreRefused) {
  std::ostringstream out;
  QeRTArchive w(out);
  // The casts select the narrow or wide overload; a bare nullptr would fit both.
  EXPECT_EQ(ReasonOf([&] { w.WriteString(static_cast<const char*>(nullptr)); }),
            Reason::BadArgument);
  EXPECT_EQ(ReasonOf([&] { w.WriteString(static_cast<const wchar_t*>(nullptr)); }),
            Reason::BadArgument);
  std::istringstream in(SampleArchive());
  QeRTArchive r(in);
  EXPECT_EQ(ReasonOf([&] { r.ReadString(static_cast<char*>(nullptr), 3); }), Reason::BadArgument);
}

// ---------------------------------------------------------------------------
// Direction and closing

TEST(ArchiveDirection, EachArchiveRefusesTheOtherDirection) {
  std::ostringstream out;
  QeRTArchive storing(out);
  std::istringstream in(SampleArchive());
  QeRTArchive loading(in);
  EXPECT_TRUE(storing.IsStoring());
  EXPECT_FALSE(loading.IsStoring());
  // One archive serves all kinds in turn, so a refusal for direction must keep giving the same
  // reason.
  for (Read r : kAllReads) EXPECT_EQ(ReasonOf([&] { DoRead(storing, r); }), Reason::WrongDirection);
  for (Write w : {Write::Int, Write::Double, Write::Bool, Write::Narrow, Write::Wide, Write::Tags})
    EXPECT_EQ(ReasonOf([&] { DoWrite(loading, w); }), Reason::WrongDirection);
}

TEST(ArchiveClosing, CloseSealsOnceAndEndsTheArchive) {
  std::ostringstream out;
  QeRTArchive ar(out);
  ar << 1;
  ar.Close();
  const std::string sealed = out.str();
  ar.Close();  // a second Close adds nothing
  EXPECT_EQ(out.str(), sealed);
  // Closing does not change the direction; it only ends writing.
  EXPECT_TRUE(ar.IsStoring());
  EXPECT_EQ(ReasonOf([&] { ar << 2; }), Reason::Closed);
  EXPECT_EQ(ReasonOf([&] { ar.WriteString("x"); }), Reason::Closed);
  // Checked again after the refused writes: they must add nothing behind the checksum.
  EXPECT_EQ(out.str(), sealed);

  std::istringstream in(sealed);
  QeRTArchive loading(in);
  int i = 0;
  loading >> i;
  loading.Close();
  // The archive's one item is already read, yet the reason is Closed and not EndOfData: closing
  // takes precedence.
  EXPECT_EQ(ReasonOf([&] { loading >> i; }), Reason::Closed);
}

TEST(ArchiveClosing, TheDestructorSealsAnArchiveLeftOpen) {
  std::ostringstream out;
  {
    QeRTArchive ar(out);
    ar << 1 << 2.0;
  }
  // Destruction must produce the very bytes that an explicit Close gives.
  EXPECT_EQ(out.str(), Store([](QeRTArchive& ar) { ar << 1 << 2.0; }));
}

// ---------------------------------------------------------------------------
// Failed writes

// Accepts `limit` bytes, then refuses every write; unbuffered, so a refusal
// reaches the archive at the write that crosses the limit.
class RefusingBuf : public std::streambuf {
 public:
  explicit RefusingBuf(std::size_t limit, bool failSync = false)
      : limit_(limit), failSync_(failSync) {}
  std::string written;

 protected:
  int_type overflow(int_type c) override {
    // An overflow call with eof carries no character to store; answering with not_eof reports
    // success, as the streambuf contract asks.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    if (written.size() >= limit_) return traits_type::eof();
    written.push_back(traits_type::to_char_type(c));
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    // The min keeps the unsigned subtraction from going below zero. With limit 17 and 12 bytes
    // written there is room for 5.
    const std::size_t room = limit_ - std::min(limit_, written.size());
    const std::size_t take = std::min<std::size_t>(room, static_cast<std::size_t>(n));
    written.append(s, take);
    // A count below n is how a stream buffer reports a partial write; the ostream then sets
    // badbit.
    return static_cast<std::streamsize>(take);
  }
  int sync() override { return failSync_ ? -1 : 0; }

 private:
  std::size_t limit_;
  bool failSync_;
};

TEST(ArchiveWriteFailure, ARefusedWriteThrowsAtTheItemThatCrossesIt) {
  const std::vector<std::function<void(QeRTArchive&)>> kSteps = {
      [](QeRTArchive& ar) { ar << 1; },
      [](QeRTArchive& ar) { ar.WriteString("<StartVector>"); },
      [](QeRTArchive& ar) { ar << 0.25; },
      [](QeRTArchive& ar) { DoWrite(ar, Write::Tags); },
      [](QeRTArchive& ar) { ar.WriteString(L"<EndQeNN>"); },
      [](QeRTArchive& ar) { ar.Close(); },
  };
  // Measured on a stream that accepts everything, so the expected point of failure needs no
  // knowledge of item sizes.
  std::vector<std::size_t> endOfStep;  // stream size after each step, unrefused
  {
    std::ostringstream out;
    QeRTArchive ar(out);
    for (const auto& step : kSteps) {
      step(ar);
      endOfStep.push_back(out.str().size());
    }
  }
  // Tries every limit from nothing up to the full size, where all steps must succeed.
  for (std::size_t limit = 0; limit <= endOfStep.back(); ++limit) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    RefusingBuf buf(limit);
    std::ostream out(&buf);
    QeRTArchive ar(out);  // a refused signature is reported later, not here
    bool failed = false;
    for (std::size_t s = 0; s < kSteps.size(); ++s) {
      // A step succeeds only if all its bytes fit. Once one has failed, later ones must fail too,
      // even if they are short.
      const bool fits = endOfStep[s] <= limit;
      if (!failed && fits) {
        EXPECT_NO_THROW(kSteps[s](ar)) << "step " << s;
      } else {
        EXPECT_EQ(ReasonOf([&] { kSteps[s](ar); }), Reason::WriteFailed) << "step " << s;
        failed = true;
      }
    }
    EXPECT_EQ(failed, limit < endOfStep.back());
  }
}

TEST(ArchiveWriteFailure, StreamStatesAndExceptionsBecomeArchiveErrors) {
  struct StreamCase {
    const char* name;
    std::size_t limit;
    bool failSync;
    std::ios::iostate exceptions;
    bool badBefore;
  };
  // With limit 20 the header (12) and the int (5) fit and the string crosses it. The flush cases
  // have room for everything, so only sync can fail.
  const StreamCase kCases[] = {
      {"bad before the archive", 1000, false, std::ios::goodbit, true},
      {"refusing, exceptions enabled", 20, false, std::ios::badbit | std::ios::failbit, false},
      {"refusing flush", 1000, true, std::ios::goodbit, false},
      {"refusing flush, exceptions enabled", 1000, true, std::ios::badbit, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RefusingBuf buf(c.limit, c.failSync);
    std::ostream out(&buf);
    if (c.badBefore) out.setstate(std::ios::badbit);
    // Set after the bad state: enabling an exception for a state already present throws at once.
    // The case that starts bad enables none.
    out.exceptions(c.exceptions);
    bool threw = false;
    {
      QeRTArchive ar(out);
      try {
        ar << 1;
        ar.WriteString("<StartVector><EndVector>");
        ar.Close();
      } catch (const QeArchiveError& e) {
        threw = true;
        EXPECT_EQ(e.GetReason(), Reason::WriteFailed);
      }
      // A further Close must report the failure again instead of passing as a harmless second
      // call.
      EXPECT_EQ(ReasonOf([&] { ar.Close(); }), Reason::WriteFailed);
    }  // the destructor of a failed archive throws nothing
    EXPECT_TRUE(threw);
  }
}

TEST(ArchiveWriteFailure, TheDestructorOfAnUnclosedArchiveOnARefusingStreamDoesNotThrow) {
  RefusingBuf buf(17);  // header and the int fit; the end marker does not
  std::ostream out(&buf);
  EXPECT_NO_THROW({
    QeRTArchive ar(out);
    ar << 1;
  });
  // The whole 12 + 5 bytes arrived, so it was the sealing in the destructor that got refused.
  EXPECT_EQ(buf.written.size(), 17u);
}

// ---------------------------------------------------------------------------
// Running out of memory

TEST(ArchiveOutOfMemory, ALoadThatCannotAllocateSaysOutOfMemoryAndThrowsMinusOne) {
  std::ostringstream out;
  {
    CQeNN net;
    // 65536 elements of 8 bytes are 512 KiB per vector, twice the limit of 256 KiB set below.
    boost::shared_ptr<CQeBaseLayer> layer(new CQeLayer(1 << 16));
    net.AppendLayer(layer);
    QeRTArchive ar(out);
    net.Serialize(ar);
    ar.Close();
  }
  std::istringstream in(out.str());
  QeRTArchive ar(in);
  CQeNN loaded;
  int thrown = 0;
  // Armed after the stream, archive and network exist, and cleared before the checks, so that
  // neither the setup nor the test's own reporting is refused memory.
  gRefuseAllocationsAbove = std::size_t{1} << 18;  // the layer's vectors are 512 KiB each
  try {
    loaded.Serialize(ar);
  } catch (int e) {
    // Serialize reports failure as an int, so the cause has to be asked from the archive
    // afterwards.
    thrown = e;
  }
  gRefuseAllocationsAbove = 0;
  EXPECT_EQ(thrown, -1);
  EXPECT_EQ(ar.GetFailReason(), Reason::OutOfMemory);
  EXPECT_EQ(ar.GetFailMessage(), "out of memory");
}

TEST(ArchiveOutOfMemory, AStreamTooLargeForMemorySaysOutOfMemory) {
  std::string bytes = SampleArchive();
  // Goes in before the end marker and checksum, the last 5 bytes, so the signature and version
  // stay valid and the archive grows by 1 MiB.
  bytes.insert(bytes.size() - 5,
               std::string(std::size_t{1} << 20, '\x03'));  // not parsed: refused earlier
  std::istringstream in(bytes);
  QeRTArchive ar(in);
  int i = 0;
  // 512 KiB is below the size of the archive but well above what small allocations need.
  gRefuseAllocationsAbove = std::size_t{1} << 19;
  const Reason reason = ReasonOf([&] { ar >> i; });
  gRefuseAllocationsAbove = 0;
  // The inserted bytes were never resealed, yet the reason is memory and not the checksum, so the
  // refusal happened before the checksum was compared.
  EXPECT_EQ(reason, Reason::OutOfMemory);
  EXPECT_EQ(ar.GetFailMessage(), "out of memory");
}

}  // namespace
