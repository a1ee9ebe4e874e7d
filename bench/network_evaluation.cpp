// Evaluation, gradient and diagonal Hessian of a fully connected network
// input (identity) -> hidden (tanh) -> output (identity).
//
// Evaluation and gradient are timed against tuned plain loops over
// preallocated arrays doing the same arithmetic in the same order: one
// accumulator per product row or column starting at +0.0, the product added
// into a cleared endpoint, the layers' transfer functions (tanh over the
// whole hidden vector in one call, the fastest form the library offers), and
// the weight derivatives x[c] * delta[r] added into the accumulator. The diagonal
// Hessian is timed against the per-weight algorithm that defines it (one
// depth-1 forward and backward pass per weight), which a network of a class
// derived from CQeNN still runs. Every benchmark cycles through kSamples
// distinct samples, one per call.
//
// Before timing, every size is checked bit for bit against the plain loops,
// and the diagonal Hessian against the per-weight algorithm. Unless the
// command line says otherwise, each benchmark runs as repetitions
// interleaved at random with the others', and the fastest repetition
// stands for it. At the end the ratios are printed with their targets, and
// the heap allocations of one call, counted by the global operator new of
// this program.
//
// Built with QENN_HAVE_FANN, evaluation and training are also timed against
// the same network in FANN's double-precision build, as an independent peer:
// fann_run for the evaluation, and for the gradient fann_train, which runs
// forward, propagates the error back and updates the weights (at learning
// rate 0, so they stay as they are). Its outputs are checked against ours to
// within kPeerTolerance rather than bit for bit: it forms tanh as
// 2 / (1 + exp(-2x)) - 1 and sums each neuron's inputs in its own order.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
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

// Distinct samples each benchmark cycles through, one per call.
constexpr int kSamples = 4096;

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

  void Evaluate(const double* in, std::vector<double>& out) {
    for (int k = 0; k < s.in; ++k) x[k] = 0.0 + in[k];
    MatVecInto(w1, s.hidden, s.in, x.data(), net1.data());
    QeMathLA::TanhArray(net1.data(), act1.data(), s.hidden);
    MatVecInto(w2, s.out, s.hidden, act1.data(), y.data());
    for (int k = 0; k < s.out; ++k) out[k] = y[k];
  }

  void Gradient(const double* g) {
    for (int k = 0; k < s.out; ++k) dact2[k] = 0.0 + g[k];
    for (int k = 0; k < s.out; ++k) dnet2[k] = 1.0 * dact2[k];
    MatTVecInto(w2, s.out, s.hidden, dnet2.data(), dact1.data());
    for (int k = 0; k < s.hidden; ++k) dnet1[k] = (1.0 - act1[k]) * (act1[k] + 1.0) * dact1[k];
    MatTVecInto(w1, s.hidden, s.in, dnet1.data(), dact0.data());
    for (int k = 0; k < s.in; ++k) dnet0[k] = 1.0 * dact0[k];
    // Each derivative added into its accumulator while it is at hand, in
    // the pass that writes it, as the library does.
    for (int r = 0; r < s.hidden; ++r)
      for (int c = 0; c < s.in; ++c) {
        const double t = x[c] * dnet1[r];
        g1[r * s.in + c] = t;
        acc1[r * s.in + c] = acc1[r * s.in + c] + t;
      }
    for (int r = 0; r < s.out; ++r)
      for (int c = 0; c < s.hidden; ++c) {
        const double t = act1[c] * dnet2[r];
        g2[r * s.hidden + c] = t;
        acc2[r * s.hidden + c] = acc2[r * s.hidden + c] + t;
      }
  }
};

// A class derived from CQeNN keeps the virtual route through every layer and
// connection, and its diagonal Hessian runs the full passes for every weight.
class PerWeightNN : public CQeNN {};

template <class Net>
struct NetworkOf {
  Net net;
  QeMathLA::vector<double> x, y, g, v;

