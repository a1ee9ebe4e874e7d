#include <qennrt/platform/QePlatform.h>

#include <dlfcn.h>
#include <sched.h>
#include <unistd.h>

#include <cstring>

namespace QePlatform {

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

void* OpenLibrary(const char* bareName) noexcept {
  if (bareName == nullptr || bareName[0] == '\0' || std::strchr(bareName, '/') != nullptr) {
    return nullptr;
  }
  return dlopen(bareName, RTLD_NOW);
}

void* FindSymbol(void* library, const char* name) noexcept {
  if (library == nullptr || name == nullptr) return nullptr;
  return dlsym(library, name);
}

}  // namespace QePlatform
