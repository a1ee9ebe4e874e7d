#include "io/Numbers.h"

#include <charconv>
#include <system_error>

#include "ToolError.h"

namespace qenn_tool {

void AppendNumber(std::string& out, double x) {
  // 24 characters hold every shortest form: sign, 17 digits, point, exponent.
  char buffer[32];
  const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, x);
  out.append(buffer, r.ptr);
}

ParseResult ParseNumber(std::string_view text, double& x) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // from_chars takes a '-' but no '+'; a '+' followed by a sign is no number.
  if (first != last && *first == '+') {
    ++first;
    if (first != last && (*first == '-' || *first == '+')) return ParseResult::NotANumber;
  }
  if (first == last) return ParseResult::NotANumber;
  double value = 0.0;
  const std::from_chars_result r = std::from_chars(first, last, value);
  if (r.ptr != last) return ParseResult::NotANumber;
  if (r.ec == std::errc::result_out_of_range) return ParseResult::OutOfRange;
  if (r.ec != std::errc()) return ParseResult::NotANumber;
  x = value;
  return ParseResult::Ok;
}

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<double> ParseNumberList(std::string_view text, const std::string& what) {
  std::vector<double> values;
  std::size_t start = 0;
  for (int item = 1;; ++item) {
    const std::size_t comma = text.find(',', start);
    const std::string_view field =
        Trim(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    double x = 0.0;
    const ParseResult r = ParseNumber(field, x);
    if (r != ParseResult::Ok) {
      throw ToolError(
          what + ": item " + std::to_string(item) + " \"" + std::string(field) +
              (r == ParseResult::OutOfRange ? "\" is out of range" : "\" is not a number"),
          ToolError::Usage);
    }
    values.push_back(x);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return values;
}

}  // namespace qenn_tool
