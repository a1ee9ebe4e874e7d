// qenn demo: the library end to end on a simulated process, with no input.
//
// The process has two inputs and one output: a known nonlinear steady-state
// map followed by a first-order lag (DemoProcess). The demo
//  1. simulates it under random input moves and picks the samples where it
//     has settled;
//  2. trains a feed-forward network on those samples (Trainer);
//  3. makes it dynamic by appending an identity layer fed by itself (the
//     lag, its coefficient estimated from the transients), starts it in
//     steady state with InitializeDynamics and follows an input step;
//  4. takes the steady-state gains from the dynamic network's static
//     network and sets them beside the process's own;
//  5. shows input sensitivities and a sweep of one input, drawn as SVG;
//  6. stores the dynamic network, loads it back and checks that both
//     evaluate bit for bit alike.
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
// y_ss(u(t)). Inputs range over [-1, 1].
struct DemoProcess {
  double a = 2.0;
  double b = 1.0;
  double c = 0.5;
  double lag = 0.8;

  double Steady(double u1, double u2) const;
  // d y_ss / d u1 and d y_ss / d u2.
  std::array<double, 2> Gain(double u1, double u2) const;
};

struct DemoOptions {
  std::string dir = "qenn-demo";  // the plot and the archive go here
  std::uint64_t seed = 1;         // process inputs, data split and initial weights
  std::FILE* progress = nullptr;  // training progress when a terminal; null: none
};

struct DemoResult {
  int samples = 0;               // simulated
  int steadySamples = 0;         // used for training and validation
  double validationError = 0.0;  // scaled RMS
  double lagEstimate = 0.0;
  double steadyDrift = 0.0;       // largest output change after InitializeDynamics
  std::array<double, 2> point{};  // where the gains are taken
  std::array<double, 2> gain{};   // the dynamic network's steady-state gains
  std::array<double, 2> trueGain{};
  double sweepMaxError = 0.0;  // network against process along the sweep
  int reloadChecks = 0;        // values compared after the reload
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
