#include "io/InputFile.h"

#include <cerrno>
#include <cstring>

#include "ToolError.h"
#include "io/OutputFile.h"

namespace qenn_tool {

InputFile::InputFile(const std::string& path) : name_(StreamName(path, true)) {
  if (path.empty() || path == "-") {
    file_ = stdin;
    return;
  }
  file_ = std::fopen(path.c_str(), "rb");
  if (file_ == nullptr) {
    const int err = errno;
    throw ToolError(name_ + ": cannot open: " + std::strerror(err));
  }
  owned_ = true;
}

InputFile::~InputFile() {
  if (owned_) std::fclose(file_);
}

}  // namespace qenn_tool
