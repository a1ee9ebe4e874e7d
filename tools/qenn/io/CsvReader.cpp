/*
 * Cuts a stream or a text in memory into rows of field views. Next() has FillLine() find the end
 * of a line in the bytes from m_begin to m_end, moves m_begin past it, drops what is not part of
 * the row and passes the rest to Split(). Text in memory starts with m_eof set, so FillLine()
 * returns or throws before it would touch m_source, which is null there, or m_buffer.
 */
#include "io/CsvReader.h"

#include <cstring>

#include "ToolError.h"

namespace qenn_tool {

namespace {

// Doubling from here meets kMaxLine exactly, after eight steps, so the buffer never outgrows it.
constexpr std::size_t kChunk = std::size_t{1} << 16;

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// m_source is declared before m_name and so initialised first: it copies name before the move
// empties it.
CsvReader::CsvReader(std::FILE* stream, std::string name)
    : m_source(std::make_unique<ByteSource>(stream, name)),
      m_name(std::move(name)),
      m_buffer(kChunk),
      m_data(m_buffer.data()) {}

CsvReader::CsvReader(std::string_view text, std::string name, long linesBefore)
    : m_name(std::move(name)),
      m_data(text.data()),
      m_end(text.size()),
      m_eof(true),
      m_line(linesBefore) {}

std::string CsvReader::Where() const {
  return m_name + ":" + std::to_string(m_line) + ": ";
}

std::string CsvReader::Where(std::size_t column) const {
  return m_name + ":" + std::to_string(m_line) + ":" + std::to_string(column) + ": ";
}

void CsvReader::RequireSeparated(const std::vector<std::string_view>& fields) const {
  if (fields.size() != 1) return;
  for (const char* sep : {";", "\t", "|"}) {
    if (fields[0].find(sep[0]) == std::string_view::npos) continue;
    const std::string shown = sep[0] == '\t' ? std::string("a tab") : Quoted(sep);
    throw ToolError(Where() + "the row is one field, " + Quoted(fields[0]) +
                    ": fields are separated by commas, not by " + shown);
  }
}

bool CsvReader::FillLine(std::size_t& lineEnd) {
  std::size_t scanned = m_begin;
  for (;;) {
    const void* nl =
        m_end > scanned ? std::memchr(m_data + scanned, '\n', m_end - scanned) : nullptr;
    if (nl != nullptr || m_eof) {
      lineEnd =
          nl != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nl) - m_data) : m_end;
      // Text in memory holds its lines whole, however long: the same limit
      // holds for them as for a stream's.
      if (lineEnd - m_begin >= kMaxLine) {
        // Next() counts a line only once it is found, so the message needs the count raised here.
        ++m_line;
        throw ToolError(Where() + "line longer than " + std::to_string(kMaxLine) + " bytes");
      }
      return nl != nullptr || m_end > m_begin;
    }
    // What was searched so far holds no '\n', so after a read only the new bytes are searched.
    scanned = m_end;
    // Move the partial line to the front, grow the buffer if it is full.
    if (m_begin > 0) {
      std::memmove(m_buffer.data(), m_buffer.data() + m_begin, m_end - m_begin);
      m_end -= m_begin;
      scanned -= m_begin;
      m_begin = 0;
    }
    if (m_end == m_buffer.size()) {
      if (m_buffer.size() >= kMaxLine) {
        ++m_line;
        throw ToolError(Where() + "line longer than " + std::to_string(kMaxLine) + " bytes");
      }
      // Growing may move the bytes, so m_data has to be taken again.
      m_buffer.resize(m_buffer.size() * 2);
      m_data = m_buffer.data();
    }
    // There is room here, after the move or the growth. A Read() of zero bytes would return 0
    // without ending the source, and the loop would never finish.
    m_end += m_source->Read(m_buffer.data() + m_end, m_buffer.size() - m_end);
    m_eof = m_source->Ended();
  }
}

bool CsvReader::Next(std::vector<std::string_view>& fields) {
  for (;;) {
    std::size_t lineEnd = 0;
    if (!FillLine(lineEnd)) return false;
    // Counted before blank lines are skipped, so messages keep the numbering of the source.
    ++m_line;
    std::string_view line(m_data + m_begin, lineEnd - m_begin);
    // For "a\nb" the first line ends at 1 and m_begin becomes 2; the last has no '\n', so m_begin
    // stops at m_end.
    m_begin = lineEnd < m_end ? lineEnd + 1 : lineEnd;
    if (m_line == 1 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (Trim(line).empty()) continue;
    Split(line, fields);
    return true;
  }
}

void CsvReader::Split(std::string_view line, std::vector<std::string_view>& fields) {
  fields.clear();
  // Without quotes the fields are views into the line itself, nothing copied. "a,,b," gives four
  // fields, the second and the last empty.
  if (line.find('"') == std::string_view::npos) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = line.find(',', start);
      if (comma == std::string_view::npos) {
        fields.push_back(Trim(line.substr(start)));
        return;
      }
      fields.push_back(Trim(line.substr(start, comma - start)));
      start = comma + 1;
    }
  }

  // A row with quotes: unquoted fields are copied into one string first, and
  // the views taken only once it no longer grows.
  m_unquoted.clear();
  m_unquoted.reserve(line.size());
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::size_t i = 0;
  for (;;) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    const std::size_t from = m_unquoted.size();
    if (i < line.size() && line[i] == '"') {
      const std::size_t column = spans.size() + 1;
      ++i;
      for (;;) {
        if (i >= line.size()) throw ToolError(Where(column) + "quote not closed on this line");
        if (line[i] == '"') {
          if (i + 1 < line.size() && line[i + 1] == '"') {
            m_unquoted.push_back('"');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        m_unquoted.push_back(line[i++]);
      }
      while (i < line.size() && IsBlank(line[i])) ++i;
      if (i < line.size() && line[i] != ',')
        throw ToolError(Where(column) + "text after the closing quote");
    } else {
      const std::size_t comma = line.find(',', i);
      const std::string_view raw =
          Trim(line.substr(i, comma == std::string_view::npos ? line.npos : comma - i));
      if (raw.find('"') != std::string_view::npos)
        throw ToolError(Where(spans.size() + 1) + "quote inside an unquoted field");
      m_unquoted.append(raw);
      i = comma == std::string_view::npos ? line.size() : comma;
    }
    spans.emplace_back(from, m_unquoted.size() - from);
    // A comma at the very end is stepped over and the loop runs once more, giving the empty last
    // field that the path without quotes gives too.
    if (i >= line.size()) break;
    ++i;  // the comma
  }
  for (const auto& [from, length] : spans)
    fields.push_back(std::string_view(m_unquoted).substr(from, length));
}

}  // namespace qenn_tool
