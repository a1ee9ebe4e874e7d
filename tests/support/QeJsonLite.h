// A small JSON reader for the expected-result files of the tests.
//
// Parses a whole document into a tree of Json values (null, boolean, number,
// string, array, object). Numbers are kept as doubles, strings are kept
// verbatim apart from the standard escapes (\uXXXX is decoded only for the
// ASCII range, which is all the test files use). A malformed document throws
// std::runtime_error naming the offset. Object members keep their file order.
//
// Doubles in the test files are hexadecimal floating-point literals held in
// strings; HexDouble() reads them exactly.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qenn_test {

// Each Json is one node of a tree that owns its children by value. Text enters through the static
// parse functions, where a recursive-descent Parser moves a single offset through the source and
// builds nodes from the inside out. Readers then walk the tree with the index operators and take
// leaf values through accessors that check the node's kind and throw on a mismatch.
class Json {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };

  // Decides which payload field below is meaningful; the rest keep their defaults. A
  // default-constructed node is therefore a valid null.
  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0.0;
  std::string text;
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;

  bool Has(const std::string& key) const { return Find(key) != nullptr; }

  const Json& operator[](const std::string& key) const {
    const Json* found = Find(key);
    if (found == nullptr) throw std::runtime_error("json: no member '" + key + "'");
    return *found;
  }
  // Unlike the key lookup, a bad index surfaces as std::out_of_range from at().
  const Json& operator[](std::size_t i) const { return items.at(i); }
  // Scalars and strings leave both containers empty, so their size is 0, not the text length.
  std::size_t size() const { return kind == Kind::Object ? members.size() : items.size(); }

  // Drops the fraction toward zero, so 2.9 gives 2; the number must fit in an int.
  int AsInt() const { return static_cast<int>(Number()); }
  bool AsBool() const {
    if (kind != Kind::Bool) throw std::runtime_error("json: not a boolean");
    return boolean;
  }
  const std::string& AsString() const {
    if (kind != Kind::String) throw std::runtime_error("json: not a string");
    return text;
  }
  double Number() const {
    if (kind != Kind::Number) throw std::runtime_error("json: not a number");
    return number;
  }
  // A double written as a C99 hexadecimal literal string, read exactly.
  double HexDouble() const {
    const std::string& s = AsString();
    char* end = nullptr;
    const double x = std::strtod(s.c_str(), &end);
    // The conversion has to stop exactly at the end of the text: "0x1.8p1" gives 3.0, but the same
    // text with a trailing space throws.
    if (end != s.c_str() + s.size()) throw std::runtime_error("json: bad number '" + s + "'");
    return x;
  }
  // An array of hexadecimal literal strings.
  std::vector<double> HexDoubles() const {
    std::vector<double> out;
    out.reserve(items.size());
    for (const Json& item : items) out.push_back(item.HexDouble());
    return out;
  }

  static Json Parse(const std::string& source) {
    Parser p{source, 0};
    Json value = p.Value();
    // Trailing white space is skipped first so that a final newline is accepted; any other
    // leftover is rejected, as in "{} x", which fails at offset 3.
    p.SkipSpace();
    if (p.pos != source.size()) p.Fail("trailing characters");
    return value;
  }

  static Json ParseFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("json: cannot open " + path);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return Parse(buffer.str());
  }

 private:
  // Linear search in file order: with duplicate keys the first one wins. The pointer refers into
  // members and lasts only while that vector is unchanged.
  const Json* Find(const std::string& key) const {
    for (const auto& member : members)
      if (member.first == key) return &member.second;
    return nullptr;
  }

  struct Parser {
    // A reference, so the source must outlive the parser; parsed nodes hold their own copies of
    // the text.
    const std::string& src;
    std::size_t pos;

    [[noreturn]] void Fail(const char* what) const {
      throw std::runtime_error(std::string("json: ") + what + " at offset " + std::to_string(pos));
    }
    void SkipSpace() {
      while (pos < src.size() &&
             (src[pos] == ' ' || src[pos] == '\n' || src[pos] == '\r' || src[pos] == '\t'))
        ++pos;
    }
    // Leaves pos on the next significant character without consuming it. Because the end of input
    // throws here, callers may read src[pos] and step past it unchecked.
    char Peek() {
      SkipSpace();
      if (pos >= src.size()) Fail("unexpected end");
      return src[pos];
    }
    void Expect(char c) {
      if (Peek() != c) Fail("unexpected character");
      ++pos;
    }
    // Matches only the word's own letters; in "truex" the x stays behind and fails at the caller's
    // next check.
    void Literal(const char* word) {
      for (const char* w = word; *w != '\0'; ++w, ++pos)
        if (pos >= src.size() || src[pos] != *w) Fail("bad literal");
    }
    std::string String() {
      // White space is skipped only before the opening quote; from here on every byte belongs to
      // the string.
      Expect('"');
      std::string out;
      while (true) {
        if (pos >= src.size()) Fail("unterminated string");
        const char c = src[pos++];
        if (c == '"') return out;
        if (c != '\\') {
          out.push_back(c);
          continue;
        }
        if (pos >= src.size()) Fail("unterminated escape");
        const char esc = src[pos++];
        switch (esc) {
          case '"':
            out.push_back('"');
            break;
          case '\\':
            out.push_back('\\');
            break;
          case '/':
            out.push_back('/');
            break;
          case 'b':
            out.push_back('\b');
            break;
          case 'f':
            out.push_back('\f');
            break;
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'u': {
            if (pos + 4 > src.size()) Fail("short \\u escape");
            const unsigned long code = std::stoul(src.substr(pos, 4), nullptr, 16);
            pos += 4;
            if (code > 0x7F) Fail("non-ASCII \\u escape");
            out.push_back(static_cast<char>(code));
            break;
          }
          default:
            Fail("bad escape");
        }
      }
    }
    Json Value() {
      Json v;
      const char c = Peek();
      if (c == '{') {
        v.kind = Kind::Object;
        ++pos;
        // The empty object is handled first because the loop demands a member on every pass, which
        // also makes a trailing comma an error.
        if (Peek() == '}') {
          ++pos;
          return v;
        }
        while (true) {
          std::string key = String();
          Expect(':');
          Json member = Value();
          // Duplicate keys are all stored.
          v.members.emplace_back(std::move(key), std::move(member));
          if (Peek() == ',') {
            ++pos;
            continue;
          }
          Expect('}');
          return v;
        }
      }
      if (c == '[') {
        v.kind = Kind::Array;
        ++pos;
        if (Peek() == ']') {
          ++pos;
          return v;
        }
        while (true) {
          v.items.push_back(Value());
          if (Peek() == ',') {
            ++pos;
            continue;
          }
          Expect(']');
          return v;
        }
      }
      if (c == '"') {
        v.kind = Kind::String;
        v.text = String();
        return v;
      }
      if (c == 't') {
        Literal("true");
        v.kind = Kind::Bool;
        v.boolean = true;
        return v;
      }
      if (c == 'f') {
        Literal("false");
        v.kind = Kind::Bool;
        return v;
      }
      if (c == 'n') {
        Literal("null");
        return v;
      }
      // Everything else is tried as a number. strtod needs the terminator that c_str() provides,
      // and end shows how far it read; no progress means no number was there.
      const char* start = src.c_str() + pos;
      char* end = nullptr;
      v.number = std::strtod(start, &end);
      if (end == start) Fail("bad value");
      pos += static_cast<std::size_t>(end - start);
      v.kind = Kind::Number;
      return v;
    }
  };
};

}  // namespace qenn_test
