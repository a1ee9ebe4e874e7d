// Building blocks of an archive record, for the library's own classes and
// for layer types written outside it. Header-only: it uses nothing but the
// public QeRTArchive.
//
// A record is a start tag, a version, the items, an end tag. One Serialize
// does both directions; the archive decides. A layer type's whole record:
//
//   void Serialize(QeRTArchive& ar) override {
//     QeRecord::Guarded(ar, [&] {
//       QeRecord::Frame frame(ar, L"<StartMyLayer>", L"<EndMyLayer>", GetVersion());
//       CQeLayer::Serialize(ar);
//       QeRecord::Item(ar, m_gain);
//       frame.End();
//     });
//   }
//
// Failure contract: whatever goes wrong inside Guarded (a tag or version
// check here, an archive error, an allocation failure, a nested record, a
// plain `throw -1`) leaves it as a thrown int -1, the only failure a store or
// a load reports, and the archive keeps why (QeRTArchive::GetFailMessage):
// the first failure recorded counts, so the innermost reason wins.
#pragma once

#include <qennrt/persistence/QeArchiveError.h>
#include <qennrt/persistence/QeRTArchive.h>

#include <cstring>
#include <cwchar>
#include <exception>
#include <new>
#include <string>

namespace QeRecord {

// Keeps reason and message on the archive and throws int -1.
[[noreturn]] inline void Fail(QeRTArchive& ar, QeArchiveError::Reason reason,
                              const std::string& message) {
  ar.RecordFailure(reason, message);
  throw -1;
}

// A record whose items are not what they should be: "damaged: " + what.
[[noreturn]] inline void Damaged(QeRTArchive& ar, const std::string& what) {
  Fail(ar, QeArchiveError::BadRecord, "damaged: " + what);
}

// Runs body; any exception it raises leaves as int -1, its reason kept.
template <class Body>
void Guarded(QeRTArchive& ar, Body&& body) {
  try {
    body();
  } catch (const QeArchiveError& e) {
    const QeArchiveError::Reason r = e.GetReason();
    // Kinds and counts out of step with a record mean the file is damaged;
    // the archive's own failures already say so.
    const bool itemMismatch = r == QeArchiveError::WrongKind || r == QeArchiveError::EndOfData;
    ar.RecordFailure(r, itemMismatch ? std::string("damaged: ") + e.what() : e.what());
    throw -1;
  } catch (const std::bad_alloc&) {
    ar.RecordFailure(QeArchiveError::OutOfMemory, "out of memory");
    throw -1;
  } catch (const std::exception& e) {
    ar.RecordFailure(QeArchiveError::BadRecord, e.what());
    throw -1;
  } catch (...) {
    ar.RecordFailure(QeArchiveError::BadRecord, ar.IsStoring() ? "a record could not be stored"
                                                               : "damaged: a record did not load");
    throw -1;
  }
}

// A tag as text for a message: code points outside printable ASCII as '?'.
inline std::string Printable(const wchar_t* text) {
  std::string out;
  for (; *text != L'\0'; ++text)
    out += (*text >= 0x20 && *text < 0x7F) ? static_cast<char>(*text) : '?';
  return out;
}
inline std::string Printable(const char* text) {
  std::string out;
  for (; *text != '\0'; ++text) {
    const unsigned char c = static_cast<unsigned char>(*text);
    out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  }
  return out;
}

// Class tags are wide; the vector and matrix tags are narrow.
inline void WriteTag(QeRTArchive& ar, const wchar_t* tag) {
  ar.WriteString(tag);
}
inline void WriteTag(QeRTArchive& ar, const char* tag) {
  ar.WriteString(tag);
}

// Reads a tag (wide into 40 characters, narrow into 20) and fails unless it
// equals tag exactly, terminator included.
inline void ExpectTag(QeRTArchive& ar, const wchar_t* tag) {
  wchar_t buf[40] = {};
  if (ar.ReadString(buf, 39) == nullptr)
    Damaged(ar, "the archive ends where " + Printable(tag) + " should be");
  if (std::wcscmp(buf, tag) != 0)
    Damaged(ar, "expected " + Printable(tag) + ", found " + Printable(buf));
}
inline void ExpectTag(QeRTArchive& ar, const char* tag) {
  char buf[20] = {};
  if (ar.ReadString(buf, 19) == nullptr)
    Damaged(ar, "the archive ends where " + Printable(tag) + " should be");
  if (std::strcmp(buf, tag) != 0)
    Damaged(ar, "expected " + Printable(tag) + ", found " + Printable(buf));
}

// Reads a record version and fails above current, so an older program
// refuses a newer record; any value up to current (0 and negative values
// included) is accepted and returned. record names the record in the message.
inline int ReadVersion(QeRTArchive& ar, int current, const std::string& record) {
  int version = 0;
  ar >> version;
  if (version > current)
    Fail(ar, QeArchiveError::BadVersion,
         "unsupported archive version " + std::to_string(version) + " of " + record);
  return version;
}

// One item in the archive's direction: written when storing, read when
// loading.
template <class T>
void Item(QeRTArchive& ar, T& value) {
  if (ar.IsStoring())
    ar << value;
  else
    ar >> value;
}

// The frame of a class record. Storing: the constructor writes the start tag
// and version, End() the end tag. Loading: the constructor checks the start
// tag and reads the version (above version fails), End() checks the end tag.
class Frame {
 public:
  Frame(QeRTArchive& ar, const wchar_t* startTag, const wchar_t* endTag, int version)
      : ar_(ar), endTag_(endTag), version_(version) {
    if (ar.IsStoring()) {
      WriteTag(ar, startTag);
      ar << version;
    } else {
      ExpectTag(ar, startTag);
      version_ = ReadVersion(ar, version, Printable(startTag));
    }
  }
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  // The version written, or the version the loaded record carries.
  int Version() const { return version_; }

  void End() {
    if (ar_.IsStoring())
      WriteTag(ar_, endTag_);
    else
      ExpectTag(ar_, endTag_);
  }

 private:
  QeRTArchive& ar_;
  const wchar_t* endTag_;
  int version_;
};

}  // namespace QeRecord
