/*
 * Writes typed items to a host's stream as a kind byte and a little-endian payload, and reads them
 * back. A store sends each item through Emit, which keeps the size limit, and Put, which advances
 * checksum and byte count; FinishStore then seals the stream. A load is lazy: the first read makes
 * CheckReadable run LoadAndVerify over the whole stream, and later reads only compare a kind byte
 * and move pos_. Fail marks the archive failed for good, while misuse such as a null string or a
 * wrong direction throws without changing its state.
 */
#include <qennrt/persistence/QeRTArchive.h>

#include <qennrt/persistence/QeTagArray.h>

#include <array>
#include <bit>
#include <climits>
#include <cstring>
#include <cwchar>
#include <istream>
#include <new>
#include <ostream>
#include <utility>

static_assert(sizeof(int) == 4 && CHAR_BIT == 8, "int items are stored as 32 bits");
static_assert(sizeof(double) == 8, "double items are stored as IEEE binary64");
// Wide items map one wchar_t to one 32-bit unit with no surrogate handling, so a 16-bit wchar_t
// has to stop the build.
static_assert(sizeof(wchar_t) == 4, "wide characters are stored as 32-bit code units");

namespace {

// Layout constants; docs/archive-format.md describes them for readers of the
// bytes. The signature is outside the checksum, everything after it inside.
constexpr char kSignature[8] = {'Q', 'e', 'R', 'T', 'A', '\r', '\n', '\x1A'};
constexpr std::uint32_t kFormatVersion = 1;

// These values stand in stored files, so changing one makes existing archives unreadable. A new
// kind must be added to KindName, DiagnoseChecksumMismatch and LoadAndVerify alike.
enum Kind : unsigned char {
  kInt = 0x01,
  kDouble = 0x02,
  kBool = 0x03,
  kNarrow = 0x04,
  kWide = 0x05,
  kTags = 0x06,
  kEnd = 0xFF,
};

constexpr std::size_t kVersionBytes = 4;
constexpr std::size_t kChecksumBytes = 4;
// What Close() adds after the last item: the end marker and the checksum.
constexpr std::size_t kTrailerBytes = 1 + kChecksumBytes;
// Bytes taken from the host's stream per read while loading.
constexpr std::size_t kChunkBytes = std::size_t{1} << 14;

const char* KindName(unsigned char kind) {
  switch (kind) {
    case kInt:
      return "int";
    case kDouble:
      return "double";
    case kBool:
      return "bool";
    case kNarrow:
      return "narrow string";
    case kWide:
      return "wide string";
    case kTags:
      return "tag array";
    case kEnd:
      return "end of data";
    default:
      return "unknown item";
  }
}

// CRC-32 with the reflected polynomial 0xEDB88320 (the one of zip and PNG).
// The register starts at all ones and is complemented at the end.
constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  // Each entry is the result of pushing one byte value through eight shifts, so UpdateCrc needs
  // one lookup per byte. For n = 128, seven shifts bring the set bit to position 0 and the eighth
  // leaves the polynomial itself.
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}
constexpr std::array<std::uint32_t, 256> kCrcTable = MakeCrcTable();

// Takes and returns the raw register, not yet complemented, so a checksum can be carried over
// several calls and chunks of any size give the same result as one pass.
std::uint32_t UpdateCrc(std::uint32_t reg, const char* bytes, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    reg = kCrcTable[(reg ^ static_cast<unsigned char>(bytes[i])) & 0xFFu] ^ (reg >> 8);
  return reg;
}

// Shifting makes the result independent of the host's byte order: 0x01020304 is stored as 04 03 02
// 01.
void PutU32(char* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xFFu);
}

void PutU64(char* at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xFFu);
}

// A plain char may be signed, so each byte passes through unsigned char first; a sign-extended
// byte would set the higher bits as well.
std::uint32_t GetU32(const char* at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{static_cast<unsigned char>(at[i])} << (8 * i);
  return v;
}

std::uint64_t GetU64(const char* at) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{static_cast<unsigned char>(at[i])} << (8 * i);
  return v;
}

