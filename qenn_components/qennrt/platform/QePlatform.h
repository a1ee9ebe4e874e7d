// The few calls the library makes into the operating system.
//
// Nothing else in the library reaches the operating system directly, so the
// rest of the code is plain C++. Every function here may be called from any
// thread.
#pragma once

#include <qennrt/platform/QeExport.h>

namespace QePlatform {

// The calling thread's kernel id. Never 0, so 0 can mean "unlocked".
QENN_API unsigned int CurrentThreadId() noexcept;

// Gives up the rest of the calling thread's time slice.
QENN_API void YieldThread() noexcept;

// Opens a shared library by bare file name through the dynamic loader's own
// search (LD_LIBRARY_PATH, the runtime library's RUNPATH, the system paths).
// A name containing '/' is refused, so the current directory is never
// searched. Returns null when the library is not found or cannot be loaded.
// The library is never closed.
QENN_API void* OpenLibrary(const char* bareName) noexcept;

// The address of an exported symbol of a library OpenLibrary returned, or
// null when the library does not export it.
QENN_API void* FindSymbol(void* library, const char* name) noexcept;

}  // namespace QePlatform
