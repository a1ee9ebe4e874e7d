// Evaluation and gradient of a fully connected network
// input (identity) -> hidden (tanh) -> output (identity), against plain loops
// over preallocated arrays doing the same arithmetic in the same order: one
// accumulator per product row or column starting at +0.0, the product added
// into a cleared endpoint, the layers' transfer functions, and the weight
// derivatives x[c] * delta[r] added into the accumulator.
//
// Before timing, every size is checked bit for bit against the plain loops.
// At the end the ratios network / plain loop are printed with their targets,
// and the heap allocations of one call, counted by the global operator new
// of this program.
//
// Built with QENN_HAVE_FANN, the evaluation is also timed against the same
// network in FANN's double-precision build, as an independent peer. Its
// outputs are checked against ours to within kPeerTolerance rather than bit
// for bit: it forms tanh as 2 / (1 + exp(-2x)) - 1 and sums each neuron's
// inputs in its own order.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <qennrt/elements/CQeLayer.h>
#include <qennrt/elements/CQeTanhLayer.h>
#include <qennrt/mathla/QeCorrectlyRounded.h>
#include <qennrt/network/CQeNN.h>

#ifdef QENN_HAVE_FANN
#include <doublefann.h>
#endif

namespace {
long g_allocations = 0;
}

// The replacements below pair malloc with free themselves; the compiler sees
// only operator new meeting free once they are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  ++g_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  ++g_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

struct Size {
  int in, hidden, out;
};
const Size kSizes[] = {{4, 16, 2}, {10, 50, 5}, {50, 200, 10}, {200, 400, 50}};

std::string Name(const Size& s) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%d-%d-%d", s.in, s.hidden, s.out);
  return buffer;
}

std::string Args(const Size& s) {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "/%d/%d/%d", s.in, s.hidden, s.out);
  return buffer;
}

double Weight(int k) {
  return std::sin(0.37 * k + 0.1) * 0.3;
}

// y[i] = 0.0 + sum_k w[i * cols + k] * x[k]; target[i] = 0.0 + y[i].
void MatVecInto(const std::vector<double>& w, int rows, int cols, const double* x, double* target) {
  for (int i = 0; i < rows; ++i) {
    double acc = 0.0;
    for (int k = 0; k < cols; ++k) acc = acc + w[i * cols + k] * x[k];
    target[i] = 0.0 + acc;
  }
}

// a[j] = 0.0 + sum_i w[i * cols + j] * d[i]: the transposed product.
void MatTVecInto(const std::vector<double>& w, int rows, int cols, const double* d, double* a) {
  for (int j = 0; j < cols; ++j) {
    double acc = 0.0;
    for (int i = 0; i < rows; ++i) acc = acc + w[i * cols + j] * d[i];
    a[j] = 0.0 + acc;
  }
}

// The same network as plain arrays.
struct Plain {
  Size s;
  std::vector<double> w1, w2;                                    // hidden x in, out x hidden
  std::vector<double> x, net1, act1, y;                          // forward
  std::vector<double> dact2, dnet2, dact1, dnet1, dact0, dnet0;  // backward
  std::vector<double> g1, g2, acc1, acc2;                        // slots 2 and 3

  explicit Plain(const Size& size) : s(size) {
    w1.resize(s.hidden * s.in);
    w2.resize(s.out * s.hidden);
    for (int k = 0; k < s.hidden * s.in; ++k) w1[k] = Weight(k);
    for (int k = 0; k < s.out * s.hidden; ++k) w2[k] = Weight(k + 7);
    x.assign(s.in, 0.0);
    net1.assign(s.hidden, 0.0);
    act1.assign(s.hidden, 0.0);
    y.assign(s.out, 0.0);
    dact2.assign(s.out, 0.0);
    dnet2.assign(s.out, 0.0);
    dact1.assign(s.hidden, 0.0);
    dnet1.assign(s.hidden, 0.0);
    dact0.assign(s.in, 0.0);
    dnet0.assign(s.in, 0.0);
    g1.assign(w1.size(), 0.0);
    g2.assign(w2.size(), 0.0);
    acc1.assign(w1.size(), 0.0);
    acc2.assign(w2.size(), 0.0);
  }

