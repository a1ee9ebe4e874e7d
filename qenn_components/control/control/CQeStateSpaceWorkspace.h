// The scratch memory of one caller of a CQeStateSpace.
//
// Sized for its model at construction; every buffer a call needs is here, so
// the model's calls allocate nothing. Predict needs buffers that grow with
// the horizon: ReserveHorizon sets them up in advance (Predict grows them
// itself the first time it sees a longer horizon). A workspace belongs to the
// model it was made for and must not outlive it; it is used by one thread at
// a time. Movable, not copyable.
#pragma once

#include <control/QeControlExport.h>

#include <vector>

class CQeStateSpace;

class QENN_CONTROL_API CQeStateSpaceWorkspace {
 public:
  explicit CQeStateSpaceWorkspace(const CQeStateSpace& model);
  CQeStateSpaceWorkspace(CQeStateSpaceWorkspace&&) noexcept = default;
  CQeStateSpaceWorkspace& operator=(CQeStateSpaceWorkspace&&) noexcept = default;
  CQeStateSpaceWorkspace(const CQeStateSpaceWorkspace&) = delete;
  CQeStateSpaceWorkspace& operator=(const CQeStateSpaceWorkspace&) = delete;

  void ReserveHorizon(int N);

 private:
  friend class CQeStateSpace;
  const CQeStateSpace* m_model;
  int m_horizon = 0;
  // Values of the dynamic and of the static program.
  std::vector<double> m_net, m_act, m_staticNet, m_staticAct;
  // Tangents (nodes x (nx + nu)) and adjoints with their tangents.
  std::vector<double> m_dNet, m_dAct, m_barNet, m_barAct, m_dBarNet, m_dBarAct;
  // Dense linear algebra: Jacobians, a factorised matrix, right-hand sides.
  std::vector<double> m_A, m_B, m_C, m_D, m_lu, m_rhs, m_x, m_xTrial, m_f, m_fTrial, m_y;
  // Steady state: the first guess, the last point reached.
  std::vector<double> m_anchor, m_best;
  std::vector<int> m_pivot;
  // Predict: sensitivities of the state, current and next.
  std::vector<double> m_sens, m_sensNext;
};
