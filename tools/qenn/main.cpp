// qenn: inspect, evaluate, differentiate and sweep stored networks.
//
// Exit status: 0 on success, 1 when a file or its content is at fault, 2
// for a mistake on the command line. Every failure prints exactly one line
// on standard error, in the tool's own words: the parser's messages are
// replaced, and options take their values as text that the commands check.
//
// Standard output. A write to it that fails (a full disk, a closed pipe)
// fails the command, --help included. SIGPIPE is ignored so that a reader
// that went away is such a failure, reported like any other, and the files
// a command was writing are removed rather than left behind.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <iostream>
#include <limits>
#include <new>
#include <string>

#include <CLI/CLI.hpp>

#include <layers/QeLayerTypes.h>
#include "ToolError.h"

#include "commands/Commands.h"
#include "commands/ImportCommand.h"
#include "commands/StateSpaceCommands.h"
#include "commands/TrainCommand.h"
#include "demo/Demo.h"
#include "io/Numbers.h"
#include "io/OutputFile.h"
#include "io/SafeFile.h"

namespace {

using qenn_tool::Quoted;
using qenn_tool::ToolError;

// One line, whatever the message holds.
void PrintError(std::string message) {
  for (char& c : message)
    if (c == '\n' || c == '\r') c = ' ';
  while (!message.empty() && message.back() == ' ') message.pop_back();
  std::fprintf(stderr, "qenn: %s\n", message.c_str());
}

// The standard streams, when the tool was started without them, are
// /dev/null opened the wrong way round: reading or writing one then fails
// as for a closed stream, and no file the tool opens can take its number
// and receive what was meant for it.
void KeepStandardStreamsTaken() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    const int opened = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

// "unknown option" or "unexpected argument": a word the parser left over.
std::string Leftover(const std::string& word, const std::string& command) {
  const std::string where = command.empty() ? std::string("qenn") : "qenn " + command;
  const bool option = word.size() > 1 && word[0] == '-';
  return (option ? "unknown option " : "unexpected argument ") + Quoted(word) + " for " + where +
         " (see " + where + " --help)";
}

// The parser's message in the tool's words; `command` is the subcommand the
// mistake belongs to (app its parser), empty for the tool itself.
std::string Reworded(const CLI::ParseError& e, const std::string& command, const CLI::App* app) {
  const std::string what = e.what();
  const std::string help = " (see qenn " + (command.empty() ? "" : command + " ") + "--help)";
  auto before = [&](const std::string& marker) {
    const std::size_t at = what.find(marker);
    return at == std::string::npos ? std::string() : what.substr(0, at);
  };
  if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
    if (what.rfind("A subcommand", 0) == 0) return "no command given" + help;
    const std::string name = before(" is required");
    if (!name.empty() && name[0] == '-') return "missing option " + name + help;
    if (!name.empty()) return "missing the " + name + " argument" + help;
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
    const std::string name = before(": At Most");
    if (!name.empty()) return name + " is given more than once" + help;
    const std::string needs = before(": ");
    if (!needs.empty()) return needs + " needs a value" + help;
    // "Expected exactly 1 arguments to --at, got 0"
    const std::size_t to = what.find(" to ");
    if (to != std::string::npos) {
      const std::size_t comma = what.find(',', to);
      return what.substr(to + 4, comma == std::string::npos ? what.npos : comma - to - 4) +
             " needs a value" + help;
    }
  }
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    // "The following argument was not expected: x" or "... were not expected: x y"
    const std::size_t colon = what.find(": ");
    if (colon != std::string::npos) {
      std::string first = what.substr(colon + 2);
      return Leftover(first.substr(0, first.find(' ')), command);
    }
  }
  if (dynamic_cast<const CLI::ConversionError*>(&e) != nullptr) {
    // "Could not convert: --dump = maybe", "--dump: too many inputs for a flag".
    // The commands' options take text, so this is mostly a flag given a value.
    const std::string convert = "Could not convert: ";
    const bool converting = what.rfind(convert, 0) == 0;
    const std::string rest = converting ? what.substr(convert.size()) : before(":");
    const std::string name = rest.substr(0, rest.find(' '));
    const CLI::Option* option = app == nullptr ? nullptr : app->get_option_no_throw(name);
    if (option != nullptr && option->get_expected_max() > 0 && converting) {
      const std::size_t equals = rest.find(" = ");
      const std::string value = equals == std::string::npos ? "" : rest.substr(equals + 3);
      return name + ": " + Quoted(value) + " is not a value it takes" + help;
    }
    if (!name.empty()) return name + " takes no value" + help;
  }
  return "cannot read the command line: " + what + help;
}

