// The state-space component against the network's own evaluation, measured
// in one run:
//   - A, B, C, D together, against (nx + nu + 1) evaluations of the network
//     (CalculateOutput then GetOutput), the cost of one-sided differences;
//   - a prediction over 50 steps with dY/dU, against 2 * 50 * (nx + nu + 1)
//     evaluations, the cost of central differences of a simulation per step;
//   - Step against one evaluation.
// The network is dynamic with every kind of feedback: a self-fed tanh layer,
// a later layer fed back, a one-to-one self-connection.
#include <benchmark/benchmark.h>

#include <control/CQeStateSpace.h>
#include <control/CQeStateSpaceWorkspace.h>
#include <qennrt/elements/CQeLayer.h>
#include <qennrt/elements/CQeRybLayer.h>
#include <qennrt/elements/CQeSigmoidLayer.h>
#include <qennrt/elements/CQeTanhLayer.h>
#include <qennrt/network/CQeNN.h>

#include <boost/shared_ptr.hpp>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// The 50 is also spelled out in the name BM_Predict50WithDyDu and in the printed labels, so a
// change here has to be carried there too.
constexpr int kHorizon = 50;

// Every weight comes from a formula instead of a random generator, so each run measures the same
// network.
std::unique_ptr<CQeNN> MakeNetwork() {
  auto net = std::make_unique<CQeNN>();
  const int sizes[] = {3, 8, 4, 2};
  boost::shared_ptr<CQeBaseLayer> layers[] = {
      boost::shared_ptr<CQeBaseLayer>(new CQeLayer(sizes[0])),
      boost::shared_ptr<CQeBaseLayer>(new CQeTanhLayer(sizes[1])),
      boost::shared_ptr<CQeBaseLayer>(new CQeRybLayer(sizes[2], 1.1, -0.7)),
      boost::shared_ptr<CQeBaseLayer>(new CQeLayer(sizes[3]))};
  for (auto& l : layers) net->AppendLayer(l);
  struct C {
    int i, j;
    CQeConnection::ConnectionScheme scheme;
  };
  // The first index is the receiving layer and the second the feeding one: {1, 3} takes the output
  // layer back into the tanh layer, while {1, 1} and {2, 2} are self-connections.
  const C conns[] = {
      {1, 0, CQeConnection::FullConnection}, {1, 1, CQeConnection::FullConnection},
      {2, 1, CQeConnection::FullConnection}, {2, 2, CQeConnection::CorrespondingConnection},
      {3, 2, CQeConnection::FullConnection}, {1, 3, CQeConnection::FullConnection}};
  int k = 0;
  for (const C& c : conns) {
    net->CreateConnection(c.i, c.j, 6, c.scheme);
    // This has to stay a reference, because the loops below write the weights straight into the
    // network's own matrix. Their bounds come from that matrix, so they need not know how a scheme
    // stores its weights. The counter runs on across connections: the first weight is 0.4 *
    // sin(0.7), about 0.258, and no weight exceeds 0.4 in size.
    QeMathLA::matrix<double>& w = net->GetConnectionMatrix(c.i, c.j, 0);
    for (int r = 0; r < w.Rows(); ++r)
      for (int q = 0; q < w.Cols(); ++q) w(r, q) = 0.4 * std::sin(0.7 * ++k);
  }
  return net;
}

// Members are initialised in the order they are declared: the model needs the network, the
// workspace needs the model, and the buffers need nx, nu and ny. Moving one above what it depends
// on would read it before it is set.
struct Fixture {
  std::unique_ptr<CQeNN> net = MakeNetwork();
  CQeStateSpace model{*net};
  CQeStateSpaceWorkspace ws{model};
  int nx = model.NumStates(), nu = model.NumInputs(), ny = model.NumOutputs();
  std::vector<double> x = std::vector<double>(nx, 0.1), u = std::vector<double>(nu, 0.3);
  std::vector<double> xn = std::vector<double>(nx), y = std::vector<double>(ny);
  std::vector<double> A = std::vector<double>(nx * nx), B = std::vector<double>(nx * nu),
                      C = std::vector<double>(ny * nx), D = std::vector<double>(ny * nu);
  // The derivative buffer holds one entry for each pair of a predicted output and an input over
  // the horizon. With ny 2 and nu 3 that is 100 * 150 = 15000 doubles.
  std::vector<double> U = std::vector<double>(kHorizon * nu, 0.2),
                      Y = std::vector<double>(kHorizon * ny),
                      dU = std::vector<double>(kHorizon * ny * kHorizon * nu);
  QeMathLA::vector<double> in = QeMathLA::vector<double>(nu), out;
  Fixture() {
    ws.ReserveHorizon(kHorizon);
    // These are the same values as in u, so the network and Step are timed on equal input.
    for (int k = 0; k < nu; ++k) in[k] = 0.3;
  }
};

// The fixture is built on the first call and then shared by the benchmarks and the reporter. Each
// benchmark fetches it before its loop, so construction is not timed.
Fixture& Shared() {
  static Fixture f;
  return f;
}

void BM_NetworkEvaluation(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    f.net->CalculateOutput(f.in);
    f.net->GetOutput(f.out);
    benchmark::DoNotOptimize(f.out.data);
  }
}

// Nothing copies xn back into x, so the benchmark does not follow a trajectory from one iteration
// to the next.
void BM_Step(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    f.model.Step(f.ws, f.x, f.u, f.xn, f.y);
    benchmark::DoNotOptimize(f.y.data());
  }
}

void BM_Jacobians(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    f.model.Jacobians(f.ws, f.x, f.u, f.A, f.B, f.C, f.D);
    benchmark::DoNotOptimize(f.A.data());
  }
}

void BM_Predict50WithDyDu(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    f.model.Predict(f.ws, f.x, f.U, kHorizon, f.Y, f.dU, {});
    benchmark::DoNotOptimize(f.dU.data());
  }
}

BENCHMARK(BM_NetworkEvaluation);
BENCHMARK(BM_Step);
BENCHMARK(BM_Jacobians);
BENCHMARK(BM_Predict50WithDyDu);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Aggregate rows are skipped, and with repetitions the last one overwrites the earlier ones. The
  // stored value is time per iteration, and all four benchmarks use the default unit, so their
  // quotients have none.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration && run.iterations > 0)
        m_times[run.benchmark_name()] = run.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
  // The ratios need all four benchmarks to have run in the same process, since each is looked up
  // by its registered name.
  void Finalize() override {
    ConsoleReporter::Finalize();
    const Fixture& f = Shared();
    const double eval = m_times["BM_NetworkEvaluation"];
    // With nx 10 and nu 3 this is 14 evaluations, so Jacobians taking as long as 7 evaluations
    // print 0.500, and the prediction is divided by 2 * 50 * 14 = 1400 evaluations.
    const double perJac = f.nx + f.nu + 1;
    std::printf("\nnx %d, nu %d, ny %d\n", f.nx, f.nu, f.ny);
    std::printf("Step / one network evaluation                          %.3f\n",
                m_times["BM_Step"] / eval);
    std::printf("A,B,C,D / (nx+nu+1) network evaluations                %.3f (at most 1)\n",
                m_times["BM_Jacobians"] / (perJac * eval));
    std::printf("horizon 50 with dY/dU / 2*50*(nx+nu+1) evaluations     %.3f (at most 1)\n",
                m_times["BM_Predict50WithDyDu"] / (2.0 * kHorizon * perJac * eval));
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
