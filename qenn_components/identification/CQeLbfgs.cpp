/*
 * Minimises a function by limited-memory BFGS with a backtracking line search. Step builds a
 * direction from the stored pairs of steps and gradient changes, and Search shortens the step
 * along it until the value falls enough, then stores the new pair. If that fails, the pairs are
 * dropped and the plain gradient is tried. f and g must belong to w on entry; a failed Step leaves
 * all three unchanged.
 */
#include <ident/CQeLbfgs.h>

#include <algorithm>
#include <cmath>

namespace {

double Dot(const std::vector<double>& a, const std::vector<double>& b) {
  double sum = 0.0;
  for (std::size_t k = 0; k < a.size(); ++k) sum += a[k] * b[k];
  return sum;
}

constexpr double kArmijo = 1e-4;
constexpr int kMaxTrials = 30;

}  // namespace

CQeLbfgs::CQeLbfgs(std::size_t weights, int memory)
    : m_n(weights), m_memory(std::max(memory, 1)), m_trialW(weights), m_trialG(weights) {}

// The two-loop recursion: newest pair to oldest, a scaling, then oldest to newest. It applies the
// approximate inverse Hessian without forming a matrix.
void CQeLbfgs::Direction(const std::vector<double>& g, std::vector<double>& d) const {
  d = g;
  const int m = static_cast<int>(m_s.size());
  std::vector<double> a(static_cast<std::size_t>(m));
  for (int i = m - 1; i >= 0; --i) {
    a[i] = m_rho[i] * Dot(m_s[i], d);
    for (std::size_t k = 0; k < m_n; ++k) d[k] -= a[i] * m_y[i][k];
  }
  if (m > 0) {
    // Scales by the curvature of the newest pair, so that a first trial step of 1 has a sensible
    // length.
    const double gamma = Dot(m_s[m - 1], m_y[m - 1]) / Dot(m_y[m - 1], m_y[m - 1]);
    for (double& v : d) v *= gamma;
  }
  for (int i = 0; i < m; ++i) {
    const double b = m_rho[i] * Dot(m_y[i], d);
    for (std::size_t k = 0; k < m_n; ++k) d[k] += m_s[i][k] * (a[i] - b);
  }
  for (double& v : d) v = -v;
}

bool CQeLbfgs::Search(std::vector<double>& w, double& f, std::vector<double>& g,
                      const std::vector<double>& d, double alpha, const Objective& objective) {
  const double slope = Dot(g, d);
  // Written as a negation so that a slope of NaN is refused as well.
  if (!(slope < 0.0)) return false;
  for (int trial = 0; trial < kMaxTrials; ++trial) {
    for (std::size_t k = 0; k < m_n; ++k) m_trialW[k] = w[k] + alpha * d[k];
    double trialF = 0.0;
    objective(m_trialW, trialF, m_trialG);
    // A value that is not finite is never accepted, not even from an
    // infinite f (where the condition alone would hold for it).
    if (std::isfinite(trialF) && trialF <= f + kArmijo * alpha * slope) {
      std::vector<double> step(m_n);
      std::vector<double> change(m_n);
      for (std::size_t k = 0; k < m_n; ++k) {
        step[k] = m_trialW[k] - w[k];
        change[k] = m_trialG[k] - g[k];
      }
      Remember(step, change);
      // The swaps hand over the accepted point without copying; the old vectors become the next
      // trial buffers.
      w.swap(m_trialW);
      g.swap(m_trialG);
      f = trialF;
      return true;
    }
    // The minimum of the parabola through f, the slope and trialF, kept
    // within [0.1, 0.5] of the step; a value that is not finite halves it.
    double next = 0.5 * alpha;
    // With f = 1, slope = -1, alpha = 1 and trialF = 2 the curvature is 2 and the next step 1 / 4
    // = 0.25.
    const double curvature = trialF - f - alpha * slope;
    if (std::isfinite(trialF) && curvature > 0.0)
      next = std::clamp(-slope * alpha * alpha / (2.0 * curvature), 0.1 * alpha, 0.5 * alpha);
    alpha = next;
  }
  return false;
}

void CQeLbfgs::Remember(const std::vector<double>& s, const std::vector<double>& y) {
  const double sy = Dot(s, y);
  // Only pairs with clearly positive curvature are kept. This keeps m_rho positive and finite and
  // the directions downhill.
  if (!(sy > 1e-12 * std::sqrt(Dot(s, s) * Dot(y, y)))) return;
  if (static_cast<int>(m_s.size()) == m_memory) {
    m_s.erase(m_s.begin());
    m_y.erase(m_y.begin());
    m_rho.erase(m_rho.begin());
  }
  m_s.push_back(s);
  m_y.push_back(y);
  m_rho.push_back(1.0 / sy);
}

bool CQeLbfgs::Step(std::vector<double>& w, double& f, std::vector<double>& g,
                    const Objective& objective) {
  std::vector<double> d;
  if (!m_s.empty()) {
    Direction(g, d);
    if (Search(w, f, g, d, 1.0, objective)) return true;
    m_s.clear();
    m_y.clear();
    m_rho.clear();
  }
  // No memory: the plain gradient, first tried with a step of unit length.
  const double norm = std::sqrt(Dot(g, g));
  if (!(norm > 0.0) || !std::isfinite(norm)) return false;
  d.resize(m_n);
  for (std::size_t k = 0; k < m_n; ++k) d[k] = -g[k];
  return Search(w, f, g, d, 1.0 / norm, objective);
}

void CQeLbfgs::Reset() {
  m_s.clear();
  m_y.clear();
  m_rho.clear();
}
