// Limited-memory BFGS: the direction from the last `memory` steps and
// gradient changes (two-loop recursion), and a backtracking line search
// that accepts the first point with a sufficient decrease (Armijo). A pair
// whose curvature is not positive is not remembered. A trial point whose
// value is not finite shortens the step, so an objective may return
// infinity or NaN where it cannot be evaluated.
//
// The result depends only on the objective and the starting point: the
// arithmetic is plain and in a fixed order, so a run is reproducible bit for
// bit. One object serves one minimisation, on one thread.
#pragma once

#include <ident/QeIdentExport.h>

#include <cstddef>
#include <functional>
#include <vector>

class QENN_IDENT_API CQeLbfgs {
 public:
  // f and g at the point w given: f the value, g its gradient.
  using Objective =
      std::function<void(const std::vector<double>& w, double& f, std::vector<double>& g)>;

  explicit CQeLbfgs(std::size_t weights, int memory = 10);

  // One step from w, where the objective is f with gradient g. On return w,
  // f and g are those of the accepted point. False when no tried point
  // lowers f, even along the plain gradient; w, f and g are then unchanged.
  bool Step(std::vector<double>& w, double& f, std::vector<double>& g, const Objective& objective);

  // Forgets the remembered steps: the next step starts along the gradient.
  void Reset();

 private:
  void Direction(const std::vector<double>& g, std::vector<double>& d) const;
  bool Search(std::vector<double>& w, double& f, std::vector<double>& g,
              const std::vector<double>& d, double alpha, const Objective& objective);
  void Remember(const std::vector<double>& s, const std::vector<double>& y);

  std::size_t m_n;
  int m_memory;
  std::vector<std::vector<double>> m_s;  // oldest first
  std::vector<std::vector<double>> m_y;
  std::vector<double> m_rho;
  std::vector<double> m_trialW, m_trialG;
};
