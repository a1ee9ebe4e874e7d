// The exception every QeRTArchive operation throws when it cannot do its job.
//
// The reason says which check failed, so a host (or a test) can tell a
// damaged file from a program error without parsing the message. The archive
// never reports a failure any other way: no error codes, no stream states.
#pragma once

#include <qennrt/platform/QeExport.h>

#include <stdexcept>
#include <string>

class QENN_API QeArchiveError : public std::runtime_error {
 public:
  enum Reason {
    BadSignature,    // the stream does not start with the archive signature
    BadVersion,      // a format version this build cannot read
    BadChecksum,     // damaged, truncated, extended, or never closed
    Malformed,       // sealed correctly, but the items do not parse
    BadLength,       // a length larger than the rest of the stream can hold
    EndOfData,       // no item left to read
    WrongKind,       // the next item is of another kind than the one asked for
    ReadFailed,      // the host's stream could not be read
    WriteFailed,     // the host's stream refused a write or a flush
    WrongDirection,  // reading from a storing archive, or writing to a loading one
    Closed,          // the archive was closed
    BadArgument      // a null string or buffer
  };

  QeArchiveError(Reason reason, const std::string& what);
  ~QeArchiveError() override;

  Reason GetReason() const noexcept { return reason_; }

 private:
  Reason reason_;
};
