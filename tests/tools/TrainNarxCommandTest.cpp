// qenn train --lags through the built executable: the dynamic network it
// stores runs in `qenn eval --init` exactly as the identification simulates
// it, the options reach the network, and every mistake in data or options
// ends with one line, a non-zero status and no archive.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <ident/CQeNarxIdentification.h>
#include <ident/CQeSplitMix64.h>

#include <qennrt/network/CQeNN.h>

#include "ToolTestSupport.h"
#include "TrainRefusals.h"

namespace {

using namespace tooltest;

// A first-order lag (time constant 8 samples) behind y = u + 0.3 u^2, in
// two batches, each from its own steady state; a time column never read.
struct Plant {
  // The three vectors run in parallel, one entry per row: the input, the output measured in the
  // same row, and the number of the batch, 1 or 2.
  std::vector<double> u, y;
  std::vector<int> batch;
};

Plant MakePlant(int rows, std::uint64_t seed) {
  // With a = exp(-1/8) = 0.8825 the output closes about 11.8% of its remaining distance to the
  // static value in each row.
  const double a = std::exp(-1.0 / 8.0);
  CQeSplitMix64 gen(seed);
  Plant p;
  double level = 0.0, y = 0.0, previous = 0.0;
  // The input is a staircase. The loop counts hold down once a row, so a level lasts as many rows
  // as were drawn, 3 to 27, unless the second batch begins first and forces a new one.
  for (int r = 0, hold = 0; r < rows; ++r, --hold) {
    const bool start = r == 0 || r == rows / 2;
    if (hold <= 0 || start) {
      level = gen.Uniform(0.0, 2.0);
      hold = 3 + static_cast<int>(gen.Next() % 25);
    }
    if (start) {
      // Placing previous and y on the static curve makes the update below a no-op for this row: a
      // * y + (1 - a) * y = y. Each batch therefore starts at rest at its own level, with no
      // memory of the batch before.
      previous = level;
      y = level + 0.3 * level * level;
    }
    // The output follows the input of the row before, not of its own row. At rest at level 1 (y =
    // 1.3), a step to 2 leaves y at 1.3 in that row and moves it to 0.8825 * 1.3 + 0.1175 * 3.2 =
    // 1.52 in the next. Setting previous before this line would remove that delay.
    y = a * y + (1.0 - a) * (previous + 0.3 * previous * previous);
    p.u.push_back(level);
    p.y.push_back(y);
    p.batch.push_back(r < rows / 2 ? 1 : 2);
    previous = level;
  }
  return p;
}

std::string PlantCsv(const Plant& p) {
  std::string csv = "time,batch,FIC101,TI202\n";
  // The batch is written as text, B1 or B2, so a run column is shown to need no numbers.
  for (std::size_t r = 0; r < p.u.size(); ++r)
    csv += std::to_string(r) + ",B" + std::to_string(p.batch[r]) + "," + Joined({p.u[r], p.y[r]}) +
           "\n";
  return csv;
}

class QennTrainNarx : public ::testing::Test {
 protected:
  // The plant is kept beside its file because the library is later trained on these vectors and
  // must agree bit for bit with the command, which reads them as text.
  void SetUp() override {
    plant = MakePlant(400, 3);
    WriteFile(dir / "plant.csv", PlantCsv(plant));
  }

  RunResult Train(std::vector<std::string> more) {
    std::vector<std::string> args = {"train",    "--data", dir / "plant.csv",
                                     "--inputs", "FIC101", "--outputs",
                                     "TI202",    "--out",  dir / "net.qenn"};
    args.insert(args.end(), more.begin(), more.end());
    return RunTool(args);
  }

