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
// The reader does not own the stream; the caller opens and closes it. It
// reads the stream's descriptor as bytes arrive (see ByteSource), so a row
// is handed out as soon as its line is there; nothing may have been read
// from the stream through stdio before. A reader may also read text already in memory, numbering
// its lines from a given line on: a block of a longer stream, parsed apart from the rest.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "io/ByteSource.h"

namespace qenn_tool {

class CsvReader {
 public:
  static constexpr std::size_t kMaxLine = std::size_t{1} << 24;

  // name: what messages call the source ("data.csv", "<stdin>").
  CsvReader(std::FILE* stream, std::string name);
  // The rows of text, its first line numbered linesBefore + 1; text must
  // outlive the reader.
  CsvReader(std::string_view text, std::string name, long linesBefore);

  // The next row into fields; false at the end of the stream.
  bool Next(std::vector<std::string_view>& fields);

  // The line number (from 1) of the row the last Next() returned.
  long Line() const { return m_line; }
  const std::string& Name() const { return m_name; }

  // "name:line: " for the row the last Next() returned, the prefix of every
  // message about it.
  std::string Where() const;
  // "name:line:column: ", column counting fields from 1.
  std::string Where(std::size_t column) const;

  // Throws ToolError when the row is a single field holding a semicolon, a
  // tab or a bar: a file separated by something other than commas, which
  // would otherwise be reported as a row of the wrong width.
  void RequireSeparated(const std::vector<std::string_view>& fields) const;

  // The bytes read from the stream but not yet handed out: they start the
  // line after Line(). Ended(): the stream has no more.
  std::string_view Unread() const { return {m_data + m_begin, m_end - m_begin}; }
  bool Ended() const { return m_eof; }

 private:
  // Makes m_data[m_begin, m_end) hold a whole line (without its '\n') and
  // returns its end; false at the end of the stream.
  bool FillLine(std::size_t& lineEnd);
  void Split(std::string_view line, std::vector<std::string_view>& fields);

  std::unique_ptr<ByteSource> m_source;  // null for text in memory
  std::string m_name;
  std::vector<char> m_buffer;    // what is read from the stream
  const char* m_data = nullptr;  // m_buffer's bytes, or the text in memory
  std::size_t m_begin = 0;       // first byte not yet handed out
  std::size_t m_end = 0;         // end of the bytes read
  bool m_eof = false;
  long m_line = 0;
  std::string m_unquoted;  // storage of the fields of a row that had quotes
};

}  // namespace qenn_tool
