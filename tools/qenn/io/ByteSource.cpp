#include "io/ByteSource.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ToolError.h"

namespace qenn_tool {

ByteSource::ByteSource(std::FILE* stream, std::string name)
    : m_stream(stream), m_fd(fileno(stream)), m_name(std::move(name)) {
  if (pipe(m_wake) != 0) {
    const int err = errno;
    throw ToolError(m_name + ": cannot read: " + std::strerror(err));
  }
  // Stop() must never block, nor the pipe outlive an exec.
  for (int fd : m_wake) fcntl(fd, F_SETFD, FD_CLOEXEC);
  fcntl(m_wake[1], F_SETFL, fcntl(m_wake[1], F_GETFL) | O_NONBLOCK);
}

ByteSource::~ByteSource() {
  close(m_wake[0]);
  close(m_wake[1]);
}

void ByteSource::Stop() {
  const char byte = 0;
  // Full only when Stop() was called before: the byte already there wakes.
  [[maybe_unused]] const ssize_t written = write(m_wake[1], &byte, 1);
}

std::size_t ByteSource::Read(char* to, std::size_t n, int timeoutMs) {
  if (m_fd < 0 && !m_ended && !m_stopped && n > 0) {
    const std::size_t got = std::fread(to, 1, n, m_stream);
    if (got == 0) {
      if (std::ferror(m_stream)) {
        const int err = errno;
        throw ToolError(m_name + ": cannot read: " + std::strerror(err));
      }
      m_ended = true;
    }
    return got;
  }
  while (!m_ended && !m_stopped && n > 0) {
    // Waiting in poll() rather than in read() is what lets Stop() end the
    // wait; poll() on a regular file says at once that it is readable.
    pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
    const int ready = poll(fds, 2, timeoutMs < 0 ? -1 : timeoutMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      throw ToolError(m_name + ": cannot read: " + std::strerror(err));
    }
    if (fds[1].revents != 0) {
      m_stopped = true;
      break;
    }
    if (fds[0].revents == 0) return 0;  // nothing in the time given
    const ssize_t got = read(m_fd, to, n);
    if (got > 0) return static_cast<std::size_t>(got);
    if (got == 0) {
      m_ended = true;
      break;
    }
    // A descriptor left non-blocking by whoever opened it says so here.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    const int err = errno;
    throw ToolError(m_name + ": cannot read: " + std::strerror(err));
  }
  return 0;
}

}  // namespace qenn_tool
