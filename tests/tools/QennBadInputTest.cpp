// Every mistake a user can make, through the built executable: one line on
// standard error naming the file, line and column where they apply, a
// non-zero exit status, and no crash.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <qennrt/network/CQeNN.h>

#include "ToolTestSupport.h"

namespace {

using namespace tooltest;

// Runs the built qenn executable on command lines that must fail and checks the exit status and
// the standard error text of each. The fixture first stores three networks and derives broken
// files from one of them. The table test then takes its rows in order: it writes a row's CSV text,
// puts the folder's path in place of "{dir}" in arguments and message, runs the tool and compares.
// The rows share one folder, so a file written for one row is still there for the next. Two
// smaller tests cover the output file after a failed eval, and the help and version calls that
// must succeed.
struct BadCase {
  const char* name;
  // Arguments after the program's name; an empty list is the row that gives no command.
  std::vector<std::string> args;  // "{dir}" stands for the test's folder
  std::string csv;                // written to {dir}/in.csv when not empty
  // In the rows below, 1 goes with networks, CSV input and outputs that cannot be used, and 2 with
  // mistakes in the command line itself.
  int status;
  // Written without the final newline, which the test checks separately.
  std::string message;  // the whole line on standard error, "{dir}" replaced
  // Rows are filled by position, so a row that sets one of the members below has to spell out true
  // here first.
  bool exact = true;    // false: the line only has to contain message
  // Handed to RunTool only. A row that also sets stdoutMode or fileSizeLimit goes through
  // RunToolWith, which is not given this path.
  std::string stdoutPath = "";
  RunSetup::Stdout stdoutMode = RunSetup::Stdout::Capture;  // BrokenPipe: a reader gone
  // The row that uses it allows 4096 bytes, while its 3000 result rows need at least 12000: two
  // digits, a comma and a line end each.
  long fileSizeLimit = 0;  // bytes a file of the tool may hold, 0 no limit
};

// Replaces each "{dir}" in s, so "{dir}/in.csv" with the folder /tmp/t becomes "/tmp/t/in.csv".
// Every search starts again at the front of the string, so dir must not contain "{dir}" itself, or
// the loop would not end. The 5 is the length of the placeholder.
std::string Expand(std::string s, const std::string& dir) {
  for (std::size_t at; (at = s.find("{dir}")) != std::string::npos;) s.replace(at, 5, dir);
  return s;
}

// gtest builds a new fixture object for each test, so SetUp stores the networks again and no test
// depends on another having run.
class QennBadInput : public ::testing::Test {
 protected:
  // Stores the sound networks first, because the damaged and truncated files are made from the
  // bytes of named.qenn.
  void SetUp() override {
    CQeNN named;  // 3 inputs named FIC101, "TI 202", PI303; 2 outputs
    BuildFeedForward(named);
    StoreNetwork(named, dir / "named.qenn");
    CQeNN plain;  // 2 inputs, 2 outputs, no tags
    BuildDynamic(plain);
    StoreNetwork(plain, dir / "plain.qenn");
    // Stored without a layer: the file itself can be read, so the rows that use it expect the
    // complaint about layers and not one about a damaged archive.
    CQeNN empty;
    StoreNetwork(empty, dir / "empty.qenn");

    const std::string good = ReadFile(dir / "named.qenn");
    std::string damaged = good;
    // Flips a single bit of the middle byte. An exclusive or with a nonzero value cannot leave the
    // byte as it was, and the length stays the same, so the expected message is the checksum one
    // and not "cut short".
    damaged[damaged.size() / 2] ^= 0x20;
    WriteFile(dir / "damaged.qenn", damaged);
    // Drops the last 9 bytes and leaves the rest intact. The archive must be longer than that: for
    // a shorter one the unsigned subtraction would wrap and substr would return the whole file.
    WriteFile(dir / "truncated.qenn", good.substr(0, good.size() - 9));
    WriteFile(dir / "text.qenn", "FIC101,TI 202,PI303\n1,2,3\n");
    // A folder can be opened for reading but not read, which gives "cannot read" where a missing
    // file gives "cannot open". It serves both as a network and as a CSV input.
    std::filesystem::create_directory(dir / "folder.qenn");
  }

