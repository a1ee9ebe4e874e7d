/*
 * Trains a recurrent network on measured sequences and examines trained networks. Train scales the
 * data, sets the first weights, fits in one or two stages and measures the errors; Check runs only
 * the validation that precedes this. Simulate and DominantTimeConstant use the state-space form of
 * a network to find a steady state, from which one runs the network row by row and the other
 * linearizes. Failures of that form are turned into CQeIdentificationError, with a missing steady
 * state told apart from a network that has no such form.
 */
#include <ident/CQeNarxIdentification.h>

#include <control/CQeControlError.h>
#include <control/CQeStateSpace.h>
#include <control/CQeStateSpaceWorkspace.h>

#include <qennrt/network/CQeNN.h>
#include <qennrt/persistence/QeArchiveLimits.h>
#include <qennrt/persistence/QeTagArray.h>

#include "QeLargestModulus.h"
#include "QeNarxFit.h"
#include "QeNarxNetwork.h"
#include "QeNarxSequences.h"

#include <cmath>
#include <limits>
#include <string>

using namespace qeident;

namespace {

constexpr std::size_t At(int k) {
  return static_cast<std::size_t>(k);
}

// A network the archive limits refuse could never be stored, nor loaded.
void CheckStorable(CQeNN& net) {
  std::string why;
  if (!QeArchiveLimits().Admits(net, &why))
    throw CQeIdentificationError(CQeIdentificationError::BadOptions,
                                 "the network could not be stored: " + why);
}

// Input and output scaling from the training rows, through the runtime's
// sample-matrix setters (each value rounded to single precision).
void SetScaling(CQeNN& net, const CQeNarxData& data, const std::vector<Sequence>& training) {
  int rows = 0;
  for (const Sequence& s : training) rows += s.Rows();
  QeMathLA::matrix<float> in(rows, data.inputs);
  QeMathLA::matrix<float> out(rows, data.outputs);
  int row = 0;
  for (const Sequence& s : training)
    for (int r = s.begin; r < s.end; ++r, ++row) {
      for (int p = 0; p < data.inputs; ++p)
        in(row, p) = QeMathLA::ToSingle(data.u[At(r) * At(data.inputs) + At(p)]);
      for (int k = 0; k < data.outputs; ++k)
        out(row, k) = QeMathLA::ToSingle(data.y[At(r) * At(data.outputs) + At(k)]);
    }
  net.SetInputScaling(in);
  net.SetOutputScaling(out);
}

}  // namespace

// Builds the same sequences and network as Train and discards them; bad data or options show up as
// exceptions before any fitting.
void CQeNarxIdentification::Check(const CQeNarxData& data, const CQeNarxOptions& options) {
  const QeNarxSequences sequences(data, options);
  QeNarxNetwork network(data.inputs, data.outputs, options);
  CheckStorable(network.Net());
}

CQeNarxResult CQeNarxIdentification::Train(const CQeNarxData& data, const CQeNarxOptions& options) {
  const QeNarxSequences sequences(data, options);
  QeNarxNetwork network(data.inputs, data.outputs, options);
  CQeNN& net = network.Net();
  // Checked before the fit, so that a long training does not end in a network that cannot be
  // stored.
  CheckStorable(net);

  SetScaling(net, data, sequences.Training());
  if (!options.inputNames.empty() || !options.outputNames.empty()) {
    QeTagArray tags;
    // Input names come first, then output names.
    for (const std::string& name : options.inputNames) tags.AddTag(name);
    for (const std::string& name : options.outputNames) tags.AddTag(name);
    net.SetTagArray(tags);
  }
  net.SetPeriod(options.period);
  network.InitialWeights(options.seed);

  QeNarxFit fit(network, data, sequences);
  CQeNarxResult result;
  result.seriesParallel = fit.RunStage(CQeNarxEpoch::Stage::SeriesParallel, options);
  result.interrupted = result.seriesParallel.interrupted;
  // The second stage runs on the same fit object as the first, and an interruption in the first
  // skips it. Even then the weights reached so far are written and the errors computed.
  if (options.closedLoop && !result.interrupted) {
    result.parallel = fit.RunStage(CQeNarxEpoch::Stage::Parallel, options);
    result.interrupted = result.parallel.interrupted;
  }
  fit.WriteWeights(net);

  result.network = network.Shared();
  result.hasValidation = !sequences.Validation().empty();
  result.trainingError = fit.FreeRunError(sequences.Training());
  // Without validation rows the training error is repeated here; hasValidation tells the two cases
  // apart.
  result.validationError =
      result.hasValidation ? fit.FreeRunError(sequences.Validation()) : result.trainingError;
  result.trainingRows = sequences.TrainingRows();
  result.validationRows = sequences.ValidationRows();
  result.sequences = static_cast<int>(sequences.Training().size());
  result.states = fit.NumStates();
  return result;
}

