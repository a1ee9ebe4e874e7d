// The tool's commands. Each loads the network itself, writes its result to
// standard output (or the file its options name) and throws ToolError for
// every mistake in its input; none of them writes to standard error.
#pragma once

#include <string>
#include <vector>

namespace qenn_tool {

struct InfoOptions {
  std::string network;  // "-": standard input
  bool dump = false;    // the library's text dump instead of the summary
};
void RunInfo(const InfoOptions& options);

struct EvalOptions {
  std::string network;
  std::string input = "-";      // CSV rows, "-" standard input
  std::string output = "-";     // CSV rows, "-" standard output
  bool init = false;            // start in the steady state of the first row
  bool allowNonFinite = false;  // pass nan and inf fields on instead of refusing them
  int threads = 1;              // workers; a dynamic network evaluates rows in order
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
  std::string input;   // index from 0, or the channel's name
  std::string output;  // index from 0, or the channel's name
  std::string from;    // engineering units
  std::string to;
  std::string points;  // at least 1
  bool derivative = false;
  std::string at;   // the other inputs; empty: their scaling centres
  std::string svg;  // a plot of the curve, when not empty
};
// The most points a plot takes; the CSV on standard output is streamed and
// takes any number.
constexpr long long kMaxPlotPoints = 100000;
void RunSweep(const SweepOptions& options);

}  // namespace qenn_tool
