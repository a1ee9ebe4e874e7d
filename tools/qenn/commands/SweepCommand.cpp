// qenn sweep: output k, or its derivative with respect to input m, along a
// sweep of input m, the other inputs held at --at or at their scaling
// centres.
//
// --from and --to are engineering units, like every other input of the
// tool; the points follow SweepPoints.h, so the first printed column runs
// from --from to --to exactly. The CSV is streamed a point at a time; the
// plot, which holds every point, takes at most kMaxPlotPoints.
#include <climits>

#include <qennrt/mathla/QeMathLA.h>
#include <qennrt/network/CQeNN.h>

#include "ToolError.h"
#include "commands/Commands.h"
#include "commands/PointArgs.h"
#include "commands/SweepPoints.h"
#include "io/CsvFormat.h"
#include "io/NetworkFile.h"
#include "io/Numbers.h"
#include "io/OutputFile.h"
#include "io/SvgPlot.h"

namespace qenn_tool {

namespace {

// A channel by index (tried first) or by name.
int Channel(const std::string& text, const std::vector<std::string>& names, const char* option,
            const char* noun) {
  long long index = -1;
  bool isIndex = true;
  try {
    index = ParseWholeOption(text, option, LLONG_MIN, LLONG_MAX);
  } catch (const ToolError&) {
    isIndex = false;
  }
  const long long n = static_cast<long long>(names.size());
  if (isIndex) {
    if (index < 0 || index >= n)
      throw ToolError(std::string(option) + ": " + std::to_string(index) +
                          " is out of range, the network has " + Counted(n, noun) + " (0 to " +
                          std::to_string(n - 1) + ")",
                      ToolError::Usage);
    return static_cast<int>(index);
  }
  for (std::size_t c = 0; c < names.size(); ++c)
    if (names[c] == text) return static_cast<int>(c);
  std::string list;
  for (const std::string& name : names) list += (list.empty() ? "" : ", ") + Quoted(name);
  throw ToolError(std::string(option) + ": the network has no " + noun + " named " + Quoted(text) +
                      " (its " + noun + "s: " + list + ")",
                  ToolError::Usage);
}

std::string Shortest(double x) {
  std::string s;
  AppendNumber(s, x);
  return s;
}

}  // namespace

void RunSweep(const SweepOptions& options) {
  RefuseOutputOverInput("", "-", {options.network});
  if (!options.svg.empty()) RefuseOutputOverInput("--svg", options.svg, {options.network});
  std::unique_ptr<CQeNN> net = LoadNetwork(options.network);
  RequireEvaluable(*net, options.network);
  const Channels ch = DescribeChannels(*net);
  const int m = Channel(options.input, ch.inputNames, "--input", "input");
  const int k = Channel(options.output, ch.outputNames, "--output", "output");
  const double from = ParseRealOption(options.from, "--from");
  const double to = ParseRealOption(options.to, "--to");
  const long long points = ParseWholeOption(options.points, "--points", LLONG_MIN, LLONG_MAX);
  if (points < 1)
    throw ToolError("--points: " + std::to_string(points) + " is below 1", ToolError::Usage);
  if (!options.svg.empty() && points > kMaxPlotPoints)
    throw ToolError("--points: " + std::to_string(points) + " is more than a plot takes (" +
                        std::to_string(kMaxPlotPoints) + ")",
                    ToolError::Usage);
  const bool held = options.at.empty();
  QeMathLA::vector<double> at =
      held ? QeMathLA::vector<double>(ch.inputs) : ParsePoint(options.at, ch);
  if (held)
    for (int p = 0; p < ch.inputs; ++p) at[p] = ScalingCentre(*net, p);

  const std::string& inName = ch.inputNames[m];
  const std::string& outName = ch.outputNames[k];
  const std::string yName = options.derivative ? "d(" + outName + ")/d(" + inName + ")" : outName;

  // Open the outputs first: a plot that cannot be written fails before the
  // sweep runs.
  OutputFile out("-");
  std::unique_ptr<OutputFile> svg;
  if (!options.svg.empty()) svg = std::make_unique<OutputFile>(options.svg);

  Plot plot;
  plot.title = yName + " against " + inName;
  std::string others;
  for (int p = 0; p < ch.inputs; ++p)
    if (p != m) others += (others.empty() ? "" : ", ") + ch.inputNames[p] + " = " + Shortest(at[p]);
  if (!others.empty()) plot.title += ", " + others + (held ? " (scaling centres)" : "");
  plot.xLabel = inName;
  plot.yLabel = yName;
  if (svg) {
    plot.x.reserve(static_cast<std::size_t>(points));
    plot.y.reserve(static_cast<std::size_t>(points));
  }
  std::string& text = out.Buffer();
  AppendField(text, inName);
  text.push_back(',');
  AppendField(text, yName);
  text.push_back('\n');
  QeMathLA::vector<double> scratch(1);
  for (long long i = 0; i < points; ++i) {
    const double x = SweepPoint(from, to, points, i);
    const double y = SweepValue(*net, at, m, k, options.derivative, x, scratch);
    AppendNumber(text, x);
    text.push_back(',');
    AppendNumber(text, y);
    text.push_back('\n');
    out.Drain();
    if (svg) {
      plot.x.push_back(x);
      plot.y.push_back(y);
    }
  }
  // The plot takes its place only once the curve is on standard output, so
  // a failed standard output leaves no new plot behind.
  if (svg) svg->Write(RenderSvg(plot));
  out.Finish();
  if (svg) svg->Finish();
}

}  // namespace qenn_tool
