/*
 * Cuts a stream into blocks of whole lines. Next() starts a block with the bytes left in m_carry,
 * has Fill() add to it and cuts it after its last '\n'; the rest waits in m_carry for the
 * following call. While no line has ended, the block size doubles and Fill() runs again.
 */
#include "io/LineBlockReader.h"

#include <algorithm>
#include <chrono>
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

void LineBlockReader::Fill(std::vector<char>& text, std::size_t size, Clock::time_point& due) {
  while (!m_ended && text.size() < size) {
    int timeoutMs = -1;
    if (due != Clock::time_point::max()) {
      // Rounded up, so that a fraction of a millisecond left does not become 0; once due has
      // passed, Read() only takes what is there already.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now());
      timeoutMs = static_cast<int>(std::max<long long>(left.count(), 0));
    }
    const std::size_t have = text.size();
    text.resize(size);
    const std::size_t got = m_source.Read(text.data() + have, size - have, timeoutMs);
    text.resize(have + got);
    if (m_source.Ended()) m_ended = true;
    if (got == 0) return;
    if (due == Clock::time_point::max() && std::memchr(text.data() + have, '\n', got) != nullptr)
      due = Clock::now() + kLinger;
  }
}

bool LineBlockReader::Next(std::vector<char>& text, long& linesBefore) {
  text.assign(m_carry.begin(), m_carry.end());
  m_carry.clear();
  std::size_t size = std::max(m_blockBytes, text.size());
  std::size_t scanned = 0;  // the bytes before it hold no '\n'
  // Once the block holds a whole line it waits no longer than kLinger.
  Clock::time_point due = Clock::time_point::max();
  if (!text.empty() && std::memchr(text.data(), '\n', text.size()) != nullptr)
    due = Clock::now() + kLinger;
  for (;;) {
    Fill(text, size, due);
    if (m_source.Stopped()) {
      text.clear();
      return false;
    }
    const auto last = std::find(text.rbegin(), text.rend() - scanned, '\n');
    if (last != text.rend() - scanned) {
      // For "a\nbc" end is 2: the block keeps "a\n" and "bc" is carried over.
      const std::size_t end = text.rend() - last;
      m_carry.assign(text.begin() + end, text.end());
      text.resize(end);
      break;
    }
    scanned = text.size();
    if (m_ended) break;
    // A CsvReader over this block refuses the line, as it has reached kMaxLine.
    if (text.size() >= CsvReader::kMaxLine) {
      m_ended = true;  // what follows is never read
      break;
    }
    size = std::min(2 * size, CsvReader::kMaxLine);
  }
  // Taken before the '\n' of this block are counted, so its first line is number linesBefore + 1.
  linesBefore = m_lines;
  for (const char *p = text.data(), *end = p + text.size();
       p != end && (p = static_cast<const char*>(std::memchr(p, '\n', end - p))) != nullptr; ++p)
    ++m_lines;
  return !text.empty();
}

}  // namespace qenn_tool
