// The correctly rounded tanh, cosh and log against the C library's, per
// call, and their array forms per element, each over 4,096 distinct
// arguments a pass (a few repeated arguments would let the branch predictor
// learn either side's branches). At the end, the ratios of one run with
// their targets: the scalar functions no slower than the C library's, the
// array forms at least 4 times faster per element; then each array form the
// processor has, by its name, against the C library.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <qennrt/mathla/QeCorrectlyRounded.h>

namespace {

constexpr int kCount = 4096;

// tanh over [-5, 5] (where a network's net inputs mostly are), cosh over
// [-30, 30], log log-uniform over [2^-20, 2^20], log cosh over [-20, 20].
std::vector<double> Arguments(const std::string& kind) {
  std::mt19937_64 gen(4096);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<double> x(kCount);
  for (double& v : x) {
    const double u = unit(gen);
    if (kind == "tanh")
      v = 10.0 * u - 5.0;
    else if (kind == "cosh")
      v = 60.0 * u - 30.0;
    else if (kind == "log")
      v = std::exp2(40.0 * u - 20.0);
    else
      v = 40.0 * u - 20.0;
  }
  return x;
}

template <class F>
void PerCall(benchmark::State& state, const char* kind, F f) {
  const std::vector<double> x = Arguments(kind);
  std::vector<double> y(kCount);
  for (auto _ : state) {
    for (int i = 0; i < kCount; ++i) y[i] = f(x[i]);
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

template <class F>
void PerArray(benchmark::State& state, const char* kind, F f) {
  const std::vector<double> x = Arguments(kind);
  std::vector<double> y(kCount);
  for (auto _ : state) {
    f(x.data(), y.data(), kCount);
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

void BM_LibcTanh(benchmark::State& s) {
  PerCall(s, "tanh", [](double x) { return std::tanh(x); });
}
void BM_Tanh(benchmark::State& s) {
  PerCall(s, "tanh", [](double x) { return QeMathLA::Tanh(x); });
}
void BM_TanhArray(benchmark::State& s) {
  PerArray(s, "tanh", QeMathLA::TanhArray);
}
void BM_LibcCosh(benchmark::State& s) {
  PerCall(s, "cosh", [](double x) { return std::cosh(x); });
}
void BM_Cosh(benchmark::State& s) {
  PerCall(s, "cosh", [](double x) { return QeMathLA::Cosh(x); });
}
void BM_LibcLog(benchmark::State& s) {
  PerCall(s, "log", [](double x) { return std::log(x); });
}
void BM_Log(benchmark::State& s) {
  PerCall(s, "log", [](double x) { return QeMathLA::Log(x); });
}
void BM_LibcLogCosh(benchmark::State& s) {
  PerCall(s, "logcosh", [](double x) { return std::log(std::cosh(x)); });
}
void BM_LogCosh(benchmark::State& s) {
  PerCall(s, "logcosh", [](double x) { return QeMathLA::Log(QeMathLA::Cosh(x)); });
}
void BM_LogCoshArray(benchmark::State& s) {
  PerArray(s, "logcosh", QeMathLA::LogCoshArray);
}

// Each array form by its name, whichever the dispatch would choose, so that
// the forms a processor has can be compared on it (skipped where it lacks
// one).
void PerForm(benchmark::State& state, const char* kind, const char* form) {
  const bool logCosh = std::string(kind) == "logcosh";
  const double probe = 1.0;
  double out = 0.0;
  if (!QeMathLA::CorrectlyRoundedParts::RunArrayForm(form, logCosh, &probe, &out, 1)) {
    state.SkipWithError("not on this processor");
    return;
  }
  PerArray(state, kind, [form, logCosh](const double* x, double* y, int n) {
    QeMathLA::CorrectlyRoundedParts::RunArrayForm(form, logCosh, x, y, n);
  });
}

BENCHMARK(BM_LibcTanh);
BENCHMARK(BM_Tanh);
BENCHMARK(BM_TanhArray);
BENCHMARK(BM_LibcCosh);
BENCHMARK(BM_Cosh);
BENCHMARK(BM_LibcLog);
BENCHMARK(BM_Log);
BENCHMARK(BM_LibcLogCosh);
BENCHMARK(BM_LogCosh);
BENCHMARK(BM_LogCoshArray);
BENCHMARK_CAPTURE(PerForm, tanh_avx512, "tanh", "avx512");
BENCHMARK_CAPTURE(PerForm, tanh_avx2, "tanh", "avx2");
BENCHMARK_CAPTURE(PerForm, tanh_sse2, "tanh", "sse2");
BENCHMARK_CAPTURE(PerForm, logcosh_avx512, "logcosh", "avx512");
BENCHMARK_CAPTURE(PerForm, logcosh_avx2, "logcosh", "avx2");
BENCHMARK_CAPTURE(PerForm, logcosh_sse2, "logcosh", "sse2");

// The ratios C library / ours (higher is faster), with the least acceptable.
struct Target {
  const char* ours;
  const char* libc;
  double minRatio;
};
const Target kTargets[] = {
    {"BM_Tanh", "BM_LibcTanh", 1.0},      {"BM_Cosh", "BM_LibcCosh", 1.0},
    {"BM_Log", "BM_LibcLog", 1.0},        {"BM_LogCosh", "BM_LibcLogCosh", 1.0},
    {"BM_TanhArray", "BM_LibcTanh", 4.0}, {"BM_LogCoshArray", "BM_LibcLogCosh", 4.0},
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration && run.iterations > 0)
        m_times[run.run_name.str()] = run.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\narray form: %s\n", QeMathLA::CorrectlyRoundedParts::ArrayForm());
    std::printf("ratio C library / correctly rounded, per element (higher is faster):\n");
    for (const Target& t : kTargets) {
      if (m_times.count(t.ours) == 0 || m_times.count(t.libc) == 0) continue;
      const double ratio = m_times[t.libc] / m_times[t.ours];
      std::printf("  %-16s / %-16s %6.2f  [>= %.1f] %s\n", t.libc, t.ours, ratio, t.minRatio,
                  ratio >= t.minRatio ? "met" : "MISSED");
    }
    std::printf("each array form this processor has, per element:\n");
    for (const auto& [name, time] : m_times) {
      if (name.rfind("PerForm/", 0) != 0) continue;
      const char* libc =
          name.find("logcosh") != std::string::npos ? "BM_LibcLogCosh" : "BM_LibcTanh";
      if (m_times.count(libc) == 0) continue;
      std::printf("  %-16s / %-24s %6.2f\n", libc, name.c_str(), m_times[libc] / time);
    }
  }

 private:
  std::map<std::string, double> m_times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
