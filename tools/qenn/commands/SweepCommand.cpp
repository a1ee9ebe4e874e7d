// qenn sweep: output k, or its derivative with respect to input m, along a
// sweep of input m, the other inputs held at --at.
//
// --from and --to are engineering units, like every other input of the
// tool: they pass through input m's scaling before the sweep runs, and the
// first printed column steps from --from to --to in engineering units, the
// step accumulated point by point as the sweep itself accumulates it.
#include <new>

#include <qennrt/mathla/QeMathLA.h>
#include <qennrt/network/CQeNN.h>

#include "ToolError.h"
#include "commands/Commands.h"
#include "commands/PointArgs.h"
#include "io/CsvFormat.h"
#include "io/NetworkFile.h"
#include "io/Numbers.h"
#include "io/OutputFile.h"
#include "io/SvgPlot.h"

namespace qenn_tool {

namespace {

// Engineering value of input m into the network's scaled units, as the
// evaluation scales it: the multiplier, then the bias, each only where the
// scaling vector reaches input m.
double ScaledInput(CQeNN& net, int m, double value) {
  const QeMathLA::vector<double>& mult = net.GetInScaleMult();
  if (mult.size < 1) return value;
  const QeMathLA::vector<double>& bias = net.GetInScaleBias();
  if (m < mult.size) value = value * mult[m];
  if (m < bias.size) value = value + bias[m];
  return value;
}

}  // namespace

void RunSweep(const SweepOptions& options) {
  std::unique_ptr<CQeNN> net = LoadNetwork(options.network);
  RequireEvaluable(*net, options.network);
  const Channels ch = DescribeChannels(*net);
  if (options.input < 0 || options.input >= ch.inputs)
    throw ToolError("--input: " + std::to_string(options.input) +
                        " is out of range, the network has " + Counted(ch.inputs, "input") +
                        " (0 to " + std::to_string(ch.inputs - 1) + ")",
                    ToolError::Usage);
  if (options.output < 0 || options.output >= ch.outputs)
    throw ToolError("--output: " + std::to_string(options.output) +
                        " is out of range, the network has " + Counted(ch.outputs, "output") +
                        " (0 to " + std::to_string(ch.outputs - 1) + ")",
                    ToolError::Usage);
  if (options.points < 1)
    throw ToolError("--points: " + std::to_string(options.points) + " is below 1",
                    ToolError::Usage);
  QeMathLA::vector<double> at =
      options.at.empty() ? QeMathLA::vector<double>(ch.inputs) : ParsePoint(options.at, ch);
  if (options.at.empty()) at.Fill(0.0);

  const std::string& inName = ch.inputNames[options.input];
  const std::string& outName = ch.outputNames[options.output];
  const std::string yName = options.derivative ? "d(" + outName + ")/d(" + inName + ")" : outName;

  // Open the outputs first: a plot that cannot be written fails before the
  // sweep runs.
  OutputFile out("-");
  std::unique_ptr<OutputFile> svg;
  if (!options.svg.empty()) svg = std::make_unique<OutputFile>(options.svg);

  QeMathLA::vector<double> ys;
  net->RunUnivariate(at, ys, options.input, options.output, options.derivative,
                     ScaledInput(*net, options.input, options.from),
                     ScaledInput(*net, options.input, options.to), options.points);

  Plot plot;
  plot.title = yName + " against " + inName;
  plot.xLabel = inName;
  plot.yLabel = yName;
  plot.x.reserve(options.points);
  plot.y.reserve(options.points);
  const double step = options.points > 1 ? (options.to - options.from) / (options.points - 1) : 0.0;
  double value = options.from;
  std::string& text = out.Buffer();
  AppendField(text, inName);
  text.push_back(',');
  AppendField(text, yName);
  text.push_back('\n');
  for (int t = 0; t < options.points; ++t) {
    AppendNumber(text, value);
    text.push_back(',');
    AppendNumber(text, ys[t]);
    text.push_back('\n');
    out.Drain();
    plot.x.push_back(value);
    plot.y.push_back(ys[t]);
    value = value + step;
  }
  if (svg) {
    svg->Write(RenderSvg(plot));
    svg->Finish();
  }
  out.Finish();
}

}  // namespace qenn_tool
