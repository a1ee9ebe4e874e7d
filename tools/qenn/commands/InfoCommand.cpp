// qenn info: a summary of a stored network, or the library's text dump.
#include <sstream>

#include <qennrt/elements/CQeConnection.h>
#include <qennrt/network/CQeNN.h>
#include <qennrt/persistence/QeTagArray.h>

#include "ToolError.h"
#include "commands/Commands.h"
#include "io/NetworkFile.h"
#include "io/NetworkShape.h"
#include "io/OutputFile.h"

namespace qenn_tool {

namespace {

std::string SchemeName(CQeConnection::ConnectionScheme scheme) {
  // There is no default case, so a scheme without a name here drops to the numeric form below: an
  // unnamed value of 7 would print as "scheme 7".
  switch (scheme) {
    case CQeConnection::FullConnection:
      return "full";
    case CQeConnection::CorrespondingConnection:
      return "corresponding";
  }
  return "scheme " + std::to_string(static_cast<int>(scheme));
}

std::string Side(const QeMathLA::vector<double>& mult) {
  if (mult.size < 1) return "not set";
  return "set, " + Counted(mult.size, "channel");
}

// Appends to out rather than replacing it. Layers, connections and tags are described in index
// order, so the numbers printed are the ones the network's own getters take.
void Summarize(CQeNN& net, const std::string& path, std::string& out) {
  const Channels ch = DescribeChannels(net);
  const int n = net.GetNumLayers();
  out += "network: " + StreamName(path, true) + "\n";
  if (n > 0) {
    out += "shape: " + NetworkShape(net);
    if (const int constant = ConstantLayers(net); constant > 0)
      out += ", and " + Counted(constant, "constant layer");
    out += "\n";
  }
  out += "inputs: " + std::to_string(ch.inputs) + "\n";
  out += "outputs: " + std::to_string(ch.outputs) + "\n";
  out += std::string("dynamic: ") + (net.IsDynamic() ? "yes" : "no") + "\n";
  out += "period: " + std::to_string(net.GetPeriod()) + "\n";
  // Evaluation scales inputs by the input multipliers and unscales outputs by
  // the output inverse multipliers; each side is on when its vector is set.
  out += "input scaling: " + Side(net.GetInScaleMult()) + "\n";
  out += "output scaling: " + Side(net.GetOutInvScaleMult()) + "\n";

  out += "layers: " + std::to_string(n) + "\n";
  for (int i = 0; i < n; ++i) {
    CQeBaseLayer* layer = net.GetLayer(i);
    const int sinkDim = layer->GetSinkDim();
    const int sourceDim = layer->GetSourceDim();
    out += "layer " + std::to_string(i) + ": " + layer->GetId() + ", ";
    // Equal sink and source dimensions print as one PE count; a layer with 3 and 5 prints "3 in, 5
    // out".
    if (sinkDim == sourceDim)
      out += Counted(sourceDim, "PE");
    else
      out += std::to_string(sinkDim) + " in, " + std::to_string(sourceDim) + " out";
    out += std::string(", constant ") + (layer->IsConstant() ? "yes" : "no") + "\n";
  }

  // The connection lines are gathered apart because their count is printed ahead of them and is
  // known only after the whole n by n scan.
  std::string lines;
  int count = 0;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      CQeConnection* c = net.GetConnection(i, j);
      // A null pointer means layer i takes nothing from layer j; such pairs are neither counted
      // nor printed.
      if (c == nullptr) continue;
      ++count;
      const QeMathLA::matrix<double>& w = c->GetWeightMatrix(0);
      // A source layer at or after its receiver is marked recurrent: 1 <- 1 and 1 <- 2 are, 2 <- 1
      // is not. The size shown is that of weight matrix 0, whatever the depth.
      lines += "connection " + std::to_string(i) + " <- " + std::to_string(j) + ": " +
               SchemeName(c->GetConnectionScheme()) + ", weight depth " +
               std::to_string(c->GetWeightDepth()) + ", " + std::to_string(w.Rows()) + " x " +
               std::to_string(w.Cols()) + (j >= i ? ", recurrent" : "") + "\n";
    }
  }
  out += "connections: " + std::to_string(count) + "\n" + lines;

  QeTagArray& tags = net.GetTagArray();
  const int t = tags.GetNumTags();
  out += "tags: " + std::to_string(t);
  if (ch.outputsNamed)
    out += " (inputs and outputs)";
  else if (ch.inputsNamed)
    out += " (inputs)";
  else if (t > 0)
    out += " (no channels)";
  out += "\n";
  for (int k = 0; k < t; ++k) {
    out += "tag " + std::to_string(k) + ": " + tags.GetTag(k);
    // Input tags come first, so output numbers count from the end of the inputs: with 2 inputs and
    // both sides named, tag 1 is input 1 and tag 2 is output 0.
    if (ch.inputsNamed && k < ch.inputs)
      out += " (input " + std::to_string(k) + ")";
    else if (ch.outputsNamed)
      out += " (output " + std::to_string(k - ch.inputs) + ")";
    out += "\n";
  }
}

// "-": the network on standard input, through the name the system gives it,
// and messages that call it <stdin> as every command does.
std::unique_ptr<CQeNN> LoadNamedOrStandardInput(const std::string& path) {
  if (path != "-") return LoadNetwork(path);
  const std::string device = "/dev/stdin";
  try {
    return LoadNetwork(device);
  } catch (const ToolError& e) {
    std::string message = e.what();
    // rfind with position 0 tests for a prefix, so a device name further into the message stays as
    // it is. The new error carries the original code, which keeps the kind of failure intact.
    if (message.rfind(device, 0) == 0) message.replace(0, device.size(), StreamName(path, true));
    throw ToolError(message, e.GetCode());
  }
}

}  // namespace

void RunInfo(const InfoOptions& options) {
  // The result goes to standard output, hence the fixed "-" and the empty option name; the check
  // runs before the network is read.
  RefuseOutputOverInput("", "-", {options.network});
  std::unique_ptr<CQeNN> net = LoadNamedOrStandardInput(options.network);
  OutputFile out("-");
  if (options.dump) {
    std::ostringstream text;
    text << *net;
    out.Write(text.str());
  } else {
    Summarize(*net, options.network, out.Buffer());
  }
  out.Finish();
}

}  // namespace qenn_tool
