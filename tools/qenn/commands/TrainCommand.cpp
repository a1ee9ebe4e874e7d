/*
 * Trains a network on columns of a CSV file and writes it as an archive, in one of two ways chosen
 * by whether lags are given. Both paths parse and check the options first, then read the samples,
 * refuse data that cannot be fitted, and only then open the output and train. During training a
 * SIGINT handler sets a process-wide flag that the trainer reads through a callback, so stopping
 * early still leads on to the store and the summary. The summary moves to the progress stream when
 * the archive itself occupies standard output.
 */
#include "commands/TrainCommand.h"

#include <signal.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>

#include <ident/CQeNarxIdentification.h>
#include <qennrt/network/CQeNN.h>
#include <qennrt/persistence/QeArchiveLimits.h>
#include <qennrt/persistence/QeTagArray.h>

#include "ToolError.h"
#include "io/NetworkFile.h"
#include "io/Numbers.h"
#include "io/OutputFile.h"
#include "io/SafeFile.h"
#include "training/FeedForward.h"
#include "training/Progress.h"
#include "training/Trainer.h"
#include "training/TrainingData.h"

namespace qenn_tool {

namespace {

std::vector<int> ParseHidden(const std::string& text) {
  const std::vector<double> values = ParseNumberList(text, "--hidden");
  std::vector<int> hidden;
  for (double v : values) {
    // The test is a negated range, so NaN fails it too; 8.5 passes the range and is stopped by the
    // floor comparison. The upper bound also keeps the cast to int below within range.
    if (!(v >= 1.0 && v <= 100000.0) || v != std::floor(v))
      throw ToolError("--hidden: every layer needs a whole number of PEs from 1 to 100000, not \"" +
                          text + "\"",
                      ToolError::Usage);
    hidden.push_back(static_cast<int>(v));
  }
  return hidden;
}

// Whether every value of output k, rounded as the scaling sees it, is the
// same: the scaled target is then 0 everywhere and there is nothing to fit.
bool ConstantOutput(const Samples& s, int k) {
  // Row 0 is read unconditionally, so the samples must not be empty; RunTrain refuses fewer than 2
  // training rows before it calls this. Comparing as float makes 1.0 and 1.00000001 equal, since
  // both round to 1.0f.
  const float first = static_cast<float>(s.Target(0)[k]);
  for (int r = 1; r < s.Rows(); ++r)
    if (static_cast<float>(s.Target(r)[k]) != first) return false;
  return true;
}

// An ordinary bool could not portably be written from a signal handler; volatile sig_atomic_t can.
// The flag is shared by the whole process, so only one InterruptRequest should live at a time.
volatile sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) {
  g_interrupted = 1;
  // The next interrupt is no longer a request: it ends the command and
  // removes what it was writing.
  ::signal(SIGINT, &SafeFile::OnSignal);
}

// SIGINT asks the trainer to stop while an object lives; the handler before
// it comes back afterwards.
class InterruptRequest {
 public:
  InterruptRequest() {
    // Cleared before the handler goes in, so an interrupt left over from an earlier training does
    // not stop this one.
    g_interrupted = 0;
    struct sigaction action {};
    action.sa_handler = &OnInterrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, nullptr, &m_previous);
    // An interrupt the caller ignores (a job started in the background)
    // stays ignored.
    if (m_previous.sa_handler != SIG_IGN) ::sigaction(SIGINT, &action, nullptr);
  }
  ~InterruptRequest() { ::sigaction(SIGINT, &m_previous, nullptr); }
  // A copy would put the saved handler back a second time, possibly after another object has
  // installed its own.
  InterruptRequest(const InterruptRequest&) = delete;
  InterruptRequest& operator=(const InterruptRequest&) = delete;

  // Static, so that its address can serve as the plain stop callback of either trainer.
  static bool Asked() { return g_interrupted != 0; }

 private:
  struct sigaction m_previous {};
};

// "1 row is too few", "3 rows are too few".
std::string TooFew(int rows) {
  return Counted(rows, "row") + (rows == 1 ? " is" : " are") + " too few";
}

// %.6g gives up to six significant digits, not a fixed number of decimals: 0.0123456789 becomes
// 0.0123457 and 0.5 stays 0.5.
std::string Fixed(double x) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.6g", x);
  return buffer;
}

// The feed-forward trainer's report of an identification's epoch or stage,
// so that both are shown alike.
EpochReport Report(const CQeNarxEpoch& e) {
  EpochReport r;
  r.epoch = e.epoch;
  r.maxEpochs = e.maxEpochs;
  r.trainingError = e.trainingError;
  r.validationError = e.validationError;
  r.hasValidation = e.hasValidation;
  r.best = e.best;
  return r;
}

