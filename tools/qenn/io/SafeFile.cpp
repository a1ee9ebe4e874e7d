#include "io/SafeFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <random>
#include <system_error>

namespace qenn_tool {

namespace {

[[noreturn]] void Throw(int err) {
  if (err == 0) err = EIO;
  throw std::system_error(err, std::generic_category(), std::strerror(err));
}

std::string Folder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// path with its symbolic links followed to the end of the chain; a link to
// nothing yields the path it points to. st gets the final lstat, and exists
// whether there is anything there.
std::string FollowLinks(std::string path, struct stat& st, bool& exists) {
  for (int hops = 0;; ++hops) {
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) Throw(errno);
      exists = false;
      return path;
    }
    if (!S_ISLNK(st.st_mode)) {
      exists = true;
      return path;
    }
    if (hops == 40) Throw(ELOOP);
    std::string link(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
    if (n < 0) Throw(errno);
    link.resize(static_cast<std::size_t>(n));
    path = (!link.empty() && link[0] == '/') ? link : Folder(path) + "/" + link;
  }
}

// The temporary files the signal handler removes: fixed storage, written
// before a slot is marked used, so the handler never reads a half-set name.
constexpr int kSlots = 8;
char g_names[kSlots][PATH_MAX];
std::atomic<bool> g_used[kSlots];

int Register(const std::string& name) {
  if (name.size() >= PATH_MAX) return -1;
  for (int k = 0; k < kSlots; ++k) {
    if (g_used[k].load()) continue;
    std::memcpy(g_names[k], name.c_str(), name.size() + 1);
    g_used[k].store(true);
    return k;
  }
  return -1;
}

void Unregister(int slot) {
  if (slot >= 0) g_used[slot].store(false);
}

// Holds back the signals that remove temporaries while one is created and
// registered, so that none arrives while the file exists on disk but not in
// the list; a signal held back is delivered when the scope ends.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, s);
    pthread_sigmask(SIG_BLOCK, &held, &m_previous);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &m_previous, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t m_previous;
};

}  // namespace

void SafeFile::OnSignal(int signal) {
  for (int k = 0; k < kSlots; ++k)
    if (g_used[k].load()) ::unlink(g_names[k]);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

void SafeFile::RemoveTemporariesOnSignal() {
  for (int s : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    ::sigaction(s, nullptr, &old);
    if (old.sa_handler == SIG_IGN) continue;  // as nohup left it
    ::signal(s, &SafeFile::OnSignal);
  }
}

SafeFile::SafeFile(const std::string& path) {
  struct stat st {};
  bool exists = false;
  m_target = FollowLinks(path, st, exists);
  if (exists && S_ISDIR(st.st_mode)) Throw(EISDIR);
  if (exists && !S_ISREG(st.st_mode)) {
    m_fd = ::open(m_target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (m_fd < 0) Throw(errno);
    return;
  }
  if (exists && ::access(m_target.c_str(), W_OK) != 0) Throw(errno);

  // The kernel applies the umask to a new file's 0666; a replaced file's
  // own bits are set below.
  const std::string stem = Folder(m_target) + "/." + BaseName(m_target) + ".";
  std::random_device random;
  static const char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  {
    const SignalsHeld held;
    for (int attempt = 0; m_fd < 0; ++attempt) {
      std::string name = stem;
      for (int k = 0; k < 8; ++k) name.push_back(kDigits[random() % (sizeof kDigits - 1)]);
      name += ".tmp";
      m_fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
      if (m_fd >= 0) {
        m_temp = name;
      } else if (errno != EEXIST || attempt == 100) {
        Throw(errno);
      }
    }
    m_slot = Register(m_temp);
  }
  if (exists) {
    // Owner first: a change of owner may clear the set-id bits.
    if (::fchown(m_fd, st.st_uid, st.st_gid) != 0) {
      // Only a privileged process may give a file away; the bits still apply.
    }
    if (::fchmod(m_fd, st.st_mode & 07777) != 0) {
      const int err = errno;
      Discard();
      Throw(err);
    }
  }
}

SafeFile::~SafeFile() {
  Discard();
}

void SafeFile::Discard() noexcept {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  if (!m_temp.empty()) {
    Unregister(m_slot);
    ::unlink(m_temp.c_str());
    m_temp.clear();
  }
  m_slot = -1;
}

void SafeFile::Write(const char* data, std::size_t size) {
  if (m_fd < 0) Throw(EBADF);
  while (size > 0) {
    const ssize_t put = ::write(m_fd, data, size);
    if (put < 0) {
      if (errno == EINTR) continue;
      Throw(errno);
    }
    if (put == 0) Throw(EIO);
    data += put;
    size -= static_cast<std::size_t>(put);
    m_written += static_cast<std::size_t>(put);
  }
  // A temporary file's pages start on their way to the disk as they are
  // written, so that the flush in Commit() has only the last few to wait
  // for. Errors show there, not here.
  if (!m_temp.empty() && m_written - m_queued >= kWriteBehind) {
    ::sync_file_range(m_fd, static_cast<off_t>(m_queued), static_cast<off_t>(m_written - m_queued),
                      SYNC_FILE_RANGE_WRITE);
    m_queued = m_written;
  }
}

void SafeFile::Commit() {
  if (m_fd < 0) Throw(EBADF);
  if (m_temp.empty()) {
    const int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0 && errno != EINTR) Throw(errno);
    return;
  }
  if (::fsync(m_fd) != 0) {
    const int err = errno;
    Discard();
    Throw(err);
  }
  const int fd = m_fd;
  m_fd = -1;
  if (::close(fd) != 0 && errno != EINTR) {
    const int err = errno;
    Discard();
    Throw(err);
  }
  if (::rename(m_temp.c_str(), m_target.c_str()) != 0) {
    const int err = errno;
    Discard();
    Throw(err);
  }
  Unregister(m_slot);
  m_slot = -1;
  m_temp.clear();
}

}  // namespace qenn_tool
