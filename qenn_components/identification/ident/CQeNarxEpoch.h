// What the identification reports after every epoch of either stage.
//
// Errors are root mean squares over samples and outputs in the network's
// scaled output units (output standard deviations over the training rows).
// trainingError is the one-step-ahead error in the series-parallel stage
// and the free-run simulation error in the parallel stage; validationError
// is always the free-run simulation error of the held-out tail (equal to
// trainingError without validation rows). Both are those of the weights the
// epoch starts with.
#pragma once

#include <ident/QeIdentExport.h>

struct QENN_IDENT_API CQeNarxEpoch {
  enum class Stage { SeriesParallel, Parallel };

  Stage stage = Stage::SeriesParallel;
  int epoch = 0;  // from 1 in each stage
  int maxEpochs = 0;
  double trainingError = 0.0;
  double validationError = 0.0;
  bool hasValidation = false;
  bool best = false;  // the lowest monitored error of the stage so far
};