TrainingResult Result(const CQeNarxStageResult& s) {
  TrainingResult r;
  r.epochs = s.epochs;
  r.bestEpoch = s.bestEpoch;
  r.trainingError = s.trainingError;
  r.validationError = s.validationError;
  r.stoppedEarly = s.stoppedEarly;
  r.converged = s.converged;
  r.interrupted = s.interrupted;
  return r;
}

// Never returns: both branches throw. Rejected options become usage errors without the file name,
// since the data is not at fault; everything else is prefixed with where.
void Refuse(const CQeIdentificationError& e, const std::string& where) {
  if (e.GetKind() == CQeIdentificationError::BadOptions)
    throw ToolError(e.what(), ToolError::Usage);
  throw ToolError(where + e.what());
}

// The dynamic path: fills the library's options from the text, groups the rows into runs, lets the
// library check both, and trains in up to two stages whose reports pass through the callbacks
// below.
void RunTrainNarx(const TrainOptions& options, std::FILE* progress) {
  CQeNarxOptions narx;
  const std::vector<double> lags = ParseNumberList(options.lags, "--lags");
  const std::string limit = std::to_string(CQeNarxOptions::kMaxLags);
  if (lags.size() != 2 || !std::all_of(lags.begin(), lags.end(), [](double v) {
        return v >= 1.0 && v <= CQeNarxOptions::kMaxLags && v == std::floor(v);
      }))
    throw ToolError("--lags: NY,NU must be two whole numbers from 1 to " + limit + ", not \"" +
                        options.lags + "\"",
                    ToolError::Usage);
  narx.outputLags = static_cast<int>(lags[0]);
  narx.inputLags = static_cast<int>(lags[1]);
  FeedForwardShape shape;
  if (!ParseActivation(options.activation, shape.activation))
    throw ToolError("--activation: \"" + options.activation + "\" is none of tanh, sigmoid, ryb",
                    ToolError::Usage);
  narx.activation = shape.activation == Activation::Sigmoid ? CQeNarxOptions::Activation::Sigmoid
                    : shape.activation == Activation::Ryb   ? CQeNarxOptions::Activation::Ryb
                                                            : CQeNarxOptions::Activation::Tanh;
  shape.hidden = ParseHidden(options.hidden);
  narx.hidden = shape.hidden;
  // The parser is given the full int range, so 0 or -5 reaches the check further down and gets the
  // message that it is below 1.
  narx.epochs = static_cast<int>(ParseWholeOption(options.epochs, "--epochs", INT_MIN, INT_MAX));
  narx.patience =
      static_cast<int>(ParseWholeOption(options.patience, "--patience", INT_MIN, INT_MAX));
  narx.validation = ParseRealOption(options.validation, "--validation");
  narx.seed = ParseWholeOption(options.seed, "--seed", 0, UINT_MAX);
  if (!options.period.empty())
    narx.period = static_cast<int>(ParseWholeOption(options.period, "--period", 1, INT_MAX));
  if (narx.epochs < 1)
    throw ToolError("--epochs: " + std::to_string(narx.epochs) + " is below 1", ToolError::Usage);
  if (narx.patience < 1)
    throw ToolError("--patience: " + std::to_string(narx.patience) + " is below 1",
                    ToolError::Usage);
  if (!(narx.validation >= 0.0 && narx.validation < 1.0))
    throw ToolError("--validation: the fraction must be at least 0 and below 1", ToolError::Usage);
  narx.inputNames = ParseNameList(options.inputs, "--inputs");
  narx.outputNames = ParseNameList(options.outputs, "--outputs");
  shape.inputs = static_cast<int>(narx.inputNames.size());
  shape.outputs = static_cast<int>(narx.outputNames.size());

  RefuseOutputOverInput("--out", options.out, {options.data});
  std::vector<std::string> runText;
  const Samples all =
      options.run.empty()
          ? ReadSamples(options.data, narx.inputNames, narx.outputNames)
          : ReadSamples(options.data, narx.inputNames, narx.outputNames, options.run, &runText);
  const std::string where = StreamName(options.data, true) + ": ";
  CQeNarxData data;
  data.inputs = all.inputs;
  data.outputs = all.outputs;
  data.u = all.x;
  data.y = all.t;
  // A run is told apart by its text; ids in the order the runs first come.
  // Line numbers count the header as line 1.
  struct Run {
    std::size_t firstRow;
    std::int64_t id;
  };
  std::map<std::string, Run> runs;
  for (std::size_t r = 0; r < runText.size(); ++r) {
    // runs.size() is taken before the insertion, so new runs get the ids 0, 1, 2 and so on: rows
    // A, A, B give 0, 0, 1.
    const auto [it, fresh] =
        runs.emplace(runText[r], Run{r, static_cast<std::int64_t>(runs.size())});
    if (!fresh && runText[r] != runText[r - 1])
      throw ToolError(StreamName(options.data, true) + ":" + std::to_string(r + 2) + ": run " +
                      Quoted(runText[r]) + " comes back after other runs (it began on line " +
                      std::to_string(it->second.firstRow + 2) +
                      "): the rows of a run must be consecutive");
    data.runs.push_back(it->second.id);
  }
  // Checked here so that unsuitable data or options are refused before the output is opened.
  try {
    CQeNarxIdentification::Check(data, narx);
  } catch (const CQeIdentificationError& e) {
    Refuse(e, where);
  }

  // Open the archive before the work, so an unwritable path fails at once.
  OutputFile out(options.out);
  // Exists only while a stage is reporting; its absence tells onEpoch that a new stage has begun.
  std::unique_ptr<ProgressReporter> reporter;
  narx.onEpoch = [&](const CQeNarxEpoch& e) {
    if (!reporter) {
      std::fprintf(progress, "%s\n",
                   e.stage == CQeNarxEpoch::Stage::SeriesParallel
                       ? "one-step-ahead fit (the measured outputs as the past):"
                       : "free-run refinement (the model's own outputs as the past):");
      reporter = std::make_unique<ProgressReporter>(progress, IsTerminal(progress), e.maxEpochs);
    }
    reporter->Epoch(Report(e));
  };
  narx.onStageEnd = [&](CQeNarxEpoch::Stage, const CQeNarxStageResult& r) {
    // A stage that ended without reporting an epoch has no reporter and so gets no closing line.
    // The reset makes the next stage print its own heading.
    if (reporter) reporter->Finish(Result(r));
    reporter.reset();
  };
  CQeNarxResult result;
  {
    // The inner scope puts the previous SIGINT handler back before the archive is written, even
    // when training throws.
    InterruptRequest interrupt;
    narx.stopRequested = &InterruptRequest::Asked;
    try {
      result = CQeNarxIdentification::Train(data, narx);
    } catch (const CQeIdentificationError& e) {
      Refuse(e, where);
    }
  }

  out.Write(StoreNetwork(*result.network, "the network could not be stored"));
  // Finished before the summary is printed, so "stored in" is said only after Finish has returned.
  out.Finish();

  std::string summary =
      "NARX network, lags NY " + std::to_string(narx.outputLags) + ", NU " +
      std::to_string(narx.inputLags) + ", " + DescribeShape(shape) + ", " +
      Counted(result.states, "state") + ", period " + std::to_string(narx.period) + " s\n" +
      Counted(result.trainingRows, "training row") + " in " + Counted(result.sequences, "sequence");
  if (result.hasValidation)
    summary += ", " + Counted(result.validationRows, "validation row") + " at the end";
  summary += "\nweights of epoch " + std::to_string(result.seriesParallel.bestEpoch) + " of " +
             std::to_string(result.seriesParallel.epochs) + " (one-step-ahead)";
  // When this is 0 no refinement epoch ran, and the summary names only the one-step-ahead weights.
  if (result.parallel.epochs > 0)
    summary += ", then of epoch " + std::to_string(result.parallel.bestEpoch) + " of " +
               std::to_string(result.parallel.epochs) + " (free run)";
  summary += ": free-run RMS error " + Fixed(result.trainingError) + " (training)";
  if (result.hasValidation) summary += ", " + Fixed(result.validationError) + " (validation)";
  summary += ", in output standard deviations\nstored in " + out.Name() + "\n";
  // An empty path is treated like "-". The archive then goes to standard output, and text mixed
  // into it would corrupt it.
  if (options.out == "-" || options.out.empty()) {
    std::fputs(summary.c_str(), progress);
  } else {
    std::fputs(summary.c_str(), stdout);
    FinishStandardOutput();
  }
}

}  // namespace

