#include <qennrt/platform/QePlatform.h>

#include <dlfcn.h>
#include <sched.h>
#include <unistd.h>

#include <cstring>

namespace QePlatform {

unsigned int CurrentThreadId() noexcept {
  // Kernel thread ids are positive; the fallback keeps the "never 0" promise
  // even if the kernel ever handed out 0.
  const unsigned int id = static_cast<unsigned int>(gettid());
  return id != 0 ? id : 1u;
}

void YieldThread() noexcept { sched_yield(); }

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
