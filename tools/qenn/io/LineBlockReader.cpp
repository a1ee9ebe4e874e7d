#include "io/LineBlockReader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ToolError.h"
#include "io/CsvReader.h"

namespace qenn_tool {

LineBlockReader::LineBlockReader(std::FILE* stream, std::string name, std::string_view unread,
                                 long linesBefore, bool ended, std::size_t blockBytes)
    : m_stream(stream),
      m_name(std::move(name)),
      m_carry(unread.begin(), unread.end()),
      m_lines(linesBefore),
      m_ended(ended),
      m_blockBytes(std::max<std::size_t>(blockBytes, 1)) {}

void LineBlockReader::Fill(std::vector<char>& text, std::size_t size) {
  while (!m_ended && text.size() < size) {
    const std::size_t have = text.size();
    text.resize(size);
    const std::size_t got = std::fread(text.data() + have, 1, size - have, m_stream);
    text.resize(have + got);
    if (got == 0) {
      if (std::ferror(m_stream)) {
        const int err = errno;
        throw ToolError(m_name + ": cannot read: " + std::strerror(err));
      }
      m_ended = true;
    }
  }
}

bool LineBlockReader::Next(std::vector<char>& text, long& linesBefore) {
  text.assign(m_carry.begin(), m_carry.end());
  m_carry.clear();
  std::size_t size = std::max(m_blockBytes, text.size());
  std::size_t scanned = 0;  // the bytes before it hold no '\n'
  for (;;) {
    Fill(text, size);
    const auto last = std::find(text.rbegin(), text.rend() - scanned, '\n');
    if (last != text.rend() - scanned) {
      const std::size_t end = text.rend() - last;
      m_carry.assign(text.begin() + end, text.end());
      text.resize(end);
      break;
    }
    scanned = text.size();
    if (m_ended) break;
    if (text.size() >= CsvReader::kMaxLine) {
      m_ended = true;  // what follows is never read
      break;
    }
    size = std::min(2 * size, CsvReader::kMaxLine);
  }
  linesBefore = m_lines;
  for (const char *p = text.data(), *end = p + text.size();
       p != end && (p = static_cast<const char*>(std::memchr(p, '\n', end - p))) != nullptr; ++p)
    ++m_lines;
  return !text.empty();
}

}  // namespace qenn_tool
