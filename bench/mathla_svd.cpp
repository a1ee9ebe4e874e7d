// Time of one singular value decomposition (with V) of a random square
// matrix, next to a plain triple-loop matrix product of the same size run in
// the same process, so the two can be read as a ratio (the decomposition
// costs a few products' worth of arithmetic).
//
// The input is copied into one preallocated work matrix before every
// decomposition (an O(n^2) copy next to O(n^3) work); w and v are replaced by
// the decomposition itself, as every caller sees.

#include <qennrt/mathla/QeMathLA.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

std::vector<double> RandomSquare(int n, unsigned seed = 20240u) {
  std::mt19937 rng(seed + static_cast<unsigned>(n));
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<double> data(static_cast<std::size_t>(n) * n);
  for (double& x : data) x = dist(rng);
  return data;
}

void BM_SingularValueDecomposition(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<double> input = RandomSquare(n);
  QeMathLA::matrix<double> work(n, n);
  QeMathLA::matrix<double> w, v;
  int failures = 0;
  for (auto _ : state) {
    std::copy(input.begin(), input.end(), work.data);
    failures += QeMathLA::SingularValueDecomposition(work, w, v, 75, true) != 0;
    benchmark::DoNotOptimize(work.data);
    benchmark::DoNotOptimize(w.data);
    benchmark::ClobberMemory();
  }
  state.counters["failures"] = failures;
}

// The plain loop the decomposition is read against: C = A * B with one
// accumulator per element, as the library's product kernel sums.
void BM_PlainProduct(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<double> a = RandomSquare(n);
  const std::vector<double> b = RandomSquare(n, 777u);
  std::vector<double> c(static_cast<std::size_t>(n) * n);
  for (auto _ : state) {
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        double sum = 0.0;
        for (int k = 0; k < n; ++k) sum += a[i * n + k] * b[k * n + j];
        c[i * n + j] = sum;
      }
    benchmark::DoNotOptimize(c.data());
    benchmark::ClobberMemory();
  }
}

void BM_PseudoInverse(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<double> input = RandomSquare(n);
  const QeMathLA::matrix<double> a(n, n, input.data());
  for (auto _ : state) {
    QeMathLA::matrix<double> x = a.PseudoInverse(1e-6f);
    benchmark::DoNotOptimize(x.data);
  }
}

}  // namespace

BENCHMARK(BM_SingularValueDecomposition)->Arg(10)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainProduct)->Arg(10)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PseudoInverse)->Arg(10)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
