// qenn eval streaming 1,000,000 CSV rows through a 10-50-5 network
// (identity -> tanh -> identity, scaling on both sides), against the
// library's own evaluation of the same network, one CalculateOutput and
// GetOutput a sample over inputs already in memory.
//
// The tool reads every row from a file, parses ten numbers, evaluates, and
// prints five numbers in their shortest round-trip form; the ratio of its
// rows per second on one thread to the library's samples per second shows
// what parsing and printing cost. Target: at least 0.5.
//
// The same run with --threads 2, 4 and 8 (those the cores available allow)
// gives the scaling: rows per second over k times one thread's. Target: at
// least 0.8 of linear. Every run writes a new output file: the one before
// is removed outside the timing, so that replacing it costs nothing.
//
// The tool is found through the environment variable QENN_TOOL, else as
// ../bin/qenn beside this program's folder (the build tree's layout).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <qennrt/elements/CQeLayer.h>
#include <qennrt/elements/CQeTanhLayer.h>
#include <qennrt/mathla/QeMathLA.h>
#include <qennrt/network/CQeNN.h>
#include <qennrt/persistence/QeRTArchive.h>

namespace {

constexpr int kRows = 1000000;
constexpr int kIn = 10;
constexpr int kHidden = 50;
constexpr int kOut = 5;

std::string ToolPath() {
  if (const char* env = std::getenv("QENN_TOOL")) return env;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path() / "bin" / "qenn").string();
}

double Weight(int k) {
  return std::sin(0.37 * k + 0.1) * 0.3;
}

void Append(CQeNN& net, CQeBaseLayer* layer) {
  boost::shared_ptr<CQeBaseLayer> p(layer);
  net.AppendLayer(p);
}

void BuildNetwork(CQeNN& net) {
  Append(net, new CQeLayer(kIn));
  Append(net, new CQeTanhLayer(kHidden));
  Append(net, new CQeLayer(kOut));
  net.CreateConnection(1, 0, 4, CQeConnection::FullConnection);
  net.CreateConnection(2, 1, 4, CQeConnection::FullConnection);
  int k = 0;
  for (int pair = 1; pair <= 2; ++pair) {
    QeMathLA::matrix<double>& w = net.GetConnectionMatrix(pair, pair - 1, 0);
    for (int r = 0; r < w.Rows(); ++r)
      for (int c = 0; c < w.Cols(); ++c) w(r, c) = Weight(k++);
  }
  QeMathLA::vector<double> inMult(kIn), inBias(kIn), outMult(kOut), outBias(kOut);
  for (int i = 0; i < kIn; ++i) {
    inMult[i] = 0.01 * (i + 1);
    inBias[i] = -0.5;
  }
  for (int i = 0; i < kOut; ++i) {
    outMult[i] = 0.2;
    outBias[i] = 0.1 * i;
  }
  net.SetInputScaling(inMult, inBias);
  net.SetOutputScaling(outMult, outBias);
}

// The stored network, the input rows in memory and as a CSV file; made once.
struct Files {
  std::filesystem::path dir;
  std::string network, csv, output;
  std::vector<double> inputs;  // kRows x kIn

  Files() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qenn-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    network = (dir / "net.qenn").string();
    csv = (dir / "in.csv").string();
    output = (dir / "out.csv").string();

    CQeNN net;
    BuildNetwork(net);
    {
      std::ofstream out(network, std::ios::binary);
      QeRTArchive ar(static_cast<std::ostream&>(out));
      net.Serialize(ar);
      ar.Close();
    }

    // Plant-like values: a few hundred units, full double precision.
    inputs.resize(static_cast<std::size_t>(kRows) * kIn);
    std::string text;
    text.reserve(static_cast<std::size_t>(kRows) * kIn * 20);
    char buffer[32];
    for (int r = 0; r < kRows; ++r) {
      for (int i = 0; i < kIn; ++i) {
        const double x = 100.0 * (i + 1) + 40.0 * std::sin(1e-3 * r + 0.7 * i);
        inputs[static_cast<std::size_t>(r) * kIn + i] = x;
        if (i > 0) text.push_back(',');
        text.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, x).ptr);
      }
      text.push_back('\n');
    }
    std::ofstream(csv, std::ios::binary) << text;
  }
  ~Files() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Files& TheFiles() {
  static Files files;
  return files;
}

