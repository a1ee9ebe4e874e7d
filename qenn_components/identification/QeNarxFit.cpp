/*
 * Fits the trained weights by L-BFGS on half the sum of squared scaled errors. The constructor
 * packs the trained weights out of the model's full weight vector and precomputes the measured
 * states that OneStep starts from. RunStage picks OneStep or FreeRun as the objective; both load
 * the trial weights with SetTrained, sum the gradients of single steps into m_gradFull and hand
 * the trained part back through Gather. The model, its workspace and the buffers are shared, so an
 * evaluation overwrites what the one before left.
 */
#include "QeNarxFit.h"

#include <control/CQeControlError.h>
#include <ident/CQeEarlyStopping.h>
#include <ident/CQeLbfgs.h>

#include <qennrt/network/CQeNN.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

namespace qeident {

namespace {

constexpr std::size_t At(int k) {
  return static_cast<std::size_t>(k);
}

std::vector<double> Copy(const QeMathLA::vector<double>& v) {
  std::vector<double> out(At(v.size));
  for (int k = 0; k < v.size; ++k) out[At(k)] = v[k];
  return out;
}

// Errors below this, in output standard deviations, end a stage as
// converged.
constexpr double kExactFit = 1e-9;

bool Finite(std::span<const double> v) {
  return std::all_of(v.begin(), v.end(), [](double a) { return std::isfinite(a); });
}

}  // namespace

// The initializers rely on the declaration order in the class: m_ws, m_states and the sizes are
// taken from m_model, so it must stay declared before them.
QeNarxFit::QeNarxFit(QeNarxNetwork& network, const CQeNarxData& data,
                     const QeNarxSequences& sequences)
    : m_data(data),
      m_sequences(sequences),
      m_model(network.Net()),
      m_ws(m_model),
      m_states(network.States(m_model)),
      m_inMult(Copy(network.Net().GetInScaleMult())),
      m_inBias(Copy(network.Net().GetInScaleBias())),
      m_outMult(Copy(network.Net().GetOutScaleMult())),
      m_outBias(Copy(network.Net().GetOutScaleBias())),
      m_nx(m_model.NumStates()),
      m_nu(m_model.NumInputs()),
      m_ny(m_model.NumOutputs()) {
  const std::vector<char> trained = network.TrainedWeights(m_model);
  m_full.resize(trained.size());
  m_model.GetWeights(m_full);
  for (std::size_t k = 0; k < trained.size(); ++k)
    if (trained[k]) {
      // A mask of 0, 1, 1, 0 gives the indices 1, 2. m_trained is the packed vector the optimizer
      // sees; m_full keeps the untrained entries unchanged.
      m_trainedIndex.push_back(static_cast<int>(k));
      m_trained.push_back(m_full[k]);
    }
  // With StartRows 2 a sequence [0, 10) contributes rows 2 to 9. Their measured states depend on
  // data and scaling but not on the weights, so computing them once is enough.
  for (const Sequence& s : m_sequences.Training())
    for (int r = s.begin + m_sequences.StartRows(); r < s.end; ++r) m_oneStepRows.push_back(r);
  m_oneStepX.resize(m_oneStepRows.size() * At(m_nx));
  for (std::size_t k = 0; k < m_oneStepRows.size(); ++k)
    MeasuredState(m_oneStepRows[k], m_oneStepX.data() + k * At(m_nx));
  m_x.resize(At(m_nx));
  m_y.resize(At(m_ny));
  m_mu.resize(At(m_ny));
  m_lambda.resize(At(m_nx));
  m_gx.resize(At(m_nx));
  m_gu.resize(At(m_nu));
  m_gradStep.resize(m_full.size());
  m_gradFull.resize(m_full.size());
}

// Fills the scaled state that enters the step at this row. The row must lie at least StartRows
// past the start of its sequence, or a lag would reach into another run or before the data.
void QeNarxFit::MeasuredState(int row, double* x) const {
  for (int i = 0; i < m_nx; ++i) {
    const StateEntry& e = m_states[At(i)];
    const int r = row - e.lag;
    if (e.output) {
      const double v = m_data.y[At(r) * At(m_ny) + At(e.channel)];
      x[i] = v * m_outMult[At(e.channel)] + m_outBias[At(e.channel)];
    } else {
      const double v = m_data.u[At(r) * At(m_nu) + At(e.channel)];
      x[i] = v * m_inMult[At(e.channel)] + m_inBias[At(e.channel)];
    }
  }
}

void QeNarxFit::SetTrained(const std::vector<double>& v) {
  m_trained = v;
  for (std::size_t k = 0; k < m_trainedIndex.size(); ++k) m_full[At(m_trainedIndex[k])] = v[k];
  m_model.SetWeights(m_full);
}

void QeNarxFit::AddGradient() {
  for (std::size_t k = 0; k < m_gradFull.size(); ++k) m_gradFull[k] += m_gradStep[k];
}

void QeNarxFit::Gather(std::vector<double>& g) const {
  g.resize(m_trainedIndex.size());
  for (std::size_t k = 0; k < m_trainedIndex.size(); ++k) g[k] = m_gradFull[At(m_trainedIndex[k])];
}

void QeNarxFit::OneStep(const std::vector<double>& v, double& f, std::vector<double>& g) {
  SetTrained(v);
  std::fill(m_gradFull.begin(), m_gradFull.end(), 0.0);
  std::fill(m_lambda.begin(), m_lambda.end(), 0.0);
  double sum = 0.0;
  for (std::size_t k = 0; k < m_oneStepRows.size(); ++k) {
    const int r = m_oneStepRows[k];
    const std::span<const double> x(m_oneStepX.data() + k * At(m_nx), At(m_nx));
    const std::span<const double> u(m_data.u.data() + At(r) * At(m_nu), At(m_nu));
    // The next state is not needed here: m_gx holds it as scratch.
    m_model.Step(m_ws, x, u, m_gx, m_y);
    for (int j = 0; j < m_ny; ++j) {
      const double e = (m_y[At(j)] - m_data.y[At(r) * At(m_ny) + At(j)]) * m_outMult[At(j)];
      sum += e * e;
      // The derivative of half e squared with respect to the unscaled output, so the multiplier
      // enters a second time by the chain rule. With multiplier 0.5, output 3 and measurement 1, e
      // is 1 and mu is 0.5.
      m_mu[At(j)] = e * m_outMult[At(j)];
    }
    // No later square can make the sum finite again. The gradient stays incomplete, but f is then
    // reported as infinity.
    if (!std::isfinite(sum)) break;
    m_model.WeightGradient(m_ws, x, u, m_lambda, m_mu, m_gradStep);
    AddGradient();
  }
  f = std::isfinite(sum) ? 0.5 * sum : std::numeric_limits<double>::infinity();
  Gather(g);
}

// Runs forward storing states and errors, then walks back over them. Step t writes state t + 1,
// hence one state more than steps in m_xs.
double QeNarxFit::Simulate(const Sequence& s, bool gradient) {
  const int first = s.begin + m_sequences.StartRows();
  const int steps = s.end - first;
  m_xs.resize(At(steps + 1) * At(m_nx));
  m_es.resize(At(steps) * At(m_ny));
  MeasuredState(first, m_xs.data());
  double sum = 0.0;
  try {
    for (int t = 0; t < steps; ++t) {
      const int r = first + t;
      const std::span<const double> x(m_xs.data() + At(t) * At(m_nx), At(m_nx));
      const std::span<double> xNext(m_xs.data() + At(t + 1) * At(m_nx), At(m_nx));
      const std::span<const double> u(m_data.u.data() + At(r) * At(m_nu), At(m_nu));
      m_model.Step(m_ws, x, u, xNext, m_y);
      for (int j = 0; j < m_ny; ++j) {
        const double e = (m_y[At(j)] - m_data.y[At(r) * At(m_ny) + At(j)]) * m_outMult[At(j)];
        m_es[At(t) * At(m_ny) + At(j)] = e;
        sum += e * e;
      }
      // A state can overflow while the outputs of its step are still finite. Returning here leaves
      // m_gradFull without any part of this sequence.
      if (!std::isfinite(sum) || !Finite(xNext)) return std::numeric_limits<double>::infinity();
    }
  } catch (const CQeControlError&) {
    return std::numeric_limits<double>::infinity();
  }
  if (gradient) {
    std::fill(m_lambda.begin(), m_lambda.end(), 0.0);
    for (int t = steps - 1; t >= 0; --t) {
      const int r = first + t;
      const std::span<const double> x(m_xs.data() + At(t) * At(m_nx), At(m_nx));
      const std::span<const double> u(m_data.u.data() + At(r) * At(m_nu), At(m_nu));
      for (int j = 0; j < m_ny; ++j)
        m_mu[At(j)] = m_es[At(t) * At(m_ny) + At(j)] * m_outMult[At(j)];
      // Here m_lambda is still the adjoint of the state after step t, zero for the last step. It
      // has to be used before the product below replaces it with the adjoint of the state before
      // step t.
      m_model.WeightGradient(m_ws, x, u, m_lambda, m_mu, m_gradStep);
      AddGradient();
      // The state at t = 0 is measured data and does not depend on the weights, so its adjoint is
      // not needed.
      if (t > 0) {
        m_model.VectorJacobianProduct(m_ws, x, u, m_lambda, m_mu, m_gx, m_gu);
        m_lambda.swap(m_gx);
      }
    }
  }
  return 0.5 * sum;
}

void QeNarxFit::FreeRun(const std::vector<double>& v, double& f, std::vector<double>& g) {
  SetTrained(v);
  std::fill(m_gradFull.begin(), m_gradFull.end(), 0.0);
  f = 0.0;
  for (const Sequence& s : m_sequences.Training()) {
    f += Simulate(s, true);
    if (!std::isfinite(f)) break;
  }
  Gather(g);
}

int QeNarxFit::PredictedRows(const std::vector<Sequence>& sequences) const {
  int n = 0;
  for (const Sequence& s : sequences) n += s.Rows() - m_sequences.StartRows();
  return n;
}

// Reloads the held weights, since the model may still hold a trial point of the line search.
// Simulate returns half sums, hence the factor 2: a sum of 13 over 13 rows and 2 outputs gives
// sqrt(26 / 26) = 1.
double QeNarxFit::FreeRunError(const std::vector<Sequence>& sequences) {
  SetTrained(m_trained);
  double sum = 0.0;
  for (const Sequence& s : sequences) sum += Simulate(s, false);
  const double n = static_cast<double>(PredictedRows(sequences)) * m_ny;
  return n > 0 ? std::sqrt(2.0 * sum / n) : 0.0;
}

CQeNarxStageResult QeNarxFit::RunStage(CQeNarxEpoch::Stage stage, const CQeNarxOptions& options) {
  const bool oneStep = stage == CQeNarxEpoch::Stage::SeriesParallel;
  const Objective method = oneStep ? &QeNarxFit::OneStep : &QeNarxFit::FreeRun;
  const CQeLbfgs::Objective objective = [&](const std::vector<double>& at, double& f,
                                            std::vector<double>& grad) {
    (this->*method)(at, f, grad);
  };
  const bool hasValidation = !m_sequences.Validation().empty();
  const double rows = static_cast<double>(PredictedRows(m_sequences.Training())) * m_ny;

  std::vector<double> w = m_trained;
  std::vector<double> g;
  double f = 0.0;
  // Evaluates the starting weights: epoch 1 reports them before any step, so N epochs take at most
  // N - 1 steps.
  objective(w, f, g);
  CQeEarlyStopping stopping(w, options.patience, options.minImprovement);
  CQeLbfgs lbfgs(w.size());
  CQeNarxStageResult result;
  for (int epoch = 1; epoch <= options.epochs; ++epoch) {
    CQeNarxEpoch report;
    report.stage = stage;
    report.epoch = epoch;
    report.maxEpochs = options.epochs;
    report.hasValidation = hasValidation;
    report.trainingError = std::sqrt(2.0 * f / rows);
    if (hasValidation) {
      // FreeRunError loads m_trained, which the objective overwrites with its trial points and
      // which therefore need not equal the accepted w.
      m_trained = w;
      report.validationError = FreeRunError(m_sequences.Validation());
    } else {
      report.validationError = report.trainingError;
    }
    result.epochs = epoch;
    const double monitored = report.validationError;
    report.best = stopping.Record(epoch, monitored, w);
    if (report.best) {
      result.bestEpoch = epoch;
      result.trainingError = report.trainingError;
      result.validationError = report.validationError;
    }
    if (options.onEpoch) options.onEpoch(report);
    const CQeEarlyStopping::Verdict verdict = stopping.Next(epoch, options.stopRequested);
    if (verdict == CQeEarlyStopping::Verdict::Interrupted) {
      result.interrupted = true;
      break;
    }
    if (verdict == CQeEarlyStopping::Verdict::PatienceOut) {
      result.stoppedEarly = true;
      break;
    }
    if (epoch == options.epochs) break;
    // An exact fit: what is left is rounding.
    if (report.trainingError < kExactFit && monitored < kExactFit) {
      result.converged = true;
      break;
    }
    if (!lbfgs.Step(w, f, g, objective)) {
      result.converged = true;
      break;
    }
  }
  // Whatever ended the loop, the best recorded weights are put back before the callback runs, and
  // a following stage starts from them.
  SetTrained(stopping.BestWeights());
  if (options.onStageEnd) options.onStageEnd(stage, result);
  return result;
}

void QeNarxFit::WriteWeights(CQeNN& net) {
  SetTrained(m_trained);
  m_model.WriteWeights(net);
}

}  // namespace qeident