  void Evaluate(const std::vector<double>& in, std::vector<double>& out) {
    for (int k = 0; k < s.in; ++k) x[k] = 0.0 + in[k];
    MatVecInto(w1, s.hidden, s.in, x.data(), net1.data());
    for (int k = 0; k < s.hidden; ++k) act1[k] = QeMathLA::Tanh(net1[k]);
    MatVecInto(w2, s.out, s.hidden, act1.data(), y.data());
    for (int k = 0; k < s.out; ++k) out[k] = y[k];
  }

  void Gradient(const std::vector<double>& g) {
    for (int k = 0; k < s.out; ++k) dact2[k] = 0.0 + g[k];
    for (int k = 0; k < s.out; ++k) dnet2[k] = 1.0 * dact2[k];
    MatTVecInto(w2, s.out, s.hidden, dnet2.data(), dact1.data());
    for (int k = 0; k < s.hidden; ++k) dnet1[k] = (1.0 - act1[k]) * (act1[k] + 1.0) * dact1[k];
    MatTVecInto(w1, s.hidden, s.in, dnet1.data(), dact0.data());
    for (int k = 0; k < s.in; ++k) dnet0[k] = 1.0 * dact0[k];
    for (int r = 0; r < s.hidden; ++r)
      for (int c = 0; c < s.in; ++c) g1[r * s.in + c] = x[c] * dnet1[r];
    for (int k = 0; k < s.hidden * s.in; ++k) acc1[k] = acc1[k] + g1[k];
    for (int r = 0; r < s.out; ++r)
      for (int c = 0; c < s.hidden; ++c) g2[r * s.hidden + c] = act1[c] * dnet2[r];
    for (int k = 0; k < s.out * s.hidden; ++k) acc2[k] = acc2[k] + g2[k];
  }
};

struct Network {
  CQeNN net;
  QeMathLA::vector<double> x, y, g;

  explicit Network(const Size& s) : x(s.in), y(s.out), g(s.out) {
    boost::shared_ptr<CQeBaseLayer> in(new CQeLayer(s.in));
    boost::shared_ptr<CQeBaseLayer> hidden(new CQeTanhLayer(s.hidden));
    boost::shared_ptr<CQeBaseLayer> out(new CQeLayer(s.out));
    net.AppendLayer(in);
    net.AppendLayer(hidden);
    net.AppendLayer(out);
    net.CreateConnection(1, 0, 4, CQeConnection::FullConnection);
    net.CreateConnection(2, 1, 4, CQeConnection::FullConnection);
    QeMathLA::matrix<double>& w1 = net.GetConnectionMatrix(1, 0, 0);
    QeMathLA::matrix<double>& w2 = net.GetConnectionMatrix(2, 1, 0);
    for (int r = 0; r < s.hidden; ++r)
      for (int c = 0; c < s.in; ++c) w1(r, c) = Weight(r * s.in + c);
    for (int r = 0; r < s.out; ++r)
      for (int c = 0; c < s.hidden; ++c) w2(r, c) = Weight(r * s.hidden + c + 7);
  }

  void Evaluate() {
    net.CalculateOutput(x);
    net.GetOutput(y);
  }
  void Gradient() {
    net.CalculateOutput(x);
    net.CalculateGradient(g, true);
  }
};

void Inputs(const Size& s, int sample, std::vector<double>& x, std::vector<double>& g) {
  x.resize(s.in);
  g.resize(s.out);
  for (int k = 0; k < s.in; ++k) x[k] = std::cos(0.7 * k + sample);
  for (int k = 0; k < s.out; ++k) g[k] = std::sin(1.3 * k - sample);
}

void Load(Network& n, const std::vector<double>& x, const std::vector<double>& g) {
  for (int k = 0; k < n.x.size; ++k) n.x[k] = x[k];
  for (int k = 0; k < n.g.size; ++k) n.g[k] = g[k];
}

#ifdef QENN_HAVE_FANN
// The same network in FANN: its bias connections carry weight 0, the hidden
// layer is its symmetric sigmoid at steepness 1 (tanh), the output linear at
// steepness 1. Owns its fann; not copyable.
struct Peer {
  fann* ann;
  int mapped = 0;  // connections given one of our weights

