/*
 * Fits the weights of a network by moving them between one flat vector, which the optimizers work
 * on, and the matrices inside the connections. Train scales the targets once, then evaluates every
 * candidate vector through one objective function: it writes the vector into the network, runs
 * Pass over the samples and reads the gradient back in the same cell order. During training the
 * network is therefore working space; the early-stopping record keeps the weights that count, and
 * they are written back last. The scaling must be set beforehand, because the targets are
 * converted with it.
 */
#include "training/Trainer.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <ident/CQeEarlyStopping.h>
#include <qennrt/elements/CQeConnection.h>
#include <qennrt/mathla/QeMathLA.h>
#include <qennrt/network/CQeNN.h>

#include "training/SplitMix64.h"

namespace qenn_tool {

namespace {

using QeMathLA::ToSingle;

// The trainable weights of a network: slot 0 of every connection in row
// order, row-major within a connection, without the NotConnected ones.
class WeightSet {
 public:
  // The cells keep raw pointers, so the network must outlive the set and keep its connections. The
  // order found here is the index of every flat vector: entry k of the weights, the gradient and
  // the Rprop steps means the same cell.
  explicit WeightSet(CQeNN& net) {
    const int n = net.GetNumLayers();
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        if (CQeConnection* c = net.GetConnection(i, j)) Add(*c);
  }

  std::size_t Size() const { return m_cells.size(); }

  void Read(int slot, std::vector<double>& out) const {
    out.resize(m_cells.size());
    for (std::size_t k = 0; k < m_cells.size(); ++k) {
      const Cell& e = m_cells[k];
      out[k] = e.connection->GetWeightMatrix(slot)(e.row, e.col);
    }
  }

  void WriteWeights(const std::vector<double>& w) const {
    for (std::size_t k = 0; k < m_cells.size(); ++k) {
      const Cell& e = m_cells[k];
      e.connection->GetWeightMatrix(CQeConnection::WeightsSlot)(e.row, e.col) = w[k];
    }
  }

 private:
  struct Cell {
    CQeConnection* connection;
    int row;
    int col;
  };

  void Add(CQeConnection& c) {
    const QeMathLA::matrix<double>& w = c.GetWeightMatrix(0);
    const QeMathLA::matrix<int>& flags = c.GetAllConnectionFlags();
    // A flag matrix of another shape than the weights counts as no flags at all, which makes every
    // cell trainable and avoids reading flags out of range.
    const bool flagged = flags.Rows() == w.Rows() && flags.Cols() == w.Cols();
    for (int r = 0; r < w.Rows(); ++r)
      for (int col = 0; col < w.Cols(); ++col)
        if (!flagged || flags(r, col) != CQeConnection::NotConnected)
          m_cells.push_back(Cell{&c, r, col});
  }

  std::vector<Cell> m_cells;
};

// Targets in the network's scaled output units, as evaluation unscales.
std::vector<double> ScaledTargets(CQeNN& net, const Samples& s) {
  const QeMathLA::vector<double>& mult = net.GetOutScaleMult();
  const QeMathLA::vector<double>& bias = net.GetOutScaleBias();
  std::vector<double> out(s.t);
  // Without multipliers the targets stay in engineering units, and no bias is applied either.
  if (mult.size < 1) return out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The row-major index gives the output channel: with 2 outputs, i = 5 is channel 1 of row 2. A
    // target of 4 with multiplier 0.5 and bias -1 becomes 1.
    const int k = static_cast<int>(i % static_cast<std::size_t>(s.outputs));
    if (k < mult.size) out[i] = out[i] * mult[k];
    if (k < bias.size) out[i] = out[i] + bias[k];
  }
  return out;
}

// Evaluates net at every sample; with `gradient` also accumulates the
// gradient into slot 3. Returns the summed squared scaled error.
double Pass(CQeNN& net, const Samples& s, const std::vector<double>& targets, bool gradient) {
  QeMathLA::vector<double> x(s.inputs);
  QeMathLA::vector<double> g(s.outputs);
  double sum = 0.0;
  for (int r = 0; r < s.Rows(); ++r) {
    const double* in = s.Input(r);
    for (int p = 0; p < s.inputs; ++p) x[p] = in[p];
    net.CalculateOutput(x);
    const QeMathLA::vector<double>& y = net.GetSource(0);
    const double* t = targets.data() + static_cast<std::size_t>(r) * s.outputs;
    for (int k = 0; k < s.outputs; ++k) {
      // The residual y - t is the derivative of half the squared error, while the sum is kept
      // without the half; callers that need the half apply it themselves.
      g[k] = y[k] - t[k];
      sum += g[k] * g[k];
    }
    // Must follow CalculateOutput of the same sample. The result is added to slot 3, so the caller
    // has to clear that slot before the pass.
    if (gradient) net.CalculateGradient(g, true);
  }
  return sum;
}

double Rms(double sum, const Samples& s) {
  // The mean is over rows times outputs: 3 rows of 2 outputs with a sum of 1.5 give sqrt(0.25) =
  // 0.5.
  const double n = static_cast<double>(s.Rows()) * s.outputs;
  return n > 0 ? std::sqrt(sum / n) : 0.0;
}

void CheckShape(CQeNN& net, const Samples& s, const char* what) {
  // A set without rows passes whatever its channel counts, so a default-constructed validation set
  // is accepted.
  if (s.Rows() == 0) return;
  if (net.GetInputLayer()->GetSinkDim() != s.inputs ||
      net.GetOutputLayer()->GetSourceDim() != s.outputs)
    throw std::invalid_argument(std::string(what) +
                                " samples do not match the network's inputs and outputs");
}

}  // namespace

