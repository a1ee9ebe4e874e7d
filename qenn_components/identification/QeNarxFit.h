// The two stages of a NARX fit on the state-space view of the network.
//
// Weights. The fit moves only the trained weights (QeNarxNetwork); the
// model's other weights, the delay lines', stay 1.
//
// Errors are in the network's scaled output units: (y - measured) times the
// output scaling multiplier. Objectives are half the summed squared scaled
// errors over the predicted rows of the training sequences and the outputs,
// and their gradients are exact:
//
// - one-step-ahead: every predicted row on its own, from the state the
//   measured data give (WeightGradient with no state adjoint);
// - free run: every training sequence simulated from the measured state of
//   its first rows, the gradient through time by the adjoint recursion
//   lambda(t) = A(t)^T lambda(t+1) + C(t)^T mu(t) (VectorJacobianProduct),
//   with WeightGradient at every step.
//
// A simulation that leaves the finite numbers gives an error of infinity,
// which the line search steps back from.
#pragma once

#include <control/CQeStateSpace.h>
#include <control/CQeStateSpaceWorkspace.h>
#include <ident/CQeNarxData.h>
#include <ident/CQeNarxEpoch.h>
#include <ident/CQeNarxOptions.h>
#include <ident/CQeNarxResult.h>

#include "QeNarxNetwork.h"
#include "QeNarxSequences.h"

#include <vector>

namespace qeident {

class QeNarxFit {
 public:
  // network: scaling set and initial weights drawn. The data and sequences
  // must outlive the fit.
  QeNarxFit(QeNarxNetwork& network, const CQeNarxData& data, const QeNarxSequences& sequences);

  // Runs one stage from the trained weights held, keeps the best ones.
  // interrupted is set when stopRequested ended the stage.
  CQeNarxStageResult RunStage(CQeNarxEpoch::Stage stage, const CQeNarxOptions& options);

  // Free-run RMS error over the sequences with the trained weights held.
  double FreeRunError(const std::vector<Sequence>& sequences);

  // Writes the weights held into the network.
  void WriteWeights(CQeNN& net);

  int NumStates() const { return m_model.NumStates(); }

 private:
  using Objective = void (QeNarxFit::*)(const std::vector<double>&, double&, std::vector<double>&);

  void SetTrained(const std::vector<double>& v);
  void OneStep(const std::vector<double>& v, double& f, std::vector<double>& g);
  void FreeRun(const std::vector<double>& v, double& f, std::vector<double>& g);
  // Half the summed squared scaled error of one sequence from its measured
  // start; with `gradient` also adds the weight gradient into m_gradFull.
  double Simulate(const Sequence& s, bool gradient);
  void MeasuredState(int row, double* x) const;
  void AddGradient();
  void Gather(std::vector<double>& g) const;
  int PredictedRows(const std::vector<Sequence>& sequences) const;

  const CQeNarxData& m_data;
  const QeNarxSequences& m_sequences;
  CQeStateSpace m_model;
  CQeStateSpaceWorkspace m_ws;
  std::vector<StateEntry> m_states;
  std::vector<int> m_trainedIndex;  // positions of the trained weights in the model's
  std::vector<double> m_full;       // all the model's weights
  std::vector<double> m_trained;    // the trained ones, as held
  std::vector<double> m_inMult, m_inBias, m_outMult, m_outBias;
  int m_nx, m_nu, m_ny;
  // One-step-ahead: the measured state of every predicted training row,
  // and the rows.
  std::vector<double> m_oneStepX;
  std::vector<int> m_oneStepRows;
  // Buffers.
  std::vector<double> m_x, m_xs, m_y, m_es, m_mu, m_lambda, m_gx, m_gu, m_gradStep, m_gradFull;
};

}  // namespace qeident
