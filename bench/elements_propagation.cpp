// One forward and one backward propagation through a full connection,
// against plain loops with the same arithmetic (one accumulator a row or a
// column, ascending index, then added into the endpoint).
//
// Before timing, every size is checked bit for bit against the plain loops.
// The ratio printed at the end is connection time / plain-loop time.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <qennrt/elements/CQeConnection.h>
#include <qennrt/elements/CQeLayer.h>

namespace {

struct Size {
  int sink, source;
};
// The same list feeds CheckBitEquality and Sizes, so a size added here is also checked before it
// is timed.
const Size kSizes[] = {{16, 4}, {50, 10}, {200, 50}, {400, 200}};

// The connection is given the addresses of both layers, so it must be declared after them: it is
// then built last and destroyed first.
struct Fixture {
  CQeLayer source;
  CQeLayer sink;
  CQeConnection conn;
  // Plain copies of the same data.
  std::vector<double> w, x, net, delta, act;

  explicit Fixture(const Size& s) : source(s.source), sink(s.sink), conn(&sink, &source) {
    // Seeding comes before Randomize so that weights drawn from std::rand repeat between runs. The
    // comparison itself does not depend on the seed, because the plain side copies whatever
    // weights result.
    std::srand(1);
    conn.Randomize(0);
    // The copy is row by row, the layout Plain indexes: at 16x4, weight (2, 3) lands at 2 * 4 + 3
    // = 11.
    const QeMathLA::matrix<double>& m = conn.GetWeightMatrix(0);
    for (int i = 0; i < s.sink; ++i)
      for (int j = 0; j < s.source; ++j) w.push_back(m(i, j));
    for (int j = 0; j < s.source; ++j) {
      // The value is written to the layer and read back, so both sides start from the same stored
      // bits.
      source.GetSource(0)[j] = std::sin(0.1 * j);
      x.push_back(source.GetSource(0)[j]);
    }
    for (int i = 0; i < s.sink; ++i) {
      sink.GetDerivSource(0)[i] = std::cos(0.2 * i);
      delta.push_back(sink.GetDerivSource(0)[i]);
    }
    // Both sides add into their endpoints, so the bit check relies on the layers' accumulators
    // starting at zero as well.
    net.assign(s.sink, 0.0);
    act.assign(s.source, 0.0);
  }

  void Connection() {
    conn.ForwardPropagate(0);
    conn.BackwardPropagate(0);
  }

  void Plain() {
    const int rows = static_cast<int>(net.size());
    const int cols = static_cast<int>(act.size());
    for (int i = 0; i < rows; ++i) {
      // Summing apart and adding once matters for the rounding: onto 1e16, adding 1 twice leaves
      // 1e16, while adding their sum 2 gives 1e16 + 2.
      double sum = 0.0;
      for (int j = 0; j < cols; ++j) sum += w[i * cols + j] * x[j];
      net[i] += sum;
    }
    for (int j = 0; j < cols; ++j) {
      double sum = 0.0;
      for (int i = 0; i < rows; ++i) sum += w[i * cols + j] * delta[i];
      act[j] += sum;
    }
  }
};

// Comparing bytes tells +0.0 from -0.0, which == would not. Empty vectors return before memcmp, so
// their data pointers are not used.
bool SameBits(const QeMathLA::vector<double>& a, const std::vector<double>& b) {
  if (a.size != static_cast<int>(b.size())) return false;
  return a.size == 0 || std::memcmp(a.data, b.data(), sizeof(double) * b.size()) == 0;
}

bool CheckBitEquality() {
  for (const Size& s : kSizes) {
    Fixture f(s);
    // From the second round on, the endpoints are no longer zero, so the final addition into them
    // is tested too.
    for (int k = 0; k < 3; ++k) {
      f.Connection();
      f.Plain();
    }
    if (!SameBits(f.sink.GetSink(0), f.net) || !SameBits(f.source.GetDerivSink(0), f.act)) {
      std::fprintf(stderr, "%dx%d: connection and plain loop differ\n", s.sink, s.source);
      return false;
    }
  }
  return true;
}

void BM_Connection(benchmark::State& state) {
  // The first range is the sink size and the second the source size, the order in which Sizes
  // passes them.
  Fixture f({static_cast<int>(state.range(0)), static_cast<int>(state.range(1))});
  for (auto _ : state) {
    f.Connection();
    benchmark::DoNotOptimize(f.sink.GetSink(0).data);
    benchmark::DoNotOptimize(f.source.GetDerivSink(0).data);
  }
}

void BM_PlainLoop(benchmark::State& state) {
  Fixture f({static_cast<int>(state.range(0)), static_cast<int>(state.range(1))});
  for (auto _ : state) {
    f.Plain();
    benchmark::DoNotOptimize(f.net.data());
    benchmark::DoNotOptimize(f.act.data());
  }
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (const Size& s : kSizes) b->Args({s.sink, s.source});
}

BENCHMARK(BM_Connection)->Apply(Sizes);
BENCHMARK(BM_PlainLoop)->Apply(Sizes);

// Prints the usual table and, at the end, connection / plain-loop per size.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      // A name such as "BM_Connection/16/4" splits at its first slash into the outer key "/16/4"
      // and the inner key "BM_Connection", which brings both timings of a size together.
      const std::string name = run.benchmark_name();
      const std::size_t slash = name.find('/');
      m_times[name.substr(slash)][name.substr(0, slash)] = run.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nratio connection / plain loop (forward + backward):\n");
    // Keys sort as text, so 200/50 is printed before 50/10. A size for which a filter left out one
    // of the two benchmarks is skipped.
    for (auto& [size, byName] : m_times) {
      if (byName.count("BM_Connection") == 0 || byName.count("BM_PlainLoop") == 0) continue;
      std::printf("  %-10s %.3f\n", size.c_str() + 1,
                  byName["BM_Connection"] / byName["BM_PlainLoop"]);
    }
  }

 private:
  std::map<std::string, std::map<std::string, double>> m_times;
};

}  // namespace

int main(int argc, char** argv) {
  // The check runs before the command line is read, so a mismatch ends the program with status 1
  // whatever flags were given.
  if (!CheckBitEquality()) return 1;
  std::printf("bit equality with the plain loops: ok\n");
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
