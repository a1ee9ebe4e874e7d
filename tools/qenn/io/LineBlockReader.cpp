#include "io/LineBlockReader.h"

#include <algorithm>
#include <cstring>

#include "io/CsvReader.h"

namespace qenn_tool {

LineBlockReader::LineBlockReader(std::FILE* stream, std::string name, std::string_view unread,
                                 long linesBefore, bool ended, std::size_t blockBytes)
    : m_source(stream, std::move(name)),
      m_carry(unread.begin(), unread.end()),
      m_lines(linesBefore),
      m_ended(ended),
      m_blockBytes(std::max<std::size_t>(blockBytes, 1)) {}

void LineBlockReader::Fill(std::vector<char>& text, std::size_t size, bool wait) {
  while (!m_ended && text.size() < size) {
    const std::size_t have = text.size();
    text.resize(size);
    const std::size_t got = m_source.Read(text.data() + have, size - have, wait);
    text.resize(have + got);
    if (m_source.Ended()) m_ended = true;
    if (got == 0) return;
    wait = false;
  }
}

bool LineBlockReader::Next(std::vector<char>& text, long& linesBefore) {
  text.assign(m_carry.begin(), m_carry.end());
  m_carry.clear();
  std::size_t size = std::max(m_blockBytes, text.size());
  std::size_t scanned = 0;  // the bytes before it hold no '\n'
  // Only a block with a whole line in it may go out before it is full.
  bool wait = text.empty() || std::memchr(text.data(), '\n', text.size()) == nullptr;
  for (;;) {
    Fill(text, size, wait);
    if (m_source.Stopped()) {
      text.clear();
      return false;
    }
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
    if (text.size() >= size) size = std::min(2 * size, CsvReader::kMaxLine);
    wait = true;
  }
  linesBefore = m_lines;
  for (const char *p = text.data(), *end = p + text.size();
       p != end && (p = static_cast<const char*>(std::memchr(p, '\n', end - p))) != nullptr; ++p)
    ++m_lines;
  return !text.empty();
}

}  // namespace qenn_tool
