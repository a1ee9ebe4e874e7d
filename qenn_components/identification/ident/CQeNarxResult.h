// What an identification returns: the network and how it was reached.
//
// Errors are root mean squares in output standard deviations (the network's
// scaled output units). The result's own trainingError and validationError
// are free-run simulation errors of the weights the network holds, over the
// training sequences and over the held-out tail; validationError equals
// trainingError without validation rows.
#pragma once

#include <ident/QeIdentExport.h>

#include <boost/shared_ptr.hpp>

class CQeNN;

struct QENN_IDENT_API CQeNarxStageResult {
  int epochs = 0;     // epochs run
  int bestEpoch = 0;  // the epoch whose weights the stage kept
  double trainingError = 0.0;
  double validationError = 0.0;
  bool stoppedEarly = false;  // patience ran out
  bool converged = false;     // no lower error along any direction tried, or an exact fit
  bool interrupted = false;   // stopRequested said so
};

struct QENN_IDENT_API CQeNarxResult {
  boost::shared_ptr<CQeNN> network;
  CQeNarxStageResult seriesParallel;
  CQeNarxStageResult parallel;  // epochs 0 when the stage did not run
  double trainingError = 0.0;
  double validationError = 0.0;
  bool hasValidation = false;
  bool interrupted = false;
  int trainingRows = 0;    // rows of the training sequences, their first lags included
  int validationRows = 0;  // rows of the held-out tail
  int sequences = 0;       // training sequences (runs, and the part of a run before the tail)
  int states = 0;          // the network's state entries: outputs x NY + inputs x (NU - 1)
};
