#include <qennrt/platform/QePlatform.h>

#include <dlfcn.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace QePlatform {

namespace {

// A symbol of the runtime library itself, hidden so that its address cannot
// be one an executable or another library supplies.
const char runtimeAnchor = 0;

// The folder of the file the dynamic loader loaded the runtime library from,
// or empty when that name is not absolute: a relative name was resolved
// against a current directory that may have changed since.
std::string RuntimeFolder() {
  Dl_info info{};
  if (dladdr(&runtimeAnchor, &info) == 0 || info.dli_fname == nullptr) return {};
  const std::string file = info.dli_fname;
  if (file.empty() || file[0] != '/') return {};
  const std::size_t slash = file.find_last_of('/');
  return slash == 0 ? std::string("/") : file.substr(0, slash);
}

// The folders the dynamic loader searches after LD_LIBRARY_PATH and RUNPATH
// on this platform, in its order.
std::vector<std::string> SystemFolders() {
  std::vector<std::string> folders;
#ifdef QENN_LIBRARY_ARCHITECTURE
  const std::string arch = QENN_LIBRARY_ARCHITECTURE;
  if (!arch.empty()) {
    folders.push_back("/usr/local/lib/" + arch);
    folders.push_back("/usr/local/lib");
    folders.push_back("/lib/" + arch);
    folders.push_back("/usr/lib/" + arch);
  } else {
    folders.push_back("/usr/local/lib");
  }
#else
  folders.push_back("/usr/local/lib");
#endif
  for (const char* f : {"/lib64", "/usr/lib64", "/lib", "/usr/lib"}) folders.push_back(f);
  return folders;
}

}  // namespace

unsigned int CurrentThreadId() noexcept {
  // A thread's id never changes, and the containers ask for it on every
  // share-count step: ask the kernel once per thread. Kernel thread ids are
  // positive; the fallback keeps the "never 0" promise regardless.
  thread_local const unsigned int id = [] {
    const unsigned int tid = static_cast<unsigned int>(gettid());
    return tid != 0 ? tid : 1u;
  }();
  return id;
}

void YieldThread() noexcept {
  sched_yield();
}

std::vector<std::string> LibraryFolders(const char* libraryPath) {
  std::vector<std::string> folders;
  std::string beside = RuntimeFolder();
  if (!beside.empty()) folders.push_back(std::move(beside));
  if (libraryPath != nullptr) {
    const char* p = libraryPath;
    while (true) {
      const std::size_t n = std::strcspn(p, ":;");
      if (n > 0 && p[0] == '/') folders.emplace_back(p, n);
      if (p[n] == '\0') break;
      p += n + 1;
    }
  }
  for (std::string& f : SystemFolders()) folders.push_back(std::move(f));
  return folders;
}

void* OpenLibrary(const char* fileName) noexcept {
  if (fileName == nullptr || fileName[0] == '\0' || std::strchr(fileName, '/') != nullptr) {
    return nullptr;
  }
  try {
    for (const std::string& folder : LibraryFolders(secure_getenv("LD_LIBRARY_PATH"))) {
      std::string candidate = folder;
      if (candidate.back() != '/') candidate += '/';
      candidate += fileName;
      if (access(candidate.c_str(), F_OK) != 0) continue;
      if (void* library = dlopen(candidate.c_str(), RTLD_NOW)) return library;
    }
  } catch (...) {
    // Out of memory while building the candidates: nothing was opened.
  }
  return nullptr;
}

void* FindSymbol(void* library, const char* name) noexcept {
  if (library == nullptr || name == nullptr) return nullptr;
  return dlsym(library, name);
}

}  // namespace QePlatform
