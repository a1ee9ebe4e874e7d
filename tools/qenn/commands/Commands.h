// The tool's commands. Each loads the network itself, writes its result to
// standard output (or the file its options name) and throws ToolError for
// every mistake in its input; none of them writes to standard error.
#pragma once

#include <string>
#include <vector>

namespace qenn_tool {

struct InfoOptions {
  std::string network;
  bool dump = false;  // the library's text dump instead of the summary
};
void RunInfo(const InfoOptions& options);

struct EvalOptions {
  std::string network;
  std::string input = "-";   // CSV rows, "-" standard input
  std::string output = "-";  // CSV rows, "-" standard output
  bool init = false;         // start in the steady state of the first row
};
void RunEval(const EvalOptions& options);

struct PointOptions {
  std::string network;
  std::string at;  // "x1,x2,...", one number an input
};
// d output k / d input p at the point, every k and p, engineering units.
void RunSensitivity(const PointOptions& options);
// The same for the static network: the steady-state gain.
void RunGain(const PointOptions& options);

struct SweepOptions {
  std::string network;
  int input = 0;
  int output = 0;
  double from = 0.0;
  double to = 1.0;
  int points = 0;
  bool derivative = false;
  std::string at;   // the other inputs; empty: all 0.0
  std::string svg;  // a plot of the curve, when not empty
};
void RunSweep(const SweepOptions& options);

}  // namespace qenn_tool
