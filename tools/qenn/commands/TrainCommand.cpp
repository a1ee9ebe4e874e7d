#include "commands/TrainCommand.h"

#include <cmath>

#include <qennrt/network/CQeNN.h>
#include <qennrt/persistence/QeArchiveLimits.h>
#include <qennrt/persistence/QeTagArray.h>

#include "ToolError.h"
#include "io/NetworkFile.h"
#include "io/Numbers.h"
#include "io/OutputFile.h"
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
  if (options.epochs < 1)
    throw ToolError("--epochs: " + std::to_string(options.epochs) + " is below 1",
                    ToolError::Usage);
  if (options.patience < 1)
    throw ToolError("--patience: " + std::to_string(options.patience) + " is below 1",
                    ToolError::Usage);
  if (!(options.validation >= 0.0 && options.validation < 1.0))
    throw ToolError("--validation: the fraction must be at least 0 and below 1", ToolError::Usage);
  const std::vector<std::string> inputs = ParseNameList(options.inputs, "--inputs");
  const std::vector<std::string> outputs = ParseNameList(options.outputs, "--outputs");
  shape.inputs = static_cast<int>(inputs.size());
  shape.outputs = static_cast<int>(outputs.size());

  const Samples all = ReadSamples(options.data, inputs, outputs);
  const std::string where = StreamName(options.data, true) + ": ";
  const int rows = all.Rows();
  const int validationRows = ValidationRows(rows, options.validation);
  if (options.validation > 0.0 && validationRows < 1)
    throw ToolError(where + std::to_string(rows) + " rows are too few for --validation " +
                    Fixed(options.validation) + ": not one row would be left for validation");
  if (rows - validationRows < 2)
    throw ToolError(where + std::to_string(rows) +
                    " rows are too few: " + std::to_string(rows - validationRows) +
                    " would be left for training, at least 2 are needed");
  const SampleSplit split = SplitSamples(all, options.validation, options.seed);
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
  RandomizeWeights(*net, options.seed);

  TrainerSettings settings;
  settings.maxEpochs = options.epochs;
  settings.patience = options.patience;
  ProgressReporter reporter(progress, IsTerminal(progress), options.epochs);
  const TrainingResult result = Train(*net, split.training, split.validation, settings,
                                      [&](const EpochReport& r) { reporter.Epoch(r); });
  reporter.Finish(result);

  out.Write(StoreNetwork(*net, "the network could not be stored"));
  out.Finish();

  std::string summary = DescribeShape(shape) + " network, " +
                        std::to_string(split.training.Rows()) + " training rows";
  if (split.validation.Rows() > 0)
    summary += ", " + std::to_string(split.validation.Rows()) + " validation rows";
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
    std::fflush(stdout);
  }
}

}  // namespace qenn_tool
