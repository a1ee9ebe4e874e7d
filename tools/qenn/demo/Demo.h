// qenn demo: the library end to end on a simulated process, with no input.
//
// The process has two inputs and one output: a known nonlinear steady-state
// map followed by a first-order lag (DemoProcess). The demo
//  1. simulates it under random input moves, and again under fresh moves
//     for testing;
//  2. identifies a dynamic model from the series (CQeNarxIdentification,
//     lags NY 1, NU 1: the network itself holds y(t-1) and the lag is
//     learnt with the rest);
//  3. runs the model free from the steady state of the fresh data's first
//     row beside the process, and follows an input step;
//  4. takes the steady-state gains and the linearisation at one point from
//     the state-space view (CQeStateSpace) and sets them, and the time
//     constant of the linearisation, beside the process's own;
//  5. shows steady-state gains along one input and sweeps the steady-state
//     output along it, drawn as SVG;
//  6. stores the network, loads it back and checks that both simulate and
//     give gains bit for bit alike.
// Every number printed is computed in the run; the same seed gives the same
// run. The plot and the archive go into the folder the options name, which
// is created when missing.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>

namespace qenn_tool {

// y_ss = a tanh(u1) + b u1 u2 + c u2^2, then y(t) = lag y(t-1) + (1 - lag)
// y_ss(u(t)), sampled every `period` seconds: a time constant of
// -period / ln(lag). Inputs range over [-1, 1].
struct DemoProcess {
  double a = 2.0;
  double b = 1.0;
  double c = 0.5;
  double lag = 0.8;
  int period = 60;

  double TimeConstant() const;

  double Steady(double u1, double u2) const;
  // d y_ss / d u1 and d y_ss / d u2.
  std::array<double, 2> Gain(double u1, double u2) const;
};

struct DemoOptions {
  std::string dir = "qenn-demo";  // the plot and the archive go here
  std::uint64_t seed = 1;         // process inputs and initial weights
  std::FILE* progress = nullptr;  // training progress when a terminal; null: none
};

struct DemoResult {
  int samples = 0;               // simulated for identification
  int freshSamples = 0;          // simulated for the free-run test
  double validationError = 0.0;  // the fit's free-run error on its held-out tail, scaled RMS
  int seriesParallelEpochs = 0;
  int parallelEpochs = 0;
  double freeRunError = 0.0;      // on the fresh data, in output standard deviations
  double steadyDrift = 0.0;       // largest output change from a steady start, input held
  std::array<double, 2> point{};  // where the gains and the linearisation are taken
  std::array<double, 2> gain{};   // the network's steady-state gains
  std::array<double, 2> trueGain{};
  double pole = 0.0;              // the linearisation's A (the one state, y(t-1))
  double timeConstant = 0.0;      // seconds, from the linearisation
  double trueTimeConstant = 0.0;  // seconds, the process's
  double sweepMaxError = 0.0;     // steady-state output against the process along the sweep
  int reloadChecks = 0;           // values compared after the reload
  bool reloadIdentical = false;
  std::string svgPath;
  std::string archivePath;
  double seconds = 0.0;
};

// Runs the six steps, printing each to out. Throws ToolError when the
// folder or a file in it cannot be written.
DemoResult RunDemo(const DemoOptions& options, std::ostream& out);

}  // namespace qenn_tool

namespace qenn_tool {

// The demo as the tool runs it: the steps on standard output, training
// progress on standard error when it is a terminal. Throws ToolError when
// the reloaded network does not evaluate bit for bit as the stored one.
void RunDemoCommand(DemoOptions options);

}  // namespace qenn_tool
