// What a command leaves on the disk, through the built executable: every
// file of the test's folder is checked after each command (content, mode,
// kind, link target), so a failed command that touched an existing file, a
// temporary file left behind, or a link replaced by a file all show.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <qennrt/network/CQeNN.h>

#include "ToolTestSupport.h"

namespace {

using namespace tooltest;
namespace fs = std::filesystem;

// How ExpectState judges an entry, always on the entry itself: Link means the link as such,
// whatever its target holds, and Folder asks only that a directory is there, not what is in it.
enum class Kind { Missing, Regular, Link, Folder };

// One expected entry of the test's folder. The constructor's defaults loosen the check, so {"sub",
// Kind::Folder} is enough for a folder and {"new.qenn", Kind::Regular} accepts a regular file with
// whatever bytes and mode it has.
struct FileState {
  FileState(std::string n, Kind k = Kind::Regular, std::optional<std::string> c = std::nullopt,
            unsigned m = 0, std::string l = "")
      : name(std::move(n)), kind(k), content(std::move(c)), mode(m), linkTo(std::move(l)) {}

  std::string name;
  Kind kind;
  std::optional<std::string> content;  // Regular: the bytes; nullopt any
  unsigned mode;                       // Regular: permission bits; 0 any
  std::string linkTo;                  // Link: the target as stored
};

// One row of the table in the first test: a command, how it is run, and what must follow. Rows are
// filled by position, so a field added between others shifts the values of each row; one added at
// the end with a default does not.
struct FileCase {
  const char* name;
  std::vector<std::string> args;  // "{dir}" stands for the folder
  RunSetup::Stdout out = RunSetup::Stdout::Capture;
  long fileSizeLimit = 0;
  int status = 0;
  std::string message;            // the end of standard error, "{dir}" replaced
  // Matched by name against the fixture's states: a known name replaces that state, a new name
  // adds a file. Empty means that the folder must look exactly as it did before the command.
  std::vector<FileState> change;  // states other than the fixture's own
  std::string appendTo = "";      // Stdout::Append: the file standard output appends to
};

// Replaces "{dir}" until none is left, searching from the start again after each replacement; 5 is
// the length of the placeholder. With the folder /tmp/a, "{dir}/in.csv" becomes "/tmp/a/in.csv".
// The folder's own path must not contain "{dir}", or the loop would not end.
std::string Expand(std::string s, const std::string& dir) {
  for (std::size_t at; (at = s.find("{dir}")) != std::string::npos;) s.replace(at, 5, dir);
  return s;
}

// Old contents that no command here would write itself, so an output file that was overwritten or
// cut short differs from them.
const std::string kOldCsv = "old results\n";
const std::string kOldArchive = "an archive of earlier work\n";
const std::string kOldSvg = "<svg/>\n";
// Two columns, to fit the two inputs of the fixture's network.
const std::string kInput = "1,2\n3,4\n";

// Thirty rows computed without random numbers, so each fixture gets the same text. The header's
// names are the ones the train arguments select with --inputs and --outputs. Row 0 is made from
// the values 0, 1 and 0.
std::string TrainingData() {
  std::string csv = "u1,u2,y\n";
  for (int r = 0; r < 30; ++r)
    csv += Joined({std::sin(0.9 * r), std::cos(1.3 * r), std::sin(0.9 * r) - r * 0.1}) + "\n";
  return csv;
}

// The folder every case starts from, and the state of each of its files.
std::vector<FileState> MakeFixture(const TempDir& dir) {
  CQeNN net;
  BuildDynamic(net);  // 2 inputs, 2 outputs
  StoreNetwork(net, dir / "plain.qenn");
  // Three thousand rows give eval far more than 4096 bytes to write, so the case with that
  // file-size limit fails while writing and not for some mistake in the input.
  std::string many;
  for (int r = 0; r < 3000; ++r) many += std::to_string(r) + ",0.5\n";
  // The first row of bad.csv is valid and the "x" stands in row 2, field 2, which is the 2:2 of
  // the expected messages. The failure therefore comes after a good row has been read.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"in.csv", kInput},          {"bad.csv", "1,2\n3,x\n"}, {"many.csv", many},
      {"old.csv", kOldCsv},        {"old.qenn", kOldArchive}, {"old.svg", kOldSvg},
      {"data.csv", TrainingData()}};
  for (const auto& [name, text] : files) WriteFile(dir / name, text);
  // Two explicit modes, set with chmod because the umask does not affect it. A replacement file
  // created with default permissions instead of the old file's would show up against them.
  chmod((dir / "old.csv").c_str(), 0640);
  chmod((dir / "old.qenn").c_str(), 0600);
  // Relative targets are resolved from the folder that holds the link, so these stay inside the
  // test's folder.
  symlink("old.csv", (dir / "link.csv").c_str());
  symlink("in.csv", (dir / "link-in.csv").c_str());
  // The folder sub will exist but new.csv in it does not, so the link dangles and yet a command
  // writing through it can create the target.
  symlink("sub/new.csv", (dir / "dangling.csv").c_str());
  // A second name for the same inode, which comparing paths or resolving links would not reveal.
  // The file in.csv must have been written before this.
  link((dir / "in.csv").c_str(), (dir / "hard.csv").c_str());
  fs::create_directory(dir / "sub");

