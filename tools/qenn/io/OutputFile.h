// Where a command writes: standard output or a named file, through one
// buffer the command fills and the file drains in large writes.
//
// A named file is a SafeFile: the new content goes to a temporary file that
// replaces the path only in Finish(), so a command that fails or throws
// leaves whatever the path held as it was (a device or a FIFO is written
// directly and never removed). Every failure to write, to flush or to close
// throws ToolError naming the destination, so a full disk or a closed pipe
// never ends a command with a silent partial result. Standard output cannot
// be taken back, but the command still exits with an error.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "io/SafeFile.h"

namespace qenn_tool {

class OutputFile {
 public:
  // path "" or "-": standard output. Otherwise the temporary file (or the
  // device) is opened now; throws ToolError when it cannot be.
  explicit OutputFile(const std::string& path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // The buffer to append to; Drain() passes it on once it is large.
  std::string& Buffer() { return m_buffer; }
  // Appends text; a large one goes out directly, without a copy.
  void Write(std::string_view text);
  // Writes the buffer out when it holds a block or more.
  void Drain() {
    if (m_buffer.size() >= kBlock) Flush();
  }
  // Writes everything and flushes; a named file then takes the place of
  // the path. Throws ToolError.
  void Finish();

  const std::string& Name() const { return m_name; }

 private:
  static constexpr std::size_t kBlock = std::size_t{1} << 16;

  void Flush();
  void Put(const char* data, std::size_t size);
  [[noreturn]] void Fail(int err);

  std::unique_ptr<SafeFile> m_file;  // null for standard output
  std::string m_name;
  std::string m_buffer;
};

// "<stdin>" / "<stdout>" for "-" or "", else the path itself: how messages
// name a command's input and output.
std::string StreamName(const std::string& path, bool input);

// Throws ToolError (usage) when the output (named by its option; "-" for
// standard output) is a regular file that is also one of the inputs ("-"
// for standard input), so that writing it would destroy what is still to be
// read. Called before anything is read or written; an output that does not
// exist yet, a device and a FIFO pass.
void RefuseOutputOverInput(const std::string& option, const std::string& output,
                           const std::vector<std::string>& inputs);

// Flushes standard output; throws ToolError when it or an earlier write to
// it failed, with the reason NoteStandardOutputError kept for an earlier
// one (stdio keeps only that a write failed, not why).
void FinishStandardOutput();
void NoteStandardOutputError(int err);

}  // namespace qenn_tool
