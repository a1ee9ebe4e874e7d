// Loads at the edge of the default archive limits: the costliest archives a
// load of untrusted bytes can meet, each next to a plain network of the same
// bytes in the same process, so the pair reads as a ratio.
//
// - Gains: a self-fed full connection of maxSelfFedPEs (384) PEs, whose
//   steady-state gain the load derives by a decomposition (the gain work
//   bound used up in one piece), and the same weights feeding forward.
// - Nested gains: a 152-PE self-fed layer inside 16 network records; every
//   level derives the gain again, 16 x 152^3 just within the bound.
// - Largest matrix: 4096 x 4096 weights (2^24 elements, a 151 MB archive),
//   next to a network of one layer.
// - Widest layer: 2^20 PEs, storage built from a count alone.
//
// Every archive is stored once, outside the timing; each iteration loads
// it from memory into a new network.

#include <qennrt/qennrt.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <sstream>
#include <string>

namespace {

using LayerPtr = boost::shared_ptr<CQeBaseLayer>;

void Append(CQeNN& net, CQeBaseLayer* layer) {
  LayerPtr p(layer);
  net.AppendLayer(p);
}

void FillRandom(QeMathLA::matrix<double>& w, double scale, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> dist(-scale, scale);
  for (int i = 0; i < w.Rows(); ++i)
    for (int j = 0; j < w.Cols(); ++j) w(i, j) = dist(rng);
}

// Input of one PE, a layer of n PEs fed from it, and n x n weights: on the
// layer itself (self-fed) or into a second layer of n PEs.
void SquareWeights(CQeNN& net, int n, bool selfFed) {
  Append(net, new CQeLayer(1));
  Append(net, new CQeLayer(n));
  net.CreateConnection(1, 0, 4, CQeConnection::FullConnection);
  int i = 1;
  int j = 1;
  if (!selfFed) {
    Append(net, new CQeLayer(n));
    i = 2;
  }
  net.CreateConnection(i, j, 4, CQeConnection::FullConnection);
  FillRandom(net.GetConnection(i, j)->GetWeightMatrix(0), 1.0 / n, 20240u + n);
}

CQeNN* Nested(int levels, int n, bool selfFed) {
  auto* net = new CQeNN();
  if (levels == 1)
    SquareWeights(*net, n, selfFed);
  else
    Append(*net, Nested(levels - 1, n, selfFed));
  return net;
}

std::string Store(CQeNN& net) {
  std::ostringstream out;
  QeRTArchive ar(out);
  net.Serialize(ar);
  ar.Close();
  return out.str();
}

void Load(benchmark::State& state, const std::string& bytes) {
  int failures = 0;
  for (auto _ : state) {
    std::istringstream in(bytes);
    QeRTArchive ar(in);
    CQeNN net;
    try {
      net.Serialize(ar);
    } catch (int) {
      ++failures;
    }
    benchmark::DoNotOptimize(net.GetNumLayers());
  }
  state.counters["archive_MB"] = static_cast<double>(bytes.size()) / 1e6;
  state.counters["failures"] = failures;
}

void BM_LoadSelfFedGain(benchmark::State& state) {
  CQeNN net;
  SquareWeights(net, static_cast<int>(state.range(0)), state.range(1) != 0);
  Load(state, Store(net));
}

void BM_LoadNestedSelfFedGain(benchmark::State& state) {
  std::unique_ptr<CQeNN> net(Nested(16, 152, state.range(0) != 0));
  Load(state, Store(*net));
}

void BM_LoadLargestMatrix(benchmark::State& state) {
  CQeNN net;
  Append(net, new CQeLayer(4096));
  Append(net, new CQeLayer(4096));
  // Weight depth 1: with the default 4, the three slots a load fills with
  // zeros (3 x 128 MiB) would exceed the uncarried-storage limit.
  net.CreateConnection(1, 0, 1, CQeConnection::FullConnection);
  FillRandom(net.GetConnection(1, 0)->GetWeightMatrix(0), 0.01, 7u);
  Load(state, Store(net));
}

void BM_LoadWidestLayer(benchmark::State& state) {
  CQeNN net;
  Append(net, new CQeLayer(static_cast<int>(state.range(0))));
  Load(state, Store(net));
}

}  // namespace

// Second argument: 1 self-fed (the gain is derived), 0 the same weights
// feeding forward.
BENCHMARK(BM_LoadSelfFedGain)
    ->Args({384, 1})
    ->Args({384, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_LoadNestedSelfFedGain)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_LoadLargestMatrix)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_LoadWidestLayer)
    ->Name("BM_LoadOneLayer")
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_LoadWidestLayer)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
