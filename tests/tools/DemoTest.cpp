// qenn demo: it runs to the end, the model it identifies simulates fresh
// data, its steady-state gains and linearised time constant agree with the
// process's own, its reloaded network simulates bit for bit as the stored
// one, and the same seed gives the same run.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>

#include <qennrt/network/CQeNN.h>

#include <demo/Demo.h>

#include "ToolTestSupport.h"

namespace {

using namespace qenn_tool;

// The step-4 gains may differ from the process's by at most 2% of the
// larger one (2.01 at the demo's point): the steady-state map is learnt
// from the transients of a few hundred input moves, noise-free; seeds 1 to
// 6 give errors up to 0.032.
constexpr double kGainTolerance = 0.04;
// The free run on fresh data, in output standard deviations (seeds 1 to 6:
// 0.001 to 0.006).
constexpr double kFreeRunTolerance = 0.02;
// The linearised time constant, relative to the process's (seeds 1 to 6:
// within 0.5%).
constexpr double kTimeConstantTolerance = 0.05;

// The text without its last line, the run time.
std::string WithoutTiming(const std::string& text) {
  const std::size_t at = text.rfind("done in ");
  return at == std::string::npos ? text : text.substr(0, at);
}

TEST(QennDemo, RunsAllStepsAndItsGainsAgreeWithTheProcess) {
  tooltest::TempDir dir;
  DemoOptions options;
  options.dir = dir / "out";  // created by the demo
  std::ostringstream text;
  const DemoResult r = RunDemo(options, text);

  for (const char* step : {"\n1. ", "\n2. ", "\n3. ", "\n4. ", "\n5. ", "\n6. "})
    EXPECT_NE(text.str().find(step), std::string::npos) << step << "\n" << text.str();

  // The process's gains, from its map directly.
  const DemoProcess p;
  const double u1 = r.point[0];
  const double u2 = r.point[1];
  const double h = 1e-6;
  const double d1 = (p.Steady(u1 + h, u2) - p.Steady(u1 - h, u2)) / (2 * h);
  const double d2 = (p.Steady(u1, u2 + h) - p.Steady(u1, u2 - h)) / (2 * h);
  EXPECT_NEAR(r.trueGain[0], d1, 1e-8);
  EXPECT_NEAR(r.trueGain[1], d2, 1e-8);
  EXPECT_NEAR(r.gain[0], r.trueGain[0], kGainTolerance);
  EXPECT_NEAR(r.gain[1], r.trueGain[1], kGainTolerance);

  EXPECT_GT(r.samples, 2000);
  EXPECT_GT(r.freshSamples, 500);
  EXPECT_GT(r.seriesParallelEpochs, 0);
  EXPECT_GT(r.parallelEpochs, 0);
  EXPECT_LT(r.validationError, kFreeRunTolerance);
  EXPECT_LT(r.freeRunError, kFreeRunTolerance);
  EXPECT_LT(r.steadyDrift, 1e-12);  // the free run starts settled
  EXPECT_NEAR(r.trueTimeConstant, -60.0 / std::log(0.8), 1e-9);
  EXPECT_NEAR(r.timeConstant / r.trueTimeConstant, 1.0, kTimeConstantTolerance);
  EXPECT_NEAR(r.pole, p.lag, 0.01);
  // With one state the dominant time constant is that of A itself.
  EXPECT_NEAR(r.timeConstant, -60.0 / std::log(r.pole), 1e-9 * r.trueTimeConstant);
  EXPECT_LT(r.sweepMaxError, 0.02);
  EXPECT_TRUE(r.reloadIdentical);
  EXPECT_EQ(r.reloadChecks, 32);

  EXPECT_EQ(tooltest::ReadFile(r.svgPath).rfind("<?xml", 0), 0u);
  CQeNN loaded;
  tooltest::LoadNetwork(loaded, r.archivePath);
  EXPECT_TRUE(loaded.IsDynamic());
  EXPECT_EQ(loaded.GetPeriod(), 60);
  EXPECT_NE(text.str().find(r.svgPath), std::string::npos);
  EXPECT_NE(text.str().find(r.archivePath), std::string::npos);

  // The same seed, the same run, to the last digit printed.
  std::ostringstream again;
  DemoOptions second = options;
  second.dir = dir / "again";
  RunDemo(second, again);
  std::string a = WithoutTiming(text.str());
  std::string b = WithoutTiming(again.str());
  for (std::string* s : {&a, &b})
    for (const std::string& folder : {options.dir, second.dir})
      for (std::size_t at; (at = s->find(folder)) != std::string::npos;)
        s->replace(at, folder.size(), "{dir}");
  EXPECT_EQ(a, b);
}

TEST(QennDemo, TheCommandPrintsTheStepsAndWritesItsFiles) {
  tooltest::TempDir dir;
  const tooltest::RunResult r = tooltest::RunTool({"demo", "--dir", dir.Path()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");  // progress only on a terminal
  EXPECT_NE(r.out.find("6. The network stored"), std::string::npos) << r.out;
  EXPECT_TRUE(std::filesystem::exists(dir / "qenn-demo-sweep.svg"));
  EXPECT_TRUE(std::filesystem::exists(dir / "qenn-demo.qenn"));
}

}  // namespace
