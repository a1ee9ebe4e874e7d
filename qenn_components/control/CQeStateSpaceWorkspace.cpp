/*
 * Sizes the scratch memory for evaluating one model. The constructor allocates what depends on the
 * model alone; the two sensitivity buffers also depend on the prediction horizon and are grown by
 * ReserveHorizon.
 */
#include <control/CQeStateSpaceWorkspace.h>

#include "QeStateSpaceProgram.h"

#include <algorithm>

namespace {

// An element index as the standard containers take it.
constexpr std::size_t At(int k) {
  return static_cast<std::size_t>(k);
}

}  // namespace

// Keeps the model's address, which ReserveHorizon dereferences later, so the model must outlive
// this object.
CQeStateSpaceWorkspace::CQeStateSpaceWorkspace(const CQeStateSpace& model) : m_model(&model) {
  const CQeStateSpace::Program& p = *model.m_program;
  const std::size_t nodes = At(p.dyn.nodes);
  const std::size_t nx = At(p.nx), nu = At(p.nu), ny = At(p.ny);
  const std::size_t nz = nx + nu;
  // Copied rather than zeroed: a constant layer gets no Clear op, so its net inputs come from
  // here.
  m_net = p.dyn.netInit;
  m_act.assign(nodes, 0.0);
  m_staticNet = p.stat.netInit;
  m_staticAct.assign(At(p.stat.nodes), 0.0);
  m_dNet.assign(nodes * nz, 0.0);
  m_dAct.assign(nodes * nz, 0.0);
  m_barNet.assign(nodes, 0.0);
  m_barAct.assign(nodes, 0.0);
  m_dBarNet.assign(nodes * nz, 0.0);
  m_dBarAct.assign(nodes * nz, 0.0);
  m_A.assign(nx * nx, 0.0);
  m_B.assign(nx * nu, 0.0);
  m_C.assign(ny * nx, 0.0);
  m_D.assign(ny * nu, 0.0);
  m_lu.assign(nx * nx, 0.0);
  m_rhs.assign(nx * std::max(nu, std::size_t{1}), 0.0);
  m_x.assign(nx, 0.0);
  m_xTrial.assign(nx, 0.0);
  m_f.assign(nx, 0.0);
  m_fTrial.assign(nx, 0.0);
  m_anchor.assign(nx, 0.0);
  m_best.assign(nx, 0.0);
  m_y.assign(ny, 0.0);
  m_pivot.assign(nx, 0);
}

// Only grows, dropping old contents. Columns are nx for the initial state plus nu per step: nx =
// 2, nu = 1, N = 10 gives 12.
void CQeStateSpaceWorkspace::ReserveHorizon(int N) {
  if (N <= m_horizon) return;
  const CQeStateSpace::Program& p = *m_model->m_program;
  const std::size_t cols = At(p.nx + N * p.nu);
  m_sens.assign(At(p.nx) * cols, 0.0);
  m_sensNext.assign(At(p.nx) * cols, 0.0);
  m_horizon = N;
}
