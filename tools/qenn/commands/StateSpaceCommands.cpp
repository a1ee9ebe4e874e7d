/*
 * Solves for the state at which a network settles under given inputs, and prints that state, the
 * linear model around it or its gain, or writes it back into the network. The work goes through
 * one helper object whose constructor builds the state-space model and solves it, so once it
 * exists its states and outputs are filled in. The commands check their arguments first, solve
 * next and format last, into a buffer for standard output that must be ended with Finish.
 * Differences from the static counterpart go to standard error as notes and don't stop a command.
 */
#include "commands/StateSpaceCommands.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include <control/CQeControlError.h>
#include <control/CQeStateSpace.h>
#include <control/CQeStateSpaceWorkspace.h>
#include <qennrt/network/CQeNN.h>

#include "ToolError.h"
#include "commands/PointArgs.h"
#include "io/CsvFormat.h"
#include "io/Numbers.h"
#include "io/OutputFile.h"

namespace qenn_tool {

namespace {

std::vector<double> Std(const QeMathLA::vector<double>& v) {
  return std::vector<double>(v.data, v.data + v.size);
}

std::string ListOf(const std::vector<double>& v) {
  std::string s;
  for (std::size_t k = 0; k < v.size(); ++k) {
    if (k > 0) s += ',';
    AppendNumber(s, v[k]);
  }
  return s;
}

// Whether two results differ by more than rounding.
bool Differ(const std::vector<double>& a, const std::vector<double>& b) {
  // scale starts at 1, so the tolerance is absolute for small values and relative for large ones:
  // around 1000 it is 1e-6, so a gap of 5e-7 counts as rounding, while below 1 it stays at 1e-9.
  // Entries past the shorter vector are not compared.
  double scale = 1.0, diff = 0.0;
  for (std::size_t k = 0; k < a.size() && k < b.size(); ++k) {
    scale = std::max({scale, std::fabs(a[k]), std::fabs(b[k])});
    diff = std::max(diff, std::fabs(a[k] - b[k]));
  }
  return !(diff <= 1e-9 * scale);
}

void Note(const std::string& text) {
  std::fprintf(stderr, "qenn: note: %s\n", text.c_str());
}

// The model and the steady state at u, or a ToolError saying why not.
struct Steady {
  // The order of these members matters: they are initialised as declared, and ws is constructed
  // from model.
  CQeStateSpace model;
  CQeStateSpaceWorkspace ws;
  std::vector<double> u, x, y;

  // Sizes x and y from the model before the solve fills them. A failed solve throws out of the
  // constructor with the inputs added to the message, so no Steady exists without a solution.
  Steady(CQeNN& net, const std::vector<double>& inputs) : model(Build(net)), ws(model), u(inputs) {
    x.resize(static_cast<std::size_t>(model.NumStates()));
    y.resize(static_cast<std::size_t>(model.NumOutputs()));
    try {
      model.SteadyOutput(ws, u, x, y);
    } catch (const CQeControlError& e) {
      throw ToolError(std::string(e.what()) + " at " + ListOf(u));
    }
  }

  // Static because it runs while the object is still being built, and because RunLinearize needs
  // the model without a steady solve when a state is given.
  static CQeStateSpace Build(CQeNN& net) {
    try {
      return CQeStateSpace(net);
    } catch (const CQeControlError& e) {
      throw ToolError(std::string("the network has no state-space form: ") + e.what());
    }
  }

