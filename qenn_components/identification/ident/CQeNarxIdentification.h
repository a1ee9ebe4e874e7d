// Identification of a dynamic model from plant data, stored as an ordinary
// dynamic network of the runtime library.
//
// The model is a NARX model (CQeNarxOptions.h). The network takes u(t) alone
// and gives y(t), one evaluation a sample; its delay lines are layers of the
// network itself, fed by connections that read the previous evaluation, so
// every host, the archive, the state-space view (CQeStateSpace) and its
// steady state work on it unchanged. Layout, by layer index:
//
//   0                 input layer, u(t) (identity)
//   1                 bias layer, constant 1.0
//   2 ... NU          Du(NU-1) ... Du(1), Du(k) = u(t-k)   (only when NU >= 2)
//   NU + 1            C, a copy of u(t)                    (only when NU >= 2)
//   next NY layers    Dy(NY) ... Dy(1), Dy(k) = y(t-k)
//   next              the hidden layers
//   last              output layer, y(t) (identity)
//
// C reads the input layer one-to-one with weight 1. Du(1) reads C and Dy(1)
// the output layer, each Du(k) and Dy(k) the one after it, all through
// one-to-one connections of weight 1 from a later layer: each holds what its
// source held one evaluation earlier. The fit never changes these weights. The
// regressors are the input layer, every Du and every Dy. The first hidden
// layer reads the regressors and the bias, every later one the layer before
// it and the bias; the output layer reads the last hidden layer, the bias
// and the regressors directly, a linear part beside the nonlinear one (a
// linear model has no hidden layer). The state is exactly the outputs' NY
// lags and the inputs' NU - 1 past values.
//
// Fit, in two stages on the training rows, both by L-BFGS on exact
// gradients: one-step-ahead (series-parallel: the measured past outputs in
// the delay lines), then free-run (parallel: the model's own past outputs),
// the gradient taken through time along every training sequence. The rows
// held out at the end of the data validate both stages on the free-run
// simulation error; each stage keeps its best weights (early stopping). A
// stage also ends, as converged, once its training and monitored errors are
// both below 1e-9 output standard deviations: an exact fit.
// Every sequence, training or validation, starts from the measured values of
// its first max(NY, NU - 1) rows; errors count the rows after them.
//
// Scaling: input and output scaling from the training rows' statistics (the
// runtime's sample-matrix setters). Weights: drawn from the seed's own
// generator, the same on every platform, uniform within +-1 / sqrt(the PEs
// feeding the destination layer). Every connection has weight depth
// CQeConnection::DerivativeDepth, so that the network's own derivative
// calculations have their slots.
//
// Threads: the calls share nothing; each may run on its own thread.
#pragma once

#include <ident/CQeIdentificationError.h>
#include <ident/CQeNarxData.h>
#include <ident/CQeNarxEpoch.h>
#include <ident/CQeNarxOptions.h>
#include <ident/CQeNarxResult.h>
#include <ident/QeIdentExport.h>

#include <span>
#include <vector>

class CQeNN;

class QENN_IDENT_API CQeNarxIdentification {
 public:
  // Throws CQeIdentificationError for what Train would refuse before it
  // starts: settings out of their limits (BadOptions); data without inputs
  // or outputs, of inconsistent sizes, with a value that is not finite or
  // beyond the single-precision range the scaling's statistics take, with
  // too few rows for the lags (in the whole, in a run, in the validation
  // tail), with an output that does not vary (BadData).
  static void Check(const CQeNarxData& data, const CQeNarxOptions& options);

  // Identifies the model. Throws as Check does.
  static CQeNarxResult Train(const CQeNarxData& data, const CQeNarxOptions& options);

  // Free-run simulation of net over the inputs u (rows x the network's
  // inputs, row-major, engineering units), started in the steady state of
  // the first row, as `qenn eval --init` does: the outputs, rows x the
  // network's outputs. The network's state is left at the last row. Throws
  // CQeIdentificationError (NoSteadyState) when the first row has none,
  // (BadData) when u does not hold whole rows or is not finite.
  static std::vector<double> Simulate(CQeNN& net, std::span<const double> u);

  // The dominant time constant of net at the steady state of the inputs u,
  // in seconds of the network's period: -period / ln rho, with rho the
  // largest eigenvalue modulus of the linearisation's A (CQeStateSpace).
  // 0 when rho is 0 (no state, or every mode dies within a few samples);
  // infinity when rho >= 1 (a mode that does not decay). Works on any
  // dynamic network the state-space view takes, not only on NARX models.
  // Throws CQeIdentificationError (NoSteadyState) where u has none, (BadData)
  // for u of another length than the network's inputs or not finite.
  static double DominantTimeConstant(CQeNN& net, std::span<const double> u);
};