std::string TooLargeMessage(std::int64_t limit) {
  return "larger than the archive size limit of " + std::to_string(limit) + " bytes";
}

std::string At(std::size_t offset) {
  // Offsets in messages count from the start of the stream, signature included.
  return " at byte " + std::to_string(offset + sizeof kSignature);
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and closing

QeRTArchive::QeRTArchive(std::ostream& out) : out_(&out) {
  BeginStore();
}

QeRTArchive::QeRTArchive(std::istream& in) : in_(&in) {}

QeRTArchive::QeRTArchive(std::iostream& io, Mode mode) {
  if (mode == Store) {
    out_ = &io;
    BeginStore();
  } else {
    in_ = &io;
  }
}

void QeRTArchive::BeginStore() {
  // Set before the first write, because a failing write below moves the state on to Failed and
  // that must last.
  state_ = State::Open;
  crc_ = 0xFFFFFFFFu;
  // A failure here is kept and thrown by the first item written or by
  // Close(): constructing an archive never throws.
  try {
    bool ok = false;
    // The inner handler turns a throwing stream into ok == false, so that Fail can record the
    // reason; the outer one then swallows what Fail throws.
    try {
      ok = static_cast<bool>(out_->write(kSignature, sizeof kSignature));
    } catch (...) {
    }
    if (!ok) Fail(QeArchiveError::WriteFailed, "cannot write the signature");
    // The signature bypasses Put, being outside the checksum, yet it counts towards the size
    // limit. The version below goes through Emit and is the first thing the checksum covers.
    bytes_ = sizeof kSignature;
    char version[kVersionBytes];
    PutU32(version, kFormatVersion);
    Emit(version, sizeof version);
  } catch (const QeArchiveError&) {
  }
}

QeRTArchive::~QeRTArchive() {
  // A Closed archive already has its trailer, and a Failed one must stay without it.
  if (out_ != nullptr && state_ == State::Open) {
    try {
      FinishStore();
    } catch (...) {
      // A destructor cannot report; a host that must know calls Close().
    }
  }
}

// Unlike Fail, this does not throw, and it leaves the state of a loading archive alone, so its
// remaining items can still be read.
void QeRTArchive::RecordFailure(QeArchiveError::Reason reason, const std::string& message) {
  if (failed_) return;
  failed_ = true;
  failReason_ = reason;
  failWhat_ = message;
  if (out_ != nullptr && state_ == State::Open) state_ = State::Failed;
}

void QeRTArchive::Close() {
  if (out_ != nullptr) {
    if (state_ == State::Closed) return;
    if (state_ == State::Failed) ThrowFailed();
    FinishStore();
    return;
  }
  // A loading archive closes from any state, even before its first read or after a failed one.
  // Later reads then report Closed, while the first failure reason stays available.
  state_ = State::Closed;
  // Swapping with an empty string gives the memory back; clear() could keep the capacity.
  std::string().swap(data_);
  pos_ = itemsEnd_ = 0;
}

// ---------------------------------------------------------------------------
// Storing

void QeRTArchive::CheckWritable() {
  if (out_ == nullptr)
    throw QeArchiveError(QeArchiveError::WrongDirection, "writing to a loading archive");
  if (state_ == State::Failed) ThrowFailed();
  if (state_ == State::Closed)
    throw QeArchiveError(QeArchiveError::Closed, "writing after Close()");
}

void QeRTArchive::Emit(const char* bytes, std::size_t count) {
  // Room is kept for the trailer, so a sealed archive never exceeds the
  // limit a load applies.
  const std::int64_t room = limits_.maxArchiveBytes - bytes_ - std::int64_t{kTrailerBytes};
  // With a limit of 100 and 90 bytes written, room is 100 - 90 - 5 = 5: an int item fits and the
  // trailer ends at exactly 100, but a double is refused. Negative room, possible once the limit
  // is lowered, is tested first because the cast would turn it into a huge number.
  if (room < 0 || count > static_cast<std::uint64_t>(room))
    Fail(QeArchiveError::TooLarge, TooLargeMessage(limits_.maxArchiveBytes));
  Put(bytes, count);
}

void QeRTArchive::Put(const char* bytes, std::size_t count) {
  bool ok = false;
  try {
    ok = static_cast<bool>(out_->write(bytes, static_cast<std::streamsize>(count)));
  } catch (...) {
    // A stream with exceptions enabled reports by throwing; treat it as any
    // other refused write.
  }
  if (!ok) Fail(QeArchiveError::WriteFailed, "cannot write: the stream refused a write");
  // Checksum and count advance only after the stream took the bytes, so they describe what was
  // really written.
  crc_ = UpdateCrc(crc_, bytes, count);
  bytes_ += static_cast<std::int64_t>(count);
}

void QeRTArchive::FinishStore() {
  const char end = static_cast<char>(kEnd);
  // The end marker uses Put so that the checksum covers it, and skips Emit because the reserved
  // room is meant for these bytes.
  Put(&end, 1);
  char checksum[kChecksumBytes];
  PutU32(checksum, ~crc_);
  bool ok = true;
  try {
    // The checksum cannot cover itself, so it goes straight to the stream. Write and flush are
    // judged together, since a buffered stream may report a full disk only when flushed.
    out_->write(checksum, sizeof checksum);
    out_->flush();
    ok = static_cast<bool>(*out_);
  } catch (...) {
    ok = false;
  }
  if (!ok)
    Fail(QeArchiveError::WriteFailed, "cannot write: the stream refused the checksum or flush");
  bytes_ += static_cast<std::int64_t>(sizeof checksum);
  state_ = State::Closed;
}

void QeRTArchive::Fail(QeArchiveError::Reason reason, const std::string& what) {
  // The state changes even when RecordFailure has already stored a reason. The exception then
  // carries that first reason, not the one passed in here.
  state_ = State::Failed;
  if (!failed_) {
    failed_ = true;
    failReason_ = reason;
    failWhat_ = what;
  }
  std::string().swap(data_);
  pos_ = itemsEnd_ = 0;
  ThrowFailed();
}

void QeRTArchive::ThrowFailed() const {
  throw QeArchiveError(failReason_, failWhat_);
}

QeRTArchive& QeRTArchive::operator<<(int value) {
  CheckWritable();
  // Kind and payload share one buffer and reach the stream in one write: 5 becomes 01 05 00 00 00,
  // and -1 becomes 01 FF FF FF FF because the conversion to unsigned wraps.
  char item[5] = {static_cast<char>(kInt)};
  PutU32(item + 1, static_cast<std::uint32_t>(value));
  Emit(item, sizeof item);
  return *this;
}

QeRTArchive& QeRTArchive::operator<<(double value) {
  CheckWritable();
  char item[9] = {static_cast<char>(kDouble)};
  PutU64(item + 1, std::bit_cast<std::uint64_t>(value));
  Emit(item, sizeof item);
  return *this;
}

QeRTArchive& QeRTArchive::operator<<(bool value) {
  CheckWritable();
  const char item[2] = {static_cast<char>(kBool), static_cast<char>(value ? 1 : 0)};
  Emit(item, sizeof item);
  return *this;
}

namespace {

// Throws without marking the archive failed. That is sound only because each caller asks for the
// length before it emits any byte of the item.
std::uint32_t CheckedLength(std::size_t n) {
  if (n > 0xFFFFFFFFu)
    throw QeArchiveError(QeArchiveError::BadLength, "string too long for one item");
  return static_cast<std::uint32_t>(n);
}

}  // namespace

void QeRTArchive::WriteString(const char* text) {
  CheckWritable();
  if (text == nullptr) throw QeArchiveError(QeArchiveError::BadArgument, "null string");
  const std::size_t n = std::strlen(text);
  char head[5] = {static_cast<char>(kNarrow)};
  PutU32(head + 1, CheckedLength(n));
  // The text goes out directly from the caller's memory after its head. If the text is refused,
  // the head is already in the stream, but the archive is then Failed and is not sealed.
  Emit(head, sizeof head);
  Emit(text, n);
}

void QeRTArchive::WriteString(const wchar_t* text) {
  CheckWritable();
  if (text == nullptr) throw QeArchiveError(QeArchiveError::BadArgument, "null string");
  const std::size_t n = std::wcslen(text);
  // The stored length counts characters, not bytes: a two-character string has length 2 and takes
  // 5 + 8 = 13 bytes.
  std::string item(5 + 4 * n, '\0');
  item[0] = static_cast<char>(kWide);
  PutU32(&item[1], CheckedLength(n));
  for (std::size_t i = 0; i < n; ++i) PutU32(&item[5 + 4 * i], static_cast<std::uint32_t>(text[i]));
  Emit(item.data(), item.size());
}

void QeRTArchive::WriteTags(const QeTagArray& tags) {
  CheckWritable();
  const int count = tags.GetNumTags();
  // The layout is kind, tag count, then a length and the bytes for each tag. Tags "ab" and "c"
  // take 5 + 6 + 5 = 16 bytes. Building the item whole means that a tag that is too long throws
  // before anything is written.
  std::string item(5, '\0');
  item[0] = static_cast<char>(kTags);
  PutU32(&item[1], static_cast<std::uint32_t>(count));
  for (int i = 0; i < count; ++i) {
    const std::string& tag = tags.GetTag(i);
    char length[4];
    PutU32(length, CheckedLength(tag.size()));
    item.append(length, sizeof length);
    item.append(tag);
  }
  Emit(item.data(), item.size());
}

// ---------------------------------------------------------------------------
// Loading

void QeRTArchive::CheckReadable() {
  if (out_ != nullptr)
    throw QeArchiveError(QeArchiveError::WrongDirection, "reading from a storing archive");
  switch (state_) {
    case State::Open:
      return;
    case State::Failed:
      // ThrowFailed does not return, so this case cannot fall into the next one.
      ThrowFailed();
    case State::Closed:
      throw QeArchiveError(QeArchiveError::Closed, "reading after Close()");
    case State::Fresh:
      // Runs once: success leaves the state Open, and a refusal leaves it Failed, so a later read
      // does not touch the stream again.
      LoadAndVerify();
      return;
  }
}

namespace {

struct Diagnosis {
  QeArchiveError::Reason reason;
  const char* message;
};

// A stream whose checksum does not hold either ends early, holds an intact
// archive followed by more bytes, or was changed. Walking its items tells
// the three apart as far as the bytes allow: items that run past the end
// mean cut short; an end marker whose checksum holds, with bytes after it,
// means data after the archive; anything else is damage.
Diagnosis DiagnoseChecksumMismatch(const std::string& data) {
  constexpr Diagnosis kCut{QeArchiveError::Truncated, "cut short"};
  constexpr Diagnosis kDamaged{QeArchiveError::BadChecksum, "damaged: checksum mismatch"};
  const char* d = data.data();
  // The size includes the last four bytes, because in a stream cut short they are ordinary data
  // and not a checksum.
  const std::size_t size = data.size();
  std::size_t p = kVersionBytes;
  auto skip = [&](std::size_t bytes) {
    // p never passes size, so this subtraction cannot wrap, whereas p + bytes could overflow.
    if (size - p < bytes) return false;
    p += bytes;
    return true;
  };
  auto skipCounted = [&](std::size_t unit) {
    if (size - p < 4) return false;
    // Held in 64 bits so that n * unit cannot overflow; the largest wide length times 4 stays
    // below 2^34.
    const std::uint64_t n = GetU32(d + p);
    p += 4;
    return n * unit <= size - p && skip(static_cast<std::size_t>(n * unit));
  };
  for (;;) {
    if (p >= size) return kCut;
    const unsigned char kind = static_cast<unsigned char>(d[p++]);
    bool whole = true;
    switch (kind) {
      case kInt:
        whole = skip(4);
        break;
      case kDouble:
        whole = skip(8);
        break;
      case kBool:
        whole = skip(1);
        break;
      case kNarrow:
        whole = skipCounted(1);
        break;
      case kWide:
        whole = skipCounted(4);
        break;
      case kTags: {
        if (size - p < 4) return kCut;
        const std::uint64_t count = GetU32(d + p);
        p += 4;
        // The count is unverified, but each round either consumes at least four bytes or ends the
        // loop, so the data size bounds the work.
        for (std::uint64_t i = 0; whole && i < count; ++i) whole = skipCounted(1);
        break;
      }
      case kEnd:
        if (size - p < kChecksumBytes) return kCut;
        // p stands just past the end marker, so a match with the next four bytes proves an intact
        // archive in front of the extra ones. With exactly four bytes left, this is the checksum
        // the caller has already found wrong, hence plain damage.
        if (size - p > kChecksumBytes && UpdateCrc(0xFFFFFFFFu, d, p) == ~GetU32(d + p))
          return {QeArchiveError::Malformed, "damaged: data after the end of the archive"};
        return kDamaged;
      default:
        return kDamaged;
    }
    if (!whole) return kCut;
  }
}

}  // namespace

void QeRTArchive::LoadAndVerify() {
  // The signature is checked before anything else is read, and the rest is
  // taken chunk by chunk, so a stream that is no archive, or one longer than
  // the size limit, is refused having cost one chunk beyond what it proved.
  // No item is handed out before the whole stream is known to be intact.
  std::streambuf* buf = in_->rdbuf();
  // The reads below use the stream buffer directly and bypass the stream's own error flags, so an
  // earlier failure has to be noticed here.
  if (buf == nullptr || in_->fail()) Fail(QeArchiveError::ReadFailed, "cannot read the stream");
  const std::int64_t limit = limits_.maxArchiveBytes;
  std::string data;
  std::uint32_t crc = 0xFFFFFFFFu;
  std::size_t crcEnd = 0;  // data[0, crcEnd) is in crc; the last 4 bytes may be the checksum
  try {
    char signature[sizeof kSignature];
    std::streamsize got = 0;
    // A stream buffer may deliver fewer bytes than asked for, so short reads are joined until the
    // signature is full or the source ends.
    while (got < static_cast<std::streamsize>(sizeof signature)) {
      const std::streamsize n = buf->sgetn(signature + got, sizeof signature - got);
      if (n <= 0) break;
      got += n;
    }
    bytes_ = got;
    if (got != static_cast<std::streamsize>(sizeof signature) ||
        std::memcmp(signature, kSignature, sizeof signature) != 0)
      Fail(QeArchiveError::BadSignature, "not a network archive");
    // Storage grows with the bytes that arrived, never ahead of them.
    char chunk[kChunkBytes];
    for (;;) {
      if (bytes_ > limit) Fail(QeArchiveError::TooLarge, TooLargeMessage(limit));
      const std::size_t old = data.size();
      const std::streamsize n = buf->sgetn(chunk, static_cast<std::streamsize>(sizeof chunk));
      if (n <= 0) break;
      data.append(chunk, static_cast<std::size_t>(n));
      bytes_ += n;
      // True only in the round in which the fourth version byte arrives. An unknown version is
      // therefore reported as such, before the checksum or the item layout is judged.
      if (old < kVersionBytes && data.size() >= kVersionBytes) {
        const std::uint32_t version = GetU32(data.data());
        if (version != kFormatVersion)
          Fail(QeArchiveError::BadVersion,
               "unsupported archive version " + std::to_string(version));
      }
      if (data.size() > crcEnd + kChecksumBytes) {
        // The newest four bytes are held back until more arrive. After a first chunk of 16384
        // bytes the register covers 16380; ten more bytes move that to 16390.
        const std::size_t end = data.size() - kChecksumBytes;
        crc = UpdateCrc(crc, data.data() + crcEnd, end - crcEnd);
        crcEnd = end;
      }
    }
  } catch (const QeArchiveError&) {
    // Refusals raised by Fail inside the loop pass through unchanged; only exceptions from
    // elsewhere are translated below.
    throw;
  } catch (const std::bad_alloc&) {
    Fail(QeArchiveError::OutOfMemory, "out of memory");
  } catch (...) {
    Fail(QeArchiveError::ReadFailed, "cannot read the stream");
  }
  if (bytes_ > limit) Fail(QeArchiveError::TooLarge, TooLargeMessage(limit));

  const std::size_t size = data.size();
  // The smallest archive, one without items, has 4 + 1 + 4 = 9 bytes after the signature. The test
  // also keeps the subtractions below from wrapping.
  if (size < kVersionBytes + 1 + kChecksumBytes) Fail(QeArchiveError::Truncated, "cut short");
  if (~crc != GetU32(data.data() + size - kChecksumBytes)) {
    const Diagnosis diagnosis = DiagnoseChecksumMismatch(data);
    Fail(diagnosis.reason, diagnosis.message);
  }

  // The checksum holds; now make sure every item parses, so that item reads
  // below need no more than a kind check. Lengths are compared with the bytes
  // left before anything depends on them.
  const std::size_t limitPos = size - kChecksumBytes;
  const char* d = data.data();
  std::size_t p = kVersionBytes;
  auto need = [&](std::size_t bytes, std::size_t item) {
    if (limitPos - p < bytes) Fail(QeArchiveError::Malformed, "damaged: item cut short" + At(item));
  };
  auto length = [&](std::size_t unit, std::size_t item) {
    need(4, item);
    const std::uint32_t n = GetU32(d + p);
    p += 4;
    // Dividing the room avoids the overflow that multiplying n could cause: with 10 bytes left and
    // unit 4, at most 2 units are accepted.
    if (n > (limitPos - p) / unit)
      Fail(QeArchiveError::BadLength,
           "damaged: length " + std::to_string(n) + " exceeds the data left" + At(item));
    return static_cast<std::size_t>(n);
  };
  for (;;) {
    need(1, p);
    const std::size_t item = p;
    const unsigned char kind = static_cast<unsigned char>(d[p++]);
    switch (kind) {
      case kInt:
        need(4, item);
        p += 4;
        break;
      case kDouble:
        need(8, item);
        p += 8;
        break;
      case kBool:
        need(1, item);
        if (static_cast<unsigned char>(d[p]) > 1)
          Fail(QeArchiveError::Malformed, "damaged: bool neither 0 nor 1" + At(item));
        p += 1;
        break;
      case kNarrow: {
        const std::size_t n = length(1, item);
        // ReadString returns null-terminated text, so an inner null would silently shorten the
        // string for its reader.
        if (std::memchr(d + p, '\0', n) != nullptr)
          Fail(QeArchiveError::Malformed, "damaged: null character inside a string" + At(item));
        p += n;
        break;
      }
      case kWide: {
        const std::size_t n = length(4, item);
        for (std::size_t i = 0; i < n; ++i, p += 4)
          if (GetU32(d + p) == 0)
            Fail(QeArchiveError::Malformed, "damaged: null character inside a string" + At(item));
        break;
      }
      case kTags: {
        const std::size_t count = length(4, item);  // each tag takes at least its length
        // length() itself moves p past the four length bytes. The right side of += is evaluated
        // first, so the tag's size is added to the p already moved.
        for (std::size_t i = 0; i < count; ++i) p += length(1, item);
        break;
      }
      case kEnd:
        // The marker must stand directly before the checksum; anything between them is refused
        // although the checksum holds.
        if (p != limitPos)
          Fail(QeArchiveError::Malformed, "damaged: data after the end marker" + At(item));
        // The members are filled only after the walk has reached the end marker. itemsEnd_ is the
        // marker's own offset, so AtEnd() stops the reads in front of it.
        data_ = std::move(data);
        pos_ = kVersionBytes;
        itemsEnd_ = item;
        state_ = State::Open;
        return;
      default:
        Fail(QeArchiveError::Malformed,
             "damaged: unknown item kind " + std::to_string(kind) + At(item));
    }
  }
}

const char* QeRTArchive::TakeItem(unsigned char kind, const char* what) {
  CheckReadable();
  if (AtEnd())
    throw QeArchiveError(QeArchiveError::EndOfData, std::string("no item left to read as ") + what);
  const unsigned char found = static_cast<unsigned char>(data_[pos_]);
  if (found != kind)
    throw QeArchiveError(QeArchiveError::WrongKind,
                         std::string("expected ") + what + ", found " + KindName(found) + At(pos_));
  // Points at the payload inside data_ and leaves pos_ alone. The caller decodes first and then
  // advances by the whole item, 5 bytes for an int or 9 for a double, so a read that throws
  // consumes nothing.
  return data_.data() + pos_ + 1;
}

QeRTArchive& QeRTArchive::operator>>(int& value) {
  const char* p = TakeItem(kInt, "int");
  value = static_cast<int>(GetU32(p));
  pos_ += 5;
  return *this;
}

QeRTArchive& QeRTArchive::operator>>(double& value) {
  const char* p = TakeItem(kDouble, "double");
  value = std::bit_cast<double>(GetU64(p));
  pos_ += 9;
  return *this;
}

QeRTArchive& QeRTArchive::operator>>(bool& value) {
  const char* p = TakeItem(kBool, "bool");
  value = *p != 0;
  pos_ += 2;
  return *this;
}

namespace {

// Copies up to size characters of a verified string item and terminates.
// Returns the item's total size in bytes.
template <typename Char>
std::size_t CopyString(const char* item, Char* buf, unsigned int size) {
  const unsigned char kind = static_cast<unsigned char>(item[0]);
  const std::size_t n = GetU32(item + 1);
  // Only the copy is cut; the return value uses the full n, so the whole item is consumed. "Hello"
  // read with size 3 yields "Hel" and still moves pos_ by 10.
  const std::size_t keep = n < size ? n : size;
  const char* chars = item + 5;
  if (kind == kNarrow) {
    for (std::size_t i = 0; i < keep; ++i)
      buf[i] = static_cast<Char>(static_cast<unsigned char>(chars[i]));
    buf[keep] = Char(0);
    return 5 + n;
  }
  // Only the wide ReadString gets here, since the narrow one refuses wide items before it calls
  // this.
  for (std::size_t i = 0; i < keep; ++i) buf[i] = static_cast<Char>(GetU32(chars + 4 * i));
  buf[keep] = Char(0);
  return 5 + 4 * n;
}

}  // namespace

char* QeRTArchive::ReadString(char* buf, unsigned int size) {
  if (buf == nullptr) throw QeArchiveError(QeArchiveError::BadArgument, "null buffer");
  // Emptied before any check that can throw, so the caller finds an empty string after a failure
  // and also at the end of the data.
  buf[0] = '\0';
  CheckReadable();
  if (AtEnd()) return nullptr;
  const char* item = data_.data() + pos_;
  // The kind is already known to differ, so TakeItem is called just to throw WrongKind with the
  // usual message and does not return.
  if (static_cast<unsigned char>(*item) != kNarrow) TakeItem(kNarrow, "narrow string");
  pos_ += CopyString(item, buf, size);
  return buf;
}

wchar_t* QeRTArchive::ReadString(wchar_t* buf, unsigned int size) {
  if (buf == nullptr) throw QeArchiveError(QeArchiveError::BadArgument, "null buffer");
  buf[0] = L'\0';
  CheckReadable();
  if (AtEnd()) return nullptr;
  const char* item = data_.data() + pos_;
  const unsigned char kind = static_cast<unsigned char>(*item);
  // As in the narrow form, this call only throws; both string kinds have been ruled out.
  if (kind != kNarrow && kind != kWide) TakeItem(kWide, "string");
  pos_ += CopyString(item, buf, size);
  return buf;
}

void QeRTArchive::ReadTags(QeTagArray& tags) {
  const char* p = TakeItem(kTags, "tag array");
  const std::size_t count = GetU32(p);
  p += 4;
  // Collecting into a local array keeps the caller's tags and pos_ unchanged if an allocation
  // fails halfway.
  QeTagArray loaded;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t n = GetU32(p);
    loaded.AddTag(std::string(p + 4, n));
    p += 4 + n;
  }
  tags = std::move(loaded);
  // p has walked past the last tag, so its distance from the start of data_ is the offset of the
  // next item.
  pos_ = static_cast<std::size_t>(p - data_.data());
}