int ValidationRows(int rows, double validationFraction) {
  // The negated comparison also sends a NaN fraction to 0.
  if (rows < 1 || !(validationFraction > 0.0)) return 0;
  // Halves round away from zero: 0.25 of 10 rows is 2.5 and gives 3.
  return static_cast<int>(std::lround(validationFraction * rows));
}

SampleSplit SplitSamples(const Samples& all, double validationFraction, std::uint64_t seed) {
  const int rows = all.Rows();
  // The cap keeps the marking loop below inside the shuffled order if the rounded count exceeds
  // the rows.
  const int v = std::min(ValidationRows(rows, validationFraction), rows);
  std::vector<int> order(static_cast<std::size_t>(rows));
  for (int r = 0; r < rows; ++r) order[r] = r;
  SplitMix64 gen(seed);
  // Fisher-Yates shuffle from the end; j may equal i, which leaves the element in place. Changing
  // the number or order of the draws changes the split a given seed produces.
  for (int i = rows - 1; i > 0; --i) {
    const int j = static_cast<int>(gen.Next() % static_cast<std::uint64_t>(i + 1));
    std::swap(order[i], order[j]);
  }
  // The shuffle only decides membership. Walking the rows by index afterwards is what keeps both
  // parts in their original order.
  std::vector<bool> toValidation(static_cast<std::size_t>(rows), false);
  for (int k = 0; k < v; ++k) toValidation[order[k]] = true;

  SampleSplit split;
  split.training.inputs = split.validation.inputs = all.inputs;
  split.training.outputs = split.validation.outputs = all.outputs;
  for (int r = 0; r < rows; ++r)
    (toValidation[r] ? split.validation : split.training).Add(all.Input(r), all.Target(r));
  return split;
}

void SetScalingFromSamples(CQeNN& net, const Samples& s) {
  const int rows = s.Rows();
  QeMathLA::matrix<float> in(rows, s.inputs);
  QeMathLA::matrix<float> out(rows, s.outputs);
  for (int r = 0; r < rows; ++r) {
    for (int p = 0; p < s.inputs; ++p) in(r, p) = ToSingle(s.Input(r)[p]);
    for (int k = 0; k < s.outputs; ++k) out(r, k) = ToSingle(s.Target(r)[k]);
  }
  net.SetInputScaling(in);
  net.SetOutputScaling(out);
}

double ScaledRmsError(CQeNN& net, const Samples& samples) {
  CheckShape(net, samples, "the");
  return Rms(Pass(net, samples, ScaledTargets(net, samples), false), samples);
}

Rprop::Rprop(std::size_t weights, const Settings& settings)
    : m_settings(settings), m_step(weights, settings.initialStep), m_previous(weights, 0.0) {}

void Rprop::Step(std::vector<double>& w, const std::vector<double>& g) {
  for (std::size_t k = 0; k < m_step.size(); ++k) {
    double gk = g[k];
    // The sign of this product tells whether the gradient kept its direction. From a step of 0.05,
    // gradients 2, 1, -1, -1 move the weight by -0.05, then -0.06 (grown by 1.2), then not at all
    // (halved to 0.03), then +0.03. The zeros m_previous starts with make the first move use the
    // initial step unchanged.
    const double turn = gk * m_previous[k];
    if (turn > 0.0) {
      m_step[k] = std::min(m_step[k] * m_settings.increase, m_settings.maxStep);
    } else if (turn < 0.0) {
      m_step[k] = std::max(m_step[k] * m_settings.decrease, m_settings.minStep);
      // Zero skips the move below and, once stored as the previous gradient, keeps the next call
      // from shrinking the step a second time for the same flip.
      gk = 0.0;
    }
    if (gk > 0.0) {
      w[k] -= m_step[k];
    } else if (gk < 0.0) {
      w[k] += m_step[k];
    }
    m_previous[k] = gk;
  }
}

