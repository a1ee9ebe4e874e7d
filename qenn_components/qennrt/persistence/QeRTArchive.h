// A sequential, typed archive of items over a host's byte stream.
//
// Every persistent class stores and loads itself through one archive: items
// come back in the order they were written, each read by the operation of the
// kind that wrote it. The byte format (docs/archive-format.md) is the same on
// every host: fixed widths, little-endian, wide characters as 32-bit code
// units, every item tagged with its kind.
//
// Ownership: the host owns the stream, opens it before and closes it after
// the archive; the stream must outlive every operation of the archive,
// including its destructor unless Close() was called first. An archive is
// neither copyable nor movable and is used by one thread at a time.
//
// Storing: the constructor writes the signature and format version; Close()
// (or the destructor, which never throws) ends the data with a CRC-32 of
// every byte after the signature and flushes the stream.
//
// Loading: the constructor reads nothing. The first read checks the
// signature, then takes the rest of the stream into memory as it arrives,
// refusing it as soon as it is longer than the size limit, and checks
// version, checksum and the shape of every item; only then are items handed
// out, so a damaged, truncated or never-closed stream fails its first read
// and never yields a partly changed model. No length read from the stream is
// trusted before it is checked against the bytes that hold it.
//
// Limits: every archive carries a QeArchiveLimits, the defaults unless the
// host sets its own before the first item. The archive applies the size
// limit; the records stored and loaded through it apply the rest.
//
// Failures: every operation that cannot do its job throws QeArchiveError,
// with one exception: ReadString at the end of the data returns null. A read
// of the wrong kind, or past the end, consumes nothing. A damaged stream or a
// failed write leaves the archive failed: every later operation throws again.
// A record that fails (Serialize throws int -1) leaves its reason here as
// well: GetFailReason() and GetFailMessage() tell the host why, the first
// failure counting. A storing archive whose record failed takes no more
// items and is never sealed, so what it wrote never loads; Close() then
// throws QeArchiveError with that reason.
#pragma once

#include <qennrt/persistence/QeArchiveError.h>
#include <qennrt/persistence/QeArchiveLimits.h>
#include <qennrt/platform/QeExport.h>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

class QeRTArchive;
class QeTagArray;

// The tag-array item: one item holding every tag (QeTagArray.h).
QENN_API QeRTArchive& operator<<(QeRTArchive& ar, QeTagArray& tags);
QENN_API QeRTArchive& operator>>(QeRTArchive& ar, QeTagArray& tags);

class QENN_API QeRTArchive {
 public:
  enum Mode { Load = 0, Store = 1 };

  explicit QeRTArchive(std::ostream& out);    // a storing archive
  explicit QeRTArchive(std::istream& in);     // a loading archive
  QeRTArchive(std::iostream& io, Mode mode);  // a stream that reads and writes: say which
  QeRTArchive(std::iostream&) = delete;       // ... so a std::stringstream alone is a clear error
  QeRTArchive(const QeRTArchive&) = delete;
  QeRTArchive& operator=(const QeRTArchive&) = delete;
  ~QeRTArchive();  // a storing archive closes itself; never throws

  // The direction, fixed at construction; Close() does not change it.
  bool IsStoring() const { return out_ != nullptr; }

  // Storing: writes the checksum and flushes the host's stream. Loading:
  // releases the loaded bytes. Afterwards every item operation throws; a
  // second Close() does nothing. A failure here, or an earlier one, throws
  // QeArchiveError (never int -1: Close is the archive's, not a record's).
  void Close();

  // The limits of this archive (QeArchiveLimits.h). SetLimits applies to
  // every item from then on; a loading archive checks its size limit at its
  // first read, so set it before.
  void SetLimits(const QeArchiveLimits& limits) { limits_ = limits; }
  const QeArchiveLimits& GetLimits() const { return limits_; }

  // Storing: bytes written so far, the signature included. Loading: bytes
  // taken from the stream so far.
  std::int64_t GetByteCount() const { return bytes_; }

  // Why the archive, or a record stored or loaded through it, failed.
  // HasFailed() is false until something fails; the reason and message are
  // those of the first failure. The message is one line without the file
  // name: "damaged: checksum mismatch", "cut short", "unknown layer type
  // CQePoly3Layer (is libqemo_polnet.so installed?)".
  bool HasFailed() const { return failed_; }
  QeArchiveError::Reason GetFailReason() const { return failReason_; }
  const std::string& GetFailMessage() const { return failWhat_; }
  // Keeps reason and message unless a failure is already kept. Records call
  // it before they throw int -1 (QeRecord.h); a storing archive stops taking
  // items.
  void RecordFailure(QeArchiveError::Reason reason, const std::string& message);

  QeRTArchive& operator<<(int value);
  QeRTArchive& operator>>(int& value);
  QeRTArchive& operator<<(double value);  // the bit pattern, NaN payloads and -0.0 included
  QeRTArchive& operator>>(double& value);
  QeRTArchive& operator<<(bool value);
  QeRTArchive& operator>>(bool& value);

  // A null-terminated string; the terminator is not stored.
  void WriteString(const char* text);
  void WriteString(const wchar_t* text);

  // Reads the next string item into buf, which must hold size + 1
  // characters: at most size characters are stored, then a terminator, so a
  // longer string is cut to its first size characters. The wide form also
  // reads a narrow string, widening each byte to the code point of the same
  // value; the narrow form reads only narrow strings. Returns buf, or null
  // when no item is left. On a failure buf holds the empty string.
  char* ReadString(char* buf, unsigned int size);
  wchar_t* ReadString(wchar_t* buf, unsigned int size);

 private:
  friend QeRTArchive& operator<<(QeRTArchive&, QeTagArray&);
  friend QeRTArchive& operator>>(QeRTArchive&, QeTagArray&);

  enum class State : unsigned char { Fresh, Open, Failed, Closed };

  void WriteTags(const QeTagArray& tags);
  void ReadTags(QeTagArray& tags);

  void BeginStore();
  void CheckWritable();
  void Emit(const char* bytes, std::size_t count);
  void Put(const char* bytes, std::size_t count);
  void FinishStore();
  [[noreturn]] void Fail(QeArchiveError::Reason reason, const std::string& what);
  [[noreturn]] void ThrowFailed() const;

  void CheckReadable();
  void LoadAndVerify();
  const char* TakeItem(unsigned char kind, const char* what);
  bool AtEnd() const { return pos_ >= itemsEnd_; }

  std::ostream* out_ = nullptr;
  std::istream* in_ = nullptr;
  State state_ = State::Fresh;
  QeArchiveLimits limits_;
  std::int64_t bytes_ = 0;
  bool failed_ = false;
  QeArchiveError::Reason failReason_ = QeArchiveError::Malformed;
  std::string failWhat_;
  std::uint32_t crc_ = 0;     // storing: running CRC register over the bytes after the signature
  std::string data_;          // loading: every byte after the signature
  std::size_t pos_ = 0;       // loading: offset of the next item in data_
  std::size_t itemsEnd_ = 0;  // loading: offset of the end marker in data_
};
