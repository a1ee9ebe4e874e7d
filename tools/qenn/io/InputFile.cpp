/*
 * Picks standard input or opens the named file, failing in the constructor rather than at the
 * first read.
 */
#include "io/InputFile.h"

#include <cerrno>
#include <cstring>

#include "ToolError.h"
#include "io/OutputFile.h"

namespace qenn_tool {

InputFile::InputFile(const std::string& path) : m_name(StreamName(path, true)) {
  if (path.empty() || path == "-") {
    m_file = stdin;
    return;
  }
  m_file = std::fopen(path.c_str(), "rb");
  if (m_file == nullptr) {
    // Saved first, since building the message may change errno.
    const int err = errno;
    throw ToolError(m_name + ": cannot open: " + std::strerror(err));
  }
  m_owned = true;
}

InputFile::~InputFile() {
  if (m_owned) std::fclose(m_file);
}

}  // namespace qenn_tool
