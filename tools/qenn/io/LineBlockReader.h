// A stream read in large blocks that hold whole lines, so that each block
// can be parsed apart from the others (by a CsvReader over its text).
//
// Every block but the last ends just after a '\n'; the last holds what is
// left, whose final line need not end with one. A block holds the whole
// lines that fit in blockBytes; where its first line alone is longer, the
// block grows to hold it (and may hold more lines): a line is never cut, except one that reaches
// CsvReader::kMaxLine bytes, which a block then ends with, so that its reader reports it; no block
// follows it. Each block comes with the number of lines before it.
//
// A block does not wait to be full: kLinger after it came to hold a whole
// line, it goes out with what it has, so the rows of a slow producer (a
// pipe, a terminal) are not held back until it writes more, while a fast
// one that is only a moment behind still fills it. Where the stream is
// always ready, as a file is, blocks are full. The stream is read through
// its descriptor (see ByteSource).
//
// Threads: Stop() may be called from any thread while another waits in
// Next(): that Next() and every later one return false at once.
//
// Memory: the blocks the caller owns and one partial line.
// Errors: a failed read throws ToolError naming the source.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "io/ByteSource.h"

namespace qenn_tool {

class LineBlockReader {
 public:
  static constexpr std::size_t kBlockBytes = std::size_t{1} << 18;
  static constexpr std::chrono::milliseconds kLinger{5};

  // Reads on from stream, after `unread`: bytes already taken from it that
  // start line linesBefore + 1. ended: the stream has nothing more.
  LineBlockReader(std::FILE* stream, std::string name, std::string_view unread, long linesBefore,
                  bool ended, std::size_t blockBytes = kBlockBytes);

  // The next block into text, and the number of lines before it; false,
  // with text empty, once nothing is left or after Stop().
  bool Next(std::vector<char>& text, long& linesBefore);

  // Ends the reading; never blocks.
  void Stop() { m_source.Stop(); }

 private:
  using Clock = std::chrono::steady_clock;

  // Appends to text until it holds `size` bytes, the stream ends or is
  // stopped, or `due` has passed; due (max: none) is set kLinger after the
  // first '\n' Fill reads.
  void Fill(std::vector<char>& text, std::size_t size, Clock::time_point& due);

  ByteSource m_source;
  std::vector<char> m_carry;  // the start of the line after the last block
  long m_lines;               // lines before m_carry
  bool m_ended;
  std::size_t m_blockBytes;
};

}  // namespace qenn_tool
