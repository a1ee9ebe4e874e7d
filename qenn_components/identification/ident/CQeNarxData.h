// Plant data for identification: inputs and outputs sampled at one period,
// in engineering units, one row a sample.
//
// u holds Rows() x inputs values and y Rows() x outputs values, row-major.
// runs, when not empty, holds one id per row: consecutive rows with the same
// id form one experiment, and a change of id starts the next. A model is
// never fitted or simulated across the boundary of two runs. The rows of one
// run must be consecutive: an id that comes back after another run is an
// error. Empty runs: all rows are one experiment. A plain value.
#pragma once

#include <ident/QeIdentExport.h>

#include <cstdint>
#include <vector>

struct QENN_IDENT_API CQeNarxData {
  int inputs = 0;
  int outputs = 0;
  std::vector<double> u;           // Rows() * inputs
  std::vector<double> y;           // Rows() * outputs
  std::vector<std::int64_t> runs;  // empty, or Rows() ids

  // The row count u gives (0 without inputs).
  int Rows() const {
    return inputs > 0 ? static_cast<int>(u.size() / static_cast<std::size_t>(inputs)) : 0;
  }
};
