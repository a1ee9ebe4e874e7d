// The data of an identification cut into sequences: the runs, and the
// held-out tail.
//
// The last round(validation x rows) rows are the tail; the rows before it
// are for training. A run is one sequence, or two when the tail starts inside
// it. A piece with no row to predict (at most StartRows rows), which only a
// cut by the tail can make, is left out. Checking (Check) refuses the data
// and settings that leave no usable sequence, with CQeIdentificationError.
#pragma once

#include <ident/CQeNarxData.h>
#include <ident/CQeNarxOptions.h>

#include <vector>

namespace qeident {

// Rows [begin, end) of the data.
struct Sequence {
  int begin = 0;
  int end = 0;
  int Rows() const { return end - begin; }
};

class QeNarxSequences {
 public:
  // Checks data and options and cuts the data. Throws
  // CQeIdentificationError.
  QeNarxSequences(const CQeNarxData& data, const CQeNarxOptions& options);

  // Rows each sequence needs before its first prediction.
  int StartRows() const { return m_start; }
  const std::vector<Sequence>& Training() const { return m_training; }
  const std::vector<Sequence>& Validation() const { return m_validation; }
  int TrainingRows() const;
  int ValidationRows() const { return m_tailRows; }

 private:
  int m_start = 0;
  int m_tailRows = 0;
  std::vector<Sequence> m_training;
  std::vector<Sequence> m_validation;
};

// Checks the settings alone. Throws CQeIdentificationError (BadOptions).
void CheckOptions(const CQeNarxOptions& options, int inputs, int outputs);

}  // namespace qeident
