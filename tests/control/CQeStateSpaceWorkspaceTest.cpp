// A model shared by threads, each with its own workspace; no heap
// allocation in the calls that take a workspace.
#include "ControlNetworks.h"
#include "CountingAllocator.h"

#include <gtest/gtest.h>

#include <thread>

using namespace ctltest;

namespace {

TEST(StateSpaceWorkspace, CallsAllocateNothingOnceTheWorkspaceIsSetUp) {
  auto net = Build(DynamicNetworks()[3].desc, 2, true);
  CQeStateSpace m(*net);
  CQeStateSpaceWorkspace ws(m);
  const int nx = m.NumStates(), nu = m.NumInputs(), ny = m.NumOutputs(), nz = nx + nu, N = 8;
  // Reserved with the same N that Predict gets below, and before counting starts, so that storage
  // depending on the horizon is not charged to the call. The result buffers are allocated ahead of
  // the counted section for the same reason.
  ws.ReserveHorizon(N);
  std::vector<double> x(nx, 0.1), u(nu, 0.2), xn(nx), y(ny), A(nx * nx), B(nx * nu), C(ny * nx),
      D(ny * nu), H(nz * nz), lambda(nx, 1.0), mu(ny, 1.0), gx(nx), gu(nu), G(ny * nu),
      U(N * nu, 0.1), Y(N * ny), dU(N * ny * N * nu), dX(N * ny * nx);
  g_allocations = 0;
  g_counting = true;
  m.Step(ws, x, u, xn, y);
  m.Jacobians(ws, x, u, A, B, C, D);
  m.VectorJacobianProduct(ws, x, u, lambda, mu, gx, gu);
  m.Hessian(ws, x, u, lambda, mu, H);
  m.SteadyState(ws, u, xn);
  m.Gain(ws, u, G);
  m.Predict(ws, x, U, N, Y, dU, dX);
  // Counting stops before the assertion, since the test framework may allocate on its own.
  g_counting = false;
  EXPECT_EQ(g_allocations.load(), 0);
}

// Threads share one model; each has its own workspace and gets exactly what
// a single thread gets.
TEST(StateSpaceThreads, WorkspacesOfTheirOwnShareOneModel) {
  auto net = Build(DynamicNetworks()[5].desc, 4, true);
  // The model is const, so the threads can only reach it through const members.
  const CQeStateSpace m(*net);
  const int nx = m.NumStates(), nu = m.NumInputs(), ny = m.NumOutputs(), nz = nx + nu;
  // Everything that is written lives inside the call: workspace, generator and buffers. Only the
  // model and its dimensions are shared, so the result depends on the seed alone and the serial
  // run can serve as the reference.
  auto work = [&](int seed) {
    CQeStateSpaceWorkspace ws(m);
    Values v(static_cast<std::uint32_t>(seed));
    std::vector<double> out;
    for (int rep = 0; rep < 20; ++rep) {
      std::vector<double> x = RandomVector(nx, v, 0.5), u = RandomVector(nu, v, 1.0);
      std::vector<double> A(nx * nx), B(nx * nu), C(ny * nx), D(ny * nu), H(nz * nz), xs(nx);
      std::vector<double> lambda(nx, 0.5), mu(ny, -1.0);
      m.Jacobians(ws, x, u, A, B, C, D);
      m.Hessian(ws, x, u, lambda, mu, H);
      m.SteadyState(ws, u, xs);
      for (const auto* part : {&A, &B, &C, &D, &H, &xs})
        out.insert(out.end(), part->begin(), part->end());
    }
    return out;
  };
  constexpr int kThreads = 4;
  // Both outer vectors get their full size before any thread starts, so each thread writes to its
  // own element and nothing is reallocated meanwhile.
  std::vector<std::vector<double>> serial(kThreads), parallel(kThreads);
  for (int t = 0; t < kThreads; ++t) serial[t] = work(t + 1);
  std::vector<std::thread> threads;
  // t is captured by value because the loop variable changes while the threads run; the rest is
  // captured by reference and outlives them thanks to the joins below.
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { parallel[t] = work(t + 1); });
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(parallel[t], serial[t]) << "thread " << t;
}

}  // namespace
