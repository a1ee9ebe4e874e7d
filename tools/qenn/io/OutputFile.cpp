/*
 * Collects a command's output in memory and passes it in blocks to a SafeFile or to stdout, the
 * choice resting on whether m_file is set. Finish() must come last: it sends the remaining text
 * and commits the file. Errors from either destination become ToolError under the name StreamName
 * gives. The first standard output error is kept for the whole process, because stdio remembers
 * only that one happened. RefuseOutputOverInput stands apart and compares files before a command
 * starts.
 */
#include "io/OutputFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "ToolError.h"

namespace qenn_tool {

std::string StreamName(const std::string& path, bool input) {
  if (path.empty() || path == "-") return input ? "<stdin>" : "<stdout>";
  return path;
}

OutputFile::OutputFile(const std::string& path) : m_name(StreamName(path, false)) {
  // Drain() acts only after the buffer has reached a block, so the spare block lets a caller
  // overshoot without a reallocation.
  m_buffer.reserve(2 * kBlock);
  if (path.empty() || path == "-") return;
  try {
    m_file = std::make_unique<SafeFile>(path);
  } catch (const std::system_error& e) {
    Fail(e.code().value());
  }
}

// Text still in the buffer is dropped here, and a SafeFile that was not committed removes its
// temporary file.
OutputFile::~OutputFile() = default;

void OutputFile::Fail(int err) {
  if (err == 0) err = EIO;  // a short write need not set errno
  throw ToolError(m_name + ": cannot write: " + std::strerror(err));
}

void OutputFile::Write(std::string_view text) {
  // With 60000 bytes held, 5000 more stay below 65536 and are appended; 6000 more send the 60000
  // out first and then start the emptied buffer. Flushing first keeps the order even when the new
  // text bypasses the buffer.
  if (m_buffer.size() + text.size() < kBlock) {
    m_buffer.append(text);
    return;
  }
  Flush();
  if (text.size() < kBlock)
    m_buffer.append(text);
  else
    Put(text.data(), text.size());
}

void OutputFile::Put(const char* data, std::size_t size) {
  if (m_file) {
    try {
      m_file->Write(data, size);
    } catch (const std::system_error& e) {
      Fail(e.code().value());
    }
  } else {
    // Cleared so that a short write which sets no errno is not blamed on an older error.
    errno = 0;
    const std::size_t put = std::fwrite(data, 1, size, stdout);
    if (put != size) {
      NoteStandardOutputError(errno);
      Fail(errno);
    }
  }
}

void OutputFile::Flush() {
  if (m_buffer.empty()) return;
  Put(m_buffer.data(), m_buffer.size());
  m_buffer.clear();
}

void OutputFile::Finish() {
  Flush();
  if (!m_file) {
    FinishStandardOutput();
    return;
  }
  try {
    m_file->Commit();
  } catch (const std::system_error& e) {
    Fail(e.code().value());
  }
  m_file.reset();
}

namespace {

int g_standardOutputError = 0;

}  // namespace

void NoteStandardOutputError(int err) {
  if (g_standardOutputError == 0) g_standardOutputError = err;
}

void FinishStandardOutput() {
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  // A flush can succeed although an earlier write failed; ferror still tells, and the noted error
  // gives the reason.
  int err = flushed ? g_standardOutputError : errno;
  if (err == 0) err = g_standardOutputError;
  if (!flushed || std::ferror(stdout))
    throw ToolError(std::string("<stdout>: cannot write: ") + std::strerror(err ? err : EIO));
}

namespace {

bool Identify(const std::string& path, int fd, struct stat& st) {
  // Standard streams have no path, so the descriptor is examined; this also sees a file the shell
  // redirected.
  if (path.empty() || path == "-") return ::fstat(fd, &st) == 0;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

void RefuseOutputOverInput(const std::string& option, const std::string& output,
                           const std::vector<std::string>& inputs) {
  struct stat out {};
  if (!Identify(output, STDOUT_FILENO, out) || !S_ISREG(out.st_mode)) return;
  for (const std::string& input : inputs) {
    struct stat in {};
    if (!Identify(input, STDIN_FILENO, in)) continue;
    // Device and inode together identify a file, so a match is found through links, different
    // spellings of the path, or a redirection.
    if (in.st_dev == out.st_dev && in.st_ino == out.st_ino)
      throw ToolError((output.empty() || output == "-" ? std::string("standard output")
                                                       : option + " " + output) +
                          " is the same file as the input " + StreamName(input, true) +
                          ", which writing would destroy",
                      ToolError::Usage);
  }
}

}  // namespace qenn_tool
