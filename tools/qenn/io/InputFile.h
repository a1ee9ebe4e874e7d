// Where a command reads: standard input or a named file.
//
// The file is opened by the constructor and closed by the destructor;
// standard input is never closed. Name() is how messages call the source
// ("<stdin>" or the path).
#pragma once

#include <cstdio>
#include <string>

namespace qenn_tool {

class InputFile {
 public:
  // path "" or "-": standard input. Otherwise the file is opened now;
  // throws ToolError naming it when it cannot be.
  explicit InputFile(const std::string& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  std::FILE* Get() const { return m_file; }
  const std::string& Name() const { return m_name; }

 private:
  std::FILE* m_file = nullptr;
  bool m_owned = false;
  std::string m_name;
};

}  // namespace qenn_tool
