// Record helpers of the layer library (internal): the same checks as the
// runtime library's own records, whose helpers are not exported.
#pragma once

#include <cwchar>

#include <qennrt/persistence/QeRTArchive.h>

namespace qennlayers {

// Runs body; any exception it raises leaves as the int -1 that reports
// every failed store or load.
template <class Body>
void Guarded(Body&& body) {
  try {
    body();
  } catch (...) {
    throw -1;
  }
}

// Reads a wide tag into 40 characters and fails unless it equals tag
// exactly, terminator included.
inline void ExpectTag(QeRTArchive& ar, const wchar_t* tag) {
  wchar_t buffer[40] = {};
  if (ar.ReadString(buffer, 40) == nullptr || std::wcscmp(buffer, tag) != 0) throw -1;
}

// Reads a record version: any value up to `newest` is accepted.
inline void ReadVersion(QeRTArchive& ar, int newest) {
  int version = 0;
  ar >> version;
  if (version > newest) throw -1;
}

}  // namespace qennlayers
