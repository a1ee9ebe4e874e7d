// Fitting a feed-forward network to samples: a batch method on the gradient
// the network accumulates (L-BFGS, or RPROP), with early stopping on a
// validation set. Neither method needs a learning rate.
//
// Error. Targets are compared with the network's outputs in its scaled
// units (the output scaling maps each output channel to mean 0 and standard
// deviation 1 over the training samples), so every output counts alike and
// an error of 0.1 is a tenth of the output's standard deviation. The figure
// reported is the root of the mean squared scaled error over samples and
// outputs; the gradient is that of half the summed squared scaled error.
//
// Gradient pass. ClearGradientAccum, then for every training sample in
// order CalculateOutput, CalculateGradient(y - t, true); slot 3 of every
// connection then holds the gradient of the whole training set.
//
// Epoch. Both errors are those of the weights the epoch starts with; then
// one step of the method is taken from the gradient in slot 3. An RPROP
// step costs one gradient pass; an L-BFGS step one pass for each point its
// line search tries, mostly one. Nothing depends on anything but the
// network, the samples and the settings, so a run is reproducible bit for
// bit.
//
// Early stopping. The monitored error is the validation error, or the
// training error when there is no validation set. The weights with the
// lowest monitored error seen are kept and put back at the end; training
// stops when it has not improved for `patience` epochs, after `maxEpochs`,
// when L-BFGS finds no lower training error along any direction it tries (a
// minimum, to the precision of the arithmetic), or when the settings'
// stopRequested says so.
//
// The network must not be dynamic (the gradient of one sample then depends
// on the samples before it) and is changed in slot 0 and slots 2 and 3 of
// every connection only. Weights flagged NotConnected stay as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include <ident/CQeLbfgs.h>

class CQeNN;

namespace qenn_tool {

// Samples in engineering units, one row a sample, row-major.
struct Samples {
  int inputs = 0;
  int outputs = 0;
  std::vector<double> x;  // Rows() * inputs
  std::vector<double> t;  // Rows() * outputs

  int Rows() const {
    return inputs > 0 ? static_cast<int>(x.size() / static_cast<std::size_t>(inputs)) : 0;
  }
  void Add(const double* xi, const double* ti) {
    x.insert(x.end(), xi, xi + inputs);
    t.insert(t.end(), ti, ti + outputs);
  }
  const double* Input(int r) const { return x.data() + static_cast<std::size_t>(r) * inputs; }
  const double* Target(int r) const { return t.data() + static_cast<std::size_t>(r) * outputs; }
};

struct SampleSplit {
  Samples training;
  Samples validation;
};

// Validation rows: round(fraction * rows) of them, picked by a shuffle that
// depends on the seed alone (its own generator, the same on every
// platform); both parts keep the rows' original order. fraction must lie in
// [0, 1); the caller checks that both parts are large enough.
SampleSplit SplitSamples(const Samples& all, double validationFraction, std::uint64_t seed);

// The number of validation rows SplitSamples takes.
int ValidationRows(int rows, double validationFraction);

// Input and output scaling of net from the samples' statistics, through
// the sample-matrix setters (each value rounded to single precision).
void SetScalingFromSamples(CQeNN& net, const Samples& samples);

// The root mean squared error of net over the samples in its scaled output
// units; 0 for no samples.
double ScaledRmsError(CQeNN& net, const Samples& samples);

// Resilient backpropagation without weight backtracking: each weight has
// its own step, grown while its gradient keeps its sign and shrunk when the
// sign flips (the step is then skipped and that gradient forgotten). Only
// the sign of the gradient is used, so no learning rate needs tuning.
class Rprop {
 public:
  struct Settings {
    double initialStep = 0.05;
    double minStep = 1e-12;
    double maxStep = 1.0;
    double increase = 1.2;
    double decrease = 0.5;
  };

  explicit Rprop(std::size_t weights) : Rprop(weights, Settings()) {}
  Rprop(std::size_t weights, const Settings& settings);

  // Moves w against the gradient g; both have the size given at
  // construction.
  void Step(std::vector<double>& w, const std::vector<double>& g);

 private:
  Settings m_settings;
  std::vector<double> m_step;
  std::vector<double> m_previous;
};

// The optimizer the identification library shares with the tool.
using Lbfgs = CQeLbfgs;

struct TrainerSettings {
  enum class Method { Lbfgs, Rprop };
  Method method = Method::Lbfgs;
  int maxEpochs = 1000;
  // Epochs without a new lowest monitored error before training stops.
  int patience = 100;
  // A new error counts as lower when below best * (1 - minImprovement).
  double minImprovement = 1e-9;
  Rprop::Settings rprop;
  // Asked after every epoch; true ends training there, as a stop of its
  // own (an interrupt by the user), keeping the best weights so far.
  std::function<bool()> stopRequested;
};

struct EpochReport {
  int epoch = 0;  // from 1
  int maxEpochs = 0;
  double trainingError = 0.0;
  double validationError = 0.0;  // equals trainingError without validation
  bool hasValidation = false;
  bool best = false;  // the lowest monitored error so far
};

struct TrainingResult {
  int epochs = 0;     // epochs run
  int bestEpoch = 0;  // the epoch whose weights the network holds
  double trainingError = 0.0;
  double validationError = 0.0;
  bool stoppedEarly = false;  // patience ran out
  bool converged = false;     // L-BFGS found no lower training error
  bool interrupted = false;   // stopRequested said so
};

using EpochCallback = std::function<void(const EpochReport&)>;

// Trains net on `training`, monitoring `validation` when it has rows.
// net needs its scaling set (SetScalingFromSamples) and its weights
// initialised. Throws std::invalid_argument for a dynamic network, a
// connection of weight depth below 4 (slot 3 is then no slot of its own),
// samples of other channel counts than the network's, or no training
// samples.
TrainingResult Train(CQeNN& net, const Samples& training, const Samples& validation,
                     const TrainerSettings& settings, const EpochCallback& onEpoch = {});

}  // namespace qenn_tool
