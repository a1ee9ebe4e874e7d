// The product and element-wise kernels against the plain single-accumulator
// loops that define their results. Each run first checks that the fast
// kernel reproduces the plain loop bit for bit, then times both; the
// "ratio" counter of each fast benchmark is plain time / fast time from the
// same run.
#include <qennrt/mathla/QeMathLA.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>

using QeMathLA::matrix;
using QeMathLA::MatrixView;
using QeMathLA::vector;
namespace reference = QeMathLA::reference;

namespace {

// A fixed seed gives the same operands on each run, and the four seeds used by Operands keep its
// operands different from one another.
void FillRandom(double* p, int n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> d(-1.0, 1.0);
  for (int i = 0; i < n; ++i) p[i] = d(gen);
}

// Aborting ends the whole program, so no ratio is reported for a kernel that disagrees with its
// plain loop.
void RequireSameBits(const double* a, const double* b, int n, const char* what) {
  if (std::memcmp(a, b, sizeof(double) * static_cast<std::size_t>(n)) != 0) {
    std::fprintf(stderr, "%s: fast kernel differs from the plain loop\n", what);
    std::abort();
  }
}

// Seconds per call of f, best of a few timed batches.
double SecondsPerCall(const std::function<void()>& f) {
  using Clock = std::chrono::steady_clock;
  // The batch doubles until it lasts over 0.05 s, long enough for the clock to resolve: a call of
  // 1 ms stops at 64 calls. Five more batches of that size are then timed. The std::function call
  // is counted for both kernels, which pulls the ratio of very short ones toward 1.
  int calls = 1;
  for (;;) {
    const auto t0 = Clock::now();
    for (int i = 0; i < calls; ++i) f();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (s > 0.05) break;
    calls *= 2;
  }
  double best = 1e300;
  for (int rep = 0; rep < 5; ++rep) {
    const auto t0 = Clock::now();
    for (int i = 0; i < calls; ++i) f();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count() / calls;
    // The minimum is kept because interruptions only add time to a fixed amount of work.
    if (s < best) best = s;
  }
  return best;
}

struct Operands {
  matrix<double> A, B;
  vector<double> v, w;
  Operands(int n, bool withMatrices) : v(n), w(n) {
    // The vector benchmarks go without matrices because they reach n = 65536, where a single n by
    // n matrix of doubles would take 32 GiB.
    if (withMatrices) {
      A = matrix<double>(n, n);
      B = matrix<double>(n, n);
      FillRandom(A.data, A.elementCount, 1);
      FillRandom(B.data, B.elementCount, 2);
    }
    FillRandom(v.data, v.size, 3);
    FillRandom(w.data, w.size, 4);
  }
};

// The library may call this function several times while it settles on an iteration count, and the
// check and both side timings are repeated each time. The matrix is square, so the same vectors
// fit it transposed or not.
void MatVec(benchmark::State& state, bool transposed) {
  const int n = static_cast<int>(state.range(0));
  Operands o(n, true);
  const matrix<double> A = transposed ? o.A.Transpose() : o.A;
  vector<double> plain(n);
  auto runPlain = [&] {
    reference::MatVec(MatrixView<double>(A), o.v.data, n, plain.data);
    benchmark::DoNotOptimize(plain.data);
  };
  runPlain();
  // The temporary product lives until the end of this full statement, so its data pointer stays
  // valid during the comparison.
  RequireSameBits(plain.data, (A * o.v).data, n, transposed ? "A^T * v" : "A * v");
  const double plainSeconds = SecondsPerCall(runPlain);
  // The fast side makes a new result on each call while the plain side reuses one buffer, so the
  // ratio includes that cost.
  double fastSeconds = SecondsPerCall([&] { benchmark::DoNotOptimize((A * o.v).data); });
  for (auto _ : state) {
    vector<double> y = A * o.v;
    benchmark::DoNotOptimize(y.data);
  }
  // Both times come from SecondsPerCall, not from the loop above: 0.8 us plain against 0.2 us fast
  // gives 4.
  state.counters["ratio"] = plainSeconds / fastSeconds;
}

void MatMul(benchmark::State& state, bool aT, bool bT) {
  const int n = static_cast<int>(state.range(0));
  Operands o(n, true);
  const matrix<double> A = aT ? o.A.Transpose() : o.A;
  const matrix<double> B = bT ? o.B.Transpose() : o.B;
  matrix<double> plain(n, n);
  auto runPlain = [&] {
    reference::MatMul(MatrixView<double>(A), MatrixView<double>(B), n, plain.data);
    benchmark::DoNotOptimize(plain.data);
  };
  runPlain();
  // The results are compared as one run of n * n elements, 65536 of them at n = 256.
  RequireSameBits(plain.data, (A * B).data, n * n, "A * B");
  const double plainSeconds = SecondsPerCall(runPlain);
  const double fastSeconds = SecondsPerCall([&] { benchmark::DoNotOptimize((A * B).data); });
  for (auto _ : state) {
    matrix<double> P = A * B;
    benchmark::DoNotOptimize(P.data);
  }
  state.counters["ratio"] = plainSeconds / fastSeconds;
}

void VectorAdd(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Operands o(n, false);
  // Both vectors are updated in place and then compared, so they need storage separate from each
  // other and from o.v.
  vector<double> fast(o.v, true), plain(o.v, true);
  fast += o.w;
  reference::Add(plain.data, o.w.data, n);
  // The comparison has to come here, after exactly one addition on each side; the timings below
  // apply the two kernels different numbers of times.
  RequireSameBits(plain.data, fast.data, n, "v += w");
  const double plainSeconds = SecondsPerCall([&] {
    reference::Add(plain.data, o.w.data, n);
    // The clobber makes the compiler treat memory as read and changed, so repeated in-place
    // updates cannot be merged or dropped.
    benchmark::ClobberMemory();
  });
  const double fastSeconds = SecondsPerCall([&] {
    fast += o.w;
    benchmark::ClobberMemory();
  });
  for (auto _ : state) {
    fast += o.w;
    benchmark::ClobberMemory();
  }
  state.counters["ratio"] = plainSeconds / fastSeconds;
}

void VectorMultiply(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Operands o(n, false);
  vector<double> fast(o.v, true), plain(o.v, true);
  // As in VectorAdd, each side takes one step from the same start before the bits are compared.
  fast *= o.w;
  reference::Multiply(plain.data, o.w.data, n);
  RequireSameBits(plain.data, fast.data, n, "v *= w");
  // Values stay bounded: |w| < 1 only shrinks them toward zero.
  const double plainSeconds = SecondsPerCall([&] {
    reference::Multiply(plain.data, o.w.data, n);
    benchmark::ClobberMemory();
  });
  const double fastSeconds = SecondsPerCall([&] {
    fast *= o.w;
    benchmark::ClobberMemory();
  });
  for (auto _ : state) {
    fast *= o.w;
    benchmark::ClobberMemory();
  }
  state.counters["ratio"] = plainSeconds / fastSeconds;
}

}  // namespace

BENCHMARK_CAPTURE(MatVec, A_v, false)->Arg(64)->Arg(256)->Arg(1024);
BENCHMARK_CAPTURE(MatVec, At_v, true)->Arg(64)->Arg(256)->Arg(1024);
// Products stop at 256 because their work grows with the cube of n: 1024 would cost 64 times as
// much.
BENCHMARK_CAPTURE(MatMul, A_B, false, false)->Arg(64)->Arg(256);
BENCHMARK_CAPTURE(MatMul, At_B, true, false)->Arg(64)->Arg(256);
BENCHMARK_CAPTURE(MatMul, A_Bt, false, true)->Arg(64)->Arg(256);
BENCHMARK_CAPTURE(MatMul, At_Bt, true, true)->Arg(64)->Arg(256);
BENCHMARK(VectorAdd)->Arg(64)->Arg(1024)->Arg(65536);
BENCHMARK(VectorMultiply)->Arg(64)->Arg(1024)->Arg(65536);

BENCHMARK_MAIN();
