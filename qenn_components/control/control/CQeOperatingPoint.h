// The request and the result of an operating-point search.
//
// Request: every input has a value; the inputs flagged free are unknowns,
// started from their value and kept within [lower, upper]. Targets name
// outputs (index) and the steady-state value each is to reach. With as many
// free inputs as targets the system is solved exactly; otherwise the sum of
// squared target errors is minimised (least squares).
//
// Result: the inputs found, the steady state there and its outputs, and the
// largest absolute target error left.
#pragma once

#include <control/QeControlExport.h>

#include <vector>

struct QENN_CONTROL_API CQeOperatingPointRequest {
  std::vector<double> u;      // nu values: fixed inputs and starting points
  std::vector<bool> free;     // nu flags; empty means none is free
  std::vector<double> lower;  // nu bounds, empty: unbounded
  std::vector<double> upper;  // nu bounds, empty: unbounded
  std::vector<int> targetOutputs;
  std::vector<double> targetValues;
};

struct QENN_CONTROL_API CQeOperatingPoint {
  std::vector<double> u, x, y;
  double maxError = 0.0;
  int iterations = 0;
};
