// A linear state-space model of a network at one operating point:
//
//   x(t+1) - x0 = A (x(t) - x0) + B (u(t) - u0) + (f(x0, u0) - x0)
//   y(t)    - y0 = C (x(t) - x0) + D (u(t) - u0)
//
// At a steady state f(x0, u0) = x0, so the last term vanishes and the model
// is the usual deviation form. Matrices are row-major: A is nx x nx, B
// nx x nu, C ny x nx, D ny x nu. period is the network's sample period in
// seconds. A plain value: copies own their data.
#pragma once

#include <control/QeControlExport.h>

#include <string>
#include <vector>

struct QENN_CONTROL_API CQeLinearization {
  int nx = 0;
  int nu = 0;
  int ny = 0;
  std::vector<double> A, B, C, D;
  std::vector<double> x0, u0, y0;
  int period = 0;
  std::vector<std::string> stateNames;
};