  explicit NetworkOf(const Size& s) : x(s.in), y(s.out), g(s.out), v(s.out) {
    v.Fill(1.0);
    boost::shared_ptr<CQeBaseLayer> in(new CQeLayer(s.in));
    boost::shared_ptr<CQeBaseLayer> hidden(new CQeTanhLayer(s.hidden));
    boost::shared_ptr<CQeBaseLayer> out(new CQeLayer(s.out));
    net.AppendLayer(in);
    net.AppendLayer(hidden);
    net.AppendLayer(out);
    net.CreateConnection(1, 0, CQeConnection::DerivativeDepth, CQeConnection::FullConnection);
    net.CreateConnection(2, 1, CQeConnection::DerivativeDepth, CQeConnection::FullConnection);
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
  void DiagHess() {
    net.CalculateOutput(x);
    net.CalculateGradient(g, false);
    net.CalculateDiagHess(v, true);
  }
};
using Network = NetworkOf<CQeNN>;

void Inputs(const Size& s, int sample, std::vector<double>& x, std::vector<double>& g) {
  x.resize(s.in);
  g.resize(s.out);
  for (int k = 0; k < s.in; ++k) x[k] = std::cos(0.7 * k + sample);
  for (int k = 0; k < s.out; ++k) g[k] = std::sin(1.3 * k - sample);
}

// kSamples inputs and output derivatives, one sample after the other.
struct Samples {
  int in, out;
  std::vector<double> x, g;
  explicit Samples(const Size& s) : in(s.in), out(s.out) {
    std::vector<double> xs, gs;
    for (int k = 0; k < kSamples; ++k) {
      Inputs(s, k, xs, gs);
      x.insert(x.end(), xs.begin(), xs.end());
      g.insert(g.end(), gs.begin(), gs.end());
    }
  }
  double* X(int k) { return x.data() + static_cast<std::size_t>(k % kSamples) * in; }
  double* G(int k) { return g.data() + static_cast<std::size_t>(k % kSamples) * out; }
};

// The network's input and output derivative wrap the sample's storage.
template <class Net>
void Load(NetworkOf<Net>& n, Samples& samples, int k) {
  n.x = QeMathLA::WrapBuffer(samples.X(k), samples.in);
  n.g = QeMathLA::WrapBuffer(samples.G(k), samples.out);
}

// The input alone, all an evaluation reads.
template <class Net>
void LoadInput(NetworkOf<Net>& n, Samples& samples, int k) {
  n.x = QeMathLA::WrapBuffer(samples.X(k), samples.in);
}

template <class Net>
void Load(NetworkOf<Net>& n, const std::vector<double>& x, const std::vector<double>& g) {
  n.x = QeMathLA::vector<double>(static_cast<int>(x.size()), x.data());
  n.g = QeMathLA::vector<double>(static_cast<int>(g.size()), g.data());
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
    // Training steps compute and apply the weight changes, here all zero.
    fann_set_learning_rate(ann, 0.0f);
    fann_set_learning_momentum(ann, 0.0f);
  }
  ~Peer() {
    if (ann != nullptr) fann_destroy(ann);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const double* Evaluate(double* in) { return fann_run(ann, in); }
  void Train(double* in, double* target) { fann_train(ann, in, target); }
};

// One peer per size for the whole run: setting its weights one by one takes
// seconds at the largest size, and neither evaluating nor training at
// learning rate 0 changes them.
Peer& PeerOf(const Size& s) {
  static std::map<std::string, std::unique_ptr<Peer>> peers;
  std::unique_ptr<Peer>& peer = peers[Name(s)];
  if (!peer) peer = std::make_unique<Peer>(s);
  return *peer;
}

// Largest accepted |ours - FANN| relative to max(1, |ours|): a few rounding
// steps of the sums over up to 400 inputs, far below any real fault.
constexpr double kPeerTolerance = 1e-12;

bool CheckPeerAgreement() {
  double worst = 0.0;
  for (const Size& s : kSizes) {
    Network n(s);
    Peer& peer = PeerOf(s);
    if (peer.ann == nullptr || peer.mapped != s.hidden * s.in + s.out * s.hidden) {
      std::fprintf(stderr, "%s: FANN network could not be set up\n", Name(s).c_str());
      return false;
    }
    std::vector<double> x, g;
    for (int sample = 0; sample < 3; ++sample) {
      Inputs(s, sample, x, g);
      Load(n, x, g);
      n.Evaluate();
      const double* y = peer.Evaluate(x.data());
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

bool Same(const QeMathLA::matrix<double>& a, const QeMathLA::matrix<double>& b) {
  if (a.Rows() != b.Rows() || a.Cols() != b.Cols()) return false;
  for (int r = 0; r < a.Rows(); ++r)
    for (int c = 0; c < a.Cols(); ++c)
      if (std::memcmp(&a(r, c), &b(r, c), sizeof(double)) != 0) return false;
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
      p.Evaluate(x.data(), y);
      n.Gradient();
      p.Gradient(g.data());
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

// The diagonal Hessian on every size it is timed at, bit for bit against the
// per-weight algorithm, every slot and every layer vector.
bool CheckDiagHess(const Size& s) {
  Network n(s);
  NetworkOf<PerWeightNN> w(s);
  std::vector<double> x, g;
  for (int sample = 0; sample < 2; ++sample) {
    Inputs(s, sample, x, g);
    Load(n, x, g);
    Load(w, x, g);
    n.DiagHess();
    w.DiagHess();
    for (int i = 1; i < 3; ++i) {
      for (int slot : {4, 5})
        if (!Same(n.net.GetConnectionMatrix(i, i - 1, slot),
                  w.net.GetConnectionMatrix(i, i - 1, slot)))
          return false;
    }
    for (int l = 0; l < 3; ++l) {
      CQeBaseLayer* a = n.net.GetLayer(l);
      CQeBaseLayer* b = w.net.GetLayer(l);
      const QeMathLA::vector<double>* pairs[][2] = {{&a->GetSink(1), &b->GetSink(1)},
                                                    {&a->GetSource(1), &b->GetSource(1)},
                                                    {&a->GetDerivSink(1), &b->GetDerivSink(1)},
                                                    {&a->GetDerivSource(1), &b->GetDerivSource(1)}};
      for (const auto& p : pairs)
        if (p[0]->size != p[1]->size ||
            std::memcmp(p[0]->data, p[1]->data, sizeof(double) * p[0]->size) != 0)
          return false;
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
  Samples samples(s);
  int k = 0;
  LoadInput(n, samples, k);
  g_callAllocations[std::string("evaluate ").append(Name(s))] =
      CountAllocations([&] { n.Evaluate(); });
  for (auto _ : state) {
    LoadInput(n, samples, ++k);
    n.Evaluate();
    benchmark::DoNotOptimize(n.y.data);
  }
}

void BM_PlainEvaluate(benchmark::State& state) {
  const Size s = SizeOf(state);
  Plain p(s);
  Samples samples(s);
  std::vector<double> y(s.out);
  int k = 0;
  for (auto _ : state) {
    p.Evaluate(samples.X(++k), y);
    benchmark::DoNotOptimize(y.data());
  }
}

#ifdef QENN_HAVE_FANN
void BM_FannEvaluate(benchmark::State& state) {
  const Size s = SizeOf(state);
  Peer& peer = PeerOf(s);
  Samples samples(s);
  int k = 0;
  for (auto _ : state) {
    const double* y = peer.Evaluate(samples.X(++k));
    benchmark::DoNotOptimize(y);
    benchmark::ClobberMemory();
  }
}

// The sample's output derivative serves as FANN's target.
void BM_FannGradient(benchmark::State& state) {
  const Size s = SizeOf(state);
  Peer& peer = PeerOf(s);
  Samples samples(s);
  int k = 0;
  for (auto _ : state) {
    ++k;
    peer.Train(samples.X(k), samples.G(k));
    benchmark::ClobberMemory();
  }
}
#endif

void BM_NetworkGradient(benchmark::State& state) {
  const Size s = SizeOf(state);
  Network n(s);
  Samples samples(s);
  int k = 0;
  Load(n, samples, k);
  g_callAllocations[std::string("gradient ").append(Name(s))] =
      CountAllocations([&] { n.Gradient(); });
  for (auto _ : state) {
    Load(n, samples, ++k);
    n.Gradient();
    benchmark::DoNotOptimize(n.net.GetConnectionMatrix(1, 0, 3).data);
  }
}

void BM_PlainGradient(benchmark::State& state) {
  const Size s = SizeOf(state);
  Plain p(s);
  Samples samples(s);
  std::vector<double> y(s.out);
  int k = 0;
  for (auto _ : state) {
    ++k;
    p.Evaluate(samples.X(k), y);
    p.Gradient(samples.G(k));
    benchmark::DoNotOptimize(p.acc1.data());
  }
}

// Evaluation, gradient and diagonal Hessian of one sample: the Hessian
// needs the other two first.
template <class Net>
void DiagHessBenchmark(benchmark::State& state, const char* what) {
  const Size s = SizeOf(state);
  NetworkOf<Net> n(s);
  Samples samples(s);
  int k = 0;
  Load(n, samples, k);
  if (what != nullptr)
    g_callAllocations[std::string(what).append(Name(s))] = CountAllocations([&] { n.DiagHess(); });
  for (auto _ : state) {
    Load(n, samples, ++k);
    n.DiagHess();
    benchmark::DoNotOptimize(n.net.GetConnectionMatrix(1, 0, 5).data);
  }
}

void BM_NetworkDiagHess(benchmark::State& state) {
  DiagHessBenchmark<CQeNN>(state, "diag Hessian ");
}

void BM_PerWeightDiagHess(benchmark::State& state) {
  DiagHessBenchmark<PerWeightNN>(state, nullptr);
}

// The fastest repetition: other work on the machine only ever adds time to
// the same fixed work.
double Fastest(const std::vector<double>& times) {
  return times.empty() ? 0.0 : *std::min_element(times.begin(), times.end());
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (const Size& s : kSizes) b->Args({s.in, s.hidden, s.out});
  b->ComputeStatistics("min", Fastest);
}

BENCHMARK(BM_NetworkEvaluate)->Apply(Sizes);
BENCHMARK(BM_PlainEvaluate)->Apply(Sizes);
#ifdef QENN_HAVE_FANN
BENCHMARK(BM_FannEvaluate)->Apply(Sizes);
#endif
BENCHMARK(BM_NetworkGradient)->Apply(Sizes);
BENCHMARK(BM_PlainGradient)->Apply(Sizes);
#ifdef QENN_HAVE_FANN
BENCHMARK(BM_FannGradient)->Apply(Sizes);
#endif
BENCHMARK(BM_NetworkDiagHess)->Apply(Sizes);
// The per-weight algorithm costs the weight count times a pass: the largest
// size would take seconds a call.
BENCHMARK(BM_PerWeightDiagHess)
    ->Args({4, 16, 2})
    ->Args({10, 50, 5})
    ->Args({50, 200, 10})
    ->ComputeStatistics("min", Fastest);

// The targets, as the largest acceptable ratio network / plain loop.
struct Target {
  const char* what;
  Size size;
  double maxRatio;
};
const Target kTargets[] = {
    {"Evaluate", {4, 16, 2}, 1.2},          {"Evaluate", {10, 50, 5}, 1.3},
    {"Evaluate", {50, 200, 10}, 1.0 / 1.5}, {"Evaluate", {200, 400, 50}, 1.0 / 1.5},
    {"Gradient", {4, 16, 2}, 1.3},          {"Gradient", {10, 50, 5}, 1.5},
    {"Gradient", {50, 200, 10}, 1.0},       {"Gradient", {200, 400, 50}, 1.0},
};

// Prints the usual table and, at the end, the ratios and allocation counts.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions the fastest one stands for the benchmark; otherwise
    // its single run.
    for (const Run& run : runs) {
      const std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "min") {
        m_times[name] = run.GetAdjustedCPUTime();
        m_fromRepetitions[name] = true;
      } else if (run.run_type == Run::RT_Iteration && run.iterations > 0 &&
                 !m_fromRepetitions[name]) {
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
    std::printf("\nratio network / FANN (lower is faster), target in brackets:\n");
    for (const char* what : {"Evaluate", "Gradient"}) {
      for (const Size& s : kSizes) {
        const std::string net = std::string("BM_Network").append(what).append(Args(s));
        const std::string peer = std::string("BM_Fann").append(what).append(Args(s));
        if (m_times.count(net) == 0 || m_times.count(peer) == 0) continue;
        const double ratio = m_times[net] / m_times[peer];
        std::printf("  %-8s %-12s %6.3f", what, Name(s).c_str(), ratio);
        // From 10-50-5 up, and at 4-16-2, where the fixed cost of a call
        // counts most, the network's evaluation must be the faster.
        if (std::string(what) == "Evaluate" && (s.hidden >= 50 || s.hidden == 16))
          std::printf("  [< 1.000] %s\n", ratio < 1.0 ? "met" : "MISSED");
        else
          std::printf("\n");
      }
    }
#endif
    std::printf("\nratio per-weight algorithm / network diagonal Hessian (higher is faster):\n");
    for (const Size& s : kSizes) {
      const std::string net = std::string("BM_NetworkDiagHess").append(Args(s));
      const std::string slow = std::string("BM_PerWeightDiagHess").append(Args(s));
      if (m_times.count(net) == 0 || m_times.count(slow) == 0) continue;
      const double ratio = m_times[slow] / m_times[net];
      std::printf("  DiagHess %-12s %8.1f", Name(s).c_str(), ratio);
      if (s.hidden == 50)
        std::printf("  [>= 20] %s\n", ratio >= 20.0 ? "met" : "MISSED");
      else
        std::printf("\n");
    }
    std::printf("\nheap allocations per call:\n");
    for (const auto& [what, count] : g_callAllocations)
      std::printf("  %-22s %ld\n", what.c_str(), count);
  }

 private:
  std::map<std::string, double> m_times;
  std::map<std::string, bool> m_fromRepetitions;
};

}  // namespace

int main(int argc, char** argv) {
  if (!CheckBitEquality()) return 1;
  std::printf("bit equality with the plain loops: ok\n");
  for (const Size& s : {kSizes[0], kSizes[1], kSizes[2]}) {
    if (!CheckDiagHess(s)) {
      std::fprintf(stderr, "%s: diagonal Hessian differs from the per-weight algorithm\n",
                   Name(s).c_str());
      return 1;
    }
  }
  std::printf("bit equality of the diagonal Hessian with the per-weight algorithm: ok\n");
#ifdef QENN_HAVE_FANN
  if (!CheckPeerAgreement()) return 1;
#endif
  // The machine's speed drifts with the other work on it. Unless told
  // otherwise, every benchmark runs as short repetitions interleaved at
  // random with the others' repetitions, and the ratios are of the fastest.
  std::vector<char*> args(argv, argv + argc);
  bool repetitionsGiven = false;
  for (int k = 1; k < argc; ++k)
    if (std::strncmp(argv[k], "--benchmark_repetitions", 23) == 0) repetitionsGiven = true;
  static char repetitions[] = "--benchmark_repetitions=15";
  static char interleaved[] = "--benchmark_enable_random_interleaving=true";
  static char aggregates[] = "--benchmark_report_aggregates_only=true";
  static char minTime[] = "--benchmark_min_time=0.05";
  if (!repetitionsGiven)
    args.insert(args.begin() + 1, {repetitions, interleaved, aggregates, minTime});
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
