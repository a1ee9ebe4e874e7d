// Identification of simulated processes with the default settings apart
// from the lags and the hidden layer: the free-run error on fresh data, the
// steady-state gains and the dominant time constant of the linearisation
// must match the process's.
#include <control/CQeStateSpace.h>
#include <control/CQeStateSpaceWorkspace.h>
#include <ident/CQeNarxIdentification.h>
#include <ident/CQeSplitMix64.h>

#include <qennrt/network/CQeNN.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "SimulatedProcesses.h"

namespace {

using identtest::Process;

struct ProcessCase {
  const char* name;
  Process process;
  identtest::Excitation excitation;
  int outputLags;
  int inputLags;
  int hidden;
  double timeConstant;                 // of the process, in samples
  std::vector<double> points;          // inputs at which the gains are compared
  std::function<double(double)> gain;  // the process's steady-state gain there
  double maxFreeRunError;              // RMS, in standard deviations of the fresh output
  double gainTolerance;                // relative
  double noise = 0.0;  // standard deviation of noise on the measured training outputs
};

// First-order lag, time constant 8 samples, behind y = u + 0.3 u^2.
Process LagAfterNonlinearity() {
  const double a = std::exp(-1.0 / 8.0);
  Process p;
  p.step = [a](const std::vector<double>& y, const std::vector<double>& u) {
    return a * y[0] + (1.0 - a) * (u[0] + 0.3 * u[0] * u[0]);
  };
  p.steadyOutput = [](double u) { return u + 0.3 * u * u; };
  return p;
}

// Second-order, damping 0.3, natural frequency 0.25 rad a sample, unit gain:
// the poles 0.928 e^(+-0.238 i), time constant 1 / (0.3 * 0.25) = 13.3.
Process Oscillatory() {
  const double sigma = 0.3 * 0.25;
  const double omega = 0.25 * std::sqrt(1.0 - 0.3 * 0.3);
  const double r = std::exp(-sigma);
  const double a1 = 2.0 * r * std::cos(omega);
  const double a2 = -r * r;
  const double b = 0.5 * (1.0 - a1 - a2);
  Process p;
  p.orderY = 2;
  p.orderU = 2;
  p.step = [=](const std::vector<double>& y, const std::vector<double>& u) {
    return a1 * y[0] + a2 * y[1] + b * u[0] + b * u[1];
  };
  p.steadyOutput = [](double u) { return u; };
  return p;
}

// First-order lag, time constant 6 samples, gain 1.5, behind a dead time of
// 4 samples: y(t) reads u(t-5).
Process DeadTime() {
  const double a = std::exp(-1.0 / 6.0);
  Process p;
  p.orderU = 5;
  p.step = [a](const std::vector<double>& y, const std::vector<double>& u) {
    return a * y[0] + (1.0 - a) * 1.5 * u[4];
  };
  p.steadyOutput = [](double u) { return 1.5 * u; };
  return p;
}

// Named by its case, so that the test names stay the same from build to build.
void PrintTo(const ProcessCase& c, std::ostream* os) {
  *os << c.name;
}

class NarxProcess : public ::testing::TestWithParam<ProcessCase> {};

TEST_P(NarxProcess, FreeRunGainsAndTimeConstantMatchTheProcess) {
  const ProcessCase& c = GetParam();
  const std::vector<double> u = identtest::StepInputs(1500, c.excitation, 11);
  std::vector<double> y = identtest::Run(c.process, u);
  CQeSplitMix64 noise(23);
  for (double& v : y) v += c.noise * std::sqrt(3.0) * noise.Uniform(-1.0, 1.0);
  CQeNarxOptions options;
  options.outputLags = c.outputLags;
  options.inputLags = c.inputLags;
  options.hidden = {c.hidden};
  const CQeNarxResult r = CQeNarxIdentification::Train(identtest::Data(u, y), options);
  ASSERT_TRUE(r.network);

  const std::vector<double> freshU = identtest::StepInputs(600, c.excitation, 97);
  const std::vector<double> freshY = identtest::Run(c.process, freshU);
  const std::vector<double> sim = CQeNarxIdentification::Simulate(*r.network, freshU);
  const double error = identtest::RmsDifference(sim, freshY) / identtest::StandardDeviation(freshY);
  EXPECT_LT(error, c.maxFreeRunError);

  CQeStateSpace model(*r.network);
  CQeStateSpaceWorkspace ws(model);
  EXPECT_EQ(model.NumStates(), c.outputLags + c.inputLags - 1);
  double worstGain = 0.0;
  double worstTau = 0.0;
  for (double at : c.points) {
    std::vector<double> g(1);
    model.Gain(ws, std::vector<double>{at}, g);
    const double gainError = std::fabs(g[0] - c.gain(at)) / std::fabs(c.gain(at));
    EXPECT_LT(gainError, c.gainTolerance) << "gain at u = " << at << ": " << g[0];
    const double tau =
        identtest::DominantTimeConstant(model.Linearize(ws, std::vector<double>{at}));
    const double tauError = std::fabs(tau - c.timeConstant) / c.timeConstant;
    EXPECT_LT(tauError, 0.05) << "time constant at u = " << at << ": " << tau;
    // The library's figure, in seconds of the default period of 60, from
    // its own way to the largest eigenvalue.
    EXPECT_NEAR(CQeNarxIdentification::DominantTimeConstant(*r.network, std::vector<double>{at}),
                60.0 * tau, 1e-6 * 60.0 * tau);
    worstGain = std::max(worstGain, gainError);
    worstTau = std::max(worstTau, tauError);
  }
  std::printf(
      "%s: epochs %d + %d, free-run error %.2e (validation %.2e), worst gain error %.2e, "
      "worst time-constant error %.2e\n",
      c.name, r.seriesParallel.epochs, r.parallel.epochs, error, r.validationError, worstGain,
      worstTau);
}

// The bounds: free-run error below 0.05 output standard deviations for the
// lag behind a nonlinearity, 0.02 for the linear processes, which the linear
// part of the model represents exactly; gains within 3 %; time constants
// within 5 %. The noisy case: noise of standard deviation 0.02 (a few per
// cent of the output's) on the training outputs, the fresh data without
// noise; the same bounds but gains within 5 %.
const ProcessCase kLagAfterNonlinearity = {.name = "LagAfterStaticNonlinearity",
                                           .process = LagAfterNonlinearity(),
                                           .excitation = {0.0, 2.0, 3, 30},
                                           .outputLags = 1,
                                           .inputLags = 2,
                                           .hidden = 6,
                                           .timeConstant = 8.0,
                                           .points = {0.5, 1.0, 1.5},
                                           .gain = [](double u) { return 1.0 + 0.6 * u; },
                                           .maxFreeRunError = 0.05,
                                           .gainTolerance = 0.03};

// The same process and model, trained on outputs with noise added.
ProcessCase WithNoise(ProcessCase c, const char* name, double noise, double gainTolerance) {
  c.name = name;
  c.noise = noise;
  c.gainTolerance = gainTolerance;
  return c;
}

const ProcessCase kProcesses[] = {
    kLagAfterNonlinearity,
    {.name = "OscillatorySecondOrder",
     .process = Oscillatory(),
     .excitation = {-1.0, 1.0, 3, 40},
     .outputLags = 2,
     .inputLags = 3,
     .hidden = 4,
     .timeConstant = 1.0 / (0.3 * 0.25),
     .points = {-0.5, 0.0, 0.5},
     .gain = [](double) { return 1.0; },
     .maxFreeRunError = 0.02,
     .gainTolerance = 0.03},
    {.name = "InputDeadTime",
     .process = DeadTime(),
     .excitation = {-1.0, 1.0, 3, 30},
     .outputLags = 1,
     .inputLags = 6,
     .hidden = 4,
     .timeConstant = 6.0,
     .points = {-0.5, 0.0, 0.5},
     .gain = [](double) { return 1.5; },
     .maxFreeRunError = 0.02,
     .gainTolerance = 0.03},
    WithNoise(kLagAfterNonlinearity, "LagAfterStaticNonlinearityWithNoise", 0.02, 0.05),
};

INSTANTIATE_TEST_SUITE_P(SimulatedProcesses, NarxProcess, ::testing::ValuesIn(kProcesses),
                         [](const ::testing::TestParamInfo<ProcessCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