  std::vector<FileState> states;
  // The archive's bytes are not spelled out in the test, so the expected content is read back from
  // disk before a command runs.
  states.push_back({"plain.qenn", Kind::Regular, ReadFile(dir / "plain.qenn")});
  for (const auto& [name, text] : files) states.push_back({name, Kind::Regular, text});
  states.push_back({"hard.csv", Kind::Regular, kInput});
  states.push_back({"link.csv", Kind::Link, std::nullopt, 0, "old.csv"});
  states.push_back({"link-in.csv", Kind::Link, std::nullopt, 0, "in.csv"});
  states.push_back({"dangling.csv", Kind::Link, std::nullopt, 0, "sub/new.csv"});
  states.push_back({"sub", Kind::Folder});
  // Only these two files had their mode set above. The others keep 0, which leaves their mode
  // unchecked, since it depends on the umask of whoever runs the test.
  for (FileState& s : states) {
    if (s.name == "old.csv") s.mode = 0640;
    if (s.name == "old.qenn") s.mode = 0600;
  }
  return states;
}

// Every entry under the folder, "sub/new.csv" for one in sub.
std::vector<std::string> Entries(const TempDir& dir) {
  std::vector<std::string> names;
  // The iterator lists a dangling link like any other entry and does not descend into linked
  // folders, so links count once, under their own name.
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir.Path()))
    names.push_back(e.path().lexically_relative(dir.Path()).string());
  // Directory order is unspecified; callers sort their expected names too, so that the two lists
  // can be compared directly.
  std::sort(names.begin(), names.end());
  return names;
}

// Compares one entry on disk with its expected state. A failed ASSERT leaves only this function,
// so the caller goes on to check its remaining files and reports them as well.
void ExpectState(const TempDir& dir, const FileState& want) {
  SCOPED_TRACE(want.name);
  const std::string path = dir / want.name;
  struct stat st {};
  // lstat does not follow links. With stat, a link that had been replaced by a regular file would
  // look the same as the link, and a dangling one would look missing.
  const bool exists = lstat(path.c_str(), &st) == 0;
  switch (want.kind) {
    case Kind::Missing:
      EXPECT_FALSE(exists);
      return;
    case Kind::Folder:
      ASSERT_TRUE(exists);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      return;
    case Kind::Link:
      ASSERT_TRUE(exists);
      ASSERT_TRUE(S_ISLNK(st.st_mode));
      EXPECT_EQ(fs::read_symlink(path).string(), want.linkTo);
      return;
    case Kind::Regular:
      ASSERT_TRUE(exists);
      ASSERT_TRUE(S_ISREG(st.st_mode));
      if (want.content) {
        EXPECT_EQ(ReadFile(path), *want.content);
      }
      if (want.mode != 0) {
        // The mask drops the file type and keeps the permission, set-id and sticky bits: a st_mode
        // of 0100640 becomes 0640.
        EXPECT_EQ(st.st_mode & 07777, want.mode);
      }
      return;
  }
}

