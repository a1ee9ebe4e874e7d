// Where a command writes: standard output or a named file, through one
// buffer the command fills and the file drains in large writes.
//
// Every failure to write, to flush or to close throws ToolError naming the
// destination, so a full disk or a closed pipe never ends a command with a
// silent partial result. A named file that was opened but not finished
// (the command failed, or threw) is removed again by the destructor, so a
// failed command leaves no half-written file behind; standard output cannot
// be taken back, but the command still exits with an error.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace qenn_tool {

class OutputFile {
 public:
  // path "" or "-": standard output. Otherwise the file is created (or
  // truncated) now; throws ToolError when it cannot be.
  explicit OutputFile(const std::string& path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // The buffer to append to; Drain() passes it on once it is large.
  std::string& Buffer() { return buffer_; }
  void Write(std::string_view text) {
    buffer_.append(text);
    Drain();
  }
  // Writes the buffer out when it holds a block or more.
  void Drain() {
    if (buffer_.size() >= kBlock) Flush();
  }
  // Writes everything, flushes and closes a named file. Throws ToolError.
  void Finish();

  const std::string& Name() const { return name_; }

 private:
  static constexpr std::size_t kBlock = std::size_t{1} << 16;

  void Flush();
  [[noreturn]] void Fail(const char* what, int err);

  std::FILE* file_ = nullptr;
  std::string path_;  // empty for standard output
  std::string name_;
  std::string buffer_;
  bool finished_ = false;
};

// "<stdin>" / "<stdout>" for "-" or "", else the path itself: how messages
// name a command's input and output.
std::string StreamName(const std::string& path, bool input);

}  // namespace qenn_tool
