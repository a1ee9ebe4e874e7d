/*
 * Converts between doubles or whole numbers and their text. ParseNumber is the strict core: it
 * reports a result code and never throws ToolError. ParseNumberList and ParseRealOption trim
 * spaces and tabs, call it, and turn a bad result into a usage error. ParseWholeOption follows the
 * same pattern but reads integers itself, so that large values do not pass through a double.
 */
#include "io/Numbers.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "ToolError.h"

namespace qenn_tool {

void AppendNumber(std::string& out, double x) {
  // The sign of a NaN carries no meaning and reads back the same without it.
  if (std::isnan(x)) {
    out.append("nan");
    return;
  }
  // 24 characters hold every shortest form: sign, 17 digits, point, exponent.
  char buffer[32];
  const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, x);
  // to_chars writes no terminating zero; the returned pointer marks the end.
  out.append(buffer, r.ptr);
}

ParseResult ParseNumber(std::string_view text, double& x) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // from_chars takes a '-' but no '+'; a '+' followed by a sign is no number.
  if (first != last && *first == '+') {
    ++first;
    // Without this test "+-5" would read as -5, once the plus is skipped.
    if (first != last && (*first == '-' || *first == '+')) return ParseResult::NotANumber;
  }
  if (first == last) return ParseResult::NotANumber;
  double value = 0.0;
  const std::from_chars_result r = std::from_chars(first, last, value);
  // The end is tested before the error code: "1e999" is consumed whole and is out of range, while
  // "1e999x" stops at the x and is not a number.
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
  // One pass an item, counted from 1 for the message. An empty item is an error, so "1,,2" fails
  // at item 2, "1," fails there too, and an empty text fails at item 1; the list returned
  // therefore holds at least one value.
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

double ParseRealOption(std::string_view text, const std::string& option) {
  double x = 0.0;
  const ParseResult r = ParseNumber(Trim(text), x);
  if (r == ParseResult::OutOfRange)
    throw ToolError(option + ": \"" + std::string(text) + "\" is out of range", ToolError::Usage);
  // ParseNumber accepts "inf" and "nan", which an option must not be; a list item may be either.
  if (r != ParseResult::Ok || !std::isfinite(x))
    throw ToolError(option + ": \"" + std::string(text) + "\" is not a finite number",
                    ToolError::Usage);
  return x;
}

long long ParseWholeOption(std::string_view text, const std::string& option, long long lo,
                           long long hi) {
  const std::string_view t = Trim(text);
  const char* first = t.data();
  const char* last = t.data() + t.size();
  if (first != last && *first == '+') ++first;
  long long value = 0;
  const std::from_chars_result r = std::from_chars(first, last, value);
  // Reading stops at the first character that does not fit, so "1.5" ends at the point and is
  // refused here.
  if (first == last || r.ptr != last ||
      (r.ec != std::errc() && r.ec != std::errc::result_out_of_range))
    throw ToolError(option + ": \"" + std::string(text) + "\" is not a whole number",
                    ToolError::Usage);
  // A number too long for long long leaves value at 0, which could lie within lo to hi, so the
  // error code must be tested as well.
  if (r.ec == std::errc::result_out_of_range || value < lo || value > hi)
    throw ToolError(option + ": " + std::string(t) + " is out of range (" + std::to_string(lo) +
                        " to " + std::to_string(hi) + ")",
                    ToolError::Usage);
  return value;
}

}  // namespace qenn_tool
