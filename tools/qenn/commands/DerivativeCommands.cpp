// qenn sensitivity and qenn gain: the matrix d output k / d input p at one
// point, in engineering units; for gain at the true steady state of the
// point (StateSpaceCommands.h).
//
// Printed as CSV: a header "output" and the input names, then one row an
// output, its name first.
#include <qennrt/mathla/QeMathLA.h>
#include <qennrt/network/CQeNN.h>

#include "ToolError.h"
#include "commands/Commands.h"
#include "commands/PointArgs.h"
#include "commands/StateSpaceCommands.h"
#include "io/CsvFormat.h"
#include "io/NetworkFile.h"
#include "io/Numbers.h"
#include "io/OutputFile.h"

namespace qenn_tool {

namespace {

// Zeroes the depth-0 derivatives of every layer, nested networks' included.
// A backward pass lets a connection on or above the diagonal add the
// derivative its destination still holds from the pass before; with those
// zero, each row is the derivative of this one evaluation, the state left by
// earlier samples held fixed, and no row depends on the rows before it.
void ClearDerivatives(CQeNN& net) {
  for (int i = 0; i < net.GetNumLayers(); ++i) {
    CQeBaseLayer* layer = net.GetLayer(i);
    if (CQeNN* nested = dynamic_cast<CQeNN*>(layer)) {
      ClearDerivatives(*nested);
      continue;
    }
    layer->ClearDerivSink(0);
    static_cast<CQeConnSink*>(layer)->ClearDerivSource(0);
  }
}

// Evaluates net at x, then writes every row of the sensitivity matrix.
void WriteMatrix(CQeNN& net, const QeMathLA::vector<double>& x, const Channels& ch) {
  OutputFile out("-");
  std::string& text = out.Buffer();
  text += "output";
  for (const std::string& name : ch.inputNames) {
    text.push_back(',');
    AppendField(text, name);
  }
  text.push_back('\n');

  net.CalculateOutput(x);
  QeMathLA::vector<double> row(ch.inputs);
  for (int k = 0; k < ch.outputs; ++k) {
    // Each call runs its own backward pass from the operating point the
    // evaluation above left; backward passes change no forward state.
    ClearDerivatives(net);
    net.CalculateSensitivity(k, true, row);
    AppendField(text, ch.outputNames[k]);
    for (int p = 0; p < ch.inputs; ++p) {
      text.push_back(',');
      AppendNumber(text, row[p]);
    }
    text.push_back('\n');
    out.Drain();
  }
  out.Finish();
}

}  // namespace

void RunSensitivity(const PointOptions& options) {
  RefuseOutputOverInput("", "-", {options.network});
  std::unique_ptr<CQeNN> net = LoadNetwork(options.network);
  RequireEvaluable(*net, options.network);
  const Channels ch = DescribeChannels(*net);
  const QeMathLA::vector<double> x = ParsePoint(options.at, ch);
  WriteMatrix(*net, x, ch);
}

void RunGain(const PointOptions& options) {
  RefuseOutputOverInput("", "-", {options.network});
  std::unique_ptr<CQeNN> net = LoadNetwork(options.network);
  RequireEvaluable(*net, options.network);
  const Channels ch = DescribeChannels(*net);
  const QeMathLA::vector<double> x = ParsePoint(options.at, ch);
  WriteSteadyStateGain(*net, x, ch);
}

}  // namespace qenn_tool
