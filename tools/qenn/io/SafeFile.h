// A file written so that a failure never destroys what the path held.
//
// A path naming a regular file, or nothing yet, is written to a new
// temporary file in the same folder; Commit() flushes it to the disk and
// renames it over the path, so readers see the old content or the whole new
// one, never a part. A failure before Commit() completes removes the
// temporary file and leaves the path as it was. The replaced file's
// permission bits (and, where the process may set them, its owner and group)
// carry over to the new one. A symbolic link is followed, to the end of a
// chain of links: its target is replaced, the link stays. A hard link is not
// followed: the path gets a new file, other names of the old one keep the
// old content.
//
// A path naming something that is neither a regular file nor a folder (a
// character device, a FIFO, a socket) is opened and written directly: it is
// never created, truncated or removed. A folder is refused (EISDIR), and so
// is an existing file the process may not write (EACCES), although the
// rename alone would be allowed to replace it.
//
// Errors throw std::system_error carrying errno; what() is the bare reason,
// the caller names the file. One thread uses an object at a time.
#pragma once

#include <cstddef>
#include <string>

namespace qenn_tool {

class SafeFile {
 public:
  explicit SafeFile(const std::string& path);
  ~SafeFile();
  SafeFile(const SafeFile&) = delete;
  SafeFile& operator=(const SafeFile&) = delete;

  // Writes all of data, retrying short writes.
  void Write(const char* data, std::size_t size);
  // Flushes, closes and (for a temporary file) renames it over the path.
  // After a throw nothing of the new content remains at the path.
  void Commit();

  // The file finally written: the path with its symbolic links followed.
  const std::string& Target() const { return m_target; }
  // Whether the path is written directly (a device, a FIFO).
  bool Direct() const { return m_temp.empty(); }

  // Installs handlers for SIGINT, SIGTERM and SIGHUP that remove every
  // temporary file still open, then end the process by the same signal as
  // before. For a program (the tool), not for a library that is loaded into
  // another one's process.
  static void RemoveTemporariesOnSignal();
  // The handler RemoveTemporariesOnSignal installs, for a program that
  // takes a signal over for a while and then hands it back.
  static void OnSignal(int signal);

 private:
  static constexpr std::size_t kWriteBehind = std::size_t{1} << 23;

  void Discard() noexcept;

  std::string m_target;
  std::string m_temp;  // empty when written directly
  int m_fd = -1;
  int m_slot = -1;            // in the table the signal handler reads
  std::size_t m_written = 0;  // bytes written
  std::size_t m_queued = 0;   // bytes of them sent on their way to the disk
};

}  // namespace qenn_tool
