// The library's own record mechanics on top of QeRecord.h: counts checked
// against the archive's limits, and the budgets of one store or load.
// Internal to the runtime library.
//
// Loads are treated as outside input. A count read from an archive is checked
// against the archive's QeArchiveLimits before it is used; storage whose
// contents the archive does not carry item by item (layer vectors sized by a
// PE count, weight slots that only take slot 0's shape, connection matrices,
// the static network derived at the end) is charged to a per-load budget, and
// so is the decomposition work of the steady-state gains. Counts that are
// followed by their items (vector and matrix elements, layers, connections)
// are never trusted for an allocation: the items are read first and storage
// is sized by what was actually there.
//
// Stores apply the same checks and charge the same budgets in the same
// order, so a store fails exactly where a load of its bytes would.
//
// Threads: the budgets live in thread-local state, so stores and loads on
// different threads do not share them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <qennrt/persistence/QeArchiveLimits.h>
#include <qennrt/persistence/QeRTArchive.h>
#include <qennrt/persistence/QeRecord.h>

class CQeNN;

namespace QeRecordIO {

using QeRecord::Damaged;
using QeRecord::ExpectTag;
using QeRecord::Fail;
using QeRecord::Guarded;
using QeRecord::WriteTag;

// Reads a record version of the library's classes (all at version 1).
int ReadVersion(QeRTArchive& ar, const char* record);

// Reads an int and fails unless 0 <= value <= max: "damaged: negative
// <what>" below, "<what> <value> above the limit of <max>" above.
int ReadCount(QeRTArchive& ar, int max, const char* what);
// The same check for a count about to be stored.
void CheckCount(QeRTArchive& ar, std::int64_t value, std::int64_t max, const char* what);

// The shape every weight slot of a connection from a source of sourceDim
// PEs into a sink of sinkDim PEs has: no elements when either side has no
// PEs, else sinkDim x sourceDim (full) or 1 x min(sinkDim, sourceDim)
// (corresponding).
void ConnectionShape(bool full, int sinkDim, int sourceDim, int* rows, int* cols);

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

// The store or load in progress on this thread. Every record body holds one;
// the outermost starts fresh budgets, nested ones join them.
class RecordScope {
 public:
  RecordScope();
  ~RecordScope();
  RecordScope(const RecordScope&) = delete;
  RecordScope& operator=(const RecordScope&) = delete;

  // True when no record is in progress on this thread.
  static bool Idle();
  // Counts bytes against the uncarried-storage budget of ar's limits.
  static void Charge(QeRTArchive& ar, std::int64_t bytes);
  // Bytes charged so far.
  static std::int64_t Charged();
  // Counts decomposition work (n^3 for an n x n gain) against
  // ar's GainWorkBound().
  static void ChargeGainWork(QeRTArchive& ar, std::int64_t work);
};

// Marks a network record being stored or loaded; fails beyond the nesting
// limit. Also collects what the static form of the network would cost: the
// gain work and gain storage of its whole subtree, which Finish() passes on
// to the enclosing network, and the storage charged while it was read.
class NetworkNesting {
 public:
  explicit NetworkNesting(QeRTArchive& ar);
  ~NetworkNesting();
  NetworkNesting(const NetworkNesting&) = delete;
  NetworkNesting& operator=(const NetworkNesting&) = delete;

  // The gain of one of this network's own self-fed connections.
  void AddGain(std::int64_t work, std::int64_t bytes) {
    subtreeWork_ += work;
    subtreeGainBytes_ += bytes;
  }
  std::int64_t SubtreeGainWork() const { return subtreeWork_; }
  std::int64_t SubtreeGainBytes() const { return subtreeGainBytes_; }
  // Bytes charged since this record began, static forms of nested networks
  // left out: a static form clones the layers, not their static forms.
  std::int64_t ChargedWithin() const;
  // Charges the static form: what was charged within, and the subtree's gains.
  void ChargeStaticForm(QeRTArchive& ar);
  // The record is complete: its subtree's gains become part of the parent's.
  void Finish();

 private:
  NetworkNesting* parent_;
  std::int64_t chargedBefore_;
  std::int64_t staticBefore_;
  std::int64_t subtreeWork_ = 0;
  std::int64_t subtreeGainBytes_ = 0;
};

// The place (i, j) of the connection whose record is being stored or loaded
// inside a network, for the connection record's messages; (-1, -1) outside.
class ConnectionPlace {
 public:
  ConnectionPlace(int i, int j);
  ~ConnectionPlace();
  ConnectionPlace(const ConnectionPlace&) = delete;
  ConnectionPlace& operator=(const ConnectionPlace&) = delete;

  // "connection (i, j)", or "a connection" outside a network.
  static std::string Name();

 private:
  int savedI_;
  int savedJ_;
};

// Stores net, with n slots per connection, into a sink that only counts,
// under limits. Returns true when it would store; otherwise false, with the
// reason and message of the failure.
bool DryStore(CQeNN& net, int n, const QeArchiveLimits& limits, QeArchiveError::Reason* reason,
              std::string* message);

}  // namespace QeRecordIO