// The lags text alone picks the path. For a feed-forward network --period and --run are refused
// instead of being silently ignored, so a forgotten --lags is noticed.
void RunTrain(const TrainOptions& options, std::FILE* progress) {
  if (!options.lags.empty()) {
    RunTrainNarx(options, progress);
    return;
  }
  if (!options.period.empty())
    throw ToolError("--period: only a dynamic model (--lags) has a sample period",
                    ToolError::Usage);
  if (!options.run.empty())
    throw ToolError("--run: only a dynamic model (--lags) is fitted to runs", ToolError::Usage);
  FeedForwardShape shape;
  if (!ParseActivation(options.activation, shape.activation))
    throw ToolError("--activation: \"" + options.activation + "\" is none of tanh, sigmoid, ryb",
                    ToolError::Usage);
  shape.hidden = ParseHidden(options.hidden);
  const int epochs =
      static_cast<int>(ParseWholeOption(options.epochs, "--epochs", INT_MIN, INT_MAX));
  const int patience =
      static_cast<int>(ParseWholeOption(options.patience, "--patience", INT_MIN, INT_MAX));
  const double validation = ParseRealOption(options.validation, "--validation");
  const unsigned seed =
      static_cast<unsigned>(ParseWholeOption(options.seed, "--seed", 0, UINT_MAX));
  if (epochs < 1)
    throw ToolError("--epochs: " + std::to_string(epochs) + " is below 1", ToolError::Usage);
  if (patience < 1)
    throw ToolError("--patience: " + std::to_string(patience) + " is below 1", ToolError::Usage);
  if (!(validation >= 0.0 && validation < 1.0))
    throw ToolError("--validation: the fraction must be at least 0 and below 1", ToolError::Usage);
  const std::vector<std::string> inputs = ParseNameList(options.inputs, "--inputs");
  const std::vector<std::string> outputs = ParseNameList(options.outputs, "--outputs");
  shape.inputs = static_cast<int>(inputs.size());
  shape.outputs = static_cast<int>(outputs.size());

  RefuseOutputOverInput("--out", options.out, {options.data});
  const Samples all = ReadSamples(options.data, inputs, outputs);
  const std::string where = StreamName(options.data, true) + ": ";
  const int rows = all.Rows();
  const int validationRows = ValidationRows(rows, validation);
  if (validation > 0.0 && validationRows < 1)
    throw ToolError(where + TooFew(rows) + " for --validation " + Fixed(validation) +
                    ": not one row would be left for validation");
  // 10 rows with 9 of them held out leave 1, which is refused: a single row would make every
  // output column constant.
  if (rows - validationRows < 2)
    throw ToolError(where + TooFew(rows) + ": " + std::to_string(rows - validationRows) +
                    " would be left for training, at least 2 are needed");
  const SampleSplit split = SplitSamples(all, validation, seed);
  // Only the training rows are looked at: a column that varies solely among the validation rows is
  // still refused.
  for (int k = 0; k < all.outputs; ++k)
    if (ConstantOutput(split.training, k))
      throw ToolError(where + "output column \"" + outputs[k] + "\" holds the same value in all " +
                      std::to_string(split.training.Rows()) +
                      " training rows: there is nothing to fit");

  // A network the archive limits refuse could never be stored, nor loaded:
  // refuse it before the work and before the output is touched.
  std::unique_ptr<CQeNN> net = BuildFeedForward(shape);
  std::string refusal;
  if (!QeArchiveLimits().Admits(*net, &refusal))
    throw ToolError("--hidden: the network could not be stored: " + refusal, ToolError::Usage);

  // Open the archive before the work, so an unwritable path fails at once.
  OutputFile out(options.out);

  // Letting the validation rows in here would give them an influence on the model they are meant
  // to judge.
  SetScalingFromSamples(*net, split.training);
  QeTagArray tags;
  for (const std::string& name : inputs) tags.AddTag(name);
  for (const std::string& name : outputs) tags.AddTag(name);
  net->SetTagArray(tags);
  RandomizeWeights(*net, seed);

  TrainerSettings settings;
  settings.maxEpochs = epochs;
  settings.patience = patience;
  ProgressReporter reporter(progress, IsTerminal(progress), epochs);
  TrainingResult result;
  {
    InterruptRequest interrupt;
    settings.stopRequested = &InterruptRequest::Asked;
    // The trained weights are left in net, which is what gets stored; result carries only the
    // epoch numbers, errors and flags for the reports.
    result = Train(*net, split.training, split.validation, settings,
                   [&](const EpochReport& r) { reporter.Epoch(r); });
  }
  reporter.Finish(result);

  out.Write(StoreNetwork(*net, "the network could not be stored"));
  out.Finish();

  std::string summary =
      DescribeShape(shape) + " network, " + Counted(split.training.Rows(), "training row");
  // Tested on the rows actually split off, not on the option, so validation is mentioned only when
  // there were rows to measure it on.
  if (split.validation.Rows() > 0)
    summary += ", " + Counted(split.validation.Rows(), "validation row");
  summary += "\nweights of epoch " + std::to_string(result.bestEpoch) + " of " +
             std::to_string(result.epochs) + ": RMS error " + Fixed(result.trainingError) +
             " (training)";
  if (split.validation.Rows() > 0)
    summary += ", " + Fixed(result.validationError) + " (validation)";
  summary += ", in output standard deviations\nstored in " + out.Name() + "\n";
  if (options.out == "-" || options.out.empty()) {
    std::fputs(summary.c_str(), progress);
  } else {
    std::fputs(summary.c_str(), stdout);
    FinishStandardOutput();
  }
}

}  // namespace qenn_tool