  // The note when the static counterpart settles elsewhere.
  void CompareWithStatic(const Channels& ch) {
    std::vector<double> ys(y.size());
    model.StaticOutput(ws, u, ys);
    // Outputs are compared one at a time, so a large output can't widen the tolerance for a small
    // one. The first difference is reported and ends the search.
    for (std::size_t k = 0; k < y.size(); ++k)
      if (Differ({y[k]}, {ys[k]})) {
        std::string s = "the network's static counterpart gives " + ch.outputNames[k] + " = ";
        AppendNumber(s, ys[k]);
        s += " at the steady state, the network settles at ";
        AppendNumber(s, y[k]);
        Note(s);
        return;
      }
  }
};

// m is stored row by row and must hold rows times cols values: with 3 columns, row 1, column 2 is
// m[5]. The first header cell carries the block's name.
void WriteBlock(std::string& text, const char* name, const std::vector<std::string>& rows,
                const std::vector<std::string>& cols, const std::vector<double>& m) {
  AppendField(text, name);
  for (const std::string& c : cols) {
    text.push_back(',');
    AppendField(text, c);
  }
  text.push_back('\n');
  for (std::size_t r = 0; r < rows.size(); ++r) {
    AppendField(text, rows[r]);
    for (std::size_t c = 0; c < cols.size(); ++c) {
      text.push_back(',');
      AppendNumber(text, m[r * cols.size() + c]);
    }
    text.push_back('\n');
  }
}

void WriteValues(std::string& text, const char* name, const std::vector<std::string>& rows,
                 const std::vector<double>& v) {
  WriteBlock(text, name, rows, {"value"}, v);
}

void JsonString(std::string& text, const std::string& s) {
  text.push_back('"');
  for (char c : s) {
    if (c == '"' || c == '\\') text.push_back('\\');
    // The cast keeps bytes from 0x80 up, as in UTF-8 names, out of this branch; as a signed char
    // they would be negative and land in it. A tab becomes a six-character escape ending in 0009,
    // which fits in buf with its terminator.
    if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      text += buf;
      continue;
    }
    text.push_back(c);
  }
  text.push_back('"');
}

void JsonNumber(std::string& text, double v) {
  // JSON has no notation for infinity or NaN, so such a value ends the command with an error.
  if (!std::isfinite(v)) throw ToolError("the linearisation holds a value that is not finite");
  AppendNumber(text, v);
}

void JsonVector(std::string& text, const std::vector<double>& v) {
  text.push_back('[');
  for (std::size_t k = 0; k < v.size(); ++k) {
    if (k > 0) text.push_back(',');
    JsonNumber(text, v[k]);
  }
  text.push_back(']');
}

void JsonMatrix(std::string& text, const std::vector<double>& m, int rows, int cols) {
  text.push_back('[');
  for (int r = 0; r < rows; ++r) {
    if (r > 0) text.push_back(',');
    // Copies row r out of the flat storage. With no columns the row is an empty list, so C for 2
    // outputs and no states prints as [[],[]].
    JsonVector(text, std::vector<double>(m.begin() + r * cols, m.begin() + (r + 1) * cols));
  }
  text.push_back(']');
}

}  // namespace

void RunSteady(const PointOptions& options) {
  std::unique_ptr<CQeNN> net = LoadNetwork(options.network);
  RequireEvaluable(*net, options.network);
  const Channels ch = DescribeChannels(*net);
  Steady s(*net, Std(ParsePoint(options.at, ch)));
  s.CompareWithStatic(ch);
  OutputFile out("-");
  std::string& text = out.Buffer();
  text += "name,value\n";
  const std::vector<std::string>& names = s.model.StateNames();
  for (std::size_t i = 0; i < names.size(); ++i) {
    AppendField(text, names[i]);
    text.push_back(',');
    AppendNumber(text, s.x[i]);
    text.push_back('\n');
  }
  for (int k = 0; k < ch.outputs; ++k) {
    AppendField(text, ch.outputNames[static_cast<std::size_t>(k)]);
    text.push_back(',');
    AppendNumber(text, s.y[static_cast<std::size_t>(k)]);
    text.push_back('\n');
  }
  out.Finish();
}