  TempDir dir;
  Plant plant;
};

TEST_F(QennTrainNarx, EvalFromTheSteadyStateReproducesTheIdentificationBitForBit) {
  // One fifth of the 400 rows, 80, is held back at the end. The 320 left still span both batches,
  // 200 rows of the first and 120 of the second, hence two training sequences.
  const RunResult r = Train({"--lags", "1,2", "--hidden", "4", "--period", "10", "--run", "batch",
                             "--epochs", "60", "--seed", "7"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("NARX network, lags NY 1, NU 2, 1-4-1 tanh, 2 states, period 10 s\n"
                       "320 training rows in 2 sequences, 80 validation rows at the end\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err.rfind("one-step-ahead fit (the measured outputs as the past):\nepoch 1/60: ", 0),
            0u)
      << r.err;
  EXPECT_NE(
      r.err.find("\nfree-run refinement (the model's own outputs as the past):\nepoch 1/60: "),
      std::string::npos)
      << r.err;

  CQeNN stored;
  LoadNetwork(stored, dir / "net.qenn");
  EXPECT_TRUE(stored.IsDynamic());
  EXPECT_EQ(stored.GetPeriod(), 10);
  ASSERT_EQ(stored.GetTagArray().GetNumTags(), 2);
  EXPECT_EQ(stored.GetTagArray().GetTag(0), "FIC101");

  // The library, given the same rows and settings, builds the same network.
  CQeNarxData data;
  // One input and one output, so u and y hold one number per row. The runs are given as 1 and 2
  // where the file says B1 and B2; the labels serve only to tell the runs apart.
  data.inputs = data.outputs = 1;
  data.u = plant.u;
  data.y = plant.y;
  data.runs.assign(plant.batch.begin(), plant.batch.end());
  // Options not set here keep the library's defaults, and the command was not given them either.
  // If a default changes on one side only, the bitwise comparison below fails.
  CQeNarxOptions o;
  o.outputLags = 1;
  o.inputLags = 2;
  o.hidden = {4};
  o.period = 10;
  o.epochs = 60;
  o.seed = 7;
  o.inputNames = {"FIC101"};
  o.outputNames = {"TI202"};
  const CQeNarxResult lib = CQeNarxIdentification::Train(data, o);

  // Fresh inputs, the column found by its tag.
  const Plant fresh = MakePlant(150, 11);
  // The file has only the input column. MakePlant restarts its output halfway, but only u is used,
  // so the 150 rows form one continuous simulation.
  std::string in = "FIC101\n";
  // The text must read back to exactly the same double, otherwise eval would run on slightly
  // different inputs and the comparison of bits would be lost.
  for (double u : fresh.u) in += Shortest(u) + "\n";
  WriteFile(dir / "in.csv", in);
  const RunResult e = RunTool({"eval", dir / "net.qenn", "--init", "--input", dir / "in.csv"});
  ASSERT_EQ(e.status, 0) << e.err;
  const std::vector<std::vector<double>> rows = NumberRows(e.out, 1);
  ASSERT_EQ(rows.size(), fresh.u.size());

  // Two comparisons against the same reference tell the causes apart. If only the command's rows
  // differ, look at eval and its start from the steady state; if the loaded network differs too,
  // look at the training through the command or at the storing.
  const std::vector<double> simulated = CQeNarxIdentification::Simulate(*lib.network, fresh.u);
  const std::vector<double> fromArchive = CQeNarxIdentification::Simulate(stored, fresh.u);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    ASSERT_EQ(rows[k].size(), 1u);
    EXPECT_TRUE(SameBits(rows[k][0], simulated[k])) << "row " << k;
    EXPECT_TRUE(SameBits(fromArchive[k], simulated[k])) << "row " << k;
  }
}

TEST_F(QennTrainNarx, BadDataOrOptionsGiveOneLineAndNoArchive) {
  const std::string few = "FIC101,TI202\n1,2\n2,3\n3,5\n";
  const std::string shortRun = "run,FIC101,TI202\nA,1,2\nA,2,3\nA,2,4\nA,3,5\nB,1,2\nB,2,3\n";
  // As the messages show, the rows needed to start are the larger of NY and NU - 1: 3 for lags
  // 2,4, 2 for lags 1,3 and 1 for lags 1,2. One more row is needed to predict. A validation
  // fraction of 0.001 of 400 rows is 0.4, which rounds to none.
  const std::vector<BadTrain> cases = {
      {"a lag of 0",
       "",
       {"--lags", "0,2"},
       2,
       "qenn: --lags: NY,NU must be two whole numbers from 1 to 100, not \"0,2\""},
      {"lags beyond the limit",
       "",
       {"--lags", "2,101"},
       2,
       "qenn: --lags: NY,NU must be two whole numbers from 1 to 100, not \"2,101\""},
      {"one lag only",
       "",
       {"--lags", "2"},
       2,
       "qenn: --lags: NY,NU must be two whole numbers from 1 to 100, not \"2\""},
      {"too few rows for the lags",
       few,
       {"--lags", "2,4", "--validation", "0"},
       1,
       "qenn: {csv}: 3 rows are too few: the lags (NY 2, NU 4) need 4 rows: 3 to start from and "
       "one to predict"},
      {"a run shorter than the lags",
       shortRun,
       {"--lags", "1,3", "--validation", "0", "--run", "run"},
       1,
       "qenn: {csv}: the run of rows 5 to 6 has 2 rows, the lags (NY 1, NU 3) need 3 rows: 2 "
       "to start from and one to predict"},
      {"a value that is not finite",
       "FIC101,TI202\n1,2\ninf,3\n",
       {"--lags", "1,1"},
       1,
       "qenn: {csv}:3:1: \"inf\" is not a finite number (column \"FIC101\")"},
      {"a value beyond single precision",
       "FIC101,TI202\n1,2\n2,3\n1e300,4\n3,5\n",
       {"--lags", "1,1", "--validation", "0"},
       1,
       "qenn: {csv}:4:1: \"1e300\" is beyond the single-precision range of the scaling, about "
       "3.4e38 (column \"FIC101\")"},
      {"a validation tail too short",
       "",
       {"--lags", "1,2", "--validation", "0.001"},
       1,
       "qenn: {csv}: the validation tail of 0 rows (0.001 of 400 rows) is too short: the lags (NY "
       "1, NU 2) need 2 rows: 1 to start from and one to predict"},
      {"a run column that is missing",
       "",
       {"--lags", "1,2", "--run", "lot"},
       1,
       "qenn: {csv}:1: no column named \"lot\" (the first row names: \"time\", \"batch\", "
       "\"FIC101\", \"TI202\")"},
      {"a run column that is an input",
       "",
       {"--lags", "1,2", "--run", "FIC101"},
       2,
       "qenn: column \"FIC101\" is chosen twice"},
      {"a period of 0",
       "",
       {"--lags", "1,2", "--period", "0"},
       2,
       "qenn: --period: 0 is out of range (1 to 2147483647)"},
      {"a run that comes back",
       "run,FIC101,TI202\nA,1,2\nA,2,3\nB,2,4\nB,3,5\nA,1,2\nA,2,3\n",
       {"--lags", "1,1", "--validation", "0", "--run", "run"},
       1,
       "qenn: {csv}:6: run \"A\" comes back after other runs (it began on line 2): the rows of a "
       "run must be consecutive"},
      {"a period without lags",
       "",
       {"--period", "10"},
       2,
       "qenn: --period: only a dynamic model (--lags) has a sample period"},
      {"runs without lags",
       "",
       {"--run", "batch"},
       2,
       "qenn: --run: only a dynamic model (--lags) is fitted to runs"},
  };
  // These options come first on every command line, so the cases add only what they test. The
  // repeated column in the --run FIC101 case comes from the --inputs given here.
  ExpectRefusals(dir, cases, {"--inputs", "FIC101", "--outputs", "TI202", "--hidden", "3"},
                 PlantCsv(plant));
}

// Ctrl-C in the first stage: the command ends as on any other stop, with
// the best weights so far stored, and the second stage does not start.
TEST_F(QennTrainNarx, AnInterruptStopsTrainingAndStoresTheBestWeights) {
  WriteFile(dir / "big.csv", PlantCsv(MakePlant(6000, 5)));
  const std::string archive = dir / "net.qenn";
  RunSetup setup;
  // Both stages print an epoch 1, and the one-step-ahead fit comes first, so the interrupt is sent
  // in that stage.
  setup.interruptOn = "epoch 1/";
  const RunResult r = RunToolWith(
      {"train", "--data", dir / "big.csv", "--inputs", "FIC101", "--outputs", "TI202", "--hidden",
       "30", "--lags", "2,3", "--epochs", "1000000", "--patience", "1000000", "--out", archive},
      setup);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = Lines(r.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("interrupted at epoch ", 0), 0u) << lines.back();
  // The heading of the second stage must be absent: a stop request has to end the whole
  // identification, not just the stage in which it arrives.
  EXPECT_EQ(r.err.find("free-run refinement"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("stored in " + archive), std::string::npos);
  CQeNN net;
  LoadNetwork(net, archive);
  // The one-step-ahead stage already trains the dynamic network, so what is stored after an early
  // stop can be run like a finished model.
  EXPECT_TRUE(net.IsDynamic());
}

}  // namespace
