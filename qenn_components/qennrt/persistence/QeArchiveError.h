// The exception every QeRTArchive operation throws when it cannot do its job.
//
// The reason says which check failed, so a host (or a test) can tell a
// damaged file from a program error without parsing the message; the message
// is one line a tool can show after the file name ("damaged: checksum
// mismatch"). A failed Serialize throws int -1 instead, and the archive keeps
// the same reason and message for the host to ask (QeRTArchive::GetFailReason).
// The numeric values are part of the interface: new reasons come last.
#pragma once

#include <qennrt/platform/QeExport.h>

#include <stdexcept>
#include <string>

class QENN_API QeArchiveError : public std::runtime_error {
 public:
  enum Reason {
    BadSignature,      // the stream does not start with the archive signature
    BadVersion,        // a format or record version this build cannot read
    BadChecksum,       // the bytes changed after they were written
    Malformed,         // the items do not parse, or data follows the archive
    BadLength,         // a length larger than the rest of the stream can hold
    EndOfData,         // no item left to read
    WrongKind,         // the next item is of another kind than the one asked for
    ReadFailed,        // the host's stream could not be read
    WriteFailed,       // the host's stream refused a write or a flush
    WrongDirection,    // reading from a storing archive, or writing to a loading one
    Closed,            // the archive was closed
    BadArgument,       // a null string or buffer
    Truncated,         // the stream ends before the archive does
    TooLarge,          // the stream is longer than the archive size limit
    UnknownLayerType,  // a layer type id the layer factory does not know
    BadRecord,         // the items do not form the records they should
    LimitExceeded,     // a count or a cost above the archive limits
    OutOfMemory        // an allocation failed during a store or a load
  };

  QeArchiveError(Reason reason, const std::string& what);
  ~QeArchiveError() override;

  Reason GetReason() const noexcept { return reason_; }

 private:
  Reason reason_;
};