TrainingResult Train(CQeNN& net, const Samples& training, const Samples& validation,
                     const TrainerSettings& settings, const EpochCallback& onEpoch) {
  // All checks come before the first write to the network, so a rejected call leaves its weights
  // as they were.
  if (net.GetNumLayers() < 1) throw std::invalid_argument("the network has no layers");
  if (net.IsDynamic()) throw std::invalid_argument("a dynamic network cannot be trained");
  // Below depth GradientSumSlot + 1 the gradient sum falls onto the weights
  // or the derivative slot.
  for (int i = 0; i < net.GetNumLayers(); ++i)
    for (int j = 0; j < net.GetNumLayers(); ++j)
      if (CQeConnection* c = net.GetConnection(i, j);
          c != nullptr && c->GetWeightDepth() <= CQeConnection::GradientSumSlot)
        throw std::invalid_argument("a connection of weight depth below 4 has no gradient slot");
  if (training.Rows() < 1) throw std::invalid_argument("no training samples");
  CheckShape(net, training, "training");
  CheckShape(net, validation, "validation");

  const bool hasValidation = validation.Rows() > 0;
  const std::vector<double> trainTargets = ScaledTargets(net, training);
  const std::vector<double> validTargets = ScaledTargets(net, validation);

  WeightSet weights(net);
  // Half the summed squared scaled error of the training set at w, and its
  // gradient from slot 3.
  const Lbfgs::Objective objective = [&](const std::vector<double>& at, double& f,
                                         std::vector<double>& grad) {
    // The order matters: the weights must be in place before the pass, and the accumulator
    // cleared, or gradients of earlier points would stay in the sum.
    weights.WriteWeights(at);
    net.ClearGradientAccum();
    f = 0.5 * Pass(net, training, trainTargets, true);
    weights.Read(CQeConnection::GradientSumSlot, grad);
  };

  std::vector<double> w;
  weights.Read(CQeConnection::WeightsSlot, w);
  std::vector<double> g;
  double f = 0.0;
  // The first epoch reports on the initial weights, so f and g must be known before the loop.
  objective(w, f, g);
  CQeEarlyStopping stopping(w, settings.patience, settings.minImprovement);
  Rprop rprop(weights.Size(), settings.rprop);
  Lbfgs lbfgs(weights.Size());

  TrainingResult result;
  for (int epoch = 1; epoch <= settings.maxEpochs; ++epoch) {
    EpochReport report;
    report.epoch = epoch;
    report.maxEpochs = settings.maxEpochs;
    report.hasValidation = hasValidation;
    // f is half the summed squares, hence the factor 2. The validation pass below uses the weights
    // in the network rather than w, so the point evaluated last must be w.
    report.trainingError = Rms(2.0 * f, training);
    report.validationError = hasValidation
                                 ? Rms(Pass(net, validation, validTargets, false), validation)
                                 : report.trainingError;
    result.epochs = epoch;

    const double monitored = report.validationError;
    report.best = stopping.Record(epoch, monitored, w);
    // The errors in the result belong to the best epoch, not the last one, to match the weights
    // restored at the end.
    if (report.best) {
      result.bestEpoch = epoch;
      result.trainingError = report.trainingError;
      result.validationError = report.validationError;
    }
    if (onEpoch) onEpoch(report);
    // Asked after Record and the callback, so an epoch that ends the run is still reported and can
    // still be the best.
    const CQeEarlyStopping::Verdict verdict = stopping.Next(epoch, settings.stopRequested);
    if (verdict == CQeEarlyStopping::Verdict::Interrupted) {
      result.interrupted = true;
      break;
    }
    if (verdict == CQeEarlyStopping::Verdict::PatienceOut) {
      result.stoppedEarly = true;
      break;
    }
    // A step taken now would produce weights that no epoch evaluates. With maxEpochs = 1 only the
    // initial weights are measured.
    if (epoch == settings.maxEpochs) break;

    if (settings.method == TrainerSettings::Method::Rprop) {
      // Rprop moves w without evaluating it, so f and g have to be refreshed here; the L-BFGS step
      // gets the objective and does its own evaluations.
      rprop.Step(w, g);
      objective(w, f, g);
    } else if (!lbfgs.Step(w, f, g, objective)) {
      result.converged = true;
      break;
    }
  }
  // Every way out of the loop leads here, since the network may still hold weights later or worse
  // than the best.
  weights.WriteWeights(stopping.BestWeights());
  return result;
}

}  // namespace qenn_tool
