// Once a network has run on its present structure, evaluation, the gradient
// and the diagonal second derivative allocate nothing. This suite replaces
// the global allocation functions with counting ones that forward to malloc
// and free, so the sanitizer build still sees every block.
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "NetworkBuilders.h"

namespace {
// Atomic because the replaced operators serve the whole program, whichever thread allocates.
std::atomic<long> g_allocations{0};

// A request for zero bytes becomes one byte, since malloc(0) may return null and that would be
// taken for exhaustion. The count goes up before the attempt, so failures are counted as well.
void* Allocate(std::size_t n) {
  ++g_allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) {
  return Allocate(n);
}
void* operator new[](std::size_t n) {
  return Allocate(n);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
// Compilers may call the sized forms instead of the plain ones. They must be replaced too, because
// these blocks come from malloc and have to go back through free.
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

using nettest::ConnDesc;
using nettest::kCorr;
using nettest::Kind;
using nettest::LayerDesc;

struct Case {
  const char* name;
  std::vector<LayerDesc> layers;
  std::vector<ConnDesc> conns;
};

const Case kCases[] = {
    {"input -> tanh -> output",
     {{Kind::Identity, 4}, {Kind::Tanh, 16}, {Kind::Identity, 2}},
     {{1, 0}, {2, 1}}},
    {"skip and corresponding connections",
     {{Kind::Identity, 3}, {Kind::Sigmoid, 5}, {Kind::Tanh, 4}, {Kind::Identity, 2}},
     {{1, 0, kCorr}, {2, 1}, {2, 0}, {3, 2}, {3, 1}}},
    {"self-fed: every pass of the second derivative run in full",
     {{Kind::Identity, 2}, {Kind::Tanh, 3}, {Kind::Identity, 2}},
     {{1, 0}, {1, 1}, {2, 1}}},
};

// Takes a plain function pointer, so only lambdas without captures fit and passing one allocates
// nothing. The result is the count for the second of two identical calls.
long AllocationsOf(void (*call)(CQeNN&, const QeMathLA::vector<double>&), CQeNN& net,
                   const QeMathLA::vector<double>& arg) {
  call(net, arg);  // the first call may size what the later ones reuse
  const long before = g_allocations.load();
  call(net, arg);
  return g_allocations.load() - before;
}

TEST(NetworkAllocation, EvaluationGradientAndDiagonalHessianAllocateNothingOnceRun) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CQeNN net;
    nettest::Build(net, c.layers, c.conns, 3);
    // The argument vectors are allocated here, ahead of the counted calls, and sized to the
    // network's own input and output.
    QeMathLA::vector<double> x(net.GetSinkDim());
    QeMathLA::vector<double> g(net.GetSourceDim());
    for (int k = 0; k < x.size; ++k) x.data[k] = 0.3 * k - 0.5;
    for (int k = 0; k < g.size; ++k) g.data[k] = 1.0 - 0.7 * k;
    QeMathLA::vector<double> y;
    EXPECT_EQ(
        AllocationsOf([](CQeNN& n, const QeMathLA::vector<double>& in) { n.CalculateOutput(in); },
                      net, x),
        0)
        << "evaluation";
    net.GetOutput(y);
    // The GetOutput call above may size y. This one finds y at the right size and has to reuse its
    // storage.
    const long before = g_allocations.load();
    net.GetOutput(y);
    EXPECT_EQ(g_allocations.load() - before, 0) << "reading the output";
    EXPECT_EQ(AllocationsOf(
                  [](CQeNN& n, const QeMathLA::vector<double>& d) { n.CalculateGradient(d, true); },
                  net, g),
              0)
        << "gradient";
    EXPECT_EQ(AllocationsOf(
                  [](CQeNN& n, const QeMathLA::vector<double>& v) { n.CalculateDiagHess(v, true); },
                  net, g),
              0)
        << "diagonal second derivative";
  }
}

}  // namespace
