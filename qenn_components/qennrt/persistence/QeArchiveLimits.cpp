/*
 * Derives the gain-work budget by cubing one limit, and judges a network by running a trial store.
 */
#include <qennrt/persistence/QeArchiveLimits.h>

#include <qennrt/persistence/QeRecordIO.h>

#include <limits>

std::int64_t QeArchiveLimits::GainWorkBound() const {
  // A negative limit counts as 0; the default 384 gives 56,623,104.
  const std::int64_t n = maxSelfFedPEs > 0 ? maxSelfFedPEs : 0;
  // 2^21 cubed is the largest cube an int64 holds.
  if (n >= (std::int64_t{1} << 21)) return std::numeric_limits<std::int64_t>::max();
  return n * n * n;
}

bool QeArchiveLimits::Admits(CQeNN& net, std::string* why, int slots) const {
  QeArchiveError::Reason reason = QeArchiveError::BadRecord;
  std::string message;
  const bool ok = QeRecordIO::DryStore(net, slots, *this, &reason, &message);
  if (!ok && why != nullptr) *why = message;
  return ok;
}
