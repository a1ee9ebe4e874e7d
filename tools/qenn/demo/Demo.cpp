/*
 * Simulates a nonlinear process, identifies a dynamic network from its data, and reports how
 * closely the two agree in free run, steady-state gains, pole and time constant. RunDemo goes
 * through numbered steps that build on each other: the simulated series feed the identification,
 * the fitted network feeds the comparisons, and the archive written last is loaded back and
 * compared. One seeded generator supplies all random inputs, so the order of the draws is part of
 * the result. RunDemoCommand sends the report to standard output through a stream buffer and turns
 * a mismatch after reloading into an error.
 */
#include "demo/Demo.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <span>
#include <streambuf>
#include <system_error>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <control/CQeLinearization.h>
#include <control/CQeStateSpace.h>
#include <control/CQeStateSpaceWorkspace.h>
#include <ident/CQeNarxIdentification.h>
#include <qennrt/network/CQeNN.h>

#include "ToolError.h"
#include "commands/SweepPoints.h"
#include "io/NetworkFile.h"
#include "io/OutputFile.h"
#include "io/SvgPlot.h"
#include "training/FeedForward.h"
#include "training/Progress.h"
#include "training/SplitMix64.h"

namespace qenn_tool {

namespace {

// The simulated data: random input moves, each level held a while, so the
// series holds transients of every size as well as settled stretches.
constexpr int kMoves = 300;      // for identification
constexpr int kFreshMoves = 80;  // for the free-run test, drawn after them
constexpr int kMinHold = 4;      // samples a level is held, at least ...
constexpr int kHoldSpread = 12;  // ... plus 0 to 19 more

// The model: y(t) = F(y(t-1), u1(t), u2(t)); everything else is the
// identification's default.
constexpr int kOutputLags = 1;
constexpr int kInputLags = 1;
constexpr int kHidden = 8;

constexpr int kStepSamples = 20;
constexpr int kSweepPoints = 41;
constexpr int kReloadSamples = 30;

std::string Num(double x, const char* format = "%.4f") {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, x);
  // "-0.0000" says nothing a reader needs.
  if (std::strcmp(buffer, "-0.0000") == 0) return "0.0000";
  return buffer;
}

std::string Point(double u1, double u2) {
  std::string s(1, '(');
  s.append(Num(u1, "%.2f")).append(", ").append(Num(u2, "%.2f")).push_back(')');
  return s;
}

// "2 tanh(u1)", or the term alone for a coefficient of 1.
std::string Term(double coefficient, const char* term) {
  std::string s;
  if (coefficient != 1.0) s.append(Num(coefficient, "%g")).push_back(' ');
  s.append(term);
  return s;
}

std::string Pad(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}

// Inputs and outputs, one row a sample: u holds u1, u2 of each row.
struct Series {
  // Twice as long as y: u[2t] and u[2t + 1] are the inputs of the sample y[t].
  std::vector<double> u;
  std::vector<double> y;
  int Rows() const { return static_cast<int>(y.size()); }
};

// The process from the steady state of the first move, under `moves`
// random moves.
Series SimulateProcess(const DemoProcess& p, SplitMix64& gen, int moves) {
  // Each move draws u1, u2 and the hold from gen, in that order. Adding or reordering a draw
  // changes every later value, including the fresh series taken from the same generator.
  Series s;
  double y = 0.0;
  for (int m = 0; m < moves; ++m) {
    const double u1 = gen.Uniform(-1.0, 1.0);
    const double u2 = gen.Uniform(-1.0, 1.0);
    // The remainder is 0 to 11, so a level is held for 4 to 15 samples; 300 moves therefore give
    // between 1200 and 4500 rows.
    const int hold = kMinHold + static_cast<int>(gen.Next() % kHoldSpread);
    const double target = p.Steady(u1, u2);
    // Starting settled matches the start of FreeRun, so the comparison on the fresh series begins
    // without an error from differing initial states.
    if (m == 0) y = target;
    for (int k = 0; k < hold; ++k) {
      // The new level acts on y before the row is stored, so y(t) depends on u(t) itself, as in
      // the model's form. With a lag of 0.8, going from 0 towards a target of 1 gives 0.2, then
      // 0.36.
      y = p.lag * y + (1.0 - p.lag) * target;
      s.u.push_back(u1);
      s.u.push_back(u2);
      s.y.push_back(y);
    }
  }
  return s;
}

// The free run of net over the rows of u (u1, u2 each), from the steady
// state of the first row: y, one a row.
std::vector<double> FreeRun(CQeNN& net, const std::vector<double>& u) {
  return CQeNarxIdentification::Simulate(net, u);
}

std::array<double, 2> SteadyGain(const CQeStateSpace& model, CQeStateSpaceWorkspace& ws, double u1,
                                 double u2) {
  const double u[2] = {u1, u2};
  double g[2] = {0.0, 0.0};
  model.Gain(ws, u, g);
  return {g[0], g[1]};
}

double SteadyOutput(const CQeStateSpace& model, CQeStateSpaceWorkspace& ws, double u1, double u2) {
  const double u[2] = {u1, u2};
  std::vector<double> x(static_cast<std::size_t>(model.NumStates()));
  double y = 0.0;
  model.SteadyOutput(ws, u, x, std::span<double>(&y, 1));
  return y;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  OutputFile f(path);
  f.Write(bytes);
  f.Finish();
}

// Stricter than ==: 0.0 and -0.0 count as different, while two NaNs with the same bits count as
// equal.
bool SameBits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// The stage's progress for a person at a terminal: one line redrawn in
// place every tenth epoch, ended when the stage ends.
class StageProgress {
 public:
  // A null stream is allowed and silences the object: Epoch and StageEnd then return at once. The
  // stream is not closed here.
  explicit StageProgress(std::FILE* out) : m_out(out) {}
  void Epoch(const CQeNarxEpoch& e) {
    if (m_out == nullptr || (e.epoch != 1 && e.epoch % 10 != 0)) return;
    std::fprintf(m_out, "\r   %s: epoch %d/%d, free-run validation error %s   ",
                 e.stage == CQeNarxEpoch::Stage::SeriesParallel ? "one-step-ahead fit"
                                                                : "free-run refinement",
                 e.epoch, e.maxEpochs, Num(e.validationError, "%.3g").c_str());
    std::fflush(m_out);
    m_drawn = true;
  }
  void StageEnd() {
    if (m_out == nullptr || !m_drawn) return;
    std::fputc('\n', m_out);
    std::fflush(m_out);
    m_drawn = false;
  }