  TempDir dir;
};

TEST_F(QennBadInput, OneLineOnStandardErrorAndAFailingStatus) {
  // The part the sweep rows share: a network of 3 inputs and 2 outputs, and both ends of the
  // range. --input, --output and --points are left out, so a row must add them unless their
  // absence is the mistake it shows.
  const std::string sweep3[] = {"sweep", "{dir}/named.qenn", "--from", "0", "--to", "1"};
  // Appends a row's own options to the shared ones. Since --from and --to are already there,
  // adding either again tests the "given more than once" message; the row for a --to that is not
  // finite therefore writes out its whole command.
  auto sweep = [&](std::vector<std::string> more) {
    std::vector<std::string> a(std::begin(sweep3), std::end(sweep3));
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  // Rows enough to pass in several batches before the mistake.
  std::string many;
  for (int r = 0; r < 3000; ++r) many += std::to_string(r) + ",0.5\n";
  const BadCase cases[] = {
      // Network files.
      {"missing network",
       {"info", "{dir}/missing.qenn"},
       "",
       1,
       "qenn: {dir}/missing.qenn: cannot open: No such file or directory"},
      {"unreadable network",
       {"info", "{dir}/folder.qenn"},
       "",
       1,
       "qenn: {dir}/folder.qenn: cannot read: Is a directory"},
      {"not an archive",
       {"info", "{dir}/text.qenn"},
       "",
       1,
       "qenn: {dir}/text.qenn: not a network archive"},
      {"damaged archive",
       {"eval", "{dir}/damaged.qenn"},
       "",
       1,
       "qenn: {dir}/damaged.qenn: damaged: checksum mismatch"},
      {"truncated archive",
       {"gain", "{dir}/truncated.qenn", "--at", "1,2,3"},
       "",
       1,
       "qenn: {dir}/truncated.qenn: cut short"},
      {"network without layers",
       {"eval", "{dir}/empty.qenn"},
       "",
       1,
       "qenn: {dir}/empty.qenn: the network has no layers"},
      {"sweep of a network without layers",
       {"sweep", "{dir}/empty.qenn", "--input", "0", "--output", "0", "--from", "0", "--to", "1",
        "--points", "3"},
       "",
       1,
       "qenn: {dir}/empty.qenn: the network has no layers"},

      // CSV input.
      {"missing input",
       {"eval", "{dir}/named.qenn", "--input", "{dir}/missing.csv"},
       "",
       1,
       "qenn: {dir}/missing.csv: cannot open: No such file or directory"},
      {"short row",
       {"eval", "{dir}/named.qenn", "--input", "{dir}/in.csv"},
       "1,2,3\n4,5\n",
       1,
       "qenn: {dir}/in.csv:2: row has 2 columns, expected 3"},
      {"row of one field",
       {"eval", "{dir}/plain.qenn", "--input", "{dir}/in.csv"},
       "1,2\n3\n",
       1,
       "qenn: {dir}/in.csv:2: row has 1 column, expected 2"},
      {"long row",
       {"eval", "{dir}/named.qenn", "--input", "{dir}/in.csv"},
       "1,2,3,4\n",
       1,
       "qenn: {dir}/in.csv:1: row has 4 columns, expected 3"},
      {"field not a number",
       {"eval", "{dir}/named.qenn", "--input", "{dir}/in.csv"},
       "1,2,3\n4,x5,6\n",
       1,
       "qenn: {dir}/in.csv:2:2: \"x5\" is not a number"},
      {"empty field",
       {"eval", "{dir}/named.qenn", "--input", "{dir}/in.csv"},
       "1,,3\n",
       1,
       "qenn: {dir}/in.csv:1:2: \"\" is not a number"},
      {"number out of range",
       {"eval", "{dir}/named.qenn", "--input", "{dir}/in.csv"},
       "1,2,1e999\n",
       1,
       "qenn: {dir}/in.csv:1:3: \"1e999\" is out of range"},
      {"line numbers count blank lines",
       {"eval", "{dir}/named.qenn", "--input", "{dir}/in.csv"},
       "PI303,FIC101,\"TI 202\",note\n\n1,2,3,ok\r\n4,5,6\n",
       1,
       "qenn: {dir}/in.csv:4: row has 3 columns, expected 4"},
      {"header without an input's tag",
       {"eval", "{dir}/named.qenn", "--input", "{dir}/in.csv"},
       "FIC101,PI303\n1,2\n",
       1,
       "qenn: {dir}/in.csv:1: no column named \"TI 202\" for input 1 (the first row names: "
       "\"FIC101\", \"PI303\")"},
      {"header naming an input twice",
       {"eval", "{dir}/named.qenn", "--input", "{dir}/in.csv"},
       "FIC101,TI 202,PI303,FIC101\n1,2,3,4\n",
       1,
       "qenn: {dir}/in.csv:1:4: column \"FIC101\" appears twice"},
      {"nan refused by default",
       {"eval", "{dir}/named.qenn", "--input", "{dir}/in.csv"},
       "1,2,3\n4,nan,6\n",
       1,
       "qenn: {dir}/in.csv:2:2: \"nan\" is not a finite number (--allow-nonfinite passes such rows "
       "on)"},
      {"inf refused under a header",
       {"eval", "{dir}/named.qenn", "--input", "{dir}/in.csv"},
       "PI303,FIC101,TI 202\n1,-inf,3\n",
       1,
       "qenn: {dir}/in.csv:2:2: \"-inf\" is not a finite number (--allow-nonfinite passes such "
       "rows "
       "on)"},
      {"separated by semicolons",
       {"eval", "{dir}/named.qenn", "--input", "{dir}/in.csv"},
       "FIC101;TI 202;PI303\n1;2;3\n",
       1,
       "qenn: {dir}/in.csv:1: the row is one field, \"FIC101;TI 202;PI303\": fields are separated "
       "by "
       "commas, not by \";\""},
      {"data separated by tabs",
       {"eval", "{dir}/named.qenn", "--input", "{dir}/in.csv"},
       "1\t2\t3\n",
       1,
       "qenn: {dir}/in.csv:1: the row is one field, \"1\t2\t3\": fields are separated by commas, "
       "not "
       "by a tab"},
      {"mistake after thousands of rows",
       {"eval", "{dir}/plain.qenn", "--input", "{dir}/in.csv", "--output", "{dir}/out.csv"},
       many + "1,2\n1,2,\n",
       1,
       "qenn: {dir}/in.csv:3002: row has 3 columns, expected 2"},
      {"unnamed header of the wrong width",
       {"eval", "{dir}/plain.qenn", "--input", "{dir}/in.csv"},
       "a,b,c\n1,2,3\n",
       1,
       "qenn: {dir}/in.csv:1: header has 3 columns, the network takes 2 inputs"},
      {"quote not closed",
       {"eval", "{dir}/plain.qenn", "--input", "{dir}/in.csv"},
       "1,2\n\"3,4\n",
       1,
       "qenn: {dir}/in.csv:2:1: quote not closed on this line"},
      {"text after a closing quote",
       {"eval", "{dir}/plain.qenn", "--input", "{dir}/in.csv"},
       "\"1\"x,2\n",
       1,
       "qenn: {dir}/in.csv:1:1: text after the closing quote"},
      {"input that is a folder",
       {"eval", "{dir}/plain.qenn", "--input", "{dir}/folder.qenn"},
       "",
       1,
       "qenn: {dir}/folder.qenn: cannot read: Is a directory"},

      // Outputs.
      {"output in a missing folder",
       {"eval", "{dir}/plain.qenn", "--input", "{dir}/in.csv", "--output", "{dir}/no/out.csv"},
       "1,2\n",
       1,
       "qenn: {dir}/no/out.csv: cannot write: No such file or directory"},
      {"output file past the file-size limit",
       {"eval", "{dir}/plain.qenn", "--input", "{dir}/in.csv", "--output", "{dir}/out.csv"},
       many,
       1,
       "qenn: {dir}/out.csv: cannot write: File too large",
       true,
       "",
       RunSetup::Stdout::Capture,
       4096},
      {"standard output to a pipe whose reader has gone",
       {"info", "{dir}/plain.qenn"},
       "",
       1,
       "qenn: <stdout>: cannot write: Broken pipe",
       true,
       "",
       RunSetup::Stdout::BrokenPipe},
      {"help into a pipe whose reader has gone",
       {"sweep", "--help"},
       "",
       1,
       "qenn: <stdout>: cannot write: Broken pipe",
       true,
       "",
       RunSetup::Stdout::BrokenPipe},
      {"standard output closed",
       {"info", "{dir}/plain.qenn"},
       "",
       1,
       "qenn: <stdout>: cannot write: Bad file descriptor",
       true,
       kClosedStdout},
      {"eval into a closed standard output",
       {"eval", "{dir}/plain.qenn", "--input", "{dir}/in.csv"},
       "1,2\n",
       1,
       "qenn: <stdout>: cannot write: Bad file descriptor",
       true,
       kClosedStdout},
      {"many rows into a closed standard output",
       {"eval", "{dir}/plain.qenn", "--input", "{dir}/in.csv"},
       many + many + many + many,
       1,
       "qenn: <stdout>: cannot write: Bad file descriptor",
       true,
       kClosedStdout},
      {"plot in a missing folder",
       sweep({"--input", "0", "--output", "0", "--points", "3", "--svg", "{dir}/no/plot.svg"}), "",
       1, "qenn: {dir}/no/plot.svg: cannot write: No such file or directory"},

      // Options.
      {"--input past the inputs", sweep({"--input", "3", "--output", "0", "--points", "3"}), "", 2,
       "qenn: --input: 3 is out of range, the network has 3 inputs (0 to 2)"},
      {"negative --input", sweep({"--input", "-1", "--output", "0", "--points", "3"}), "", 2,
       "qenn: --input: -1 is out of range, the network has 3 inputs (0 to 2)"},
      {"--output past the outputs", sweep({"--input", "0", "--output", "2", "--points", "3"}), "",
       2, "qenn: --output: 2 is out of range, the network has 2 outputs (0 to 1)"},
      {"--points 0", sweep({"--input", "0", "--output", "0", "--points", "0"}), "", 2,
       "qenn: --points: 0 is below 1"},
      {"negative --points", sweep({"--input", "0", "--output", "0", "--points", "-4"}), "", 2,
       "qenn: --points: -4 is below 1"},
      {"--points not a number", sweep({"--input", "0", "--output", "0", "--points", "many"}), "", 2,
       "qenn: --points: \"many\" is not a whole number"},
      {"--points missing", sweep({"--input", "0", "--output", "0"}), "", 2,
       "qenn: missing option --points (see qenn sweep --help)"},
      {"--points given twice",
       sweep({"--input", "0", "--output", "0", "--points", "3", "--points", "4"}), "", 2,
       "qenn: --points is given more than once (see qenn sweep --help)"},
      {"--from given twice",
       sweep({"--input", "0", "--output", "0", "--points", "3", "--from", "x"}), "", 2,
       "qenn: --from is given more than once (see qenn sweep --help)"},
      {"--to not finite",
       {"sweep", "{dir}/named.qenn", "--from", "0", "--to", "inf", "--input", "0", "--output", "0",
        "--points", "3"},
       "",
       2,
       "qenn: --to: \"inf\" is not a finite number"},
      {"--input naming no input", sweep({"--input", "TI202", "--output", "0", "--points", "3"}), "",
       2,
       "qenn: --input: the network has no input named \"TI202\" (its inputs: \"FIC101\", \"TI "
       "202\", \"PI303\")"},
      {"--output naming no output", sweep({"--input", "0", "--output", "FO", "--points", "3"}), "",
       2,
       "qenn: --output: the network has no output named \"FO\" (its outputs: \"AI401\", "
       "\"FO502\")"},
      {"more points than a plot takes",
       sweep({"--input", "0", "--output", "0", "--points", "100001", "--svg", "{dir}/plot.svg"}),
       "", 2, "qenn: --points: 100001 is more than a plot takes (100000)"},
      {"--seed below 0",
       {"train", "--data", "{dir}/in.csv", "--inputs", "a", "--outputs", "b", "--hidden", "2",
        "--out", "{dir}/x.qenn", "--seed", "-1"},
       "a,b\n1,2\n",
       2,
       "qenn: --seed: -1 is out of range (0 to 4294967295)"},
      {"--epochs not a number",
       {"train", "--data", "{dir}/in.csv", "--inputs", "a", "--outputs", "b", "--hidden", "2",
        "--out", "{dir}/x.qenn", "--epochs", "ten"},
       "a,b\n1,2\n",
       2,
       "qenn: --epochs: \"ten\" is not a whole number"},
      {"demo --seed not a number",
       {"demo", "--dir", "{dir}/demo", "--seed", "1.5"},
       "",
       2,
       "qenn: --seed: \"1.5\" is not a whole number"},
      {"option without its value",
       {"sensitivity", "{dir}/named.qenn", "--at"},
       "",
       2,
       "qenn: --at needs a value (see qenn sensitivity --help)"},
      {"argument left over",
       {"info", "{dir}/named.qenn", "{dir}/plain.qenn"},
       "",
       2,
       "qenn: unexpected argument \"{dir}/plain.qenn\" for qenn info (see qenn info --help)"},
      {"missing network",
       {"info"},
       "",
       2,
       "qenn: missing the network argument (see qenn info --help)"},
      {"flag given a value",
       {"info", "--dump=maybe", "{dir}/named.qenn"},
       "",
       2,
       "qenn: --dump takes no value (see qenn info --help)"},
      {"sweep --at of the wrong length",
       sweep({"--input", "0", "--output", "0", "--points", "3", "--at", "1,2"}), "", 2,
       "qenn: --at: 2 values given, the network takes 3 inputs"},
      {"--at of the wrong length",
       {"sensitivity", "{dir}/named.qenn", "--at", "1,2"},
       "",
       2,
       "qenn: --at: 2 values given, the network takes 3 inputs"},
      {"--at item not a number",
       {"gain", "{dir}/named.qenn", "--at", "1,abc,3"},
       "",
       2,
       "qenn: --at: item 2 \"abc\" is not a number"},
      {"--at missing",
       {"sensitivity", "{dir}/named.qenn"},
       "",
       2,
       "qenn: missing option --at (see qenn sensitivity --help)"},
      {"unknown command",
       {"evaluate", "{dir}/named.qenn"},
       "",
       2,
       "qenn: unknown command \"evaluate\" (see qenn --help)"},
      {"no command", {}, "", 2, "qenn: no command given (see qenn --help)"},
      {"unknown option",
       {"info", "--verbose", "{dir}/named.qenn"},
       "",
       2,
       "qenn: unknown option \"--verbose\" for qenn info (see qenn info --help)"},
      {"unknown option before the command",
       {"--verbose", "info", "{dir}/named.qenn"},
       "",
       2,
       "qenn: unknown option \"--verbose\" for qenn (see qenn --help)"},
  };
  // A failed EXPECT lets the remaining checks and rows go on; a failed ASSERT leaves the test, and
  // the rows after it are not run.
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty csv writes nothing and leaves the in.csv of an earlier row in place, so a row that
    // names {dir}/in.csv has to bring its own text.
    if (!c.csv.empty()) WriteFile(dir / "in.csv", c.csv);
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(Expand(a, dir.Path()));
    RunSetup setup;
    setup.out = c.stdoutMode;
    setup.fileSizeLimit = c.fileSizeLimit;
    // A broken pipe or a size limit can only be asked for through a RunSetup; all other rows take
    // the plain call, which accepts the path for standard output.
    const bool special = c.stdoutMode != RunSetup::Stdout::Capture || c.fileSizeLimit > 0;
    const RunResult r = special ? RunToolWith(args, setup) : RunTool(args, "", c.stdoutPath);
    EXPECT_EQ(r.status, c.status) << r.err;
    const std::vector<std::string> lines = Lines(r.err);
    // Has to be an ASSERT: the checks below read lines[0] and the last character of r.err, and
    // neither exists when the tool printed nothing.
    ASSERT_EQ(lines.size(), 1u) << r.err;
    // Checked on the raw text, because the split lines are compared without their line end.
    ASSERT_EQ(r.err.back(), '\n');
    // rfind with position 0 can match only at the start, so this tests the prefix. It matters for
    // a row with exact false, whose message could be found anywhere in the line.
    EXPECT_EQ(lines[0].rfind("qenn: ", 0), 0u) << lines[0];
    // Expanded with the same folder as the arguments, since the tool is expected to name a path
    // just as it was given.
    const std::string want = Expand(c.message, dir.Path());
    if (c.exact)
      EXPECT_EQ(lines[0], want);
    else
      EXPECT_NE(lines[0].find(want), std::string::npos) << lines[0];
  }
}

// An eval that fails part way must not leave a file that could be taken for a complete result.
TEST_F(QennBadInput, FailedEvalLeavesNoOutputFileBehind) {
  WriteFile(dir / "in.csv", "1,2\n3,4\n5,oops\n");
  const RunResult r =
      RunTool({"eval", dir / "plain.qenn", "--input", dir / "in.csv", "--output", dir / "out.csv"});
  // Without this check the test would also pass for a run that succeeded but wrote its results
  // elsewhere.
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "out.csv"));
}

// The counterpart of the table: these calls must exit with 0 and print to standard output.
TEST_F(QennBadInput, HelpAndVersionSucceed) {
  const RunResult help = RunTool({"--help"});
  EXPECT_EQ(help.status, 0);
  // Looks for the names anywhere in the text, so the help may be reworded or reordered. train and
  // demo, which the table also runs, are not looked for.
  for (const char* command : {"info", "eval", "sensitivity", "gain", "sweep"})
    EXPECT_NE(help.out.find(command), std::string::npos) << command;
  // Given with no network and none of the options sweep requires, so help has to be answered
  // before missing arguments are reported.
  const RunResult sweepHelp = RunTool({"sweep", "--help"});
  EXPECT_EQ(sweepHelp.status, 0);
  EXPECT_NE(sweepHelp.out.find("--points"), std::string::npos);
  const RunResult version = RunTool({"--version"});
  EXPECT_EQ(version.status, 0);
  // Only the start of the text is fixed, so a new version number does not break the test.
  EXPECT_EQ(version.out.rfind("qenn ", 0), 0u) << version.out;
}

}  // namespace
