// qenn: inspect, evaluate, differentiate and sweep stored networks.
//
// Exit status: 0 on success, 1 when a file or its content is at fault, 2
// for a mistake on the command line. Every failure prints exactly one line
// on standard error.
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include <CLI/CLI.hpp>

#include "ToolError.h"
#include "commands/Commands.h"
#include "commands/StateSpaceCommands.h"
#include "commands/TrainCommand.h"
#include "demo/Demo.h"

namespace {

// One line, whatever the message holds.
void PrintError(std::string message) {
  for (char& c : message)
    if (c == '\n' || c == '\r') c = ' ';
  while (!message.empty() && message.back() == ' ') message.pop_back();
  std::fprintf(stderr, "qenn: %s\n", message.c_str());
}

// A command that takes a stored network and one point (sensitivity, gain).
CLI::App* AddPointCommand(CLI::App& app, const std::string& name, const std::string& description,
                          qenn_tool::PointOptions& options) {
  CLI::App* cmd = app.add_subcommand(name, description);
  cmd->add_option("network", options.network, "Stored network")->required();
  cmd->add_option("--at", options.at, "The point: one number an input, comma-separated")
      ->required();
  return cmd;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qenn_tool;

  CLI::App app{"Inspect, evaluate, differentiate, sweep and train networks; run the demo.", "qenn"};
  app.set_version_flag("--version", "qenn " QENN_VERSION);
  app.require_subcommand(1);
  app.failure_message(CLI::FailureMessage::simple);

  InfoOptions info;
  CLI::App* infoCmd = app.add_subcommand("info", "Summarize a stored network");
  infoCmd->add_option("network", info.network, "Stored network")->required();
  infoCmd->add_flag("--dump", info.dump, "Print the library's text dump instead");

  EvalOptions eval;
  CLI::App* evalCmd = app.add_subcommand("eval", "Evaluate the network once a CSV row, in order");
  evalCmd->add_option("network", eval.network, "Stored network")->required();
  evalCmd->add_option("--input", eval.input, "CSV rows of inputs (default: standard input)");
  evalCmd->add_option("--output", eval.output, "CSV rows of outputs (default: standard output)");
  evalCmd->add_flag("--init", eval.init,
                    "Start a dynamic network in the steady state of the first row");
  evalCmd->footer(
      "Columns are the inputs in order. A first row with no number in it is a header;\n"
      "when the network's tags name its inputs (as many tags as inputs, or as inputs\n"
      "plus outputs: the inputs first), each input is read from the column of its tag.");

  PointOptions sens;
  CLI::App* sensCmd =
      AddPointCommand(app, "sensitivity",
                      "Derivatives of every output with respect to every input at a point", sens);

  PointOptions gain;
  CLI::App* gainCmd = AddPointCommand(
      app, "gain", "Steady-state gain at a point: C (I - A)^-1 B + D at the true steady state",
      gain);

  PointOptions steady;
  CLI::App* steadyCmd =
      AddPointCommand(app, "steady", "The steady state and its outputs at a point", steady);

  LinearizeOptions lin;
  CLI::App* linCmd = app.add_subcommand("linearize", "A, B, C, D of the network at a point");
  linCmd->add_option("network", lin.network, "Stored network")->required();
  linCmd->add_option("--at", lin.at, "The inputs, comma-separated")->required();
  linCmd->add_option("--state", lin.state, "The state (default: the steady state of --at)");
  linCmd->add_flag("--json", lin.json, "One JSON object instead of CSV blocks");

  SweepOptions sweep;
  CLI::App* sweepCmd =
      app.add_subcommand("sweep", "One output, or its derivative, along a sweep of one input");
  sweepCmd->add_option("network", sweep.network, "Stored network")->required();
  sweepCmd->add_option("--input", sweep.input, "Index of the swept input, from 0")->required();
  sweepCmd->add_option("--output", sweep.output, "Index of the output, from 0")->required();
  sweepCmd->add_option("--from", sweep.from, "First value of the input (engineering units)")
      ->required();
  sweepCmd->add_option("--to", sweep.to, "Last value of the input (engineering units)")->required();
  sweepCmd->add_option("--points", sweep.points, "Number of points, at least 1")->required();
  sweepCmd->add_flag("--derivative", sweep.derivative,
                     "The derivative of the output with respect to the input instead");
  sweepCmd->add_option("--at", sweep.at, "The other inputs (default: all 0)");
  sweepCmd->add_option("--svg", sweep.svg, "Also draw the curve into this SVG file");

  TrainOptions train;
  CLI::App* trainCmd = app.add_subcommand("train", "Train a new feed-forward network on CSV data");
  trainCmd->add_option("--data", train.data, "CSV file whose first row names the columns")
      ->required();
  trainCmd->add_option("--inputs", train.inputs, "Input columns, comma-separated")->required();
  trainCmd->add_option("--outputs", train.outputs, "Output columns, comma-separated")->required();
  trainCmd->add_option("--hidden", train.hidden, "PEs of each hidden layer, comma-separated")
      ->required();
  trainCmd->add_option("--activation", train.activation, "Hidden layers: tanh, sigmoid or ryb")
      ->capture_default_str();
  trainCmd->add_option("--epochs", train.epochs, "Most epochs to run")->capture_default_str();
  trainCmd
      ->add_option("--patience", train.patience,
                   "Stop after this many epochs without a better validation error")
      ->capture_default_str();
  trainCmd
      ->add_option("--validation", train.validation,
                   "Fraction of the rows held out for validation, from 0 to below 1")
      ->capture_default_str();
  trainCmd->add_option("--seed", train.seed, "Seed of the data split and the initial weights")
      ->capture_default_str();
  trainCmd->add_option("--out", train.out, "The archive to write")->required();

  DemoOptions demo;
  CLI::App* demoCmd = app.add_subcommand(
      "demo", "Train and run a network on a simulated process, step by step, with no input");
  demoCmd->add_option("--dir", demo.dir, "Folder for the plot and the archive")
      ->capture_default_str();
  demoCmd->add_option("--seed", demo.seed, "Seed of the whole run")->capture_default_str();

  // The parser would report a misspelt command as a missing one.
  if (argc > 1 && argv[1][0] != '-') {
    const std::string name = argv[1];
    bool known = false;
    for (const CLI::App* sub : app.get_subcommands({})) known = known || sub->get_name() == name;
    if (!known) {
      PrintError("unknown command \"" + name + "\" (see qenn --help)");
      return ToolError::Usage;
    }
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    PrintError(std::string(e.what()) + " (see qenn --help)");
    return ToolError::Usage;
  }

  try {
    if (*infoCmd) RunInfo(info);
    if (*evalCmd) RunEval(eval);
    if (*sensCmd) RunSensitivity(sens);
    if (*gainCmd) RunGain(gain);
    if (*steadyCmd) RunSteady(steady);
    if (*linCmd) RunLinearize(lin);
    if (*sweepCmd) RunSweep(sweep);
    if (*trainCmd) RunTrain(train, stderr);
    if (*demoCmd) RunDemoCommand(demo);
  } catch (const ToolError& e) {
    PrintError(e.what());
    return e.GetCode();
  } catch (const std::bad_alloc&) {
    PrintError("out of memory");
    return ToolError::Failure;
  } catch (const std::exception& e) {
    PrintError(std::string("unexpected failure: ") + e.what());
    return ToolError::Failure;
  } catch (...) {
    PrintError("unexpected failure");
    return ToolError::Failure;
  }
  return 0;
}
