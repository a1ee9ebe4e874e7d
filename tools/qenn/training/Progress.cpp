/*
 * Reports training progress on a stream in one of two ways. On a terminal, Epoch redraws a single
 * status line in place whenever the whole percentage changes; elsewhere it prints a plain line at
 * intervals. Finish comes after the last Epoch: it closes any status line still open and says why
 * training ended, using the validation flag that the latest Epoch call stored.
 */
#include "training/Progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "ToolError.h"

namespace qenn_tool {

namespace {

std::string Format(const char* format, double x) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, x);
  return buffer;
}

constexpr int kBarWidth = 24;

double SteadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

bool IsTerminal(std::FILE* stream) {
  return isatty(fileno(stream)) == 1;
}

// Asks the terminal first, then COLUMNS, then settles for 80. Text that is not a number makes atoi
// return 0, which falls through to the default.
int TerminalColumns(std::FILE* stream) {
  struct winsize size {};
  if (::ioctl(fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  if (const char* columns = std::getenv("COLUMNS")) {
    const int n = std::atoi(columns);
    if (n > 0) return n;
  }
  return 80;
}

// An interval of 0 or less means about twenty lines a run: 200 epochs print every 10, and fewer
// than 40 print every one. The initialisers build on each other, so the class must declare
// maxEpochs_ before every_, and clock_ before start_. Raising maxEpochs_ to at least 1 also keeps
// the percentage from dividing by zero.
ProgressReporter::ProgressReporter(std::FILE* out, bool terminal, int maxEpochs, int every,
                                   int columns, Clock clock)
    : out_(out),
      terminal_(terminal),
      maxEpochs_(std::max(maxEpochs, 1)),
      every_(every > 0 ? every : std::max(maxEpochs_ / 20, 1)),
      columns_(columns),
      clock_(clock ? std::move(clock) : Clock(&SteadySeconds)),
      start_(clock_()) {}

std::string ProgressReporter::Describe(const EpochReport& r) {
  std::string s = "epoch " + std::to_string(r.epoch) + "/" + std::to_string(r.maxEpochs) +
                  ": training error " + Format("%.6g", r.trainingError);
  if (r.hasValidation) s += ", validation error " + Format("%.6g", r.validationError);
  return s;
}

// Rounds to whole seconds first, so 59.6 gives "1:00" and 3725 gives "1:02:05". Negative, infinite
// and NaN values become "0:00".
std::string ProgressReporter::Duration(double seconds) {
  const long long s = std::isfinite(seconds) && seconds > 0 ? std::llround(seconds) : 0;
  char buffer[48];
  if (s >= 3600)
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld", s / 60, s % 60);
  return buffer;
}

// The order of the tests decides which reason wins: an interrupted run is reported as such even if
// another flag is set.
std::string ProgressReporter::Reason(const TrainingResult& r, bool validation) {
  const std::string at = " at epoch " + std::to_string(r.epochs);
  std::string why;
  if (r.interrupted) {
    why = "interrupted" + at;
  } else if (r.converged) {
    why = "converged" + at + ": no step lowers the training error";
  } else if (r.stoppedEarly) {
    why = "stopped" + at + ": no better " + (validation ? "validation" : "training") +
          " error in the last " + Counted(r.epochs - r.bestEpoch, "epoch");
  } else {
    why = "stopped" + at + ", the last one allowed";
  }
  return why + "; keeping the weights of epoch " + std::to_string(r.bestEpoch);
}

void ProgressReporter::Epoch(const EpochReport& r) {
  validation_ = r.hasValidation;
  if (!terminal_) {
    // The first epoch is printed whatever the interval, so a long run shows early that it has
    // started.
    if (r.epoch == 1 || r.epoch % every_ == 0) std::fprintf(out_, "%s\n", Describe(r).c_str());
    return;
  }
  // The long long factor keeps the product from overflowing int at large epoch numbers.
  const int percent = static_cast<int>(100LL * r.epoch / maxEpochs_);
  if (percent == shownPercent_) return;
  shownPercent_ = percent;
  const int filled = kBarWidth * percent / 100;
  std::string bar(1, '[');
  bar.append(static_cast<std::size_t>(filled), '#');
  bar.append(static_cast<std::size_t>(kBarWidth - filled), '.');
  bar.append("] ");
  const double elapsed = clock_() - start_;
  // Assumes the remaining epochs take the average time so far: 30 seconds for 10 of 40 epochs
  // leaves 90.
  const double left = elapsed / r.epoch * (maxEpochs_ - r.epoch);
  const std::string times = Duration(elapsed) + " spent, " + Duration(left) + " left";
  const std::string pct = Format("%3.0f%% ", percent);
  // The widest form that fits, leaving the last column free: a line that
  // reaches it makes some terminals wrap.
  const std::size_t room =
      static_cast<std::size_t>(std::max((columns_ > 0 ? columns_ : TerminalColumns(out_)) - 1, 1));
  std::string line = bar + pct + Describe(r) + ", " + times;
  if (line.size() > room) line = pct + Describe(r) + ", " + times;
  if (line.size() > room) {
    // Compact: errors to three digits, without the word.
    line = pct + "epoch " + std::to_string(r.epoch) + "/" + std::to_string(r.maxEpochs) +
           ": training " + Format("%.3g", r.trainingError);
    if (r.hasValidation) line += ", validation " + Format("%.3g", r.validationError);
    line += ", " + times;
  }
  if (line.size() > room)
    line =
        pct + "epoch " + std::to_string(r.epoch) + "/" + std::to_string(r.maxEpochs) + ", " + times;
  // Last resort on a very narrow terminal: cut the text, since a wrapped line could not be redrawn
  // with a carriage return.
  if (line.size() > room) line.resize(room);
  // "\033[K" clears what a longer earlier line left on the right.
  std::fprintf(out_, "\r%s\033[K", line.c_str());
  // The status line has no newline, so without the flush it could sit in the stream's buffer.
  std::fflush(out_);
  drawn_ = true;
}

void ProgressReporter::Finish(const TrainingResult& result) {
  // Moves off the status line, or the reason would be appended to it.
  if (drawn_) std::fputc('\n', out_);
  drawn_ = false;
  std::fprintf(out_, "%s\n", Reason(result, validation_).c_str());
  std::fflush(out_);
}

}  // namespace qenn_tool
