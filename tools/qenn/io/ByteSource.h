// The bytes of an open stream, read from its file descriptor as they arrive.
//
// Read() hands out what the stream has, without waiting for a whole buffer:
// the rows a slow producer (a pipe, a terminal) has written are seen as soon
// as they are there. Nothing may have been read from the FILE through stdio
// before, since its buffer is bypassed. A stream without a descriptor (one
// in memory) is read through stdio; it never has to be waited for. The
// stream stays the caller's.
//
// Threads: one thread reads; Stop() may be called from any thread, at any
// time, and never blocks. It ends a Read() that waits and every later one,
// so a reader blocked on a live pipe or a terminal can be joined at once.
//
// Errors: a failed read throws ToolError naming the source.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace qenn_tool {

class ByteSource {
 public:
  // name: what messages call the source.
  ByteSource(std::FILE* stream, std::string name);
  ~ByteSource();
  ByteSource(const ByteSource&) = delete;
  ByteSource& operator=(const ByteSource&) = delete;

  // Up to n bytes into to, and their count. Waits until a byte arrives, the
  // stream ends or Stop() is called, for at most timeoutMs milliseconds
  // (negative: without a limit); 0 when nothing came in that time, and once
  // Ended() or Stopped().
  std::size_t Read(char* to, std::size_t n, int timeoutMs = -1);

  bool Ended() const { return m_ended; }
  bool Stopped() const { return m_stopped; }

  void Stop();

 private:
  std::FILE* m_stream;
  int m_fd;  // negative: m_stream has none
  std::string m_name;
  int m_wake[2] = {-1, -1};  // a byte in it: Stop() was called
  bool m_ended = false;
  bool m_stopped = false;
};

}  // namespace qenn_tool
