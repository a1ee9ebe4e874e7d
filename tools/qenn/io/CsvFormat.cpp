/*
 * Writes names as comma-separated fields into a string the caller owns, adding to what it holds.
 */
#include "io/CsvFormat.h"

namespace qenn_tool {

void AppendField(std::string& out, std::string_view name) {
  // Blanks at the ends need quotes because CsvReader trims unquoted fields: ' a' would come back
  // as 'a'.
  const bool blankEnds = !name.empty() && (name.front() == ' ' || name.front() == '\t' ||
                                           name.back() == ' ' || name.back() == '\t');
  if (!blankEnds && name.find_first_of(",\"\r\n") == std::string_view::npos) {
    out.append(name);
    return;
  }
  out.push_back('"');
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

void AppendHeader(std::string& out, const std::vector<std::string>& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendField(out, names[i]);
  }
  out.push_back('\n');
}

}  // namespace qenn_tool
