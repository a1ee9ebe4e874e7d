#include "training/Progress.h"

#include <unistd.h>

#include <algorithm>

namespace qenn_tool {

namespace {

std::string Format(const char* format, double x) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, x);
  return buffer;
}

constexpr int kBarWidth = 24;

}  // namespace

bool IsTerminal(std::FILE* stream) {
  return isatty(fileno(stream)) == 1;
}

ProgressReporter::ProgressReporter(std::FILE* out, bool terminal, int maxEpochs, int every)
    : out_(out),
      terminal_(terminal),
      maxEpochs_(std::max(maxEpochs, 1)),
      every_(every > 0 ? every : std::max(maxEpochs_ / 20, 1)) {}

std::string ProgressReporter::Describe(const EpochReport& r) {
  std::string s = "epoch " + std::to_string(r.epoch) + "/" + std::to_string(r.maxEpochs) +
                  ": training error " + Format("%.6g", r.trainingError);
  if (r.hasValidation) s += ", validation error " + Format("%.6g", r.validationError);
  return s;
}

void ProgressReporter::Epoch(const EpochReport& r) {
  if (!terminal_) {
    if (r.epoch == 1 || r.epoch % every_ == 0) std::fprintf(out_, "%s\n", Describe(r).c_str());
    return;
  }
  const int percent = static_cast<int>(100LL * r.epoch / maxEpochs_);
  if (percent == shownPercent_) return;
  shownPercent_ = percent;
  const int filled = kBarWidth * percent / 100;
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(kBarWidth - filled), '.');
  // "\033[K" clears what a longer earlier line left on the right.
  std::fprintf(out_, "\r[%s] %3d%% %s\033[K", bar.c_str(), percent, Describe(r).c_str());
  std::fflush(out_);
  drawn_ = true;
}

void ProgressReporter::Finish(const TrainingResult& result) {
  if (drawn_) std::fputc('\n', out_);
  drawn_ = false;
  std::string why = result.stoppedEarly ? "stopped early after epoch " : "ran all epochs to epoch ";
  why += std::to_string(result.epochs) + "; keeping the weights of epoch " +
         std::to_string(result.bestEpoch);
  std::fprintf(out_, "%s\n", why.c_str());
  std::fflush(out_);
}

}  // namespace qenn_tool