// Runs the network freely over the rows of u, starting from the steady state of the first row. The
// run changes the state stored in net. An empty u gives an empty result and leaves that state
// alone.
std::vector<double> CQeNarxIdentification::Simulate(CQeNN& net, std::span<const double> u) {
  const auto bad = [](CQeIdentificationError::Kind kind, const std::string& m) {
    throw CQeIdentificationError(kind, m);
  };
  if (net.GetNumLayers() < 1) bad(CQeIdentificationError::BadData, "the network has no layers");
  const int nu = net.GetInputLayer()->GetSinkDim();
  const int ny = net.GetOutputLayer()->GetSourceDim();
  if (nu < 1) bad(CQeIdentificationError::BadData, "the network has no inputs");
  if (u.size() % At(nu) != 0)
    bad(CQeIdentificationError::BadData, "the inputs hold " + std::to_string(u.size()) +
                                             " values, not a whole number of rows of " +
                                             std::to_string(nu));
  const std::size_t rows = u.size() / At(nu);
  // Rows and inputs are counted from 1 in the message: with two inputs, k = 5 is row 3, input 2.
  for (std::size_t k = 0; k < u.size(); ++k)
    if (!std::isfinite(u[k]))
      bad(CQeIdentificationError::BadData, "row " + std::to_string(k / At(nu) + 1) + ": input " +
                                               std::to_string(k % At(nu) + 1) +
                                               " is not a finite number");
  std::vector<double> y(rows * At(ny));
  if (rows == 0) return y;

  try {
    CQeStateSpace model(net);
    CQeStateSpaceWorkspace ws(model);
    std::vector<double> x(At(model.NumStates()));
    // The inner try gives a missing steady state its own kind. The exception thrown by bad is not
    // a CQeControlError, so the outer handler does not catch it again.
    try {
      model.SteadyState(ws, u.first(At(nu)), x);
    } catch (const CQeControlError& e) {
      bad(CQeIdentificationError::NoSteadyState,
          std::string("no steady state at the first row: ") + e.what());
    }
    // Puts the steady state into the network itself, because the loop below runs the network and
    // not the model.
    model.WriteState(net, x);
  } catch (const CQeControlError& e) {
    bad(CQeIdentificationError::BadData,
        std::string("the network has no state-space form: ") + e.what());
  }
  QeMathLA::vector<double> in(nu);
  QeMathLA::vector<double> out(ny);
  // The network carries its state from one row to the next, so the rows must be run in order.
  for (std::size_t r = 0; r < rows; ++r) {
    for (int p = 0; p < nu; ++p) in[p] = u[r * At(nu) + At(p)];
    net.CalculateOutput(in);
    net.GetOutput(out);
    for (int k = 0; k < ny; ++k) y[r * At(ny) + At(k)] = out[k];
  }
  return y;
}

// Gives the time constant of the slowest mode at the steady state of u, in the unit of the model's
// period.
double CQeNarxIdentification::DominantTimeConstant(CQeNN& net, std::span<const double> u) {
  const auto bad = [](CQeIdentificationError::Kind kind, const std::string& m) {
    throw CQeIdentificationError(kind, m);
  };
  if (net.GetNumLayers() < 1) bad(CQeIdentificationError::BadData, "the network has no layers");
  const int nu = net.GetInputLayer()->GetSinkDim();
  if (u.size() != At(nu))
    bad(CQeIdentificationError::BadData,
        std::to_string(u.size()) + " inputs given, the network has " + std::to_string(nu));
  for (std::size_t k = 0; k < u.size(); ++k)
    if (!std::isfinite(u[k]))
      bad(CQeIdentificationError::BadData,
          "input " + std::to_string(k + 1) + " is not a finite number");
  double rho = 0.0;
  int period = 0;
  try {
    CQeStateSpace model(net);
    CQeStateSpaceWorkspace ws(model);
    period = model.Period();
    CQeLinearization lin;
    try {
      lin = model.Linearize(ws, u);
    } catch (const CQeControlError& e) {
      bad(CQeIdentificationError::NoSteadyState, std::string("no steady state: ") + e.what());
    }
    rho = LargestEigenvalueModulus(lin.A, lin.nx);
  } catch (const CQeControlError& e) {
    bad(CQeIdentificationError::BadData,
        std::string("the network has no state-space form: ") + e.what());
  }
  // No mode outlasts a step, so there is no lag to report; this also keeps the logarithm finite.
  if (!(rho > 0.0)) return 0.0;
  // At a modulus of 1 or more, or NaN, disturbances do not die out, which is reported as infinity.
  if (!(rho < 1.0)) return std::numeric_limits<double>::infinity();
  // A mode decays by rho per period, so it falls to 1/e after -period / ln(rho). With rho = 0.8
  // and a period of 60 that is about 269.
  return -static_cast<double>(period) / std::log(rho);
}
