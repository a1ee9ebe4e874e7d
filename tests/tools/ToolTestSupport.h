// Running the qenn executable from a test, and the small networks the tool
// tests store and hand to it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <qennrt/elements/CQeConnection.h>
#include <qennrt/elements/CQeLayer.h>
#include <qennrt/elements/CQeTanhLayer.h>
#include <qennrt/mathla/QeMathLA.h>
#include <qennrt/network/CQeNN.h>
#include <qennrt/persistence/QeRTArchive.h>
#include <qennrt/persistence/QeTagArray.h>

namespace tooltest {

// A fresh folder, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qenn-tool-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string operator/(const std::string& name) const { return (m_path / name).string(); }
  std::string Path() const { return m_path.string(); }

 private:
  std::filesystem::path m_path;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

inline std::string ShellQuoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'')
      q += "'\\''";
    else
      q += c;
  }
  return q + "'";
}

struct RunResult {
  int status = -1;  // exit status; 128 + signal when the tool was killed
  std::string out;
  std::string err;
  double seconds = 0.0;   // from start to exit (RunToolWith)
  bool timedOut = false;  // killed past RunSetup::timeoutSeconds
};

// Passed as stdoutPath: the tool runs with its standard output closed.
inline const std::string kClosedStdout = "<closed>";

// Runs the tool with args; standard input from stdinPath (or /dev/null),
// standard output into stdoutPath when given (it is then not captured).
inline RunResult RunTool(const std::vector<std::string>& args, const std::string& stdinPath = "",
                         const std::string& stdoutPath = "") {
  const TempDir scratch;
  const std::string outPath = stdoutPath.empty() ? (scratch / "out") : stdoutPath;
  const std::string errPath = scratch / "err";
  std::string command = ShellQuoted(QENN_TOOL_EXE);
  for (const std::string& a : args) {
    command += ' ';
    command += ShellQuoted(a);
  }
  command += " <";
  command += ShellQuoted(stdinPath.empty() ? "/dev/null" : stdinPath);
  if (stdoutPath == kClosedStdout) {
    command += " >&-";
  } else {
    command += " >";
    command += ShellQuoted(outPath);
  }
  command += " 2>";
  command += ShellQuoted(errPath);
  const int raw = std::system(command.c_str());
  RunResult r;
  if (raw != -1 && WIFEXITED(raw)) r.status = WEXITSTATUS(raw);
  if (stdoutPath.empty()) r.out = ReadFile(outPath);  // else not captured
  r.err = ReadFile(errPath);
  return r;
}

// How RunToolWith starts the tool.
struct RunSetup {
  // Append: standard output appends to appendPath, which the caller owns.
  enum class Stdout { Capture, BrokenPipe, Append };
  std::string stdinPath;  // "" /dev/null
  int stdinFd = -1;       // when not negative, standard input instead of stdinPath
  Stdout out = Stdout::Capture;
  // RLIMIT_FSIZE of the tool in bytes, 0 none: a write past it fails with
  // EFBIG (SIGXFSZ is ignored), a full disk that the test owns.
  long fileSizeLimit = 0;
  std::string appendPath;
  // Not empty: the tool is interrupted (SIGINT, its default action
  // restored) once its standard error holds this, or after 30 s without it.
  std::string interruptOn;
  // When positive, the tool is killed (SIGKILL) once it has run this long,
  // so a tool that hangs fails the test instead of stopping it.
  double timeoutSeconds = 0.0;
};