 private:
  std::FILE* m_out;
  bool m_drawn = false;
};

}  // namespace

// At u1 = 0 the first two terms vanish and only c * u2 * u2 remains. Gain holds the derivatives of
// this formula and must be changed along with it.
double DemoProcess::Steady(double u1, double u2) const {
  return a * std::tanh(u1) + b * u1 * u2 + c * u2 * u2;
}

std::array<double, 2> DemoProcess::Gain(double u1, double u2) const {
  // The derivative of tanh(u1) is 1 - tanh(u1)^2, so at u1 = 0 the first gain is a + b * u2.
  const double t = std::tanh(u1);
  return {a * (1.0 - t * t) + b * u2, b * u1 + 2.0 * c * u2};
}

// Solves lag = exp(-period / T) for T, which needs a lag strictly between 0 and 1: at 1 the
// logarithm is 0 and there is no finite answer. A period of 10 s with a lag of 0.5 gives 10 /
// 0.693, about 14.4 s.
double DemoProcess::TimeConstant() const {
  return -static_cast<double>(period) / std::log(lag);
}

DemoResult RunDemo(const DemoOptions& options, std::ostream& out) {
  const auto started = std::chrono::steady_clock::now();
  DemoResult result;
  const DemoProcess p;
  // Both simulations advance gen, and so does the reload test near the end; they must keep their
  // order for a seed to reproduce its output.
  SplitMix64 gen(options.seed);

  std::error_code ec;
  std::filesystem::create_directories(options.dir, ec);
  if (ec) throw ToolError(options.dir + ": cannot create the folder: " + ec.message());
  result.svgPath = (std::filesystem::path(options.dir) / "qenn-demo-sweep.svg").string();
  result.archivePath = (std::filesystem::path(options.dir) / "qenn-demo.qenn").string();

  out << "qenn demo: a dynamic model identified from a simulated process's data\n\n";

  // 1. Data.
  const Series data = SimulateProcess(p, gen, kMoves);
  const Series fresh = SimulateProcess(p, gen, kFreshMoves);
  result.samples = data.Rows();
  result.freshSamples = fresh.Rows();
  result.trueTimeConstant = p.TimeConstant();
  out << "1. Data from a simulated process with inputs u1, u2 in [-1, 1] and output y, sampled "
         "every "
      << p.period << " s\n"
      << "   steady state  y_ss = " << Term(p.a, "tanh(u1)") << " + " << Term(p.b, "u1 u2") << " + "
      << Term(p.c, "u2^2") << "\n"
      << "   dynamics      y(t) = " << Num(p.lag, "%g") << " y(t-1) + " << Num(1.0 - p.lag, "%g")
      << " y_ss(u(t))   (a first-order lag, time constant " << Num(result.trueTimeConstant, "%.1f")
      << " s)\n"
      << "   " << result.samples << " samples under " << kMoves << " random input moves, each held "
      << kMinHold << " to " << kMinHold + kHoldSpread - 1 << " samples; " << result.freshSamples
      << " more under " << kFreshMoves << " fresh moves for testing\n\n";

  // 2. Identification.
  CQeNarxData narxData;
  narxData.inputs = 2;
  narxData.outputs = 1;
  narxData.u = data.u;
  narxData.y = data.y;
  CQeNarxOptions settings;
  settings.outputLags = kOutputLags;
  settings.inputLags = kInputLags;
  settings.hidden = {kHidden};
  settings.activation = CQeNarxOptions::Activation::Tanh;
  settings.seed = options.seed;
  settings.period = p.period;
  settings.inputNames = {"u1", "u2"};
  settings.outputNames = {"y"};
  // The progress line is redrawn with carriage returns, which would clutter a log file, so it is
  // drawn only on a terminal.
  const bool showProgress = options.progress != nullptr && IsTerminal(options.progress);
  StageProgress progress(showProgress ? options.progress : nullptr);
  settings.onEpoch = [&](const CQeNarxEpoch& e) { progress.Epoch(e); };
  settings.onStageEnd = [&](CQeNarxEpoch::Stage, const CQeNarxStageResult&) {
    progress.StageEnd();
  };
  const CQeNarxResult fit = CQeNarxIdentification::Train(narxData, settings);
  CQeNN& net = *fit.network;
  result.validationError = fit.validationError;
  result.seriesParallelEpochs = fit.seriesParallel.epochs;
  result.parallelEpochs = fit.parallel.epochs;
  FeedForwardShape shape;
  // For the description only: 2 inputs at 1 lag plus 1 fed-back output make the 3 inputs of F. No
  // network is built from this shape.
  shape.inputs = 2 * kInputLags + kOutputLags;
  shape.hidden = {kHidden};
  shape.outputs = 1;
  shape.activation = Activation::Tanh;
  // Turns errors from output standard deviations into units of y: with a multiplier of 0.8, an
  // error of 0.05 is 0.04 in y. The free-run error below goes the other way and is divided by it.
  const double ySigma = net.GetOutInvScaleMult()[0];
  out << "2. A dynamic model identified from the data: y(t) = F(y(t-1), u1(t), u2(t))\n"
      << "   F a " << DescribeShape(shape)
      << " network with a linear path beside it; the network holds y(t-1) itself\n"
      << "   " << fit.trainingRows << " training and " << fit.validationRows
      << " validation samples (the last ones)\n"
      << "   one-step-ahead fit: weights of epoch " << fit.seriesParallel.bestEpoch << " of "
      << fit.seriesParallel.epochs << "; free-run refinement: weights of epoch "
      << fit.parallel.bestEpoch << " of " << fit.parallel.epochs << "\n"
      << "   free-run RMS error, training " << Num(fit.trainingError * ySigma, "%.3g")
      << ", validation " << Num(fit.validationError * ySigma, "%.3g") << " in y ("
      << Num(fit.validationError, "%.3g") << " of its standard deviation)\n\n";

  // 3. The free run beside the process.
  const std::vector<double> simulated = FreeRun(net, fresh.u);
  double squares = 0.0;
  for (int t = 0; t < fresh.Rows(); ++t)
    squares += (simulated[t] - fresh.y[t]) * (simulated[t] - fresh.y[t]);
  const double rms = std::sqrt(squares / fresh.Rows());
  result.freeRunError = rms / ySigma;

  const double from[2] = {-0.5, -0.4};
  result.point = {0.4, 0.3};
  std::vector<double> step;
  // Row 0 holds the old input and rows 1 to 20 the new one. The free run starts settled on the
  // first row, so response[0] is the old steady state and the change begins at t = 1.
  for (int t = 0; t <= kStepSamples; ++t) {
    const double* u = t == 0 ? from : result.point.data();
    step.insert(step.end(), u, u + 2);
  }
  // Six rows of one unchanging input. A model started in its steady state should stay there, so
  // the largest departure from the first output measures how well that start was found.
  std::vector<double> rest;
  for (int t = 0; t < 6; ++t) rest.insert(rest.end(), from, from + 2);
  const std::vector<double> settled = FreeRun(net, rest);
  for (double y : settled)
    result.steadyDrift = std::max(result.steadyDrift, std::fabs(y - settled[0]));
  const std::vector<double> response = FreeRun(net, step);
  out << "3. The model run free beside the process, each from the steady state of its first input\n"
      << "   " << result.freshSamples << " fresh samples: RMS error " << Num(rms, "%.3g")
      << " in y (" << Num(result.freeRunError, "%.3g") << " of its standard deviation)\n"
      << "   at rest at u = " << Point(from[0], from[1]) << ": y = " << Num(settled[0])
      << ", and it moves by " << Num(result.steadyDrift, "%.2g") << " over the next 5 samples\n"
      << "   response to a step to u = " << Point(result.point[0], result.point[1]) << ":\n"
      << "        t   network   process\n";
  // The process is advanced in step with the response: yp stands for row 0 here and is updated
  // before each print, so both columns show the same t.
  double yp = p.Steady(from[0], from[1]);
  for (int t = 1; t <= kStepSamples; ++t) {
    yp = p.lag * yp + (1.0 - p.lag) * p.Steady(result.point[0], result.point[1]);
    if (t <= 3 || t == 5 || t == 10 || t == kStepSamples)
      out << "   " << Pad(std::to_string(t), 6) << Pad(Num(response[t]), 10) << Pad(Num(yp), 10)
          << "\n";
  }
  out << "\n";

  // 4. Steady-state gains and the linearisation, from the state-space view.
  const CQeStateSpace model(net);
  CQeStateSpaceWorkspace ws(model);
  result.gain = SteadyGain(model, ws, result.point[0], result.point[1]);
  result.trueGain = p.Gain(result.point[0], result.point[1]);
  // With kOutputLags at 1 the A matrix is a single entry; more lags would make it larger, and A[0]
  // alone would no longer be the pole.
  const CQeLinearization lin = model.Linearize(ws, result.point);
  // One state, y(t-1): A is its pole, and the dominant time constant is
  // -period / ln(A).
  result.pole = lin.A[0];
  result.timeConstant = CQeNarxIdentification::DominantTimeConstant(net, result.point);
  out << "4. At the steady state of u = " << Point(result.point[0], result.point[1])
      << ", from the state-space view of the network\n"
      << "   steady-state gains   dy/du1    dy/du2\n"
      << "   network          " << Pad(Num(result.gain[0]), 10) << Pad(Num(result.gain[1]), 10)
      << "\n"
      << "   process          " << Pad(Num(result.trueGain[0]), 10)
      << Pad(Num(result.trueGain[1]), 10) << "\n"
      << "   linearised: y(t) - y0 = A (y(t-1) - y0) + B (u(t) - u0), A = " << Num(result.pole)
      << " (process " << Num(p.lag) << ")\n"
      << "   dominant time constant -period / ln(A): " << Num(result.timeConstant, "%.1f")
      << " s (process " << Num(result.trueTimeConstant, "%.1f") << " s)\n\n";

  // 5. Steady-state gains along u1 and a sweep of the steady-state output.
  out << "5. Steady-state gains along u1 at u2 = " << Num(result.point[1], "%.2f") << "\n"
      << "        u1   dy/du1 network  process   dy/du2 network  process\n";
  for (double u1 : {-0.8, 0.0, 0.8}) {
    const std::array<double, 2> s = SteadyGain(model, ws, u1, result.point[1]);
    const std::array<double, 2> g = p.Gain(u1, result.point[1]);
    out << "   " << Pad(Num(u1, "%.2f"), 7) << Pad(Num(s[0]), 17) << Pad(Num(g[0]), 9)
        << Pad(Num(s[1]), 17) << Pad(Num(g[1]), 9) << "\n";
  }
  const double lo = -1.0;
  const double hi = 1.0;
  std::string title("steady-state y against u1 at u2 = ");
  title.append(Num(result.point[1], "%.2f")).append(" (network)");
  Plot plot{title, std::string("u1"), std::string("y"), {}, {}};
  // t = 0, 20 and 40 land on -1, 0 and 1. SweepValue would not do here, because a dynamic network
  // advances one sample per evaluation instead of settling at each point.
  for (int t = 0; t < kSweepPoints; ++t) {
    const double u1 = SweepPoint(lo, hi, kSweepPoints, t);
    plot.x.push_back(u1);
    plot.y.push_back(SteadyOutput(model, ws, u1, result.point[1]));
    result.sweepMaxError =
        std::max(result.sweepMaxError, std::fabs(plot.y.back() - p.Steady(u1, result.point[1])));
  }
  WriteFile(result.svgPath, RenderSvg(plot));
  out << "   sweep of u1 over [" << Num(lo, "%g") << ", " << Num(hi, "%g") << "], " << kSweepPoints
      << " steady states: y from " << Num(plot.y.front()) << " to " << Num(plot.y.back())
      << ", at most " << Num(result.sweepMaxError, "%.2g") << " from the process\n"
      << "   plot: " << result.svgPath << "\n\n";

  // 6. Store, load back, compare bit for bit.
  const std::string bytes = StoreNetwork(net, "the demo network could not be stored");
  WriteFile(result.archivePath, bytes);
  std::unique_ptr<CQeNN> loaded = LoadNetwork(result.archivePath);
  // The step series has 21 rows; cutting it to 10 keeps the same steady start, with row 0 at the
  // old input and 9 rows at the new. The loop then draws 40 values to reach 30 rows.
  std::vector<double> u = step;
  u.resize(2 * 10);
  while (static_cast<int>(u.size()) < 2 * kReloadSamples) u.push_back(gen.Uniform(-1.0, 1.0));
  const std::vector<double> y0 = FreeRun(net, u);
  const std::vector<double> y1 = FreeRun(*loaded, u);
  int same = 0;
  int checks = 0;
  for (int t = 0; t < kReloadSamples; ++t) {
    same += SameBits(y0[t], y1[t]);
    ++checks;
  }
  const CQeStateSpace reloaded(*loaded);
  CQeStateSpaceWorkspace ws1(reloaded);
  const std::array<double, 2> g1 = SteadyGain(reloaded, ws1, result.point[0], result.point[1]);
  for (int k = 0; k < 2; ++k) {
    same += SameBits(result.gain[k], g1[k]);
    ++checks;
  }
  result.reloadChecks = checks;
  result.reloadIdentical = same == checks;
  out << "6. The network stored (" << bytes.size() << " bytes) and loaded back\n"
      << "   archive: " << result.archivePath << "\n"
      << "   " << same << " of " << checks << " values equal bit for bit (" << kReloadSamples
      << " outputs of a free run from the same steady start, 2 gains)\n\n";

  result.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  out << "done in " << Num(result.seconds, "%.1f") << " s\n";
  out.flush();
  return result;
}

}  // namespace qenn_tool