// What the parser left over: an unknown option or a surplus argument.
void RefuseExtras(const CLI::App& app, const std::string& command) {
  const std::vector<std::string> extras = app.remaining();
  if (!extras.empty()) throw ToolError(Leftover(extras.front(), command), ToolError::Usage);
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

// Only the option set-up before the first try block can throw, and only for
// a mistake in the set-up itself, which may well end the program.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  using namespace qenn_tool;
  qennlayers::RegisterLayerTypes();

  CLI::App app{"Inspect, evaluate, differentiate, sweep, train and import networks; run the demo.",
               "qenn"};
  app.set_version_flag("--version", "qenn " QENN_VERSION);
  app.require_subcommand(1);
  app.failure_message(CLI::FailureMessage::simple);

  InfoOptions info;
  CLI::App* infoCmd = app.add_subcommand("info", "Summarize a stored network");
  infoCmd->add_option("network", info.network, "Stored network, - for standard input")->required();
  infoCmd->add_flag("--dump", info.dump, "Print the library's text dump instead");

  EvalOptions eval;
  CLI::App* evalCmd = app.add_subcommand("eval", "Evaluate the network once a CSV row, in order");
  evalCmd->add_option("network", eval.network, "Stored network")->required();
  evalCmd->add_option("--input", eval.input, "CSV rows of inputs (default: standard input)");
  evalCmd->add_option("--output", eval.output, "CSV rows of outputs (default: standard output)");
  evalCmd->add_flag("--init", eval.init,
                    "Start a dynamic network in the steady state of the first row");
  evalCmd->add_flag("--allow-nonfinite", eval.allowNonFinite,
                    "Pass nan and inf input fields on to the network instead of refusing them");
  evalCmd
      ->add_option("--threads", eval.threads,
                   "Worker threads that parse, evaluate and format the rows (same results; a "
                   "dynamic network still evaluates them in order)")
      ->check(CLI::Range(1, 1024));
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
  sweepCmd->add_option("--input", sweep.input, "The swept input: its index from 0, or its name")
      ->required();
  sweepCmd->add_option("--output", sweep.output, "The output: its index from 0, or its name")
      ->required();
  sweepCmd->add_option("--from", sweep.from, "First value of the input (engineering units)")
      ->required();
  sweepCmd->add_option("--to", sweep.to, "Last value of the input (engineering units)")->required();
  sweepCmd
      ->add_option("--points", sweep.points,
                   "Number of points, at least 1 (at most " + std::to_string(kMaxPlotPoints) +
                       " with --svg)")
      ->required();
  sweepCmd->add_flag("--derivative", sweep.derivative,
                     "The derivative of the output with respect to the input instead");
  sweepCmd->add_option("--at", sweep.at,
                       "The inputs, one number each (default: their scaling centres, the "
                       "training means)");
  sweepCmd->add_option("--svg", sweep.svg, "Also draw the curve into this SVG file");

  TrainOptions train;
  CLI::App* trainCmd = app.add_subcommand(
      "train", "Train a new feed-forward network, or with --lags a dynamic model, on CSV data");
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
                   "Fraction of the rows held out for validation (with --lags: the last "
                   "ones), from 0 to below 1")
      ->capture_default_str();
  trainCmd
      ->add_option("--seed", train.seed,
                   "Seed of the initial weights and, without --lags, of the data split")
      ->capture_default_str();
  trainCmd->add_option("--out", train.out, "The archive to write")->required();
  trainCmd->add_option("--lags", train.lags,
                       "NY,NU: a dynamic (NARX) model of the rows as a time series, with NY past "
                       "outputs and NU inputs (the current one first)");
  trainCmd->add_option("--period", train.period,
                       "With --lags: the sample period in whole seconds (default 60)");
  trainCmd->add_option("--run", train.run,
                       "With --lags: the column whose value tells the runs (experiments) apart");

  ImportOptions import;
  CLI::App* importCmd = app.add_subcommand("import", "Convert an ONNX model into a stored network");
  importCmd->add_option("model", import.model, "The ONNX model (.onnx)")->required();
  importCmd->add_option("--out", import.out, "The archive to write")->required();

  DemoOptions demo;
  CLI::App* demoCmd = app.add_subcommand(
      "demo", "Train and run a network on a simulated process, step by step, with no input");
  demoCmd->add_option("--dir", demo.dir, "Folder for the plot and the archive")
      ->capture_default_str();
  std::string demoSeed = "1";
  demoCmd->add_option("--seed", demoSeed, "Seed of the whole run")->capture_default_str();
  for (CLI::App* sub : app.get_subcommands({})) sub->allow_extras();

  // The parser would report a misspelt command, or an unknown option before
  // any command, as a missing command.
  if (argc > 1 && argv[1][0] == '-') {
    const std::string option = argv[1];
    if (option != "-h" && option != "--help" && option != "--version") {
      PrintError("unknown option " + Quoted(option) + " for qenn (see qenn --help)");
      return ToolError::Usage;
    }
  }
  if (argc > 1 && argv[1][0] != '-') {
    const std::string name = argv[1];
    bool known = false;
    for (const CLI::App* sub : app.get_subcommands({})) known = known || sub->get_name() == name;
    if (!known) {
      PrintError("unknown command \"" + name + "\" (see qenn --help)");
      return ToolError::Usage;
    }
  }

  // What a command was writing goes when the tool is interrupted or killed.
  ::signal(SIGPIPE, SIG_IGN);
  KeepStandardStreamsTaken();
  SafeFile::RemoveTemporariesOnSignal();

  auto done = [](int status) {
    // A --help or a result that did not reach standard output is a failure.
    try {
      FinishStandardOutput();
    } catch (const ToolError& e) {
      PrintError(e.what());
      return status == 0 ? static_cast<int>(ToolError::Failure) : status;
    }
    return status;
  };

  std::string command;  // the subcommand a parse error belongs to
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    std::cout.flush();
    return done(app.exit(e));
  } catch (const CLI::CallForAllHelp& e) {
    std::cout.flush();
    return done(app.exit(e));
  } catch (const CLI::CallForVersion& e) {
    std::cout.flush();
    return done(app.exit(e));
  } catch (const CLI::ParseError& e) {
    const CLI::App* parser = &app;
    for (const CLI::App* sub : app.get_subcommands({}))
      if (sub->parsed()) {
        command = sub->get_name();
        parser = sub;
      }
    PrintError(Reworded(e, command, parser));
    return ToolError::Usage;
  }

  try {
    for (const CLI::App* sub : app.get_subcommands({}))
      if (*sub) RefuseExtras(*sub, sub->get_name());
    if (*infoCmd) RunInfo(info);
    if (*evalCmd) RunEval(eval);
    if (*sensCmd) RunSensitivity(sens);
    if (*gainCmd) RunGain(gain);
    if (*steadyCmd) RunSteady(steady);
    if (*linCmd) RunLinearize(lin);
    if (*sweepCmd) RunSweep(sweep);
    if (*trainCmd) RunTrain(train, stderr);
    if (*importCmd) RunImport(import);
    if (*demoCmd) {
      demo.seed = static_cast<std::uint64_t>(
          ParseWholeOption(demoSeed, "--seed", 0, std::numeric_limits<long long>::max()));
      RunDemoCommand(demo);
    }
    std::cout.flush();
    FinishStandardOutput();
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
