// qenn steady, qenn linearize, and the true steady state behind qenn gain
// and qenn eval --init, through the built executable.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../tools/ToolTestSupport.h"

using namespace tooltest;

namespace {

// y(t) = 0.5 u(t) + 0.5 y(t-1) with the feedback as connection (1 <- 2);
// with selfWeight 1 on (1, 1) instead, an integrator with no steady state.
void StoreLoop(const std::string& path, bool integrator = false) {
  // Three layers of one PE each: input 0, hidden 1, output 2. Plain layers pass their net input
  // through unchanged, so the weights alone fix the response.
  CQeNN net;
  for (int k = 0; k < 3; ++k) {
    boost::shared_ptr<CQeBaseLayer> layer(new CQeLayer(1));
    net.AppendLayer(layer);
  }
  auto connect = [&](int i, int j, double w) {
    net.CreateConnection(i, j, 6, CQeConnection::FullConnection);
    net.GetConnectionMatrix(i, j, 0)(0, 0) = w;
  };
  connect(1, 0, 0.5);
  connect(2, 1, 1.0);
  // With feedback 0.5 the steady state solves y = 0.5 u + 0.5 y, so y = u. With selfWeight 1 the
  // equation is x = 0.5 u + x, which has no solution unless u is 0.
  if (integrator)
    connect(1, 1, 1.0);
  else
    connect(1, 2, 0.5);
  net.SetPeriod(15);
  StoreNetwork(net, path);
}

class QennStateSpace : public ::testing::Test {
 protected:
  void SetUp() override {
    StoreLoop(dir / "loop.qenn");
    StoreLoop(dir / "integrator.qenn", true);
  }
  TempDir dir;
};

TEST_F(QennStateSpace, GainIsTheTrueSteadyStateGainAndNotesTheStaticCounterpart) {
  // The loop settles at y = u, so the gain is 1. Without the feedback it would be 0.5, the number
  // the note on stderr has to mention.
  const RunResult r = RunTool({"gain", dir / "loop.qenn", "--at", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "output,in0\nout0,1\n");
  ASSERT_EQ(Lines(r.err).size(), 1u) << r.err;
  EXPECT_EQ(r.err.rfind("qenn: note: ", 0), 0u);
  EXPECT_NE(r.err.find("0.5"), std::string::npos) << r.err;
}

TEST_F(QennStateSpace, SteadyPrintsTheStateAndTheOutputsByName) {
  const RunResult r = RunTool({"steady", dir / "loop.qenn", "--at", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "name,value\nL2.0,3\nout0,3\n");
}

TEST_F(QennStateSpace, LinearizePrintsBlocksOrJson) {
  const RunResult csv = RunTool({"linearize", dir / "loop.qenn", "--at", "3"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  // The state is the last output, so x' = 0.5 x + 0.5 u gives A and B. The output is that same
  // sum, which makes C and D equal to them.
  EXPECT_EQ(csv.out,
            "A,L2.0\nL2.0,0.5\n\nB,in0\nL2.0,0.5\n\nC,L2.0\nout0,0.5\n\nD,in0\nout0,0.5\n\n"
            "x0,value\nL2.0,3\n\nu0,value\nin0,3\n\ny0,value\nout0,3\n\nperiod,15\n");
  const RunResult json = RunTool({"linearize", dir / "loop.qenn", "--at", "3", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\"A\":[[0.5]],\"B\":[[0.5]],\"C\":[[0.5]],\"D\":[[0.5]],\"x0\":[3],\"u0\":[3],"
            "\"y0\":[3],\"period\":15,\"state_names\":[\"L2.0\"]}\n");
  // At a given state instead of the steady state: the point moves, the
  // matrices of this linear network do not.
  const RunResult at =
      RunTool({"linearize", dir / "loop.qenn", "--at", "3", "--state", "1", "--json"});
  ASSERT_EQ(at.status, 0) << at.err;
  // With x = 1 and u = 3 the output is 0.5 * 3 + 0.5 * 1 = 2, not the steady 3.
  EXPECT_NE(at.out.find("\"x0\":[1],\"u0\":[3],\"y0\":[2]"), std::string::npos) << at.out;
}

TEST_F(QennStateSpace, EvalInitStartsAtTheTrueSteadyStateAndStaysThere) {
  WriteFile(dir / "in.csv", "2\n2\n2\n2\n");
  const RunResult r = RunTool({"eval", dir / "loop.qenn", "--init"}, dir / "in.csv");
  ASSERT_EQ(r.status, 0) << r.err;
  // Starting from a zero state the outputs would be 1, 1.5, 1.75 and so on. A constant 2 shows
  // that the feedback already held 2 before the first row.
  EXPECT_EQ(r.out, "2\n2\n2\n2\n");
  EXPECT_EQ(r.err.rfind("qenn: note: ", 0), 0u) << r.err;
}

TEST_F(QennStateSpace, MistakesFailWithOneLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Status 1 stands for a network that has no steady state or can't be loaded, status 2 for a list
  // with the wrong number of values.
  const Case cases[] = {
      {{"steady", dir / "integrator.qenn", "--at", "1"}, 1},
      {{"gain", dir / "integrator.qenn", "--at", "1"}, 1},
      {{"linearize", dir / "integrator.qenn", "--at", "1"}, 1},
      {{"linearize", dir / "loop.qenn", "--at", "1", "--state", "1,2"}, 2},
      {{"steady", dir / "loop.qenn", "--at", "1,2"}, 2},
      {{"steady", dir / "missing.qenn", "--at", "1"}, 1},
  };
  for (const Case& c : cases) {
    const RunResult r = RunTool(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << r.err;
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    // Nothing may reach stdout on failure, so a script never reads a partial result.
    EXPECT_EQ(r.out, "") << c.args[0];
  }
  WriteFile(dir / "in.csv", "1\n1\n");
  const RunResult init = RunTool({"eval", dir / "integrator.qenn", "--init"}, dir / "in.csv");
  EXPECT_EQ(init.status, 1);
  EXPECT_NE(init.err.find("no steady state"), std::string::npos) << init.err;
}

}  // namespace
