// Building blocks of the archive records: tags, versions, checked counts and
// the resource limits of a load. Internal to the runtime library.
//
// Failure contract: every record body runs under Guarded(), so whatever goes
// wrong inside it (a tag or version check here, an archive error, an
// allocation failure, a nested record) leaves the record as a thrown int -1.
//
// Loads are treated as outside input. A count read from an archive is checked
// against the limits below before it is used; storage whose contents the
// archive does not carry item by item (layer vectors sized by a PE count,
// weight slots that only take slot 0's shape, connection matrices, the static
// network derived at the end) is charged to a per-load budget. Counts that
// are followed by their items (vector and matrix elements, layers,
// connections) are never trusted for an allocation: the items are read first
// and storage is sized by what was actually there, so a count larger than
// the rest of the archive fails when the archive runs out.
//
// Threads: the budget of a load lives in thread-local state, so loads on
// different threads do not share it.
#pragma once

#include <cstdint>
#include <vector>

#include <qennrt/persistence/QeRTArchive.h>

namespace QeRecordIO {

// Limits of a loaded archive, far above any real network
// (docs/archive-format.md lists them with their reasons).
inline constexpr int kMaxElements = 1 << 24;  // vector length, matrix rows, columns, rows x columns
inline constexpr int kMaxPEs = 1 << 20;       // PE count of one layer
inline constexpr int kMaxWeightDepth = 64;    // weight slots of one connection
inline constexpr int kMaxLayers = 256;        // layers of one network
inline constexpr int kMaxNesting = 16;        // network records inside network records
inline constexpr std::int64_t kMaxUncarriedBytes = std::int64_t{256} << 20;  // per load

// Throws the int -1 that reports every failed store or load.
[[noreturn]] void Fail();

// Runs body; any exception it raises leaves as int -1.
template <class Body>
void Guarded(Body&& body) {
  try {
    body();
  } catch (...) {
    throw -1;
  }
}

// Class tags are wide, vector and matrix tags narrow.
void WriteTag(QeRTArchive& ar, const wchar_t* tag);
void WriteTag(QeRTArchive& ar, const char* tag);
// Reads a tag (wide into 40 characters, narrow into 20) and fails unless it
// equals tag exactly, terminator included.
void ExpectTag(QeRTArchive& ar, const wchar_t* tag);
void ExpectTag(QeRTArchive& ar, const char* tag);

// Reads a record version; any value up to 1 is accepted and returned.
int ReadVersion(QeRTArchive& ar);
// Reads an int and fails unless 0 <= value <= max.
int ReadCount(QeRTArchive& ar, int max);

// Reads count items of kind T (double or int). Storage grows with what was
// read, so a count beyond the archive's end allocates no more than the items
// that are there.
template <class T>
std::vector<T> ReadValues(QeRTArchive& ar, int count) {
  std::vector<T> values;
  values.reserve(static_cast<std::size_t>(count < 4096 ? count : 4096));
  for (int k = 0; k < count; ++k) {
    T value;
    ar >> value;
    values.push_back(value);
  }
  return values;
}

// The load in progress on this thread. Every loading record body holds one;
// the outermost starts a fresh budget, nested ones join it.
class LoadScope {
 public:
  LoadScope();
  ~LoadScope();
  LoadScope(const LoadScope&) = delete;
  LoadScope& operator=(const LoadScope&) = delete;

  // Counts bytes against the load's budget; fails when it is exhausted.
  static void Charge(std::int64_t bytes);
  // Bytes charged so far in this load.
  static std::int64_t Charged();
};

// Marks a network record being loaded; fails beyond kMaxNesting levels.
class NetworkNesting {
 public:
  NetworkNesting();
  ~NetworkNesting();
  NetworkNesting(const NetworkNesting&) = delete;
  NetworkNesting& operator=(const NetworkNesting&) = delete;
};

}  // namespace QeRecordIO
