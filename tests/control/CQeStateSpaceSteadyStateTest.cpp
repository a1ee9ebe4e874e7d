// Steady states, gains, linearisations and operating points: exact where the
// network's static counterpart is not, and an error where none exists.
#include "ControlNetworks.h"

#include <control/CQeControlError.h>

#include <gtest/gtest.h>

#include <cmath>

using namespace ctltest;

namespace {

// y(t) = 0.5 u(t) + 0.5 y(t-1), the feedback as connection (1 <- 2).
std::unique_ptr<CQeNN> LoopExample() {
  auto net = std::make_unique<CQeNN>();
  for (int k = 0; k < 3; ++k) {
    boost::shared_ptr<CQeBaseLayer> layer(new CQeLayer(1));
    net->AppendLayer(layer);
  }
  const int conns[3][2] = {{1, 0}, {2, 1}, {1, 2}};
  const double weights[3] = {0.5, 1.0, 0.5};
  for (int c = 0; c < 3; ++c) {
    net->CreateConnection(conns[c][0], conns[c][1], 6, kFull);
    net->GetConnectionMatrix(conns[c][0], conns[c][1], 0)(0, 0) = weights[c];
  }
  net->SetPeriod(30);
  return net;
}

TEST(StateSpaceSteadyState, LoopThroughALaterLayerHasGainOneWhereTheStaticNetworkSaysHalf) {
  auto net = LoopExample();
  CQeStateSpace m(*net);
  CQeStateSpaceWorkspace ws(m);
  std::vector<double> u{3.0}, x(1), y(1), G(1), ys(1);
  m.SteadyOutput(ws, u, x, y);
  EXPECT_DOUBLE_EQ(x[0], 3.0);
  EXPECT_DOUBLE_EQ(y[0], 3.0);
  m.Gain(ws, u, G);
  EXPECT_NEAR(G[0], 1.0, 1e-15);
  m.StaticOutput(ws, u, ys);
  EXPECT_DOUBLE_EQ(ys[0], 1.5);
  const CQeLinearization lin = m.Linearize(ws, u);
  EXPECT_EQ(lin.A, std::vector<double>{0.5});
  EXPECT_EQ(lin.B, std::vector<double>{0.5});
  EXPECT_EQ(lin.C, std::vector<double>{0.5});
  EXPECT_EQ(lin.D, std::vector<double>{0.5});
  EXPECT_EQ(lin.x0, std::vector<double>{3.0});
  EXPECT_EQ(lin.y0, std::vector<double>{3.0});
  EXPECT_EQ(lin.period, 30);
  EXPECT_EQ(lin.stateNames, std::vector<std::string>{"L2.0"});
}

TEST(StateSpaceSteadyState, IsAFixedPointOfStepOnEveryStructure) {
  for (const NamedNet& n : DynamicNetworks()) {
    for (bool scaling : {false, true}) {
      auto net = Build(n.desc, 21, scaling, 0.6);
      CQeStateSpace m(*net);
      CQeStateSpaceWorkspace ws(m);
      const int nx = m.NumStates(), nu = m.NumInputs(), ny = m.NumOutputs();
      Values v(2);
      const std::vector<double> u = RandomVector(nu, v, 1.0);
      std::vector<double> x(nx), xn(nx), y(ny);
      ASSERT_NO_THROW(m.SteadyState(ws, u, x)) << n.name;
      m.Step(ws, x, u, xn, y);
      double scale = 1.0;
      for (double e : x) scale = std::max(scale, std::fabs(e));
      for (int i = 0; i < nx; ++i) EXPECT_LE(std::fabs(xn[i] - x[i]), 1e-12 * scale) << n.name;

      // The gain is the derivative of the steady-state output.
      std::vector<double> G(ny * nu);
      m.Gain(ws, u, G);
      const double h = 1e-6;
      for (int j = 0; j < nu; ++j) {
        std::vector<double> up = u, um = u, yp(ny), ym(ny);
        up[j] += h;
        um[j] -= h;
        m.SteadyOutput(ws, up, x, yp);
        m.SteadyOutput(ws, um, x, ym);
        for (int k = 0; k < ny; ++k)
          EXPECT_NEAR(G[k * nu + j], (yp[k] - ym[k]) / (2 * h), 1e-7) << n.name;
      }
    }
  }
}

// A self-fed tanh layer settles at x = tanh(w x + u), which the static
// counterpart (a linear gain) does not reproduce.
TEST(StateSpaceSteadyState, SelfFedTanhSettlesWhereASimulationSettles) {
  CQeNN net;
  boost::shared_ptr<CQeBaseLayer> in(new CQeLayer(1)), hidden(new CQeTanhLayer(1));
  net.AppendLayer(in);
  net.AppendLayer(hidden);
  net.CreateConnection(1, 0, 6, kFull);
  net.CreateConnection(1, 1, 6, kFull);
  net.GetConnectionMatrix(1, 0, 0)(0, 0) = 1.0;
  net.GetConnectionMatrix(1, 1, 0)(0, 0) = 0.6;
  CQeStateSpace m(net);
  CQeStateSpaceWorkspace ws(m);
  std::vector<double> u{0.8}, x(1), xn(1), y(1), ys(1);
  m.SteadyState(ws, u, x);
  std::vector<double> sim{0.0};
  for (int t = 0; t < 2000; ++t) {
    m.Step(ws, sim, u, xn, y);
    sim = xn;
  }
  EXPECT_NEAR(x[0], sim[0], 1e-14);
  m.StaticOutput(ws, u, ys);
  EXPECT_GT(std::fabs(ys[0] - x[0]), 0.1);
}

// Newton's method from the static counterpart's state stalls on this one
// (the guess lies outside tanh's range); the steady state exists, and the
// simulation and continuation that follow find it.
TEST(StateSpaceSteadyState, IsFoundWhereNewtonFromTheStaticGuessStalls) {
  CQeNN net;
  boost::shared_ptr<CQeBaseLayer> in(new CQeLayer(2)), hidden(new CQeTanhLayer(3)),
      out(new CQeLayer(1));
  net.AppendLayer(in);
  net.AppendLayer(hidden);
  net.AppendLayer(out);
  const std::vector<std::vector<double>> w10 = {{0.44429904476410165, -0.25581934909493353},
                                                {0.12377778006187423, 0.33304089950421456},
                                                {0.25928955552427835, 0.498456144588609}};
  const std::vector<std::vector<double>> w11 = {
      {0.43247237901946145, 0.5018851548585149, -0.5680947186388833},
      {-0.07530239984458953, -0.018066807627254322, -0.521814963155871},
      {-0.5932487391847284, 0.39674572436550837, 0.5799626931434106}};
  const std::vector<std::vector<double>> w21 = {
      {0.3415318232072154, -0.22127581202607222, 0.24640044550734452}};
  const std::pair<int, int> at[3] = {{1, 0}, {1, 1}, {2, 1}};
  const std::vector<std::vector<double>>* ws[3] = {&w10, &w11, &w21};
  for (int c = 0; c < 3; ++c) {
    net.CreateConnection(at[c].first, at[c].second, 6, kFull);
    for (std::size_t r = 0; r < ws[c]->size(); ++r)
      for (std::size_t q = 0; q < (*ws[c])[r].size(); ++q)
        net.GetConnectionMatrix(at[c].first, at[c].second, 0)(static_cast<int>(r),
                                                              static_cast<int>(q)) = (*ws[c])[r][q];
  }
  QeMathLA::vector<double> im(2), ib(2), om(1), ob(1);
  im[0] = 0.5;
  im[1] = 0.75;
  ib[0] = -0.3;
  ib[1] = -0.2;
  om[0] = 0.25;
  ob[0] = 2.0;
  net.SetInputScaling(im, ib);
  net.SetOutputScaling(om, ob);

  CQeStateSpace m(net);
  CQeStateSpaceWorkspace ws2(m);
  std::vector<double> u{-0.5, 0.5}, guess(3), x(3), xn(3), y(1);
  m.StaticGuess(ws2, u, guess);
  m.SteadyState(ws2, u, x);
  m.Step(ws2, x, u, xn, y);
  for (int i = 0; i < 3; ++i) {
    EXPECT_LE(std::fabs(xn[i] - x[i]), 1e-12);
    EXPECT_LT(std::fabs(x[i]), 1.0);  // a tanh activation
  }
  EXPECT_GT(std::fabs(guess[0] - x[0]), 0.5);
}

TEST(StateSpaceSteadyState, NoSteadyStateIsAnError) {
  // h(t) = h(t-1) + u + 0.5 s(t-1), s = tanh(h): a fixed point needs
  // s = -2 u, out of tanh's range for u = 0.6.
  CQeNN drifting;
  boost::shared_ptr<CQeBaseLayer> in(new CQeLayer(1)), h(new CQeLayer(1)), s(new CQeTanhLayer(1));
  drifting.AppendLayer(in);
  drifting.AppendLayer(h);
  drifting.AppendLayer(s);
  const int conns[4][2] = {{1, 0}, {1, 1}, {1, 2}, {2, 1}};
  const double weights[4] = {1.0, 1.0, 0.5, 1.0};
  for (int c = 0; c < 4; ++c) {
    drifting.CreateConnection(conns[c][0], conns[c][1], 6, kFull);
    drifting.GetConnectionMatrix(conns[c][0], conns[c][1], 0)(0, 0) = weights[c];
  }
  // An integrator: I - A is singular.
  CQeNN integrator;
  boost::shared_ptr<CQeBaseLayer> in2(new CQeLayer(1)), acc(new CQeLayer(1));
  integrator.AppendLayer(in2);
  integrator.AppendLayer(acc);
  integrator.CreateConnection(1, 0, 6, kFull);
  integrator.CreateConnection(1, 1, 6, kFull);
  integrator.GetConnectionMatrix(1, 0, 0)(0, 0) = 1.0;
  integrator.GetConnectionMatrix(1, 1, 0)(0, 0) = 1.0;
  for (CQeNN* net : {&drifting, &integrator}) {
    CQeStateSpace m(*net);
    CQeStateSpaceWorkspace ws(m);
    std::vector<double> u{0.6}, x(m.NumStates()), G(1);
    EXPECT_THROW(m.SteadyState(ws, u, x), CQeControlError);
    EXPECT_THROW(m.Gain(ws, u, G), CQeControlError);
  }
  CQeStateSpace m(*LoopExample());
  CQeStateSpaceWorkspace ws(m);
  std::vector<double> x(1), nan{std::nan("")};
  EXPECT_THROW(m.SteadyState(ws, nan, x), CQeControlError);
}

TEST(StateSpaceOperatingPoint, SquareLeastSquaresAndBounds) {
  // Two inputs, two outputs, both through one self-fed tanh layer.
  const NetDesc desc{{{Kind::Identity, 2}, {Kind::Tanh, 2}, {Kind::Identity, 2}},
                     {{1, 0}, {1, 1}, {2, 1}}};
  auto net = Build(desc, 31, true, 0.5);
  CQeStateSpace m(*net);
  CQeStateSpaceWorkspace ws(m);
  std::vector<double> reach{0.4, -0.3}, x(2), y(2);
  m.SteadyOutput(ws, reach, x, y);

  // Square: both inputs free, both outputs targeted, from elsewhere.
  CQeOperatingPointRequest square{{0.0, 0.0}, {true, true}, {}, {}, {0, 1}, {y[0], y[1]}};
  const CQeOperatingPoint found = m.OperatingPointSearch(ws, square);
  EXPECT_NEAR(found.u[0], 0.4, 1e-8);
  EXPECT_NEAR(found.u[1], -0.3, 1e-8);
  EXPECT_LE(found.maxError, 1e-9);

  // One input fixed at its true value, one free: still square (one target).
  CQeOperatingPointRequest partial{{0.4, 1.0}, {false, true}, {}, {}, {1}, {y[1]}};
  EXPECT_NEAR(m.OperatingPointSearch(ws, partial).u[1], -0.3, 1e-8);

  // Bounds that exclude the answer: the square system cannot be solved.
  CQeOperatingPointRequest bounded = square;
  bounded.lower = {0.5, -1.0};
  bounded.upper = {1.0, 1.0};
  EXPECT_THROW(m.OperatingPointSearch(ws, bounded), CQeControlError);

  // One free input, two targets: least squares, never worse than the start.
  CQeOperatingPointRequest ls{{0.4, 0.0}, {false, true}, {}, {}, {0, 1}, {y[0], y[1]}};
  const CQeOperatingPoint best = m.OperatingPointSearch(ws, ls);
  EXPECT_NEAR(best.u[1], -0.3, 1e-6);
  EXPECT_EQ(best.u[0], 0.4);
}

}  // namespace
