#include "io/CsvReader.h"

#include <cerrno>
#include <cstring>

#include "ToolError.h"

namespace qenn_tool {

namespace {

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

CsvReader::CsvReader(std::FILE* stream, std::string name)
    : stream_(stream), name_(std::move(name)), buffer_(kChunk) {}

std::string CsvReader::Where() const {
  return name_ + ":" + std::to_string(line_) + ": ";
}

std::string CsvReader::Where(std::size_t column) const {
  return name_ + ":" + std::to_string(line_) + ":" + std::to_string(column) + ": ";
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
  std::size_t scanned = begin_;
  for (;;) {
    const void* nl = std::memchr(buffer_.data() + scanned, '\n', end_ - scanned);
    if (nl != nullptr) {
      lineEnd = static_cast<const char*>(nl) - buffer_.data();
      return true;
    }
    scanned = end_;
    if (eof_) {
      lineEnd = end_;
      return end_ > begin_;
    }
    // Move the partial line to the front, grow the buffer if it is full.
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      scanned -= begin_;
      begin_ = 0;
    }
    if (end_ == buffer_.size()) {
      if (buffer_.size() >= kMaxLine) {
        ++line_;
        throw ToolError(Where() + "line longer than " + std::to_string(kMaxLine) + " bytes");
      }
      buffer_.resize(buffer_.size() * 2);
    }
    const std::size_t got = std::fread(buffer_.data() + end_, 1, buffer_.size() - end_, stream_);
    end_ += got;
    if (got == 0) {
      if (std::ferror(stream_)) {
        const int err = errno;
        throw ToolError(name_ + ": cannot read: " + std::strerror(err));
      }
      eof_ = true;
    }
  }
}

bool CsvReader::Next(std::vector<std::string_view>& fields) {
  for (;;) {
    std::size_t lineEnd = 0;
    if (!FillLine(lineEnd)) return false;
    ++line_;
    std::string_view line(buffer_.data() + begin_, lineEnd - begin_);
    begin_ = lineEnd < end_ ? lineEnd + 1 : lineEnd;
    if (line_ == 1 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (Trim(line).empty()) continue;
    Split(line, fields);
    return true;
  }
}

void CsvReader::Split(std::string_view line, std::vector<std::string_view>& fields) {
  fields.clear();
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
  unquoted_.clear();
  unquoted_.reserve(line.size());
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::size_t i = 0;
  for (;;) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    const std::size_t from = unquoted_.size();
    if (i < line.size() && line[i] == '"') {
      const std::size_t column = spans.size() + 1;
      ++i;
      for (;;) {
        if (i >= line.size()) throw ToolError(Where(column) + "quote not closed on this line");
        if (line[i] == '"') {
          if (i + 1 < line.size() && line[i + 1] == '"') {
            unquoted_.push_back('"');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        unquoted_.push_back(line[i++]);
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
      unquoted_.append(raw);
      i = comma == std::string_view::npos ? line.size() : comma;
    }
    spans.emplace_back(from, unquoted_.size() - from);
    if (i >= line.size()) break;
    ++i;  // the comma
  }
  for (const auto& [from, length] : spans)
    fields.push_back(std::string_view(unquoted_).substr(from, length));
}

}  // namespace qenn_tool
