// The qenn commands end to end: networks built and stored here, the built
// executable run on them, and its printed numbers read back and compared
// with what the library computes on the same stored network.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <control/CQeStateSpace.h>
#include <qennrt/elements/CQeLayer.h>
#include <qennrt/factory/CQeNNLayerFactory.h>
#include <qennrt/factory/CQePluginLoader.h>
#include <qennrt/mathla/QeMathLA.h>
#include <qennrt/network/CQeNN.h>

#include <io/CsvReader.h>

#include "ToolTestSupport.h"

namespace {

using namespace tooltest;

using Builder = std::function<void(CQeNN&)>;

class QennTool : public ::testing::Test {
 protected:
  std::string Store(const Builder& build, const std::string& name = "net.qenn") {
    CQeNN net;
    build(net);
    const std::string path = dir / name;
    StoreNetwork(net, path);
    return path;
  }

  TempDir dir;
};

// Reproducible input rows spanning a few units around the origin.
std::vector<std::vector<double>> InputRows(int rows, int inputs) {
  std::vector<std::vector<double>> x(rows, std::vector<double>(inputs));
  for (int r = 0; r < rows; ++r)
    for (int p = 0; p < inputs; ++p) x[r][p] = 3.0 * std::sin(0.37 * (r * inputs + p) + 1.1);
  return x;
}

// The library's outputs for the rows, one evaluation a row on the stored
// network, with the same start the tool takes.
std::vector<std::vector<double>> LibraryOutputs(const std::string& path,
                                                const std::vector<std::vector<double>>& rows,
                                                bool init) {
  CQeNN net;
  LoadNetwork(net, path);
  std::vector<std::vector<double>> out;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    QeMathLA::vector<double> x(static_cast<int>(rows[r].size()), rows[r].data());
    if (r == 0 && init) {
      // --init starts from the true steady state of the first row.
      CQeStateSpace model(net);
      CQeStateSpaceWorkspace ws(model);
      std::vector<double> state(static_cast<std::size_t>(model.NumStates()));
      model.SteadyState(ws, rows[0], state);
      model.WriteState(net, state);
    }
    net.CalculateOutput(x);
    QeMathLA::vector<double> y;
    net.GetOutput(y);
    out.emplace_back(y.data, y.data + y.size);
  }
  return out;
}

void ExpectSameBits(const std::vector<std::vector<double>>& got,
                    const std::vector<std::vector<double>>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t r = 0; r < want.size(); ++r) {
    ASSERT_EQ(got[r].size(), want[r].size()) << "row " << r;
    for (std::size_t k = 0; k < want[r].size(); ++k)
      EXPECT_TRUE(SameBits(got[r][k], want[r][k]))
          << "row " << r << " output " << k << ": " << got[r][k] << " vs " << want[r][k];
  }
}

TEST_F(QennTool, InfoListsLayersConnectionsScalingTagsAndPeriod) {
  const std::string path = Store(BuildFeedForward);
  const RunResult r = RunTool({"info", path});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "network: " + path +
                       "\n"
                       "shape: 3-4-2\n"
                       "inputs: 3\n"
                       "outputs: 2\n"
                       "dynamic: no\n"
                       "period: 15\n"
                       "input scaling: set, 3 channels\n"
                       "output scaling: set, 2 channels\n"
                       "layers: 3\n"
                       "layer 0: CQeLayer, 3 PEs, constant no\n"
                       "layer 1: CQeTanhLayer, 4 PEs, constant no\n"
                       "layer 2: CQeLayer, 2 PEs, constant no\n"
                       "connections: 2\n"
                       "connection 1 <- 0: full, weight depth 6, 4 x 3\n"
                       "connection 2 <- 1: full, weight depth 6, 2 x 4\n"
                       "tags: 5 (inputs and outputs)\n"
                       "tag 0: FIC101 (input 0)\n"
                       "tag 1: TI 202 (input 1)\n"
                       "tag 2: PI303 (input 2)\n"
                       "tag 3: AI401 (output 0)\n"
                       "tag 4: FO502 (output 1)\n");
}