  explicit Peer(const Size& s)
      : ann(fann_create_standard(3, static_cast<unsigned>(s.in), static_cast<unsigned>(s.hidden),
                                 static_cast<unsigned>(s.out))) {
    if (ann == nullptr) return;
    fann_set_activation_function_hidden(ann, FANN_SIGMOID_SYMMETRIC);
    fann_set_activation_steepness_hidden(ann, 1.0);
    fann_set_activation_function_output(ann, FANN_LINEAR);
    fann_set_activation_steepness_output(ann, 1.0);

    // Neurons are numbered layer after layer, each layer's bias neurons
    // after its ordinary ones.
    unsigned layers[3], bias[3], first[3];
    fann_get_layer_array(ann, layers);
    fann_get_bias_array(ann, bias);
    first[0] = 0;
    for (int l = 1; l < 3; ++l) first[l] = first[l - 1] + layers[l - 1] + bias[l - 1];

    std::vector<fann_connection> connections(fann_get_total_connections(ann));
    fann_get_connection_array(ann, connections.data());
    for (fann_connection& c : connections) {
      const int l = c.to_neuron >= first[2] ? 2 : 1;
      const unsigned to = c.to_neuron - first[l];
      const unsigned from = c.from_neuron - first[l - 1];
      c.weight = 0.0;
      if (c.from_neuron < first[l - 1] || from >= layers[l - 1] || to >= layers[l]) continue;
      c.weight = l == 1 ? Weight(static_cast<int>(to) * s.in + static_cast<int>(from))
                        : Weight(static_cast<int>(to) * s.hidden + static_cast<int>(from) + 7);
      ++mapped;
    }
    fann_set_weight_array(ann, connections.data(), static_cast<unsigned>(connections.size()));
  }
  ~Peer() {
    if (ann != nullptr) fann_destroy(ann);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const double* Evaluate(std::vector<double>& in) { return fann_run(ann, in.data()); }
};

// Largest accepted |ours - FANN| relative to max(1, |ours|): a few rounding
// steps of the sums over up to 400 inputs, far below any real fault.
constexpr double kPeerTolerance = 1e-12;

bool CheckPeerAgreement() {
  double worst = 0.0;
  for (const Size& s : kSizes) {
    Network n(s);
    Peer peer(s);
    if (peer.ann == nullptr || peer.mapped != s.hidden * s.in + s.out * s.hidden) {
      std::fprintf(stderr, "%s: FANN network could not be set up\n", Name(s).c_str());
      return false;
    }
    std::vector<double> x, g;
    for (int sample = 0; sample < 3; ++sample) {
      Inputs(s, sample, x, g);
      Load(n, x, g);
      n.Evaluate();
      const double* y = peer.Evaluate(x);
      for (int k = 0; k < s.out; ++k) {
        const double diff = std::fabs(n.y[k] - y[k]) / std::fmax(1.0, std::fabs(n.y[k]));
        worst = std::fmax(worst, diff);
        if (!(diff <= kPeerTolerance)) {
          std::fprintf(stderr, "%s: output %d is %.17g here, %.17g in FANN\n", Name(s).c_str(), k,
                       n.y[k], y[k]);
          return false;
        }
      }
    }
  }
  std::printf("agreement with FANN within %.0e: ok (largest difference %.2e)\n", kPeerTolerance,
              worst);
  return true;
}
#endif

bool Same(const QeMathLA::matrix<double>& m, const std::vector<double>& v) {
  if (m.Rows() * m.Cols() != static_cast<int>(v.size())) return false;
  for (int r = 0; r < m.Rows(); ++r)
    for (int c = 0; c < m.Cols(); ++c)
      if (std::memcmp(&m(r, c), &v[r * m.Cols() + c], sizeof(double)) != 0) return false;
  return true;
}

bool Same(const QeMathLA::vector<double>& a, const std::vector<double>& b) {
  return a.size == static_cast<int>(b.size()) &&
         (a.size == 0 || std::memcmp(a.data, b.data(), sizeof(double) * b.size()) == 0);
}

bool CheckBitEquality() {
  for (const Size& s : kSizes) {
    Network n(s);
    Plain p(s);
    std::vector<double> x, g, y(s.out);
    for (int sample = 0; sample < 3; ++sample) {
      Inputs(s, sample, x, g);
      Load(n, x, g);
      n.Evaluate();
      p.Evaluate(x, y);
      n.Gradient();
      p.Gradient(g);
      if (!Same(n.y, y) || !Same(n.net.GetConnectionMatrix(1, 0, 2), p.g1) ||
          !Same(n.net.GetConnectionMatrix(2, 1, 2), p.g2) ||
          !Same(n.net.GetConnectionMatrix(1, 0, 3), p.acc1) ||
          !Same(n.net.GetConnectionMatrix(2, 1, 3), p.acc2) ||
          !Same(n.net.GetDerivSource(0), p.dnet0)) {
        std::fprintf(stderr, "%s: network and plain loops differ\n", Name(s).c_str());
        return false;
      }
    }
  }
  return true;
}

std::map<std::string, long> g_callAllocations;

long CountAllocations(const std::function<void()>& call) {
  call();  // warm
  const long before = g_allocations;
  call();
  return g_allocations - before;
}

Size SizeOf(const benchmark::State& state) {
  return {static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
          static_cast<int>(state.range(2))};
}

void BM_NetworkEvaluate(benchmark::State& state) {
  const Size s = SizeOf(state);
  Network n(s);
  std::vector<double> x, g;
  Inputs(s, 0, x, g);
  Load(n, x, g);
  g_callAllocations[std::string("evaluate ").append(Name(s))] =
      CountAllocations([&] { n.Evaluate(); });
  for (auto _ : state) {
    n.Evaluate();
    benchmark::DoNotOptimize(n.y.data);
  }
}

void BM_PlainEvaluate(benchmark::State& state) {
  const Size s = SizeOf(state);
  Plain p(s);
  std::vector<double> x, g, y(s.out);
  Inputs(s, 0, x, g);
  for (auto _ : state) {
    p.Evaluate(x, y);
    benchmark::DoNotOptimize(y.data());
  }
}

// The evaluation over 4,096 distinct samples in turn, so that no branch of
// either side's tanh is learnt from a repeated argument.
constexpr int kDistinctSamples = 4096;

void BM_NetworkEvaluateDistinct(benchmark::State& state) {
  const Size s = SizeOf(state);
  Network n(s);
  std::vector<std::vector<double>> xs(kDistinctSamples);
  std::vector<double> g;
  for (int k = 0; k < kDistinctSamples; ++k) Inputs(s, k, xs[k], g);
  int k = 0;
  for (auto _ : state) {
    const std::vector<double>& x = xs[k];
    for (int i = 0; i < n.x.size; ++i) n.x[i] = x[i];
    n.Evaluate();
    benchmark::DoNotOptimize(n.y.data);
    k = (k + 1) % kDistinctSamples;
  }
}

#ifdef QENN_HAVE_FANN
void BM_FannEvaluateDistinct(benchmark::State& state) {
  const Size s = SizeOf(state);
  Peer peer(s);
  std::vector<std::vector<double>> xs(kDistinctSamples);
  std::vector<double> g;
  for (int k = 0; k < kDistinctSamples; ++k) Inputs(s, k, xs[k], g);
  int k = 0;
  for (auto _ : state) {
    const double* y = peer.Evaluate(xs[k]);
    benchmark::DoNotOptimize(y);
    benchmark::ClobberMemory();
    k = (k + 1) % kDistinctSamples;
  }
}
#endif

#ifdef QENN_HAVE_FANN
void BM_FannEvaluate(benchmark::State& state) {
  const Size s = SizeOf(state);
  Peer peer(s);
  std::vector<double> x, g;
  Inputs(s, 0, x, g);
  for (auto _ : state) {
    const double* y = peer.Evaluate(x);
    benchmark::DoNotOptimize(y);
    benchmark::ClobberMemory();
  }
}
#endif

void BM_NetworkGradient(benchmark::State& state) {
  const Size s = SizeOf(state);
  Network n(s);
  std::vector<double> x, g;
  Inputs(s, 0, x, g);
  Load(n, x, g);
  g_callAllocations[std::string("gradient ").append(Name(s))] =
      CountAllocations([&] { n.Gradient(); });
  for (auto _ : state) {
    n.Gradient();
    benchmark::DoNotOptimize(n.net.GetConnectionMatrix(1, 0, 3).data);
  }
}

void BM_PlainGradient(benchmark::State& state) {
  const Size s = SizeOf(state);
  Plain p(s);
  std::vector<double> x, g, y(s.out);
  Inputs(s, 0, x, g);
  for (auto _ : state) {
    p.Evaluate(x, y);
    p.Gradient(g);
    benchmark::DoNotOptimize(p.acc1.data());
  }
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (const Size& s : kSizes) b->Args({s.in, s.hidden, s.out});
}

BENCHMARK(BM_NetworkEvaluate)->Apply(Sizes);
BENCHMARK(BM_PlainEvaluate)->Apply(Sizes);
#ifdef QENN_HAVE_FANN
BENCHMARK(BM_FannEvaluate)->Apply(Sizes);
#endif
BENCHMARK(BM_NetworkEvaluateDistinct)->Apply(Sizes);
#ifdef QENN_HAVE_FANN
BENCHMARK(BM_FannEvaluateDistinct)->Apply(Sizes);
#endif
BENCHMARK(BM_NetworkGradient)->Apply(Sizes);
BENCHMARK(BM_PlainGradient)->Apply(Sizes);

// The targets, as the largest acceptable ratio network / plain loop.
struct Target {
  const char* what;
  Size size;
  double maxRatio;
};
const Target kTargets[] = {
    {"Evaluate", {4, 16, 2}, 2.0},          {"Evaluate", {10, 50, 5}, 1.3},
    {"Evaluate", {50, 200, 10}, 1.0 / 1.5}, {"Evaluate", {200, 400, 50}, 1.0 / 1.5},
    {"Gradient", {4, 16, 2}, 0.0},          {"Gradient", {10, 50, 5}, 1.5},
    {"Gradient", {50, 200, 10}, 1.0},       {"Gradient", {200, 400, 50}, 1.0},
};

// Prints the usual table and, at the end, the ratios and allocation counts.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions the median stands for the benchmark; otherwise its
    // single run.
    for (const Run& run : runs) {
      const std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        m_times[name] = run.GetAdjustedCPUTime();
        m_fromMedian[name] = true;
      } else if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !m_fromMedian[name]) {
        m_times[name] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nratio network / plain loops (lower is faster), target in brackets:\n");
    for (const Target& t : kTargets) {
      const std::string net = std::string("BM_Network").append(t.what).append(Args(t.size));
      const std::string plain = std::string("BM_Plain").append(t.what).append(Args(t.size));
      if (m_times.count(net) == 0 || m_times.count(plain) == 0) continue;
      const double ratio = m_times[net] / m_times[plain];
      std::printf("  %-8s %-12s %6.3f", t.what, Name(t.size).c_str(), ratio);
      if (t.maxRatio > 0.0)
        std::printf("  [<= %.3f] %s\n", t.maxRatio, ratio <= t.maxRatio ? "met" : "MISSED");
      else
        std::printf("\n");
    }
#ifdef QENN_HAVE_FANN
    std::printf("\nratio network / FANN evaluation (lower is faster), target in brackets:\n");
    for (const Size& s : kSizes) {
      const std::string net = std::string("BM_NetworkEvaluate").append(Args(s));
      const std::string peer = std::string("BM_FannEvaluate").append(Args(s));
      if (m_times.count(net) == 0 || m_times.count(peer) == 0) continue;
      const double ratio = m_times[net] / m_times[peer];
      std::printf("  Evaluate %-12s %6.3f", Name(s).c_str(), ratio);
      // From 50-200-10 up the network must be the faster of the two.
      if (s.hidden >= 200)
        std::printf("  [< 1.000] %s\n", ratio < 1.0 ? "met" : "MISSED");
      else
        std::printf("\n");
    }
    std::printf("\nratio network / FANN over %d distinct samples, target in brackets:\n",
                kDistinctSamples);
    for (const Size& s : kSizes) {
      const std::string net = std::string("BM_NetworkEvaluateDistinct").append(Args(s));
      const std::string peer = std::string("BM_FannEvaluateDistinct").append(Args(s));
      if (m_times.count(net) == 0 || m_times.count(peer) == 0) continue;
      const double ratio = m_times[net] / m_times[peer];
      std::printf("  Evaluate %-12s %6.3f", Name(s).c_str(), ratio);
      // From 10-50-5 up the network must be the faster of the two.
      if (s.hidden >= 50)
        std::printf("  [< 1.000] %s\n", ratio < 1.0 ? "met" : "MISSED");
      else
        std::printf("\n");
    }
#endif
    std::printf("\nheap allocations per call:\n");
    for (const auto& [what, count] : g_callAllocations)
      std::printf("  %-22s %ld\n", what.c_str(), count);
  }

 private:
  std::map<std::string, double> m_times;
  std::map<std::string, bool> m_fromMedian;
};

}  // namespace

int main(int argc, char** argv) {
  if (!CheckBitEquality()) return 1;
  std::printf("bit equality with the plain loops: ok\n");
#ifdef QENN_HAVE_FANN
  if (!CheckPeerAgreement()) return 1;
#endif
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