namespace qenn_tool {

namespace {

// Standard output for the demo's stream, keeping why a write failed.
class StandardOutputBuffer : public std::streambuf {
 protected:
  // Bytes go straight on to stdout's own buffer. errno is cleared first so that an older error is
  // not noted as the reason, and a short count returned from here makes the stream mark itself as
  // failed.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    errno = 0;
    const std::size_t put = std::fwrite(s, 1, static_cast<std::size_t>(n), stdout);
    if (put != static_cast<std::size_t>(n)) NoteStandardOutputError(errno);
    return static_cast<std::streamsize>(put);
  }
  // The buffer sets no put area, so single characters written to the stream arrive here. An eof
  // argument carries no character and is answered with a value that means success.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }
  // Reached by the flush at the end of RunDemo. Bytes still held by stdout may fail only now, so
  // the error is noted here too.
  int sync() override {
    errno = 0;
    if (std::fflush(stdout) == 0) return 0;
    NoteStandardOutputError(errno);
    return -1;
  }
};

}  // namespace

// Takes options by value, so the progress stream can be set without touching the caller's copy. A
// mismatch is thrown only after the report and both files have been written.
void RunDemoCommand(DemoOptions options) {
  options.progress = stderr;
  StandardOutputBuffer buffer;
  std::ostream out(&buffer);
  const DemoResult r = RunDemo(options, out);
  if (!r.reloadIdentical)
    throw ToolError("the network loaded back from " + r.archivePath +
                    " does not evaluate as the stored one");
}

}  // namespace qenn_tool