// Runs the tool as RunTool does, with the standard output, limits and interrupt of
// setup. Stdout::BrokenPipe: the write end of a pipe whose read end is
// already closed, SIGPIPE ignored, so every write fails with EPIPE.
inline RunResult RunToolWith(const std::vector<std::string>& args, const RunSetup& setup) {
  const TempDir scratch;
  const std::string outPath = scratch / "out";
  const std::string errPath = scratch / "err";
  int pipeFds[2] = {-1, -1};
  if (setup.out == RunSetup::Stdout::BrokenPipe) {
    if (pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
    close(pipeFds[0]);
  }
  std::vector<std::string> argv = {QENN_TOOL_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const std::string in = setup.stdinPath.empty() ? "/dev/null" : setup.stdinPath;
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int i = setup.stdinFd >= 0 ? setup.stdinFd : open(in.c_str(), O_RDONLY);
    const int o = setup.out == RunSetup::Stdout::BrokenPipe ? pipeFds[1]
                  : setup.out == RunSetup::Stdout::Append
                      ? open(setup.appendPath.c_str(), O_WRONLY | O_APPEND)
                      : open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (i < 0 || o < 0 || e < 0) _exit(126);
    dup2(i, 0);
    dup2(o, 1);
    dup2(e, 2);
    signal(SIGPIPE, SIG_IGN);
    if (!setup.interruptOn.empty()) signal(SIGINT, SIG_DFL);
    if (setup.fileSizeLimit > 0) {
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{static_cast<rlim_t>(setup.fileSizeLimit),
                         static_cast<rlim_t>(setup.fileSizeLimit)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  if (pipeFds[1] >= 0) close(pipeFds[1]);
  RunResult r;
  const auto start = std::chrono::steady_clock::now();
  const auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  if (!setup.interruptOn.empty()) {
    for (int wait = 0;
         wait < 3000 && ReadFile(errPath).find(setup.interruptOn) == std::string::npos; ++wait)
      usleep(10000);
    kill(pid, SIGINT);
  }
  int raw = 0;
  if (setup.timeoutSeconds > 0.0) {
    for (;;) {
      const pid_t done = waitpid(pid, &raw, WNOHANG);
      if (done == pid) break;
      if (done == 0 && elapsed() > setup.timeoutSeconds) {
        kill(pid, SIGKILL);
        r.timedOut = true;
        while (waitpid(pid, &raw, 0) < 0) {
        }
        break;
      }
      usleep(2000);
    }
  } else {
    while (waitpid(pid, &raw, 0) < 0) {
    }
  }
  r.seconds = elapsed();
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  if (setup.out == RunSetup::Stdout::Capture) r.out = ReadFile(outPath);
  r.err = ReadFile(errPath);
  return r;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = line.find(',', start);
    fields.push_back(
        line.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return fields;
    start = comma + 1;
  }
}

inline double Number(const std::string& text) {
  double x = 0.0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), x);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size())
    throw std::runtime_error("not a number: " + text);
  return x;
}

// The numeric rows of CSV text, skipping the first `skip` lines.
inline std::vector<std::vector<double>> NumberRows(const std::string& text, int skip) {
  std::vector<std::vector<double>> rows;
  const std::vector<std::string> lines = Lines(text);
  for (std::size_t i = skip; i < lines.size(); ++i) {
    std::vector<double> row;
    for (const std::string& f : Fields(lines[i])) row.push_back(Number(f));
    rows.push_back(row);
  }
  return rows;
}

inline bool SameBits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

inline std::string Shortest(double x) {
  char buffer[32];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, x);
  return std::string(buffer, r.ptr);
}

inline std::string CsvRow(const std::vector<double>& values) {
  std::string s;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) s += ',';
    s += Shortest(values[i]);
  }
  s += '\n';
  return s;
}

// Numbers joined by commas, without a line end.
inline std::string Joined(const std::vector<double>& values) {
  std::string s = CsvRow(values);
  s.pop_back();
  return s;
}

// Reproducible weights in [-scale, scale] that do not touch rand().
inline double Weight(int k, double scale) {
  return scale * std::sin(0.71 * k + 0.3);
}

inline void Append(CQeNN& net, CQeBaseLayer* layer) {
  boost::shared_ptr<CQeBaseLayer> p(layer);
  net.AppendLayer(p);
}

