// Training progress for a person watching: on a terminal one status line
// with a bar, the time spent and an estimate of the time left, redrawn in
// place when the shown percentage moves and never wider than the terminal
// (so it does not wrap and scroll); on anything else (a log file, a pipe) a
// plain line for the first epoch and every `every` epochs after it, so a log
// stays short. Errors are the trainer's scaled RMS errors. The closing line
// says why training stopped.
//
// The reporter writes to the stream it is given and never closes it.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "training/Trainer.h"

namespace qenn_tool {

// Whether the stream is a terminal.
bool IsTerminal(std::FILE* stream);

// Columns of the terminal the stream is, else of $COLUMNS, else 80.
int TerminalColumns(std::FILE* stream);

class ProgressReporter {
 public:
  // Seconds since some fixed start.
  using Clock = std::function<double()>;

  // every < 1: about twenty lines a run of maxEpochs epochs. columns < 1:
  // the terminal's width. clock: the steady clock unless given.
  ProgressReporter(std::FILE* out, bool terminal, int maxEpochs, int every = 0, int columns = 0,
                   Clock clock = {});

  void Epoch(const EpochReport& report);
  // Ends the status line of a terminal and reports why training stopped.
  void Finish(const TrainingResult& result);

  // The text of one report, without line end or bar: "epoch 7/100:
  // training error 0.25, validation error 0.5".
  static std::string Describe(const EpochReport& report);
  // Why training stopped: "converged at epoch 89: ...; keeping the weights
  // of epoch 89".
  static std::string Reason(const TrainingResult& result, bool validation);
  // "0:07", "12:34", "1:02:03".
  static std::string Duration(double seconds);

 private:
  std::FILE* out_;
  bool terminal_;
  int maxEpochs_;
  int every_;
  int columns_;
  Clock clock_;
  double start_;
  int shownPercent_ = -1;
  bool drawn_ = false;
  bool validation_ = false;
};

}  // namespace qenn_tool