void RunLinearize(const LinearizeOptions& options) {
  std::unique_ptr<CQeNN> net = LoadNetwork(options.network);
  RequireEvaluable(*net, options.network);
  const Channels ch = DescribeChannels(*net);
  const std::vector<double> u = Std(ParsePoint(options.at, ch));
  CQeLinearization lin;
  if (options.state.empty()) {
    Steady s(*net, u);
    s.CompareWithStatic(ch);
    lin = s.model.Linearize(s.ws, s.x, s.u);
  } else {
    // A given state is taken as it stands, with no steady solve and no comparison with the static
    // counterpart. Its length has to match the state count, so 3 values for 2 states is a usage
    // error.
    CQeStateSpace model = Steady::Build(*net);
    const std::vector<double> x = ParseNumberList(options.state, "--state");
    if (x.size() != static_cast<std::size_t>(model.NumStates()))
      throw ToolError("--state: " + Counted(x.size(), "value") + " given, the network has " +
                          Counted(model.NumStates(), "state"),
                      ToolError::Usage);
    CQeStateSpaceWorkspace ws(model);
    lin = model.Linearize(ws, x, u);
  }
  OutputFile out("-");
  std::string& text = out.Buffer();
  if (options.json) {
    text += "{\"A\":";
    JsonMatrix(text, lin.A, lin.nx, lin.nx);
    text += ",\"B\":";
    JsonMatrix(text, lin.B, lin.nx, lin.nu);
    text += ",\"C\":";
    JsonMatrix(text, lin.C, lin.ny, lin.nx);
    text += ",\"D\":";
    JsonMatrix(text, lin.D, lin.ny, lin.nu);
    text += ",\"x0\":";
    JsonVector(text, lin.x0);
    text += ",\"u0\":";
    JsonVector(text, lin.u0);
    text += ",\"y0\":";
    JsonVector(text, lin.y0);
    text += ",\"period\":" + std::to_string(lin.period) + ",\"state_names\":[";
    for (std::size_t i = 0; i < lin.stateNames.size(); ++i) {
      if (i > 0) text.push_back(',');
      JsonString(text, lin.stateNames[i]);
    }
    text += "]}\n";
  } else {
    // The CSV blocks take their dimensions from the name lists, where the JSON branch uses nx, nu
    // and ny; the two must agree for the matrices to be indexed correctly.
    WriteBlock(text, "A", lin.stateNames, lin.stateNames, lin.A);
    text.push_back('\n');
    WriteBlock(text, "B", lin.stateNames, ch.inputNames, lin.B);
    text.push_back('\n');
    WriteBlock(text, "C", ch.outputNames, lin.stateNames, lin.C);
    text.push_back('\n');
    WriteBlock(text, "D", ch.outputNames, ch.inputNames, lin.D);
    text.push_back('\n');
    WriteValues(text, "x0", lin.stateNames, lin.x0);
    text.push_back('\n');
    WriteValues(text, "u0", ch.inputNames, lin.u0);
    text.push_back('\n');
    WriteValues(text, "y0", ch.outputNames, lin.y0);
    text.push_back('\n');
    text += "period," + std::to_string(lin.period) + "\n";
  }
  out.Finish();
}

void WriteSteadyStateGain(CQeNN& net, const QeMathLA::vector<double>& at, const Channels& ch) {
  Steady s(net, Std(at));
  const int entries = ch.outputs * ch.inputs;
  std::vector<double> G(static_cast<std::size_t>(entries));
  try {
    s.model.Gain(s.ws, s.u, G);
  } catch (const CQeControlError& e) {
    throw ToolError(std::string(e.what()) + " at " + ListOf(s.u));
  }
  // The static counterpart's own answer: its sensitivities at the same input.
  // A network without state is its own static counterpart, and its
  // sensitivity is printed as it is, bit for bit what qenn sensitivity prints.
  CQeNN* st = net.GetStaticNN();
  // The output is calculated first because the sensitivities below are meant for this same input.
  st->CalculateOutput(at);
  QeMathLA::vector<double> row(ch.inputs);
  for (int k = 0; k < ch.outputs; ++k) {
    st->CalculateSensitivity(k, true, row);
    // G holds one row per output: with 3 inputs, output 1 occupies G[3] to G[5].
    const std::vector<double> mine(G.begin() + k * ch.inputs, G.begin() + (k + 1) * ch.inputs);
    if (s.model.NumStates() == 0) {
      std::copy(row.data, row.data + row.size, G.begin() + k * ch.inputs);
      continue;
    }
    // Unlike the output check in CompareWithStatic, this judges a whole row at once, with the
    // tolerance set by its largest entry.
    if (Differ(mine, Std(row))) {
      Note("the network's static counterpart gives a different gain for " +
           ch.outputNames[static_cast<std::size_t>(k)] + " (" + ListOf(Std(row)) +
           "); printed is the gain at the true steady state");
      // One note is enough. Leaving the loop skips no copying, since rows are overwritten only for
      // a network without states, and that case never gets here.
      break;
    }
  }

  OutputFile out("-");
  std::string& text = out.Buffer();
  text += "output";
  for (const std::string& name : ch.inputNames) {
    text.push_back(',');
    AppendField(text, name);
  }
  text.push_back('\n');
  for (int k = 0; k < ch.outputs; ++k) {
    AppendField(text, ch.outputNames[static_cast<std::size_t>(k)]);
    for (int p = 0; p < ch.inputs; ++p) {
      text.push_back(',');
      AppendNumber(text, G[static_cast<std::size_t>(k) * static_cast<std::size_t>(ch.inputs) +
                           static_cast<std::size_t>(p)]);
    }
    text.push_back('\n');
  }
  out.Finish();
}

void InitializeAtSteadyState(CQeNN& net, const QeMathLA::vector<double>& u, const Channels& ch) {
  Steady s(net, Std(u));
  s.CompareWithStatic(ch);
  // Reached only after the solve has succeeded, so a failed solve throws before this state is
  // written to net.
  s.model.WriteState(net, s.x);
}

}  // namespace qenn_tool
