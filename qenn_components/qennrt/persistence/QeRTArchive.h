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
// Loading: the constructor reads nothing. The first read takes the whole rest
// of the stream into memory, checks signature, version, checksum and the
// shape of every item, and only then hands out items, so a damaged,
// truncated or never-closed stream fails its first read and never yields a
// partly changed model. No length read from the stream is trusted before it
// is checked against the bytes that hold it.
//
// Failures: every operation that cannot do its job throws QeArchiveError,
// with one exception: ReadString at the end of the data returns null. A read
// of the wrong kind, or past the end, consumes nothing. A damaged stream or a
// failed write leaves the archive failed: every later operation throws again.
#pragma once

#include <qennrt/persistence/QeArchiveError.h>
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
  // second Close() does nothing.
  void Close();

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
  QeArchiveError::Reason failReason_ = QeArchiveError::Malformed;
  std::string failWhat_;
  std::uint32_t crc_ = 0;     // storing: running CRC register over the bytes after the signature
  std::string data_;          // loading: every byte after the signature
  std::size_t pos_ = 0;       // loading: offset of the next item in data_
  std::size_t itemsEnd_ = 0;  // loading: offset of the end marker in data_
};