TEST_F(QennTool, InfoMarksRecurrentConnectionsConstantLayersAndUnsetScaling) {
  const std::string path = Store([](CQeNN& net) {
    BuildDynamicWithFeedback(net);
    net.GetLayer(1)->SetConstant(true);
    SetTags(net, {"only", "two"});  // as many as the inputs: they name the inputs
  });
  const RunResult r = RunTool({"info", path});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = Lines(r.out);
  for (const char* want :
       {"dynamic: yes", "input scaling: set, 2 channels", "output scaling: not set", "period: 60",
        "shape: 2-3-2, and 1 constant layer", "layers: 4",
        "layer 1: CQeTanhLayer, 3 PEs, constant yes", "connections: 5",
        "connection 1 <- 3: full, weight depth 6, 3 x 2, recurrent",
        "connection 2 <- 2: corresponding, weight depth 6, 1 x 3, recurrent",
        "connection 3 <- 2: full, weight depth 6, 2 x 3", "tags: 2 (inputs)",
        "tag 1: two (input 1)"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want << "\n" << r.out;
}

TEST_F(QennTool, InfoReadsTheNetworkFromStandardInput) {
  const std::string path = Store(BuildFeedForward);
  const RunResult file = RunTool({"info", path});
  const RunResult piped = RunTool({"info", "-"}, path);
  ASSERT_EQ(piped.status, 0) << piped.err;
  std::string want = file.out;
  want.replace(0, want.find('\n'), "network: <stdin>");
  EXPECT_EQ(piped.out, want);

  WriteFile(dir / "text.csv", "not,an,archive\n");
  const RunResult bad = RunTool({"info", "-"}, dir / "text.csv");
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err.rfind("qenn: <stdin>: ", 0), 0u) << bad.err;
  EXPECT_EQ(Lines(bad.err).size(), 1u) << bad.err;
}

TEST_F(QennTool, InfoDumpIsTheLibrarysTextDump) {
  const std::string path = Store(BuildDynamic);
  CQeNN net;
  LoadNetwork(net, path);
  std::ostringstream want;
  want << net;
  const RunResult r = RunTool({"info", "--dump", path});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(r.out.empty());
  EXPECT_EQ(r.out, want.str());
}

struct EvalCase {
  const char* name;
  Builder build;
  int inputs;
  bool init;
  bool files;  // --input/--output files instead of standard input and output
  int rows;    // more than a thousand: the rows pass in several batches
};

TEST_F(QennTool, EvalEqualsGetOutputBitForBit) {
  const EvalCase cases[] = {
      {"feed-forward", BuildFeedForward, 3, false, false, 60},
      {"feed-forward, files", BuildFeedForward, 3, false, true, 60},
      {"dynamic from rest", BuildDynamic, 2, false, false, 60},
      {"dynamic from the first row's steady state", BuildDynamic, 2, true, true, 60},
      {"dynamic with feedback, --init", BuildDynamicWithFeedback, 2, true, false, 60},
      {"dynamic with feedback, many rows", BuildDynamicWithFeedback, 2, true, false, 5000},
      {"feed-forward, many rows, files", BuildFeedForward, 3, false, true, 3073},
  };
  for (const EvalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Store(c.build);
    const std::vector<std::vector<double>> rows = InputRows(c.rows, c.inputs);
    std::string csv;
    for (const auto& row : rows) csv += CsvRow(row);
    WriteFile(dir / "in.csv", csv);

    std::vector<std::string> args = {"eval", path};
    if (c.init) args.push_back("--init");
    RunResult r;
    if (c.files) {
      args.insert(args.end(), {"--input", dir / "in.csv", "--output", dir / "out.csv"});
      r = RunTool(args);
      r.out = ReadFile(dir / "out.csv");
    } else {
      r = RunTool(args, dir / "in.csv");
    }
    ASSERT_EQ(r.status, 0) << r.err;
    // Nothing, or the note that the static counterpart settles elsewhere.
    EXPECT_TRUE(r.err.empty() || r.err.rfind("qenn: note: ", 0) == 0) << r.err;
    ExpectSameBits(NumberRows(r.out, 0), LibraryOutputs(path, rows, c.init));
  }
}

// Every thread count gives the library's bits in row order: rows in several
// batches, each split into slices of unequal length.
TEST_F(QennTool, EvalThreadsGiveTheBitsOfOneThreadInRowOrder) {
  const std::string path = Store(BuildFeedForward);
  const std::vector<std::vector<double>> rows = InputRows(9001, 3);
  std::string csv;
  for (const auto& row : rows) csv += CsvRow(row);
  WriteFile(dir / "in.csv", csv);
  const std::vector<std::vector<double>> want = LibraryOutputs(path, rows, false);
  for (int threads = 1; threads <= 15; ++threads) {
    SCOPED_TRACE(threads);
    std::vector<std::string> args = {"eval", path, "--threads", std::to_string(threads)};
    if (threads % 2 == 0) args.push_back("--init");  // no state to start from: no change
    const RunResult r = RunTool(args, dir / "in.csv");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ExpectSameBits(NumberRows(r.out, 0), want);
  }
}

// Input of some megabytes, so that it passes in many blocks, more than there
// are workers: the rows of InputRows, one a line, no final line end.
std::vector<std::string> InputLines(int rows, int inputs) {
  std::vector<std::string> lines;
  for (const auto& row : InputRows(rows, inputs)) lines.push_back(Joined(row));
  return lines;
}

std::string JoinedLines(const std::vector<std::string>& lines, const char* end) {
  std::string text;
  for (const std::string& line : lines) (text += line) += end;
  return text;
}

const char* const kDynamicWarning =
    "qenn: warning: a dynamic network advances one row at a time: evaluating on one thread, not ";

// Whatever the number of threads, the output is the same bytes: a header
// naming the inputs out of order beside a column that is ignored, quoted
// fields, CRLF line ends and blank lines for a network without dynamics; a
// dynamic one started in its steady state, its blocks in turn at the one
// network.
TEST_F(QennTool, EvalWritesTheBytesOfOneThreadForEveryThreadCount) {
  const std::vector<std::vector<double>> named = InputRows(60000, 3);
  std::string headed = "PI303,time,FIC101,\"TI 202\"\r\n";
  for (std::size_t r = 0; r < named.size(); ++r) {
    headed += Shortest(named[r][2]) + ",\"12:0" + std::to_string(r % 10) + ", Mon\"," +
              Shortest(named[r][0]) + " , " + Shortest(named[r][1]) + "\r\n";
    if (r % 1000 == 999) headed += "\r\n  \r\n";
  }
  const struct {
    const char* name;
    Builder build;
    std::string csv;
    std::vector<std::vector<double>> rows;
    bool init;
    int skip;  // header lines of the output
  } cases[] = {
      {"header, quotes, blank lines", BuildFeedForward, headed, named, false, 1},
      {"dynamic from its steady state", BuildDynamicWithFeedback,
       JoinedLines(InputLines(60000, 2), "\n"), InputRows(60000, 2), true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Store(c.build);
    WriteFile(dir / "in.csv", c.csv);
    CQeNN net;
    LoadNetwork(net, path);
    const bool dynamic = net.IsDynamic();
    std::string one, oneErr;
    for (int threads = 1; threads <= 15; ++threads) {
      SCOPED_TRACE(threads);
      std::vector<std::string> args = {"eval",      path,
                                       "--input",   dir / "in.csv",
                                       "--output",  dir / "out.csv",
                                       "--threads", std::to_string(threads)};
      if (c.init) args.push_back("--init");
      const RunResult r = RunTool(args);
      ASSERT_EQ(r.status, 0) << r.err;
      const std::string out = ReadFile(dir / "out.csv");
      if (threads == 1) {
        ExpectSameBits(NumberRows(out, c.skip), LibraryOutputs(path, c.rows, c.init));
        // Nothing, or the note that the static counterpart settles elsewhere.
        EXPECT_TRUE(r.err.empty() || r.err.rfind("qenn: note: ", 0) == 0) << r.err;
        one = out;
        oneErr = r.err;
        continue;
      }
      EXPECT_TRUE(out == one) << "the output differs from one thread's";
      const std::string warning =
          dynamic ? kDynamicWarning + std::to_string(threads) + "\n" : std::string();
      EXPECT_EQ(r.err, warning + oneErr);
    }
  }
}

// Every file name in the folder, sorted.
std::vector<std::string> Names(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A mistake anywhere gives, for every number of threads, the message of one
// thread naming its line, the same rows before it on standard output, and
// no output file (nor a temporary one) when the output is a file.
TEST_F(QennTool, EvalMistakesAreThoseOfOneThreadForEveryThreadCount) {
  const int rows = 40000;
  const struct {
    const char* name;
    Builder build;
    int inputs;
    int line;  // the line replaced by the mistake
    std::string mistake;
    std::string message;  // after "qenn: <input>:"
  } cases[] = {
      {"not a number, late", BuildFeedForward, 3, 30001, "1,x5,3",
       "30001:2: \"x5\" is not a number"},
      {"short row in the first block", BuildFeedForward, 3, 10, "1,2",
       "10: row has 2 columns, expected 3"},
      {"nan in the last row", BuildFeedForward, 3, rows, "1,2,nan",
       "40000:3: \"nan\" is not a finite number (--allow-nonfinite passes such rows on)"},
      {"quote not closed", BuildFeedForward, 3, 20000, "1,\"2,3",
       "20000:2: quote not closed on this line"},
      {"the first row", BuildFeedForward, 3, 1, "x,1,2", "1:1: \"x\" is not a number"},
      {"a line too long", BuildFeedForward, 3, 25000,
       std::string(qenn_tool::CsvReader::kMaxLine, '1'),
       "25000: line longer than " + std::to_string(qenn_tool::CsvReader::kMaxLine) + " bytes"},
      {"dynamic network, late", BuildDynamicWithFeedback, 2, 35001, "1,1e999",
       "35001:2: \"1e999\" is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Store(c.build);
    std::vector<std::string> lines = InputLines(rows, c.inputs);
    lines[c.line - 1] = c.mistake;
    WriteFile(dir / "in.csv", JoinedLines(lines, "\n"));
    const std::vector<std::string> before = Names(dir);
    const std::string message = "qenn: " + (dir / "in.csv") + ":" + c.message + "\n";
    CQeNN net;
    LoadNetwork(net, path);
    std::string one;
    for (int threads = 1; threads <= 15; ++threads) {
      SCOPED_TRACE(threads);
      const std::vector<std::string> args = {"eval",         path,        "--input",
                                             dir / "in.csv", "--threads", std::to_string(threads)};
      const std::string warning = net.IsDynamic() && threads > 1
                                      ? kDynamicWarning + std::to_string(threads) + "\n"
                                      : std::string();
      const RunResult shown = RunTool(args);
      EXPECT_EQ(shown.status, 1);
      EXPECT_EQ(shown.err, warning + message);
      if (threads == 1) {
        // Whole rows, none of them the mistake's or after it.
        EXPECT_TRUE(shown.out.empty() || shown.out.back() == '\n');
        EXPECT_LT(Lines(shown.out).size(), static_cast<std::size_t>(c.line));
        one = shown.out;
      } else {
        EXPECT_TRUE(shown.out == one) << "the rows before the mistake differ from one thread's";
      }

      std::vector<std::string> toFile = args;
      toFile.insert(toFile.end(), {"--output", dir / "out.csv"});
      const RunResult filed = RunTool(toFile);
      EXPECT_EQ(filed.status, 1);
      EXPECT_EQ(filed.err, warning + message);
      EXPECT_EQ(Names(dir), before) << "no output file, no temporary file";
    }
  }
}

// A producer that has gone quiet: a child process writes text into a pipe
// and then keeps it open, writing nothing more, for holdSeconds. The caller
// reads ReadEnd(); the writer is killed when the object goes.
class QuietProducer {
 public:
  QuietProducer(const std::string& text, unsigned holdSeconds) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    m_pid = fork();
    if (m_pid < 0) throw std::runtime_error("fork failed");
    if (m_pid == 0) {
      close(fds[0]);
      for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = write(fds[1], text.data() + done, text.size() - done);
        if (n <= 0) _exit(1);
        done += static_cast<std::size_t>(n);
      }
      sleep(holdSeconds);
      _exit(0);
    }
    close(fds[1]);
    m_read = fds[0];
  }
  ~QuietProducer() {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    close(m_read);
  }
  QuietProducer(const QuietProducer&) = delete;
  QuietProducer& operator=(const QuietProducer&) = delete;

  int ReadEnd() const { return m_read; }

 private:
  pid_t m_pid = -1;
  int m_read = -1;
};

// Far below how long the producers hold their input open: a tool that
// waits for them fails, one that hangs is killed.
constexpr unsigned kHoldSeconds = 30;
constexpr double kPromptSeconds = 10.0;

// Whole rows from the start of the outputs of every row before a mistake:
// those the command wrote out before it stopped.
void ExpectWholeRowsOf(const std::string& out, const std::string& before) {
  EXPECT_TRUE(out.empty() || out.back() == '\n');
  EXPECT_TRUE(before.compare(0, out.size(), out) == 0) << "not the outputs of the rows before";
}

// A mistake in a row ends the command at once, with the message it gives
// on a file, while the input stays open with nothing more to read: neither
// the first rows' reader nor the reading thread waits for the producer to
// write more or to close.
TEST_F(QennTool, EvalReportsAMistakeAtOnceWhileItsInputStaysOpen) {
  const struct {
    const char* name;
    Builder build;
    int inputs;
    int rows;
    int line;  // the line replaced by the mistake
    std::string mistake;
    std::string message;  // after "qenn: <stdin>:"
  } cases[] = {
      {"the first row", BuildFeedForward, 3, 10, 1, "x,1,2", "1:1: \"x\" is not a number"},
      {"a late row of a short input", BuildFeedForward, 3, 2000, 1500, "1,2",
       "1500: row has 2 columns, expected 3"},
      {"the last row, after many blocks", BuildFeedForward, 3, 60000, 60000, "1,x5,3",
       "60000:2: \"x5\" is not a number"},
      {"dynamic network, after many blocks", BuildDynamicWithFeedback, 2, 60000, 50001, "1,1e999",
       "50001:2: \"1e999\" is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Store(c.build);
    std::vector<std::string> lines = InputLines(c.rows, c.inputs);
    lines[c.line - 1] = c.mistake;
    // The rows after the mistake stay unwritten: the input ends in it.
    lines.resize(c.line);
    const std::string text = JoinedLines(lines, "\n");
    WriteFile(dir / "in.csv", text);
    lines.pop_back();
    WriteFile(dir / "before.csv", JoinedLines(lines, "\n"));
    const std::vector<std::string> files = Names(dir);
    CQeNN net;
    LoadNetwork(net, path);
    for (int threads : {1, 4}) {
      SCOPED_TRACE(threads);
      const std::vector<std::string> args = {"eval", path, "--threads", std::to_string(threads)};
      const std::string message =
          (net.IsDynamic() && threads > 1 ? kDynamicWarning + std::to_string(threads) + "\n"
                                          : std::string()) +
          "qenn: <stdin>:" + c.message + "\n";
      const RunResult closed = RunTool(args, dir / "in.csv");
      ASSERT_EQ(closed.err, message);
      const RunResult before = RunTool(args, dir / "before.csv");
      ASSERT_EQ(before.status, 0) << before.err;
      for (bool toFile : {false, true}) {
        SCOPED_TRACE(toFile ? "into a file" : "on standard output");
        const QuietProducer producer(text, kHoldSeconds);
        RunSetup setup;
        setup.stdinFd = producer.ReadEnd();
        setup.timeoutSeconds = 2 * kPromptSeconds;
        std::vector<std::string> run = args;
        if (toFile) run.insert(run.end(), {"--output", dir / "out.csv"});
        const RunResult r = RunToolWith(run, setup);
        ASSERT_FALSE(r.timedOut) << "the tool waited for the producer";
        EXPECT_LT(r.seconds, kPromptSeconds);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, message);
        if (toFile)
          EXPECT_EQ(Names(dir), files) << "no output file, no temporary file";
        else
          ExpectWholeRowsOf(r.out, before.out);
      }
    }
  }
}

// The same on a terminal, which never ends by itself: the rows typed so
// far are evaluated, and a mistake among them ends the command.
TEST_F(QennTool, EvalReportsAMistakeTypedOnATerminalAtOnce) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminal here: " << std::strerror(errno);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  int slave = -1;
  if (grantpt(master) == 0 && unlockpt(master) == 0) {
    const char* name = ptsname(master);
    if (name != nullptr) slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  if (slave < 0) {
    close(master);
    GTEST_SKIP() << "cannot open the pseudo-terminal's other side";
  }
  // Nobody reads the terminal's echo.
  termios mode{};
  ASSERT_EQ(tcgetattr(slave, &mode), 0);
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &mode), 0);
  const std::string text = "1,2,3\n4,5,6\n7,x,9\n";
  const std::string path = Store(BuildFeedForward);
  WriteFile(dir / "before.csv", "1,2,3\n4,5,6\n");
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    const std::vector<std::string> args = {"eval", path, "--threads", std::to_string(threads)};
    const RunResult before = RunTool(args, dir / "before.csv");
    ASSERT_EQ(write(master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    RunSetup setup;
    setup.stdinFd = slave;
    setup.timeoutSeconds = 2 * kPromptSeconds;
    const RunResult r = RunToolWith(args, setup);
    EXPECT_FALSE(r.timedOut) << "the tool waited for the terminal";
    EXPECT_LT(r.seconds, kPromptSeconds);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qenn: <stdin>:3:2: \"x\" is not a number\n");
    ExpectWholeRowsOf(r.out, before.out);
  }
  close(slave);
  close(master);
}

