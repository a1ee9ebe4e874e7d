// A streaming reader of comma-separated rows.
//
// Memory stays bounded by the longest line, whatever the number of rows:
// the reader keeps one buffer of the stream and hands out each row as views
// into it. The views of a row are valid until the next call of Next().
//
// Format. One row a line; '\n' or "\r\n" ends a line; the last line need not
// end with one. Fields are separated by ','; spaces and tabs around a field
// are dropped. A field may be quoted with '"' (a '"' inside written as "");
// a quoted field cannot span lines. Lines holding nothing but spaces and
// tabs are skipped, so a trailing empty line is no row. A UTF-8 byte-order
// mark at the start of the stream is dropped.
//
// Errors (an unreadable stream, an unterminated quote, text after a closing
// quote, a line longer than kMaxLine) throw ToolError naming the source and
// the line.
//
// The reader does not own the stream; the caller opens and closes it.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace qenn_tool {

class CsvReader {
 public:
  static constexpr std::size_t kMaxLine = std::size_t{1} << 24;

  // name: what messages call the source ("data.csv", "<stdin>").
  CsvReader(std::FILE* stream, std::string name);

  // The next row into fields; false at the end of the stream.
  bool Next(std::vector<std::string_view>& fields);

  // The line number (from 1) of the row the last Next() returned.
  long Line() const { return line_; }
  const std::string& Name() const { return name_; }

  // "name:line: " for the row the last Next() returned, the prefix of every
  // message about it.
  std::string Where() const;
  // "name:line:column: ", column counting fields from 1.
  std::string Where(std::size_t column) const;

  // Throws ToolError when the row is a single field holding a semicolon, a
  // tab or a bar: a file separated by something other than commas, which
  // would otherwise be reported as a row of the wrong width.
  void RequireSeparated(const std::vector<std::string_view>& fields) const;

 private:
  // Makes buffer_[begin_, end_) hold a whole line (without its '\n') and
  // returns its end; false at the end of the stream.
  bool FillLine(std::size_t& lineEnd);
  void Split(std::string_view line, std::vector<std::string_view>& fields);

  std::FILE* stream_;
  std::string name_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;  // first byte not yet handed out
  std::size_t end_ = 0;    // end of the bytes read
  bool eof_ = false;
  long line_ = 0;
  std::string unquoted_;  // storage of the fields of a row that had quotes
};

}  // namespace qenn_tool
