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
#include <streambuf>
#include <system_error>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <qennrt/elements/CQeConnection.h>
#include <qennrt/elements/CQeLayer.h>
#include <qennrt/mathla/QeMathLA.h>
#include <qennrt/network/CQeNN.h>
#include <qennrt/persistence/QeTagArray.h>

#include "ToolError.h"
#include "commands/SweepPoints.h"
#include "io/NetworkFile.h"
#include "io/OutputFile.h"
#include "io/SvgPlot.h"
#include "training/FeedForward.h"
#include "training/Progress.h"
#include "training/SplitMix64.h"
#include "training/Trainer.h"

namespace qenn_tool {

namespace {

using Vec = QeMathLA::vector<double>;

// Simulation and selection of the steady-state samples.
constexpr int kMoves = 400;      // random input moves
constexpr int kMinHold = 40;     // samples an input is held, at least ...
constexpr int kHoldSpread = 41;  // ... plus 0 to 40 more
constexpr int kSettleWindow = 10;
constexpr double kSettleTolerance = 1e-4;  // of the output's range over the run

// The network and its training.
constexpr int kHidden = 8;
constexpr double kValidation = 0.2;
constexpr int kEpochs = 2000;
constexpr int kPatience = 200;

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

struct Simulation {
  std::vector<double> u1, u2, y;
  std::vector<int> holdStart;  // first sample of each move
  std::vector<int> steady;     // the settled samples, one a move at most
};

Simulation Simulate(const DemoProcess& p, SplitMix64& gen) {
  Simulation s;
  double y = p.Steady(0.0, 0.0);
  for (int m = 0; m < kMoves; ++m) {
    const double u1 = gen.Uniform(-1.0, 1.0);
    const double u2 = gen.Uniform(-1.0, 1.0);
    const int hold = kMinHold + static_cast<int>(gen.Next() % kHoldSpread);
    s.holdStart.push_back(static_cast<int>(s.y.size()));
    const double target = p.Steady(u1, u2);
    for (int k = 0; k < hold; ++k) {
      y = p.lag * y + (1.0 - p.lag) * target;
      s.u1.push_back(u1);
      s.u2.push_back(u2);
      s.y.push_back(y);
    }
  }
  // Settled: the input unchanged and the output moved by less than the
  // tolerance over the last kSettleWindow samples. The last sample of each
  // move is tested; the test looks at the data only, not at the model.
  const auto [lo, hi] = std::minmax_element(s.y.begin(), s.y.end());
  const double tolerance = kSettleTolerance * (*hi - *lo);
  for (std::size_t m = 0; m < s.holdStart.size(); ++m) {
    const int first = s.holdStart[m];
    const int last =
        m + 1 < s.holdStart.size() ? s.holdStart[m + 1] - 1 : static_cast<int>(s.y.size()) - 1;
    if (last - first >= kSettleWindow &&
        std::fabs(s.y[last] - s.y[last - kSettleWindow]) <= tolerance)
      s.steady.push_back(last);
  }
  return s;
}

double Evaluate(CQeNN& net, double u1, double u2) {
  Vec x(2);
  x[0] = u1;
  x[1] = u2;
  net.CalculateOutput(x);
  Vec y;
  net.GetOutput(y);
  return y[0];
}

std::array<double, 2> Sensitivity(CQeNN& net, double u1, double u2) {
  Vec x(2);
  x[0] = u1;
  x[1] = u2;
  net.CalculateOutput(x);
  Vec g(2);
  net.CalculateSensitivity(0, true, g);
  return {g[0], g[1]};
}

// Least squares for the lag coefficient from the transients: the process
// obeys y(t) - y_ss = lag (y(t-1) - y_ss) while an input is held, with the
// trained network standing in for y_ss.
double EstimateLag(CQeNN& net, const Simulation& s) {
  double num = 0.0;
  double den = 0.0;
  for (std::size_t m = 0; m < s.holdStart.size(); ++m) {
    const int first = s.holdStart[m];
    const int end = m + 1 < s.holdStart.size() ? s.holdStart[m + 1] : static_cast<int>(s.y.size());
    if (first == 0) continue;
    const double ss = Evaluate(net, s.u1[first], s.u2[first]);
    for (int t = first; t < end; ++t) {
      const double e0 = s.y[t - 1] - ss;
      const double e1 = s.y[t] - ss;
      num += e0 * e1;
      den += e0 * e0;
    }
  }
  return den > 0.0 ? num / den : 0.0;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  OutputFile f(path);
  f.Write(bytes);
  f.Finish();
}

bool SameBits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

}  // namespace

double DemoProcess::Steady(double u1, double u2) const {
  return a * std::tanh(u1) + b * u1 * u2 + c * u2 * u2;
}

std::array<double, 2> DemoProcess::Gain(double u1, double u2) const {
  const double t = std::tanh(u1);
  return {a * (1.0 - t * t) + b * u2, b * u1 + 2.0 * c * u2};
}

DemoResult RunDemo(const DemoOptions& options, std::ostream& out) {
  const auto started = std::chrono::steady_clock::now();
  DemoResult result;
  const DemoProcess p;
  SplitMix64 gen(options.seed);

  std::error_code ec;
  std::filesystem::create_directories(options.dir, ec);
  if (ec) throw ToolError(options.dir + ": cannot create the folder: " + ec.message());
  result.svgPath = (std::filesystem::path(options.dir) / "qenn-demo-sweep.svg").string();
  result.archivePath = (std::filesystem::path(options.dir) / "qenn-demo.qenn").string();

  out << "qenn demo: a network learns a simulated process and runs as its dynamic model\n\n";

  // 1. Data.
  const Simulation sim = Simulate(p, gen);
  result.samples = static_cast<int>(sim.y.size());
  result.steadySamples = static_cast<int>(sim.steady.size());
  out << "1. Data from a simulated process with inputs u1, u2 in [-1, 1] and output y\n"
      << "   steady state  y_ss = " << Term(p.a, "tanh(u1)") << " + " << Term(p.b, "u1 u2") << " + "
      << Term(p.c, "u2^2") << "\n"
      << "   dynamics      y(t) = " << Num(p.lag, "%g") << " y(t-1) + " << Num(1.0 - p.lag, "%g")
      << " y_ss(u(t))   (a first-order lag)\n"
      << "   " << result.samples << " samples under " << kMoves << " random input moves; "
      << result.steadySamples << " settled ones kept\n"
      << "   (input held and output within " << Num(kSettleTolerance, "%g")
      << " of its range for the last " << kSettleWindow << " samples of a move)\n\n";

  // 2. A static network trained on the settled samples.
  Samples all;
  all.inputs = 2;
  all.outputs = 1;
  for (int t : sim.steady) {
    const double x[2] = {sim.u1[t], sim.u2[t]};
    all.Add(x, &sim.y[t]);
  }
  const SampleSplit split = SplitSamples(all, kValidation, options.seed);
  FeedForwardShape shape;
  shape.inputs = 2;
  shape.hidden = {kHidden};
  shape.outputs = 1;
  shape.activation = Activation::Tanh;
  std::unique_ptr<CQeNN> net = BuildFeedForward(shape);
  SetScalingFromSamples(*net, split.training);
  QeTagArray tags;
  for (const char* name : {"u1", "u2", "y"}) tags.AddTag(name);
  net->SetTagArray(tags);
  RandomizeWeights(*net, static_cast<unsigned>(options.seed));
  TrainerSettings settings;
  settings.maxEpochs = kEpochs;
  settings.patience = kPatience;
  const bool showProgress = options.progress != nullptr && IsTerminal(options.progress);
  ProgressReporter reporter(options.progress, true, kEpochs);
  const TrainingResult trained =
      Train(*net, split.training, split.validation, settings, [&](const EpochReport& r) {
        if (showProgress) reporter.Epoch(r);
      });
  if (showProgress) reporter.Finish(trained);
  result.validationError = trained.validationError;
  const double ySigma = net->GetOutInvScaleMult()[0];
  out << "2. A " << DescribeShape(shape) << " network trained on the settled samples (L-BFGS)\n"
      << "   " << split.training.Rows() << " training and " << split.validation.Rows()
      << " validation samples; weights of epoch " << trained.bestEpoch << " of " << trained.epochs
      << "\n"
      << "   RMS error, training " << Num(trained.trainingError * ySigma, "%.3g") << ", validation "
      << Num(trained.validationError * ySigma, "%.3g") << " in y ("
      << Num(trained.validationError, "%.3g") << " of its standard deviation)\n\n";

  // 3. The dynamic network: the trained one with a lag layer behind it.
  result.lagEstimate = EstimateLag(*net, sim);
  CQeNN dyn(*net, false);
  CQeNN::LayerPtr lagLayer(new CQeLayer(1));
  dyn.AppendLayer(lagLayer);
  const int o = dyn.GetNumLayers() - 1;
  dyn.CreateConnection(o, o - 1, kTrainingDepth, CQeConnection::FullConnection);
  dyn.CreateConnection(o, o, kTrainingDepth, CQeConnection::FullConnection);
  dyn.GetConnection(o, o - 1)->SetWeight(1.0 - result.lagEstimate, 0, 0, 0);
  dyn.GetConnection(o, o)->SetWeight(result.lagEstimate, 0, 0, 0);

  const double from[2] = {-0.5, -0.4};
  result.point = {0.4, 0.3};
  Vec x0(2, from);
  Vec x1(2, result.point.data());
  dyn.InitializeDynamics(x0);
  const double start = Evaluate(*dyn.GetStaticNN(), from[0], from[1]);
  for (int k = 0; k < 5; ++k)
    result.steadyDrift =
        std::max(result.steadyDrift, std::fabs(Evaluate(dyn, from[0], from[1]) - start));
  out << "3. A dynamic network: an identity layer fed by itself appended as the lag\n"
      << "   lag coefficient from the transients " << Num(result.lagEstimate) << " (process "
      << Num(p.lag) << ")\n"
      << "   InitializeDynamics at u = " << Point(from[0], from[1]) << ": y = " << Num(start)
      << ", and it moves by " << Num(result.steadyDrift, "%.2g") << " over the next 5 samples\n"
      << "   response to a step to u = " << Point(result.point[0], result.point[1]) << ":\n"
      << "        t   network   process\n";
  double yp = p.Steady(from[0], from[1]);
  for (int t = 1; t <= kStepSamples; ++t) {
    yp = p.lag * yp + (1.0 - p.lag) * p.Steady(result.point[0], result.point[1]);
    const double yn = Evaluate(dyn, result.point[0], result.point[1]);
    if (t <= 3 || t == 5 || t == 10 || t == kStepSamples)
      out << "   " << Pad(std::to_string(t), 6) << Pad(Num(yn), 10) << Pad(Num(yp), 10) << "\n";
  }
  out << "\n";

  // 4. Steady-state gains from the static network.
  result.gain = Sensitivity(*dyn.GetStaticNN(), result.point[0], result.point[1]);
  result.trueGain = p.Gain(result.point[0], result.point[1]);
  out << "4. Steady-state gains at u = " << Point(result.point[0], result.point[1])
      << ", from the dynamic network's static network\n"
      << "                 dy/du1    dy/du2\n"
      << "   network   " << Pad(Num(result.gain[0]), 10) << Pad(Num(result.gain[1]), 10) << "\n"
      << "   process   " << Pad(Num(result.trueGain[0]), 10) << Pad(Num(result.trueGain[1]), 10)
      << "\n\n";

  // 5. Sensitivities and a sweep, on the trained network.
  out << "5. Input sensitivities along u1 at u2 = " << Num(result.point[1], "%.2f") << "\n"
      << "        u1   dy/du1 network  process   dy/du2 network  process\n";
  for (double u1 : {-0.8, 0.0, 0.8}) {
    const std::array<double, 2> s = Sensitivity(*net, u1, result.point[1]);
    const std::array<double, 2> g = p.Gain(u1, result.point[1]);
    out << "   " << Pad(Num(u1, "%.2f"), 7) << Pad(Num(s[0]), 17) << Pad(Num(g[0]), 9)
        << Pad(Num(s[1]), 17) << Pad(Num(g[1]), 9) << "\n";
  }
  const double lo = -1.0;
  const double hi = 1.0;
  std::string title("y against u1 at u2 = ");
  title.append(Num(result.point[1], "%.2f")).append(" (network)");
  Plot plot{title, std::string("u1"), std::string("y"), {}, {}};
  std::vector<double> ys;
  Vec scratch(1);
  for (int t = 0; t < kSweepPoints; ++t) {
    const double u1 = SweepPoint(lo, hi, kSweepPoints, t);
    ys.push_back(SweepValue(*net, x1, 0, 0, false, u1, scratch));
    plot.x.push_back(u1);
    plot.y.push_back(ys.back());
    result.sweepMaxError =
        std::max(result.sweepMaxError, std::fabs(ys[t] - p.Steady(u1, result.point[1])));
  }
  WriteFile(result.svgPath, RenderSvg(plot));
  out << "   sweep of u1 over [" << Num(lo, "%g") << ", " << Num(hi, "%g") << "], " << kSweepPoints
      << " points: y from " << Num(ys[0]) << " to " << Num(ys[kSweepPoints - 1]) << ", at most "
      << Num(result.sweepMaxError, "%.2g") << " from the process\n"
      << "   plot: " << result.svgPath << "\n\n";

  // 6. Store, load back, compare bit for bit.
  const std::string bytes = StoreNetwork(dyn, "the demo network could not be stored");
  WriteFile(result.archivePath, bytes);
  std::unique_ptr<CQeNN> loaded = LoadNetwork(result.archivePath);
  int same = 0;
  int checks = 0;
  dyn.InitializeDynamics(x0);
  loaded->InitializeDynamics(x0);
  for (int t = 0; t < kReloadSamples; ++t) {
    const double u1 = t < 10 ? result.point[0] : gen.Uniform(-1.0, 1.0);
    const double u2 = t < 10 ? result.point[1] : gen.Uniform(-1.0, 1.0);
    same += SameBits(Evaluate(dyn, u1, u2), Evaluate(*loaded, u1, u2));
    ++checks;
  }
  const std::array<double, 2> g0 =
      Sensitivity(*dyn.GetStaticNN(), result.point[0], result.point[1]);
  const std::array<double, 2> g1 =
      Sensitivity(*loaded->GetStaticNN(), result.point[0], result.point[1]);
  for (int k = 0; k < 2; ++k) {
    same += SameBits(g0[k], g1[k]);
    ++checks;
  }
  result.reloadChecks = checks;
  result.reloadIdentical = same == checks;
  out << "6. The dynamic network stored (" << bytes.size() << " bytes) and loaded back\n"
      << "   archive: " << result.archivePath << "\n"
      << "   " << same << " of " << checks << " values equal bit for bit (" << kReloadSamples
      << " outputs from the same steady start, 2 gains)\n\n";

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
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    errno = 0;
    const std::size_t put = std::fwrite(s, 1, static_cast<std::size_t>(n), stdout);
    if (put != static_cast<std::size_t>(n)) NoteStandardOutputError(errno);
    return static_cast<std::streamsize>(put);
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }
  int sync() override {
    errno = 0;
    if (std::fflush(stdout) == 0) return 0;
    NoteStandardOutputError(errno);
    return -1;
  }
};

}  // namespace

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