TEST_F(QennTool, EvalOfADynamicNetworkStaysOnOneThreadAndSaysSo) {
  const std::string path = Store(BuildDynamicWithFeedback);
  const std::vector<std::vector<double>> rows = InputRows(3000, 2);
  std::string csv;
  for (const auto& row : rows) csv += CsvRow(row);
  WriteFile(dir / "in.csv", csv);
  const RunResult r = RunTool({"eval", path, "--threads", "4"}, dir / "in.csv");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "qenn: warning: a dynamic network advances one row at a time: evaluating on one "
            "thread, not 4\n");
  ExpectSameBits(NumberRows(r.out, 0), LibraryOutputs(path, rows, false));
}

TEST_F(QennTool, EvalRefusesAThreadCountBelowOne) {
  const std::string path = Store(BuildFeedForward);
  WriteFile(dir / "in.csv", "1,2,3\n");
  const RunResult r = RunTool({"eval", path, "--threads", "0"}, dir / "in.csv");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("--threads"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(QennTool, EvalStartsFromTheSteadyStateOnlyWithInit) {
  // A dynamic network held at one input: from rest its outputs move, from
  // the steady state they stay where the first row put them.
  const std::string path = Store(BuildDynamic);
  WriteFile(dir / "in.csv", "1.5,-0.5\n1.5,-0.5\n1.5,-0.5\n");
  const RunResult rest = RunTool({"eval", path}, dir / "in.csv");
  const RunResult steady = RunTool({"eval", path, "--init"}, dir / "in.csv");
  ASSERT_EQ(rest.status, 0) << rest.err;
  ASSERT_EQ(steady.status, 0) << steady.err;
  const auto a = NumberRows(rest.out, 0);
  const auto b = NumberRows(steady.out, 0);
  ASSERT_EQ(a.size(), 3u);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_NE(a[0][0], a[2][0]);
  for (int k = 0; k < 2; ++k) EXPECT_NEAR(b[0][k], b[2][k], 1e-12 * (1 + std::fabs(b[0][k])));
}

TEST_F(QennTool, EvalMatchesHeaderColumnsToInputTagsWhereverTheyStand) {
  const std::string path = Store(BuildFeedForward);
  const std::vector<std::vector<double>> rows = InputRows(5, 3);
  // Inputs FIC101, "TI 202", PI303 stand in the order PI303, time, FIC101,
  // TI 202; the time column is text and ignored.
  std::string csv = "PI303,time,FIC101,\"TI 202\"\r\n";
  for (std::size_t r = 0; r < rows.size(); ++r)
    csv += Shortest(rows[r][2]) + ",12:0" + std::to_string(r) + "," + Shortest(rows[r][0]) + " , " +
           Shortest(rows[r][1]) + "\r\n";
  WriteFile(dir / "in.csv", csv + "\n");
  const RunResult r = RunTool({"eval", path, "--input", dir / "in.csv"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(Lines(r.out)[0], "AI401,FO502");
  ExpectSameBits(NumberRows(r.out, 1), LibraryOutputs(path, rows, false));
}

TEST_F(QennTool, EvalTakesHeaderColumnsInOrderWhenTheTagsNameNoInputs) {
  const std::string path = Store(BuildDynamic);  // no tags
  const std::vector<std::vector<double>> rows = InputRows(4, 2);
  std::string csv = "a,b\n";
  for (const auto& row : rows) csv += CsvRow(row);
  WriteFile(dir / "in.csv", csv);
  const RunResult r = RunTool({"eval", path, "--input", dir / "in.csv"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Lines(r.out)[0], "out0,out1");
  ExpectSameBits(NumberRows(r.out, 1), LibraryOutputs(path, rows, false));
}

TEST_F(QennTool, EvalOfNoRowsPrintsNothing) {
  const std::string path = Store(BuildFeedForward);
  WriteFile(dir / "in.csv", "\n  \n");
  const RunResult r = RunTool({"eval", path}, dir / "in.csv");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(QennTool, EvalPassesNonFiniteFieldsOnOnlyWhenAllowedAndPrintsNanWithoutASign) {
  const std::string path = Store(BuildFeedForward);
  WriteFile(dir / "in.csv", "1,2,3\nnan,2,3\n-nan,inf,3\n");
  const RunResult refused = RunTool({"eval", path, "--input", dir / "in.csv"});
  EXPECT_EQ(refused.status, 1);
  const RunResult r = RunTool({"eval", path, "--input", dir / "in.csv", "--allow-nonfinite"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "nan,nan");
  EXPECT_EQ(lines[2], "nan,nan");
  EXPECT_EQ(r.out.find("-nan"), std::string::npos);
}

TEST_F(QennTool, EvalReadsAHeaderAfterAByteOrderMark) {
  const std::string path = Store(BuildFeedForward);
  WriteFile(dir / "plain.csv", "PI303,FIC101,TI 202\n1,2,3\n");
  WriteFile(dir / "bom.csv", "\xEF\xBB\xBFPI303,FIC101,TI 202\n1,2,3\n");
  const RunResult plain = RunTool({"eval", path, "--input", dir / "plain.csv"});
  const RunResult bom = RunTool({"eval", path, "--input", dir / "bom.csv"});
  ASSERT_EQ(bom.status, 0) << bom.err;
  EXPECT_EQ(bom.out, plain.out);
  EXPECT_EQ(Lines(bom.out)[0], "AI401,FO502");
}

// d output k / d input p by central differences of the tool's own eval, one
// run a point so that a dynamic network starts each from the same state.
std::vector<std::vector<double>> DifferencesOfEval(const TempDir& dir, const std::string& path,
                                                   const std::vector<double>& x, bool init,
                                                   int outputs) {
  std::vector<std::vector<double>> d(outputs, std::vector<double>(x.size()));
  for (std::size_t p = 0; p < x.size(); ++p) {
    const double h = 1e-5 * (1.0 + std::fabs(x[p]));
    double y[2][8] = {};
    for (int side = 0; side < 2; ++side) {
      std::vector<double> xs = x;
      xs[p] += side == 0 ? h : -h;
      WriteFile(dir / "point.csv", CsvRow(xs));
      std::vector<std::string> args = {"eval", path, "--input", dir / "point.csv"};
      if (init) args.push_back("--init");
      const RunResult r = RunTool(args);
      EXPECT_EQ(r.status, 0) << r.err;
      const auto rows = NumberRows(r.out, 0);
      for (int k = 0; k < outputs; ++k) y[side][k] = rows.at(0).at(k);
    }
    for (int k = 0; k < outputs; ++k) d[k][p] = (y[0][k] - y[1][k]) / (2.0 * h);
  }
  return d;
}

// The matrix the tool printed: a header, then one labelled row an output.
std::vector<std::vector<double>> PrintedMatrix(const std::string& text) {
  std::vector<std::vector<double>> m;
  const std::vector<std::string> lines = Lines(text);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string> f = Fields(lines[i]);
    std::vector<double> row;
    for (std::size_t c = 1; c < f.size(); ++c) row.push_back(Number(f[c]));
    m.push_back(row);
  }
  return m;
}

void ExpectClose(const std::vector<std::vector<double>>& got,
                 const std::vector<std::vector<double>>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < want.size(); ++k) {
    ASSERT_EQ(got[k].size(), want[k].size());
    for (std::size_t p = 0; p < want[k].size(); ++p)
      EXPECT_NEAR(got[k][p], want[k][p], 1e-6 * (1.0 + std::fabs(want[k][p])))
          << "output " << k << " input " << p;
  }
}

struct PointCase {
  const char* name;
  Builder build;
  std::vector<double> at;
  int outputs;
  bool libraryEqual;  // also bit for bit the library's CalculateSensitivity
};

TEST_F(QennTool, SensitivityMatchesFiniteDifferencesOfEval) {
  const PointCase cases[] = {
      {"feed-forward, both sides scaled", BuildFeedForward, {1.5, -0.25, 4.0}, 2, true},
      // A self-fed layer and a feedback: every output's row must be the
      // derivative of this one step alone, untouched by the backward pass of
      // the row before.
      {"dynamic, one step from rest", BuildDynamicWithFeedback, {0.75, -1.5}, 2, false},
  };
  for (const PointCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Store(c.build);
    const std::string at = Joined(c.at);
    const RunResult r = RunTool({"sensitivity", path, "--at", at});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto printed = PrintedMatrix(r.out);
    ExpectClose(printed, DifferencesOfEval(dir, path, c.at, false, c.outputs));

    if (!c.libraryEqual) continue;
    // And exactly the library's own engineering-unit sensitivity.
    CQeNN net;
    LoadNetwork(net, path);
    QeMathLA::vector<double> x(static_cast<int>(c.at.size()), c.at.data());
    net.CalculateOutput(x);
    for (int k = 0; k < c.outputs; ++k) {
      QeMathLA::vector<double> s;
      net.CalculateSensitivity(k, true, s);
      for (int p = 0; p < s.size; ++p) EXPECT_TRUE(SameBits(printed[k][p], s[p]));
    }
  }
}

TEST_F(QennTool, SensitivityLabelsRowsAndColumnsWithTheChannelNames) {
  const std::string path = Store(BuildFeedForward);
  const RunResult r = RunTool({"sensitivity", path, "--at", "0,0,0"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "output,FIC101,TI 202,PI303");
  EXPECT_EQ(lines[1].rfind("AI401,", 0), 0u);
  EXPECT_EQ(lines[2].rfind("FO502,", 0), 0u);
}

TEST_F(QennTool, GainMatchesFiniteDifferencesOfTheSteadyState) {
  // eval --init of a single row is the steady state of that row, so its
  // differences are the steady-state gain.
  const std::string path = Store(BuildDynamic);
  const std::vector<double> at = {0.75, -1.5};
  const RunResult r = RunTool({"gain", path, "--at", "0.75,-1.5"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto gain = PrintedMatrix(r.out);
  ExpectClose(gain, DifferencesOfEval(dir, path, at, true, 2));

  // One step from rest is something else for this network.
  const RunResult s = RunTool({"sensitivity", path, "--at", "0.75,-1.5"});
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_GT(std::fabs(PrintedMatrix(s.out)[0][0] - gain[0][0]), 1e-3);
}

TEST_F(QennTool, GainOfAFeedForwardNetworkIsItsSensitivity) {
  const std::string path = Store(BuildFeedForward);
  const RunResult g = RunTool({"gain", path, "--at", "1,2,3"});
  const RunResult s = RunTool({"sensitivity", path, "--at", "1,2,3"});
  ASSERT_EQ(g.status, 0) << g.err;
  EXPECT_EQ(g.out, s.out);
}

struct SweepCase {
  const char* name;
  Builder build;
  int input, output;
  bool derivative;
  double from, to;
  int points;
  std::vector<double> at;  // empty: no --at, the inputs held at their scaling centres
};

// Point t of a sweep: the rule both front ends follow, ends exact.
double SweepX(double from, double to, int points, int t) {
  if (t == 0 || points < 2) return from;
  if (t == points - 1) return to;
  return from + (to - from) * t / (points - 1);
}

TEST_F(QennTool, SweepEqualsRunUnivariateInEngineeringUnits) {
  // Steps of a power of two: the library's accumulated sweep lands on the
  // same points, so one RunUnivariate of them all is the reference.
  const SweepCase cases[] = {
      {"values, scaled input", BuildFeedForward, 1, 0, false, -2.0, 3.0, 11, {0.5, 0.0, -1.0}},
      {"derivative, scaled input", BuildFeedForward, 0, 1, true, 4.0, -4.0, 9, {0.0, 1.0, 2.0}},
      {"one point", BuildFeedForward, 2, 1, false, 0.3, 7.0, 1, {0.0, 0.0, 0.0}},
      {"others held at their scaling centres", BuildFeedForward, 1, 1, false, -1.0, 1.0, 5, {}},
      {"dynamic network advancing a sample a point",
       BuildDynamic,
       1,
       1,
       false,
       -1.0,
       1.0,
       9,
       {0.25, 0.0}},
  };
  for (const SweepCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Store(c.build);
    std::vector<std::string> args = {"sweep",    path,
                                     "--input",  std::to_string(c.input),
                                     "--output", std::to_string(c.output),
                                     "--from",   Shortest(c.from),
                                     "--to",     Shortest(c.to),
                                     "--points", std::to_string(c.points)};
    if (!c.at.empty()) args.insert(args.end(), {"--at", Joined(c.at)});
    if (c.derivative) args.push_back("--derivative");
    const RunResult r = RunTool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto rows = NumberRows(r.out, 1);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(c.points));

    CQeNN net;
    LoadNetwork(net, path);
    const QeMathLA::vector<double>& mult = net.GetInScaleMult();
    const QeMathLA::vector<double>& bias = net.GetInScaleBias();
    std::vector<double> at = c.at;
    if (at.empty())
      for (int p = 0; p < mult.size; ++p) at.push_back(-bias[p] / mult[p]);
    const double low = c.from * mult[c.input] + bias[c.input];
    const double high = c.to * mult[c.input] + bias[c.input];
    QeMathLA::vector<double> in(static_cast<int>(at.size()), at.data());
    QeMathLA::vector<double> want;
    net.RunUnivariate(in, want, c.input, c.output, c.derivative, low, high, c.points);
    ASSERT_EQ(want.size, c.points);
    for (int t = 0; t < c.points; ++t) {
      EXPECT_TRUE(SameBits(rows[t][0], SweepX(c.from, c.to, c.points, t))) << "point " << t;
      EXPECT_TRUE(SameBits(rows[t][1], want[t])) << "point " << t;
    }
  }
}

TEST_F(QennTool, SweepPointsAreComputedNotAccumulatedAndEndExactly) {
  const std::string path = Store(BuildFeedForward);
  const std::string plot = dir / "curve.svg";
  const RunResult r = RunTool({"sweep", path, "--input", "0", "--output", "0", "--from", "0",
                               "--to", "50", "--points", "501", "--svg", plot});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto rows = NumberRows(r.out, 1);
  ASSERT_EQ(rows.size(), 501u);
  for (int t = 0; t < 501; ++t)
    EXPECT_TRUE(SameBits(rows[t][0], SweepX(0.0, 50.0, 501, t))) << "point " << t;
  EXPECT_EQ(Shortest(rows.back()[0]), "50");
  EXPECT_EQ(Shortest(rows[3][0]), "0.3");
  // The x axis ends at the last point, not at the next round tick past it.
  const std::string svg = ReadFile(plot);
  EXPECT_NE(svg.find("text-anchor=\"middle\">50</text>"), std::string::npos);
  EXPECT_EQ(svg.find("text-anchor=\"middle\">60</text>"), std::string::npos);

  // Without a plot the points stream: far more than a plot takes, in little memory.
  const RunResult many = RunTool({"sweep", path, "--input", "0", "--output", "0", "--from", "0",
                                  "--to", "1", "--points", "300000"});
  ASSERT_EQ(many.status, 0) << many.err;
  EXPECT_EQ(Lines(many.out).size(), 300001u);
}

TEST_F(QennTool, SweepTakesChannelNamesAndSaysWhereTheOtherInputsAreHeld) {
  const std::string path = Store(BuildFeedForward);
  const std::string byName = dir / "name.svg";
  const RunResult named = RunTool({"sweep", path, "--input", "TI 202", "--output", "FO502",
                                   "--from", "0", "--to", "1", "--points", "3", "--svg", byName});
  const RunResult indexed = RunTool({"sweep", path, "--input", "1", "--output", "1", "--from", "0",
                                     "--to", "1", "--points", "3"});
  ASSERT_EQ(named.status, 0) << named.err;
  ASSERT_EQ(indexed.status, 0) << indexed.err;
  EXPECT_EQ(named.out, indexed.out);
  // BuildFeedForward's scaling: centre -bias / mult of each input.
  EXPECT_NE(ReadFile(byName).find(">FO502 against TI 202, FIC101 = 2, PI303 = 0 (scaling "
                                  "centres)</text>"),
            std::string::npos)
      << ReadFile(byName);

  const std::string atPlot = dir / "at.svg";
  const RunResult at = RunTool({"sweep", path, "--input", "2", "--output", "0", "--from", "0",
                                "--to", "1", "--points", "3", "--at", "1.5,-2,0", "--svg", atPlot});
  ASSERT_EQ(at.status, 0) << at.err;
  EXPECT_NE(ReadFile(atPlot).find(">AI401 against PI303, FIC101 = 1.5, TI 202 = -2</text>"),
            std::string::npos);
}

TEST_F(QennTool, SweepHeaderNamesTheChannels) {
  const std::string path = Store(BuildFeedForward);
  const RunResult v = RunTool({"sweep", path, "--input", "2", "--output", "1", "--from", "0",
                               "--to", "1", "--points", "2"});
  const RunResult d = RunTool({"sweep", path, "--input", "2", "--output", "1", "--from", "0",
                               "--to", "1", "--points", "2", "--derivative"});
  ASSERT_EQ(v.status, 0) << v.err;
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(Lines(v.out)[0], "PI303,FO502");
  EXPECT_EQ(Lines(d.out)[0], "PI303,d(FO502)/d(PI303)");
}

bool HaveXmllint() {
  return std::system("command -v xmllint >/dev/null 2>&1") == 0;
}

TEST_F(QennTool, SweepDrawsAWellFormedSvgOfTheCurve) {
  if (!HaveXmllint()) GTEST_SKIP() << "xmllint not installed";
  const std::string path = Store(BuildFeedForward);
  const std::string plot = dir / "curve.svg";
  const RunResult r = RunTool({"sweep", path, "--input", "0", "--output", "0", "--from", "-3",
                               "--to", "3", "--points", "25", "--svg", plot});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string svg = ReadFile(plot);
  EXPECT_NE(svg.find("<polyline"), std::string::npos);
  EXPECT_NE(svg.find(">FIC101<"), std::string::npos);  // the x axis label
  EXPECT_EQ(std::system(("xmllint --noout " + ShellQuoted(plot)).c_str()), 0) << svg;
}

// Under AddressSanitizer the runtime library's own search for the plug-in
// does not see its RUNPATH (the sanitizer's dlopen wrapper is the caller):
// this process then loads the plug-in by its file name first, which the
// library's search by bare name finds, and the tool gets its folder through
// LD_LIBRARY_PATH. Elsewhere both find it as an installed host does.
void PreparePluginSearch() {
#if defined(__SANITIZE_ADDRESS__) && defined(QENN_POLNET_FILE)
  dlopen(QENN_POLNET_FILE, RTLD_NOW);
  setenv("LD_LIBRARY_PATH", std::filesystem::path(QENN_POLNET_FILE).parent_path().c_str(), 1);
#endif
}

TEST_F(QennTool, InfoOpensNetworksWithPolynomialLayers) {
  PreparePluginSearch();
  CQePluginLoader::LoadPendingPlugins();
  std::unique_ptr<CQeBaseLayer> probe(theLayerFactory.CreateNewLayer(L"CQePoly3Layer"));
  ASSERT_NE(probe, nullptr) << "the polynomial plug-in is not loaded";
  const std::string path = Store([](CQeNN& net) {
    Append(net, new CQeLayer(2));
    CQeBaseLayer* poly = theLayerFactory.CreateNewLayer(L"CQePoly3Layer");
    dynamic_cast<CQeLayer&>(*poly).SetNumPEs(3);
    Append(net, poly);
    Connect(net, 1, 0, 5, 0.5);
  });
  const RunResult r = RunTool({"info", path});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = Lines(r.out);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "layer 1: CQePoly3Layer, 3 PEs, constant no"),
            lines.end())
      << r.out;

  WriteFile(dir / "in.csv", "0.5,-1\n2,3\n");
  const RunResult e = RunTool({"eval", path, "--input", dir / "in.csv"});
  ASSERT_EQ(e.status, 0) << e.err;
  ExpectSameBits(NumberRows(e.out, 0), LibraryOutputs(path, {{0.5, -1.0}, {2.0, 3.0}}, false));
}

}  // namespace
