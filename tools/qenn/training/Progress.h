// Training progress for a person watching: on a terminal one status line
// with a bar, redrawn in place when the shown percentage moves; on anything
// else (a log file, a pipe) a plain line for the first epoch and every
// `every` epochs after it, so a log stays short. Errors are the trainer's
// scaled RMS errors.
//
// The reporter writes to the stream it is given and never closes it.
#pragma once

#include <cstdio>
#include <string>

#include "training/Trainer.h"

namespace qenn_tool {

// Whether the stream is a terminal.
bool IsTerminal(std::FILE* stream);

class ProgressReporter {
 public:
  // every < 1: about twenty lines a run of maxEpochs epochs.
  ProgressReporter(std::FILE* out, bool terminal, int maxEpochs, int every = 0);

  void Epoch(const EpochReport& report);
  // Ends the status line of a terminal and reports why training stopped.
  void Finish(const TrainingResult& result);

  // The text of one report, without line end or bar: "epoch 7/100:
  // training error 0.25, validation error 0.5".
  static std::string Describe(const EpochReport& report);

 private:
  std::FILE* out_;
  bool terminal_;
  int maxEpochs_;
  int every_;
  int shownPercent_ = -1;
  bool drawn_ = false;
};

}  // namespace qenn_tool
