#include "commands/TrainCommand.h"

#include <signal.h>

#include <climits>
#include <cmath>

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
  const float first = static_cast<float>(s.Target(0)[k]);
  for (int r = 1; r < s.Rows(); ++r)
    if (static_cast<float>(s.Target(r)[k]) != first) return false;
  return true;
}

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
    g_interrupted = 0;
    struct sigaction action {};
    action.sa_handler = &OnInterrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, nullptr, &previous_);
    // An interrupt the caller ignores (a job started in the background)
    // stays ignored.
    if (previous_.sa_handler != SIG_IGN) ::sigaction(SIGINT, &action, nullptr);
  }
  ~InterruptRequest() { ::sigaction(SIGINT, &previous_, nullptr); }
  InterruptRequest(const InterruptRequest&) = delete;
  InterruptRequest& operator=(const InterruptRequest&) = delete;

  static bool Asked() { return g_interrupted != 0; }

 private:
  struct sigaction previous_ {};
};

// "1 row is too few", "3 rows are too few".
std::string TooFew(int rows) {
  return Counted(rows, "row") + (rows == 1 ? " is" : " are") + " too few";
}

std::string Fixed(double x) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.6g", x);
  return buffer;
}

}  // namespace

void RunTrain(const TrainOptions& options, std::FILE* progress) {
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
  if (rows - validationRows < 2)
    throw ToolError(where + TooFew(rows) + ": " + std::to_string(rows - validationRows) +
                    " would be left for training, at least 2 are needed");
  const SampleSplit split = SplitSamples(all, validation, seed);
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
    result = Train(*net, split.training, split.validation, settings,
                   [&](const EpochReport& r) { reporter.Epoch(r); });
  }
  reporter.Finish(result);

  out.Write(StoreNetwork(*net, "the network could not be stored"));
  out.Finish();

  std::string summary =
      DescribeShape(shape) + " network, " + Counted(split.training.Rows(), "training row");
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