// Full connection (i <- j) with reproducible weights from `seed`.
inline void Connect(CQeNN& net, int i, int j, int seed, double scale,
                    CQeConnection::ConnectionScheme scheme = CQeConnection::FullConnection) {
  net.CreateConnection(i, j, 6, scheme);
  QeMathLA::matrix<double>& w = net.GetConnectionMatrix(i, j, 0);
  for (int r = 0; r < w.Rows(); ++r)
    for (int c = 0; c < w.Cols(); ++c) w(r, c) = Weight(seed + 7 * r + c, scale);
}

inline void SetScaling(CQeNN& net, std::vector<double> inMult, std::vector<double> inBias,
                       std::vector<double> outMult, std::vector<double> outBias) {
  QeMathLA::vector<double> im(static_cast<int>(inMult.size()), inMult.data());
  QeMathLA::vector<double> ib(static_cast<int>(inBias.size()), inBias.data());
  QeMathLA::vector<double> om(static_cast<int>(outMult.size()), outMult.data());
  QeMathLA::vector<double> ob(static_cast<int>(outBias.size()), outBias.data());
  net.SetInputScaling(im, ib);
  net.SetOutputScaling(om, ob);
}

inline void SetTags(CQeNN& net, const std::vector<std::string>& names) {
  QeTagArray tags;
  for (const std::string& n : names) tags.AddTag(n);
  net.SetTagArray(tags);
}

// 3 inputs (identity) -> 4 tanh -> 2 outputs (identity), feed-forward, with
// scaling on both sides and tags naming every channel.
inline void BuildFeedForward(CQeNN& net) {
  Append(net, new CQeLayer(3));
  Append(net, new CQeTanhLayer(4));
  Append(net, new CQeLayer(2));
  Connect(net, 1, 0, 1, 0.8);
  Connect(net, 2, 1, 40, 1.2);
  SetScaling(net, {0.5, 2.0, 0.1}, {-1.0, 0.25, 0.0}, {0.2, 4.0}, {0.1, -3.0});
  net.SetPeriod(15);
  SetTags(net, {"FIC101", "TI 202", "PI303", "AI401", "FO502"});
}

// 2 inputs -> 3 tanh -> 3 identity state PEs fed by themselves (corresponding,
// weights below 1) -> 2 outputs, plus a connection from the output back into
// the hidden layer. Input scaling only; no tags.
inline void BuildDynamic(CQeNN& net) {
  Append(net, new CQeLayer(2));
  Append(net, new CQeTanhLayer(3));
  Append(net, new CQeLayer(3));
  Append(net, new CQeLayer(2));
  Connect(net, 1, 0, 3, 0.9);
  Connect(net, 2, 1, 11, 1.0);
  Connect(net, 2, 2, 0, 1.0, CQeConnection::CorrespondingConnection);
  QeMathLA::matrix<double>& self = net.GetConnectionMatrix(2, 2, 0);
  self(0, 0) = 0.5;
  self(0, 1) = 0.25;
  self(0, 2) = -0.4;
  Connect(net, 3, 2, 23, 0.7);
  QeMathLA::vector<double> mult(2), bias(2);
  mult[0] = 0.25;
  mult[1] = 2.0;
  bias[0] = 0.5;
  bias[1] = -1.0;
  net.SetInputScaling(mult, bias);
}

// As BuildDynamic, and a feedback connection from the output into the
// hidden layer, so that the steady state is no longer the static network's.
inline void BuildDynamicWithFeedback(CQeNN& net) {
  BuildDynamic(net);
  Connect(net, 1, 3, 31, 0.3);
}

inline void StoreNetwork(CQeNN& net, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  {
    QeRTArchive ar(static_cast<std::ostream&>(out));
    net.Serialize(ar);
    ar.Close();
  }
  out.close();
  if (!out) throw std::runtime_error("cannot store " + path);
}

inline void LoadNetwork(CQeNN& net, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  QeRTArchive ar(static_cast<std::istream&>(in));
  net.Serialize(ar);
}

}  // namespace tooltest
