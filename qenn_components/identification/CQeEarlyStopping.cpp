/*
 * Keeps the best weights by a monitored error and decides whether training goes on. Record must
 * run before Next in each epoch, since Next reads what it left; a stop request takes precedence
 * over patience.
 */
#include <ident/CQeEarlyStopping.h>

#include <utility>

CQeEarlyStopping::CQeEarlyStopping(std::vector<double> start, int patience, double minImprovement)
    : m_best(std::move(start)), m_patience(patience), m_minImprovement(minImprovement) {}

bool CQeEarlyStopping::Record(int epoch, double monitored, const std::vector<double>& w) {
  // While m_bestEpoch is 0 any value is taken. Later, with a minImprovement of 0.01 and a best of
  // 2.0, only values below 1.98 count.
  m_lastBest = m_bestEpoch == 0 || monitored < m_bestError * (1.0 - m_minImprovement);
  if (m_lastBest) {
    m_bestError = monitored;
    m_best = w;
    m_bestEpoch = epoch;
  }
  return m_lastBest;
}

CQeEarlyStopping::Verdict CQeEarlyStopping::Next(int epoch,
                                                 const std::function<bool()>& stopRequested) const {
  if (stopRequested && stopRequested()) return Verdict::Interrupted;
  if (!m_lastBest && epoch - m_bestEpoch >= m_patience) return Verdict::PatienceOut;
  return Verdict::Continue;
}
