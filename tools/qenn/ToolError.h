// The one exception the tool's pieces throw for a mistake of the user's.
//
// The message is a complete sentence fragment that already names the file,
// line and column where they apply; main prints it on one line after
// "qenn: " and exits with the code. Usage mistakes (an option out of range)
// exit with 2, like the command-line parser's own; everything found in the
// files exits with 1.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace qenn_tool {

class ToolError : public std::runtime_error {
 public:
  enum Code { Failure = 1, Usage = 2 };

  explicit ToolError(const std::string& message, Code code = Failure)
      : std::runtime_error(message), m_code(code) {}

  Code GetCode() const noexcept { return m_code; }

 private:
  Code m_code;
};

// s between double quotes, as messages show a name or a field: nothing in
// it is escaped.
inline std::string Quoted(std::string_view s) {
  std::string q;
  q.reserve(s.size() + 2);
  q.push_back('"');
  q.append(s);
  q.push_back('"');
  return q;
}

// n and the noun, in the plural unless n is 1: "1 column", "3 columns".
inline std::string Counted(long long n, std::string_view noun) {
  std::string c = std::to_string(n) + " ";
  c.append(noun);
  if (n != 1) c.push_back('s');
  return c;
}

}  // namespace qenn_tool
