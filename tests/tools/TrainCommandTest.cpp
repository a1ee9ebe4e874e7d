// qenn train through the built executable: the network it stores, the
// reproducible archive, the options, and every mistake in data or options.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <qennrt/mathla/QeMathLA.h>
#include <qennrt/network/CQeNN.h>

#include "ToolTestSupport.h"
#include "TrainRefusals.h"

namespace {

using namespace tooltest;

// A time-stamp column (never read), two inputs and a smooth output.
std::string PlantCsv(int rows) {
  std::string csv = "time,u1,u2,y\n";
  for (int r = 0; r < rows; ++r) {
    // Row 0 gives u1 = sin 0.2 = 0.199, u2 = 1 and y = 3 * 0.196 - 1 + 10 = 9.588. Nothing here is
    // random, so a later call with the same row count returns the same text, and a test can
    // rebuild the expected outputs from it.
    const double u1 = std::sin(0.9 * r + 0.2);
    const double u2 = std::cos(1.7 * r);
    const double y = 3.0 * std::tanh(u1) - u2 * u2 + 10.0;
    // The first field is not a number. A command that tried to read the column as data would
    // refuse the file, so every successful run also shows that columns not chosen are left
    // unparsed.
    csv += "2026-01-01T00:" + std::to_string(r) + "," + Joined({u1, u2, y}) + "\n";
  }
  return csv;
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own folder
// holding just plant.csv, and archives of one test cannot be mistaken for those of another.
class QennTrain : public ::testing::Test {
 protected:
  void SetUp() override { WriteFile(dir / "plant.csv", PlantCsv(120)); }

  // Runs the command on plant.csv with the columns already chosen and returns its status and both
  // output streams. The network size is not among the preset arguments, so each caller has to pass
  // --hidden in the extra options.
  RunResult Train(std::vector<std::string> more, const std::string& out = "net.qenn") {
    std::vector<std::string> args = {"train",     "--data", dir / "plant.csv", "--inputs", "u1,u2",
                                     "--outputs", "y",      "--out",           dir / out};
    args.insert(args.end(), more.begin(), more.end());
    return RunTool(args);
  }

  TempDir dir;
};

TEST_F(QennTrain, StoresANamedScaledNetworkThatFitsTheData) {
  // No --validation is given, so the 96 and 24 rows expected below pin the default split: one
  // fifth of 120 rows is 24. A changed default shows up here first.
  const RunResult r = Train({"--hidden", "6", "--epochs", "400", "--seed", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("2-6-1 tanh network, 96 training rows, 24 validation rows"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("stored in " + dir / "net.qenn"), std::string::npos) << r.out;
  // Not a terminal: plain progress lines, the first epoch first.
  EXPECT_EQ(r.err.rfind("epoch 1/400: training error ", 0), 0u) << r.err;

  CQeNN net;
  LoadNetwork(net, dir / "net.qenn");
  // The four layers are input (0), bias (1), the hidden layer (2) and output (3). That is why the
  // hidden layer of six PEs is looked up at index 2 and not at 1.
  ASSERT_EQ(net.GetNumLayers(), 4);
  EXPECT_STREQ(net.GetLayer(2)->GetId(), "CQeTanhLayer");
  EXPECT_EQ(net.GetLayer(2)->GetSinkDim(), 6);
  // The tags are the input columns in the order of --inputs, followed by the outputs: u1, u2, y.
  // The eval run below depends on them to find its columns in a file that also has a time column.
  ASSERT_EQ(net.GetTagArray().GetNumTags(), 3);
  EXPECT_EQ(net.GetTagArray().GetTag(0), "u1");
  EXPECT_EQ(net.GetTagArray().GetTag(2), "y");
  EXPECT_EQ(net.GetOutInvScaleMult().size, 1);
  // The tanh term averages to about 0 and u2 squared to about 0.5, so the mean is near 9.5; the
  // tolerance of 1 around 10 covers that.
  EXPECT_NEAR(net.GetOutInvScaleBias()[0], 10.0, 1.0);  // the mean of y

  // Evaluated by the eval command on the training file itself (its tags
  // pick the columns): within 2% of the output's spread everywhere.
  const RunResult eval = RunTool({"eval", dir / "net.qenn", "--input", dir / "plant.csv"});
  ASSERT_EQ(eval.status, 0) << eval.err;
  const auto got = NumberRows(eval.out, 1);
  // These lines still include the header while the parsed output does not, hence data[r + 1]
  // below. Field 3 is y, counted from 0 with the time column included.
  const auto data = Lines(PlantCsv(120));
  ASSERT_EQ(got.size(), 120u);
  // The output multiplier turns a scaled output back into units of y, so the tolerance follows the
  // spread of the data and needs no change if PlantCsv gets another amplitude.
  const double sigma = net.GetOutInvScaleMult()[0];
  for (std::size_t r = 0; r < got.size(); ++r)
    EXPECT_NEAR(got[r][0], Number(Fields(data[r + 1])[3]), 0.02 * sigma) << "row " << r;
}

TEST_F(QennTrain, TheSameDataOptionsAndSeedGiveABitIdenticalArchive) {
  const std::vector<std::string> options = {"--hidden", "4,3", "--epochs", "60", "--seed", "9"};
  ASSERT_EQ(Train(options, "a.qenn").status, 0);
  ASSERT_EQ(Train(options, "b.qenn").status, 0);
  // The run with another seed is the counter-check: if --seed were ignored, the first two archives
  // would still agree, and only the comparison with this one would fail.
  ASSERT_EQ(Train({"--hidden", "4,3", "--epochs", "60", "--seed", "10"}, "c.qenn").status, 0);
  const std::string a = ReadFile(dir / "a.qenn");
  // Two empty files would compare equal, so the content is checked before the equality means
  // anything.
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a, ReadFile(dir / "b.qenn"));
  EXPECT_NE(a, ReadFile(dir / "c.qenn"));
}

TEST_F(QennTrain, ActivationAndValidationOptions) {
  // Both passes write the same net.qenn, so the layer type read back in the second pass also shows
  // that an existing archive is replaced.
  for (const char* kind : {"sigmoid", "ryb"}) {
    const RunResult r =
        Train({"--hidden", "3", "--epochs", "5", "--activation", kind, "--validation", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The line end belongs to the searched text: with --validation 0 all 120 rows train and the
    // summary must stop there, without a count of validation rows after it.
    EXPECT_NE(r.out.find("120 training rows\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("validation"), std::string::npos) << r.out;
    CQeNN net;
    LoadNetwork(net, dir / "net.qenn");
    EXPECT_EQ(std::string(net.GetLayer(2)->GetId()),
              std::string(kind) == "ryb" ? "CQeRybLayer" : "CQeSigmoidLayer");
  }
}

TEST_F(QennTrain, BadDataOrOptionsGiveOneLineAndNoArchive) {
  const std::vector<std::string> base = {"--inputs", "u1,u2", "--outputs", "y", "--hidden", "3"};
  // Builds a case's options as the usual columns and hidden size plus the given ones. It copies
  // base on each call, so no case changes the options of the next.
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> a = base;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  const std::string good = PlantCsv(20);
  const std::vector<BadTrain> cases = {
      {"unknown column",
       good,
       {"--inputs", "u1,flow", "--outputs", "y", "--hidden", "3"},
       1,
       "qenn: {csv}:1: no column named \"flow\" (the first row names: \"time\", \"u1\", "
       "\"u2\", \"y\")"},
      {"column chosen twice",
       good,
       {"--inputs", "u1,y", "--outputs", "y", "--hidden", "3"},
       2,
       "qenn: column \"y\" is chosen twice"},
      {"byte-order mark before the header",
       "\xEF\xBB\xBF" + good,
       {"--inputs", "u1,flow", "--outputs", "y", "--hidden", "3"},
       1,
       "qenn: {csv}:1: no column named \"flow\" (the first row names: \"time\", \"u1\", "
       "\"u2\", \"y\")"},
      {"one row", "u1,u2,y\n1,2,3\n", with({"--validation", "0"}), 1,
       "qenn: {csv}: 1 row is too few: 1 would be left for training, at least 2 are needed"},
      {"column named twice in the header", "u1,u2,y,u2\n1,2,3,4\n", base, 1,
       "qenn: {csv}:1:4: column \"u2\" appears twice"},
      {"header separated by semicolons", "u1;u2;y\n1;2;3\n", base, 1,
       "qenn: {csv}:1: the row is one field, \"u1;u2;y\": fields are separated by commas, not by "
       "\";\""},
      {"seed not a number", good, with({"--seed", "x"}), 2,
       "qenn: --seed: \"x\" is not a whole number"},
      {"not a number", "time,u1,u2,y\na,1,2,3\nb,1,x2,4\n", base, 1,
       "qenn: {csv}:3:3: \"x2\" is not a finite number (column \"u2\")"},
      {"not finite", "u1,u2,y\n1,2,3\n1,nan,4\n", base, 1,
       "qenn: {csv}:3:2: \"nan\" is not a finite number (column \"u2\")"},
      {"beyond single precision", "u1,u2,y\n1,2,3\n1,2,-1e39\n", base, 1,
       "qenn: {csv}:3:3: \"-1e39\" is beyond the single-precision range of the scaling, about "
       "3.4e38 (column \"y\")"},
      {"short row", "u1,u2,y\n1,2,3\n1,2\n", base, 1,
       "qenn: {csv}:3: the row has 2 fields, column \"y\" is field 3"},
      {"empty file", "", base, 1, "qenn: {csv}: empty, no header row"},
      {"header only", "u1,u2,y\n", base, 1, "qenn: {csv}: no data rows after the header"},
      {"too few rows for the validation split", "u1,u2,y\n1,2,3\n2,3,4\n3,4,6\n",
       with({"--validation", "0.1"}), 1,
       "qenn: {csv}: 3 rows are too few for --validation 0.1: not one row would be left for "
       "validation"},
      {"too few rows for training", "u1,u2,y\n1,2,3\n2,3,4\n", with({"--validation", "0.5"}), 1,
       "qenn: {csv}: 2 rows are too few: 1 would be left for training, at least 2 are needed"},
      {"constant output", "u1,u2,y\n1,2,5\n2,3,5\n3,1,5\n4,4,5\n5,0,5\n", base, 1,
       "qenn: {csv}: output column \"y\" holds the same value in all 4 training rows: there is "
       "nothing to fit"},
      {"hidden size zero",
       good,
       {"--inputs", "u1", "--outputs", "y", "--hidden", "4,0"},
       2,
       "qenn: --hidden: every layer needs a whole number of PEs from 1 to 100000, not \"4,0\""},
      {"hidden size not whole",
       good,
       {"--inputs", "u1", "--outputs", "y", "--hidden", "2.5"},
       2,
       "qenn: --hidden: every layer needs a whole number of PEs from 1 to 100000, not \"2.5\""},
      {"unknown activation", good, with({"--activation", "relu"}), 2,
       "qenn: --activation: \"relu\" is none of tanh, sigmoid, ryb"},
      {"validation fraction of one", good, with({"--validation", "1"}), 2,
       "qenn: --validation: the fraction must be at least 0 and below 1"},
      {"no epochs", good, with({"--epochs", "0"}), 2, "qenn: --epochs: 0 is below 1"},
      {"empty column name",
       good,
       {"--inputs", "u1,", "--outputs", "y", "--hidden", "3"},
       2,
       "qenn: --inputs: empty column name in \"u1,\""},
  };
  // Nothing is passed as common options, since each case above brings its own --inputs, --outputs
  // and --hidden.
  ExpectRefusals(dir, cases, {}, "");

  // A missing data file needs its own run because ExpectRefusals writes one for every case.
  // Comparing the whole error stream, line end included, also proves that nothing else was
  // printed.
  const RunResult missing = RunTool({"train", "--data", dir / "none.csv", "--inputs", "a",
                                     "--outputs", "b", "--hidden", "2", "--out", dir / "x.qenn"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "qenn: " + dir / "none.csv" + ": cannot open: No such file or directory\n");
}

// Ctrl-C while training runs: the command ends as on any other stop, with
// the best weights so far stored and the reason on the progress line.
TEST_F(QennTrain, AnInterruptStopsTrainingAndStoresTheBestWeights) {
  // Many rows, two layers of 30 PEs and limits of a million epochs keep the run from reaching its
  // epoch or patience limit within the test, so the interrupt is what ends it.
  WriteFile(dir / "big.csv", PlantCsv(4000));
  const std::string archive = dir / "net.qenn";
  // The first progress line says that training runs.
  RunSetup setup;
  // The slash matters: "epoch 1/" matches the first epoch only, while "epoch 1" would also match
  // epochs 10 or 100.
  setup.interruptOn = "epoch 1/";
  const RunResult r = RunToolWith(
      {"train", "--data", dir / "big.csv", "--inputs", "u1,u2", "--outputs", "y", "--hidden",
       "30,30", "--epochs", "1000000", "--patience", "1000000", "--out", archive},
      setup);
  // An interrupted training counts as a success. A caller tells it from a full run by the last
  // progress line, not by the exit status.
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> err = Lines(r.err);
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(err.back().rfind("interrupted at epoch ", 0), 0u) << err.back();
  EXPECT_NE(r.out.find("stored in " + archive), std::string::npos);
  CQeNN net;
  LoadNetwork(net, archive);
  EXPECT_EQ(net.GetNumLayers(), 5);
  // Nothing but the two data files and the archive: no temporary file is
  // left (the streams went to a folder of their own).
  std::vector<std::string> entries;
  // The order of a directory_iterator is unspecified, so the names are sorted before the
  // comparison. plant.csv is in the list because SetUp writes it even though this test trains on
  // big.csv.
  for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
    entries.push_back(e.path().filename().string());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"big.csv", "net.qenn", "plant.csv"}));
}

TEST(QennTrainHelp, TheToolListsTrainAndDemo) {
  const RunResult help = RunTool({"--help"});
  EXPECT_EQ(help.status, 0);
  // Only the presence of each word is checked, so the help text can be reworded freely as long as
  // the commands and options stay listed.
  for (const char* command : {"train", "demo"})
    EXPECT_NE(help.out.find(command), std::string::npos) << command;
  const RunResult train = RunTool({"train", "--help"});
  EXPECT_EQ(train.status, 0);
  for (const char* option : {"--data", "--hidden", "--activation", "--validation", "--seed"})
    EXPECT_NE(train.out.find(option), std::string::npos) << option;
}

}  // namespace
