/*
 * Keeps the running totals of one store or load in thread-local state and fails the record once a
 * count, a byte charge, gain work or nesting depth passes the archive's limits. RecordScope starts
 * or joins the totals, NetworkNesting links nested networks through parent pointers, and
 * ConnectionPlace remembers the current connection for messages. Their destructors undo the depth,
 * link and place, so the state also unwinds when a failure throws. DryStore runs a whole store
 * through the same checks into a stream that discards its bytes.
 */
#include <qennrt/persistence/QeRecordIO.h>

#include <qennrt/network/CQeNN.h>

#include <ostream>
#include <streambuf>

namespace QeRecordIO {

namespace {

struct RecordState {
  int scopes = 0;
  int networks = 0;
  std::int64_t charged = 0;
  std::int64_t staticCharged = 0;  // part of charged: static forms
  std::int64_t gainWork = 0;
  // Not owned: the innermost live NetworkNesting on this thread, null outside a network.
  NetworkNesting* innermost = nullptr;
  int connectionI = -1;
  int connectionJ = -1;
};

thread_local RecordState tRecord;

// Rounds down: 1572864 bytes print as "1 MiB".
std::string Mebibytes(std::int64_t bytes) {
  return std::to_string(bytes >> 20) + " MiB";
}

// Takes every byte and keeps none: a dry store's stream.
class CountingBuffer : public std::streambuf {
 protected:
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
  // Returning eof would report a failed write, so not_eof maps it to another value.
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
};

}  // namespace

int ReadVersion(QeRTArchive& ar, const char* record) {
  return QeRecord::ReadVersion(ar, 1, std::string("the ") + record + " record");
}

int ReadCount(QeRTArchive& ar, int max, const char* what) {
  int value = 0;
  ar >> value;
  CheckCount(ar, value, max, what);
  return value;
}

void CheckCount(QeRTArchive& ar, std::int64_t value, std::int64_t max, const char* what) {
  if (value < 0) Damaged(ar, std::string("negative ") + what + " " + std::to_string(value));
  if (value > max)
    Fail(ar, QeArchiveError::LimitExceeded,
         std::string(what) + " " + std::to_string(value) + " above the limit of " +
             std::to_string(max));
}

void ConnectionShape(bool full, int sinkDim, int sourceDim, int* rows, int* cols) {
  *rows = 0;
  *cols = 0;
  // With sinkDim 3 and sourceDim 5 the shape is 3 x 5 when full and 1 x 3 otherwise; a dimension
  // below 1 leaves 0 x 0.
  if (sinkDim < 1 || sourceDim < 1) return;
  *rows = full ? sinkDim : 1;
  *cols = full ? sourceDim : (sinkDim < sourceDim ? sinkDim : sourceDim);
}

RecordScope::RecordScope() {
  // The totals are reset on entry, not on exit, so Charged() still gives the last total after the
  // outermost scope ends.
  if (tRecord.scopes++ == 0) {
    tRecord.charged = 0;
    tRecord.staticCharged = 0;
    tRecord.gainWork = 0;
  }
}

RecordScope::~RecordScope() {
  --tRecord.scopes;
}

bool RecordScope::Idle() {
  return tRecord.scopes == 0;
}

void RecordScope::Charge(QeRTArchive& ar, std::int64_t bytes) {
  const std::int64_t limit = ar.GetLimits().maxUncarriedBytes;
  // Comparing with what is left avoids overflow in the sum. With a limit of 100 and 70 charged, 30
  // passes and 31 fails, leaving the total at 70.
  if (bytes < 0 || bytes > limit - tRecord.charged)
    Fail(ar, QeArchiveError::LimitExceeded,
         "the network needs more than the " + Mebibytes(limit) +
             " a load may allocate beyond what its archive holds");
  tRecord.charged += bytes;
}

std::int64_t RecordScope::Charged() {
  return tRecord.charged;
}

void RecordScope::ChargeGainWork(QeRTArchive& ar, std::int64_t work) {
  const std::int64_t limit = ar.GetLimits().GainWorkBound();
  if (work < 0 || work > limit - tRecord.gainWork)
    Fail(ar, QeArchiveError::LimitExceeded,
         "self-fed full connections beyond the limit of " +
             std::to_string(ar.GetLimits().maxSelfFedPEs) +
             " PEs whose steady-state gains a load computes");
  tRecord.gainWork += work;
}

NetworkNesting::NetworkNesting(QeRTArchive& ar)
    : parent_(tRecord.innermost),
      chargedBefore_(tRecord.charged),
      staticBefore_(tRecord.staticCharged) {
  const int bound = ar.GetLimits().NestingBound();
  // Must come before the state changes: a constructor that throws gets no destructor call to undo
  // them.
  if (tRecord.networks >= bound)
    Fail(ar, QeArchiveError::LimitExceeded,
         "networks nested more than " + std::to_string(bound) + " deep");
  ++tRecord.networks;
  tRecord.innermost = this;
}

NetworkNesting::~NetworkNesting() {
  --tRecord.networks;
  tRecord.innermost = parent_;
}

std::int64_t NetworkNesting::ChargedWithin() const {
  // If the total rose from 100 to 180 and 30 of that were static forms, the result is 50.
  return (tRecord.charged - chargedBefore_) - (tRecord.staticCharged - staticBefore_);
}

void NetworkNesting::ChargeStaticForm(QeRTArchive& ar) {
  // Computed once, before charging moves the total. Adding the same amount to both counters leaves
  // ChargedWithin() unchanged afterwards.
  const std::int64_t bytes = ChargedWithin() + subtreeGainBytes_;
  RecordScope::Charge(ar, bytes);
  tRecord.staticCharged += bytes;
  RecordScope::ChargeGainWork(ar, subtreeWork_);
}

// Kept apart from the destructor, so a record that fails midway passes nothing on. A second call
// would add the gains twice.
void NetworkNesting::Finish() {
  if (parent_ == nullptr) return;
  parent_->subtreeWork_ += subtreeWork_;
  parent_->subtreeGainBytes_ += subtreeGainBytes_;
}

// Saves the enclosing place, so a network nested inside a connection gives it back when done.
ConnectionPlace::ConnectionPlace(int i, int j)
    : savedI_(tRecord.connectionI), savedJ_(tRecord.connectionJ) {
  tRecord.connectionI = i;
  tRecord.connectionJ = j;
}

ConnectionPlace::~ConnectionPlace() {
  tRecord.connectionI = savedI_;
  tRecord.connectionJ = savedJ_;
}

std::string ConnectionPlace::Name() {
  if (tRecord.connectionI < 0) return "a connection";
  std::string name("connection (");
  name.append(std::to_string(tRecord.connectionI)).append(", ");
  name.append(std::to_string(tRecord.connectionJ)).push_back(')');
  return name;
}

bool DryStore(CQeNN& net, int n, const QeArchiveLimits& limits, QeArchiveError::Reason* reason,
              std::string* message) {
  CountingBuffer counter;
  std::ostream sink(&counter);
  QeRTArchive dry(sink);
  dry.SetLimits(limits);
  try {
    // Held open around the network, so the network's own store sees a
    // store in progress and does not start another dry run.
    RecordScope scope;
    net.Serialize(dry, n);
    dry.Close();
    return true;
  } catch (...) {
    // The details come from the archive, because the exception itself may be only an int. Either
    // pointer may be null.
    if (reason != nullptr) *reason = dry.GetFailReason();
    if (message != nullptr) *message = dry.GetFailMessage();
    return false;
  }
}

}  // namespace QeRecordIO