void BM_LibraryPerSample(benchmark::State& state) {
  Files& f = TheFiles();
  CQeNN net;
  {
    std::ifstream in(f.network, std::ios::binary);
    QeRTArchive ar(static_cast<std::istream&>(in));
    net.Serialize(ar);
  }
  QeMathLA::vector<double> x(kIn), y(kOut);
  std::size_t row = 0;
  for (auto _ : state) {
    const double* src = &f.inputs[row * kIn];
    for (int i = 0; i < kIn; ++i) x[i] = src[i];
    net.CalculateOutput(x);
    net.GetOutput(y);
    benchmark::DoNotOptimize(y.data[0]);
    row = row + 1 == static_cast<std::size_t>(kRows) ? 0 : row + 1;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ToolEvalMillionRows(benchmark::State& state) {
  Files& f = TheFiles();
  std::string command;
  for (const std::string& part : {ToolPath(), std::string("eval"), f.network,
                                  std::string("--input"), f.csv, std::string("--output"), f.output,
                                  std::string("--threads"), std::to_string(state.range(0))}) {
    command += command.empty() ? "'" : " '";
    command += part;
    command += '\'';
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(f.output);
    state.ResumeTiming();
    const int status = std::system(command.c_str());
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the tool failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  std::ifstream out(f.output);
  long lines = 0;
  for (std::string line; std::getline(out, line);) ++lines;
  if (lines != kRows) state.SkipWithError("the tool printed the wrong number of rows");
}

// The thread counts measured: 1, 2, 4 and 8, those the cores available allow.
std::vector<int> ThreadCounts() {
  cpu_set_t set;
  const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  std::vector<int> counts;
  for (int k : {1, 2, 4, 8})
    if (k == 1 || k <= cores) counts.push_back(k);
  return counts;
}

// The usual table, then rows per second of each and the ratios; with
// --benchmark_repetitions, the medians of the repetitions and their range.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0 || run.error_occurred) continue;
      const std::string name = run.run_name.function_name;
      if (name == "BM_LibraryPerSample") {
        m_library.push_back(run.iterations / run.real_accumulated_time);
      } else {
        const int threads = std::stoi(run.run_name.args);
        m_tool[threads].push_back(run.iterations * static_cast<double>(kRows) /
                                  run.real_accumulated_time);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (m_library.empty() || m_tool.count(1) == 0) return;
    const double lib = Median(m_library);
    const double one = Median(m_tool[1]);
    const double ratio = one / lib;
    std::printf("\n10-50-5 network, %d rows, file to file:\n", kRows);
    std::printf("  library CalculateOutput + GetOutput  %12.0f samples/s\n", lib);
    std::printf("  qenn eval --threads  1               %12.0f rows/s  %s\n", one,
                Range(m_tool[1]).c_str());
    std::printf("  ratio qenn / library %.3f  [>= 0.500] %s\n", ratio,
                ratio >= 0.5 ? "met" : "MISSED");
    for (const auto& [threads, rates] : m_tool) {
      if (threads == 1) continue;
      const double rate = Median(rates);
      const double linear = rate / (threads * one);
      std::printf(
          "  qenn eval --threads %2d               %12.0f rows/s  %s  of linear %.2f  [>= 0.80] "
          "%s\n",
          threads, rate, Range(rates).c_str(), linear, linear >= 0.8 ? "met" : "MISSED");
    }
  }

 private:
  static double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
  }
  static std::string Range(const std::vector<double>& v) {
    char text[64];
    std::snprintf(text, sizeof text, "(%.0f to %.0f)", *std::min_element(v.begin(), v.end()),
                  *std::max_element(v.begin(), v.end()));
    return text;
  }

  std::vector<double> m_library;
  std::map<int, std::vector<double>> m_tool;  // by thread count
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("BM_LibraryPerSample", BM_LibraryPerSample);
  for (int threads : ThreadCounts())
    benchmark::RegisterBenchmark("BM_ToolEvalMillionRows", BM_ToolEvalMillionRows)
        ->Arg(threads)
        ->Iterations(3)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