// Runs eval without --output and returns its standard output, the reference for what eval must put
// into a file. It throws when the command fails, so a broken reference stops the test instead of
// being compared as text.
std::string EvalOf(const std::string& network, const std::string& input) {
  const RunResult r = RunTool({"eval", network, "--input", input});
  if (r.status != 0) throw std::runtime_error(r.err);
  return r.out;
}

// Runs each row of the table in a fresh folder: build the fixture, apply the row's changes to the
// expected states, run the command, then compare exit status, error text, each file, and the full
// list of names. The last rows are successes, which show that the same checks do notice a replaced
// file.
TEST(QennOutputFiles, AFailedCommandLeavesEveryFileAsItWas) {
  const std::vector<std::string> evalIn = {"eval", "{dir}/plain.qenn", "--input", "{dir}/in.csv"};
  // Returns a copy of the base arguments with the extra ones appended, so rows cannot affect each
  // other; sweep and train below work the same way.
  auto eval = [&](std::vector<std::string> more) {
    std::vector<std::string> a = evalIn;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  const std::vector<std::string> sweepArgs = {
      "sweep", "{dir}/plain.qenn", "--input", "0", "--output", "1", "--from", "0", "--to",
      "1",     "--points",         "5"};
  auto sweep = [&](std::vector<std::string> more) {
    std::vector<std::string> a = sweepArgs;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  const std::vector<std::string> trainArgs = {
      "train",    "--data", "{dir}/data.csv", "--inputs", "u1,u2", "--outputs", "y",
      "--hidden", "2",      "--epochs",       "5"};
  auto train = [&](std::vector<std::string> more) {
    std::vector<std::string> a = trainArgs;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  const std::string sameFile = ", which writing would destroy\n";
  // Status 2 goes with an output that is also an input, 1 with the other failures. When standard
  // output breaks, sweep must leave no new plot, while train and demo keep the files they wrote,
  // so those rows list them as changes.
  const FileCase cases[] = {
      // A mistake in the input.
      {"failed eval keeps the results file",
       {"eval", "{dir}/plain.qenn", "--input", "{dir}/bad.csv", "--output", "{dir}/old.csv"},
       RunSetup::Stdout::Capture,
       0,
       1,
       "qenn: {dir}/bad.csv:2:2: \"x\" is not a number\n",
       {}},
      {"failed eval keeps the target of a link",
       {"eval", "{dir}/plain.qenn", "--input", "{dir}/bad.csv", "--output", "{dir}/link.csv"},
       RunSetup::Stdout::Capture,
       0,
       1,
       "qenn: {dir}/bad.csv:2:2: \"x\" is not a number\n",
       {}},
      {"failed eval creates nothing at a dangling link",
       {"eval", "{dir}/plain.qenn", "--input", "{dir}/bad.csv", "--output", "{dir}/dangling.csv"},
       RunSetup::Stdout::Capture,
       0,
       1,
       "qenn: {dir}/bad.csv:2:2: \"x\" is not a number\n",
       {}},
      {"failed train keeps the archive",
       {"train", "--data", "{dir}/bad.csv", "--inputs", "a", "--outputs", "b", "--hidden", "2",
        "--out", "{dir}/old.qenn"},
       RunSetup::Stdout::Capture,
       0,
       1,
       "qenn: {dir}/bad.csv:1: no column named \"a\" (the first row names: \"1\", \"2\")\n",
       {}},

      // A full disk.
      {"eval past the file-size limit keeps the results file",
       {"eval", "{dir}/plain.qenn", "--input", "{dir}/many.csv", "--output", "{dir}/old.csv"},
       RunSetup::Stdout::Capture,
       4096,
       1,
       "qenn: {dir}/old.csv: cannot write: File too large\n",
       {}},
      {"train past the file-size limit keeps the archive",
       train({"--out", "{dir}/old.qenn"}),
       RunSetup::Stdout::Capture,
       1024,
       1,
       "qenn: {dir}/old.qenn: cannot write: File too large\n",
       {}},

      // Standard output gone.
      {"sweep keeps the old plot when standard output fails",
       sweep({"--svg", "{dir}/old.svg"}),
       RunSetup::Stdout::BrokenPipe,
       0,
       1,
       "qenn: <stdout>: cannot write: Broken pipe\n",
       {}},
      {"sweep leaves no new plot when standard output fails",
       sweep({"--svg", "{dir}/new.svg"}),
       RunSetup::Stdout::BrokenPipe,
       0,
       1,
       "qenn: <stdout>: cannot write: Broken pipe\n",
       {}},
      {"train fails when its summary cannot be written",
       train({"--out", "{dir}/new.qenn"}),
       RunSetup::Stdout::BrokenPipe,
       0,
       1,
       "qenn: <stdout>: cannot write: Broken pipe\n",
       {{"new.qenn", Kind::Regular}}},
      {"demo fails when its steps cannot be written",
       {"demo", "--dir", "{dir}/demo"},
       RunSetup::Stdout::BrokenPipe,
       0,
       1,
       "qenn: <stdout>: cannot write: Broken pipe\n",
       {{"demo", Kind::Folder},
        {"demo/qenn-demo-sweep.svg", Kind::Regular},
        {"demo/qenn-demo.qenn", Kind::Regular}}},

      // An output that is one of the inputs.
      {"output that is the input",
       eval({"--output", "{dir}/in.csv"}),
       RunSetup::Stdout::Capture,
       0,
       2,
       "qenn: --output {dir}/in.csv is the same file as the input {dir}/in.csv" + sameFile,
       {}},
      {"output that links to the input",
       eval({"--output", "{dir}/link-in.csv"}),
       RunSetup::Stdout::Capture,
       0,
       2,
       "qenn: --output {dir}/link-in.csv is the same file as the input {dir}/in.csv" + sameFile,
       {}},
      {"output that is a hard link of the input",
       eval({"--output", "{dir}/hard.csv"}),
       RunSetup::Stdout::Capture,
       0,
       2,
       "qenn: --output {dir}/hard.csv is the same file as the input {dir}/in.csv" + sameFile,
       {}},
      {"output that is the network",
       eval({"--output", "{dir}/plain.qenn"}),
       RunSetup::Stdout::Capture,
       0,
       2,
       "qenn: --output {dir}/plain.qenn is the same file as the input {dir}/plain.qenn" + sameFile,
       {}},
      {"train --out that is the data",
       train({"--out", "{dir}/data.csv"}),
       RunSetup::Stdout::Capture,
       0,
       2,
       "qenn: --out {dir}/data.csv is the same file as the input {dir}/data.csv" + sameFile,
       {}},
      {"sweep --svg that is the network",
       sweep({"--svg", "{dir}/plain.qenn"}),
       RunSetup::Stdout::Capture,
       0,
       2,
       "qenn: --svg {dir}/plain.qenn is the same file as the input {dir}/plain.qenn" + sameFile,
       {}},
      {"info appending to its own network",
       {"info", "{dir}/plain.qenn"},
       RunSetup::Stdout::Append,
       0,
       2,
       "qenn: standard output is the same file as the input {dir}/plain.qenn" + sameFile,
       {},
       "{dir}/plain.qenn"},
      {"eval appending to its own input",
       {"eval", "{dir}/plain.qenn", "--input", "{dir}/link-in.csv"},
       RunSetup::Stdout::Append,
       0,
       2,
       "qenn: standard output is the same file as the input {dir}/link-in.csv" + sameFile,
       {},
       "{dir}/in.csv"},
      {"output that is a folder",
       eval({"--output", "{dir}/sub"}),
       RunSetup::Stdout::Capture,
       0,
       1,
       "qenn: {dir}/sub: cannot write: Is a directory\n",
       {}},

      // Success: the new content takes the place of the old.
      {"eval replaces the results file and keeps its mode",
       eval({"--output", "{dir}/old.csv"}),
       RunSetup::Stdout::Capture,
       0,
       0,
       "",
       {{"old.csv", Kind::Regular, "{eval}", 0640}}},
      {"eval through a link replaces its target",
       eval({"--output", "{dir}/link.csv"}),
       RunSetup::Stdout::Capture,
       0,
       0,
       "",
       {{"old.csv", Kind::Regular, "{eval}", 0640}}},
      {"eval through a dangling link creates its target",
       eval({"--output", "{dir}/dangling.csv"}),
       RunSetup::Stdout::Capture,
       0,
       0,
       "",
       {{"sub/new.csv", Kind::Regular, "{eval}"}}},
      {"train replaces the archive and keeps its mode",
       train({"--out", "{dir}/old.qenn"}),
       RunSetup::Stdout::Capture,
       0,
       0,
       "",
       {{"old.qenn", Kind::Regular, std::nullopt, 0600}}},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    std::vector<FileState> want = MakeFixture(dir);
    // Computed in this row's own folder before the command under test runs, from the same network
    // and input that the eval rows use.
    const std::string evalOut = EvalOf(dir / "plain.qenn", dir / "in.csv");
    // Taken by value because the "{eval}" marker is replaced in the copy; the real output is known
    // only at run time.
    for (FileState change : c.change) {
      if (change.content && *change.content == "{eval}") change.content = evalOut;
      bool replaced = false;
      for (FileState& s : want)
        if (s.name == change.name) {
          // The whole state is replaced, not merged, so a change has to repeat the mode it
          // expects, as the old.csv rows do with 0640. The row that writes through link.csv
          // changes only old.csv; the link's own state stays in the list and is still checked.
          s = change;
          replaced = true;
        }
      // Reached for files the fixture does not have, such as sub/new.csv, created through the
      // dangling link.
      if (!replaced) want.push_back(change);
    }

    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(Expand(a, dir.Path()));
    RunSetup setup;
    setup.out = c.out;
    setup.fileSizeLimit = c.fileSizeLimit;
    setup.appendPath = Expand(c.appendTo, dir.Path());
    const RunResult r = RunToolWith(args, setup);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status != 0) {
      // Training progress may come first; the failure is the one last line.
      const std::string want = Expand(c.message, dir.Path());
      // The subtraction below is unsigned and would wrap if the error text were shorter than the
      // message, so this check ends the test first.
      ASSERT_GE(r.err.size(), want.size()) << r.err;
      EXPECT_EQ(r.err.substr(r.err.size() - want.size()), want);
      // The first "qenn: " in the output must be where the message starts. With 120 bytes of
      // output and a 50-byte message that is offset 70; an earlier error line would put it lower
      // and fail.
      EXPECT_EQ(r.err.find("qenn: "), r.err.size() - want.size()) << r.err;
    }

    std::vector<std::string> names;
    for (const FileState& s : want) {
      ExpectState(dir, s);
      if (s.kind != Kind::Missing) names.push_back(s.name);
    }
    std::sort(names.begin(), names.end());
    // ExpectState looks only at names it is given, so a stray file can be found only by comparing
    // the complete listing.
    EXPECT_EQ(Entries(dir), names) << "no temporary file may be left, no other file touched";
  }
}

// A command ended by a signal while it writes removes its temporary file:
// the results file stays as it was and nothing is left beside it.
TEST(QennOutputFiles, ASignalRemovesTheTemporaryFile) {
  const TempDir dir;
  const std::vector<FileState> want = MakeFixture(dir);
  // The child reads rows from rows[0] as its standard input; the test holds rows[1] and so decides
  // when the input ends.
  int rows[2];
  ASSERT_EQ(pipe(rows), 0);
  // There is no --input here, so eval takes its rows from standard input.
  std::vector<std::string> argv = {QENN_TOOL_EXE, "eval", dir / "plain.qenn", "--output",
                                   dir / "old.csv"};
  // These pointers lead into the strings of argv, which must stay unchanged until execv. The
  // closing null pointer is how execv finds the end of the list.
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(rows[0], 0);
    // If the child kept this copy of the write end, it would hold its own input open and could
    // never see the end of it.
    close(rows[1]);
    // An ignored signal stays ignored across execv, so the default action is restored in case the
    // test itself was started with SIGTERM ignored.
    signal(SIGTERM, SIG_DFL);
    execv(cargv[0], cargv.data());
    // Reached only if execv fails. _exit leaves without running the exit handlers or destructors
    // of the copied test process, such as the one of dir.
    _exit(127);
  }
  close(rows[0]);
  // One row, and the input kept open: the tool waits for more with its
  // temporary file open.
  ASSERT_EQ(write(rows[1], "1,2\n", 4), 4);
  auto temporaries = [&] {
    int n = 0;
    // rfind with position 0 tests for a prefix. Names are relative to the folder, so only a
    // temporary file directly beside old.csv is counted.
    for (const std::string& name : Entries(dir)) n += name.rfind(".old.csv.", 0) == 0 ? 1 : 0;
    return n;
  };
  // Polls about once a millisecond, for some three seconds at most, and goes on as soon as the
  // file appears. Signalling before that would test nothing, so the count is checked again before
  // the kill.
  for (int wait = 0; wait < 3000 && temporaries() == 0; ++wait) usleep(1000);
  EXPECT_EQ(temporaries(), 1);
  kill(pid, SIGTERM);
  int raw = 0;
  ASSERT_EQ(waitpid(pid, &raw, 0), pid);
  // Closed only after the child is gone. Closing it earlier would end the input, and eval could
  // then finish normally and replace old.csv.
  close(rows[1]);
  // The command must die of the signal itself; one that tidied up and then exited with an ordinary
  // status would fail here.
  ASSERT_TRUE(WIFSIGNALED(raw));
  EXPECT_EQ(WTERMSIG(raw), SIGTERM);
  std::vector<std::string> names;
  for (const FileState& state : want) {
    ExpectState(dir, state);
    names.push_back(state.name);
  }
  std::sort(names.begin(), names.end());
  // Equal lists show that the temporary file counted above is gone.
  EXPECT_EQ(Entries(dir), names);
}

// A FIFO or a device is written directly, and stays what it is whether the
// command succeeds or fails.
TEST(QennOutputFiles, AFifoOrADeviceIsWrittenDirectlyAndNeverRemoved) {
  const TempDir dir;
  MakeFixture(dir);
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const std::string want = EvalOf(dir / "plain.qenn", dir / "in.csv");
  for (const char* input : {"in.csv", "bad.csv"}) {
    SCOPED_TRACE(input);
    std::string got;
    // Opening a FIFO blocks until the other end is opened too, so the reader needs its own thread
    // while the tool runs. It also relies on the tool opening the FIFO when the input is bad;
    // otherwise the join would wait forever.
    std::thread reader([&] { got = ReadFile(fifo); });
    const RunResult r =
        RunTool({"eval", dir / "plain.qenn", "--input", dir / input, "--output", fifo});
    // After the join the reader has finished with got, so the checks below can read it without a
    // lock.
    reader.join();
    struct stat st {};
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    if (std::string(input) == "in.csv") {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(got, want);
    } else {
      EXPECT_EQ(r.status, 1);
      // The first row of bad.csv is valid, yet no part of its result may reach the reader once the
      // command fails.
      EXPECT_EQ(got, "");
    }
  }
  // A character device of the test's own: the null device's node made in
  // the folder, where the process may make one (as root, as in CI).
  const std::string device = dir / "null";
  // On Linux, character device 1:3 is the null device. Making a node normally needs privilege, so
  // a refusal skips the rest; the FIFO checks have already run by then.
  if (mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0)
    GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
  for (const char* input : {"in.csv", "bad.csv"}) {
    SCOPED_TRACE(input);
    const RunResult r =
        RunTool({"eval", dir / "plain.qenn", "--input", dir / input, "--output", device});
    EXPECT_EQ(r.status, std::string(input) == "in.csv" ? 0 : 1) << r.err;
    struct stat st {};
    ASSERT_EQ(lstat(device.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    // The device number is compared as well as the type, so a different character device in its
    // place would be noticed.
    EXPECT_EQ(st.st_rdev, makedev(1, 3));
  }
}

}  // namespace
