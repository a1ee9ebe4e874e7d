#include "io/OutputFile.h"

#include <cerrno>
#include <cstring>

#include "ToolError.h"

namespace qenn_tool {

std::string StreamName(const std::string& path, bool input) {
  if (path.empty() || path == "-") return input ? "<stdin>" : "<stdout>";
  return path;
}

OutputFile::OutputFile(const std::string& path) : name_(StreamName(path, false)) {
  buffer_.reserve(2 * kBlock);
  if (path.empty() || path == "-") {
    file_ = stdout;
    return;
  }
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) {
    const int err = errno;
    throw ToolError(name_ + ": cannot write: " + std::strerror(err));
  }
  path_ = path;
}

OutputFile::~OutputFile() {
  if (finished_) return;
  if (!path_.empty()) {
    std::fclose(file_);
    std::remove(path_.c_str());
  }
}

void OutputFile::Fail(const char* what, int err) {
  if (err == 0) err = EIO;  // a short write need not set errno
  throw ToolError(name_ + ": " + what + ": " + std::strerror(err));
}

void OutputFile::Flush() {
  if (buffer_.empty()) return;
  const std::size_t put = std::fwrite(buffer_.data(), 1, buffer_.size(), file_);
  if (put != buffer_.size()) Fail("cannot write", errno);
  buffer_.clear();
}

void OutputFile::Finish() {
  Flush();
  if (std::fflush(file_) != 0) Fail("cannot write", errno);
  if (!path_.empty()) {
    std::FILE* f = file_;
    finished_ = true;  // closed below either way
    if (std::fclose(f) != 0) {
      const int err = errno;
      std::remove(path_.c_str());
      Fail("cannot write", err);
    }
  } else {
    finished_ = true;
  }
}

}  // namespace qenn_tool
