// Reading the expected-result files of the tests, which are JSON documents.
//
// Parsing is nlohmann::json's. Look members up with at(), which throws
// nlohmann::json::out_of_range for a missing key, so a changed file fails the
// test that reads it instead of reading a default.
//
// Doubles in the files are C99 hexadecimal floating-point literals held in
// strings, so that every bit survives; HexDouble() reads one exactly.
#pragma once

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qenn_test {

using Json = nlohmann::json;

// The whole document at `path`; a missing or malformed file throws.
inline Json ReadJsonFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  return Json::parse(in);
}

// A double written as a hexadecimal literal string, read exactly.
inline double HexDouble(const Json& value) {
  const std::string& s = value.get_ref<const std::string&>();
  char* end = nullptr;
  const double x = std::strtod(s.c_str(), &end);
  if (s.empty() || end != s.c_str() + s.size())
    throw std::runtime_error("not a hexadecimal double: '" + s + "'");
  return x;
}

// An array of hexadecimal literal strings.
inline std::vector<double> HexDoubles(const Json& array) {
  if (!array.is_array()) throw std::runtime_error("not an array: " + array.dump());
  std::vector<double> out;
  out.reserve(array.size());
  for (const Json& item : array) out.push_back(HexDouble(item));
  return out;
}

}  // namespace qenn_test
