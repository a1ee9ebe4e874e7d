// Early stopping over the epochs of one training run: keeps the weights of
// the epoch with the lowest monitored error and says when to stop.
//
// An epoch's error counts as lower when it is below best * (1 -
// minImprovement); the first epoch recorded is always the best. After each
// epoch's report, Next asks stopRequested first (a stop by the user wins
// over patience), then whether `patience` epochs have passed since the best
// one without a new best. Nothing but the errors recorded decides, so a run
// is reproducible bit for bit.
//
// One object serves one run, its epochs recorded in order from 1. A plain
// value, on one thread.
#pragma once

#include <ident/QeIdentExport.h>

#include <functional>
#include <vector>

class QENN_IDENT_API CQeEarlyStopping {
 public:
  enum class Verdict {
    Continue,
    Interrupted,  // stopRequested said so
    PatienceOut,  // no new best for `patience` epochs
  };

  // start: the weights BestWeights returns until an epoch is recorded.
  CQeEarlyStopping(std::vector<double> start, int patience, double minImprovement);

  // Records the monitored error of `epoch`, run from weights w. True when
  // it is the new lowest; w is then kept as the best weights.
  bool Record(int epoch, double monitored, const std::vector<double>& w);

  // Whether the run ends after `epoch`, the epoch last recorded. An empty
  // stopRequested is never asked.
  Verdict Next(int epoch, const std::function<bool()>& stopRequested) const;

  int BestEpoch() const { return m_bestEpoch; }  // 0 before any epoch
  const std::vector<double>& BestWeights() const { return m_best; }

 private:
  std::vector<double> m_best;
  int m_patience;
  double m_minImprovement;
  int m_bestEpoch = 0;
  bool m_lastBest = false;
  double m_bestError = 0.0;
};
