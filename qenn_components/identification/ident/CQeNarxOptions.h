// The settings of a NARX identification,
//
//   y(t) = F(y(t-1), ..., y(t-NY), u(t), ..., u(t-NU+1)),
//
// with F a feed-forward network of the given hidden layers (none: a linear
// model). Every field has a usable default except the lags and the hidden
// layers, which depend on the process.
//
// Limits: 1 <= outputLags, inputLags <= kMaxLags; every hidden layer 1 to
// 100000 PEs; epochs and patience at least 1; validation and minImprovement
// in [0, 1); period at least 1. Names: empty, or one for each input and
// output column (they become the network's tags, inputs first). A setting
// outside these limits is a CQeIdentificationError of kind BadOptions.
//
// Callbacks run on the calling thread: onEpoch after every epoch, then
// stopRequested, which ends training there (keeping the best weights so far)
// when it returns true; onStageEnd when a stage has ended, with its result.
#pragma once

#include <ident/CQeNarxEpoch.h>
#include <ident/CQeNarxResult.h>
#include <ident/QeIdentExport.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct QENN_IDENT_API CQeNarxOptions {
  enum class Activation { Tanh, Sigmoid, Ryb };

  // The largest number of lags of either kind.
  static constexpr int kMaxLags = 100;

  int outputLags = 1;  // NY: y(t-1) ... y(t-NY)
  int inputLags = 1;   // NU: u(t) ... u(t-NU+1), the current input first
  std::vector<int> hidden{8};
  Activation activation = Activation::Tanh;

  // Most epochs of each of the two stages, and epochs without a lower
  // monitored error before a stage stops; a new error counts as lower when
  // it is below best * (1 - minImprovement).
  int epochs = 1000;
  int patience = 100;
  double minImprovement = 1e-9;
  // The fraction of the rows, taken from the end of the data, that is held
  // out to validate the free-run simulation; 0: none (the training error is
  // then monitored).
  double validation = 0.2;
  // Initial weights; the same data and settings with the same seed give
  // the same network, bit for bit.
  std::uint64_t seed = 1;
  // The second stage: free-run (parallel) refinement. Off, the network is
  // the one-step-ahead fit, still selected on the free-run validation error.
  bool closedLoop = true;
  // The network's sample period in seconds.
  int period = 60;

  std::vector<std::string> inputNames;
  std::vector<std::string> outputNames;

  std::function<void(const CQeNarxEpoch&)> onEpoch;
  std::function<bool()> stopRequested;
  std::function<void(CQeNarxEpoch::Stage, const CQeNarxStageResult&)> onStageEnd;
};
