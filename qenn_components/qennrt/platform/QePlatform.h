// The few calls the library makes into the operating system.
//
// Nothing else in the library reaches the operating system directly, so the
// rest of the code is plain C++. Every function here may be called from any
// thread.
#pragma once

#include <qennrt/platform/QeExport.h>

#include <string>
#include <vector>

namespace QePlatform {

// The calling thread's kernel id. Never 0, so 0 can mean "unlocked".
QENN_API unsigned int CurrentThreadId() noexcept;

// Gives up the rest of the calling thread's time slice.
QENN_API void YieldThread() noexcept;

// The folders OpenLibrary searches, in order, when LD_LIBRARY_PATH has the
// value libraryPath (null: not set):
//  1. the folder of the runtime library itself, when the dynamic loader
//     knows it by an absolute path;
//  2. the entries of libraryPath (separated by ':' or ';') that are absolute
//     paths, in their order; empty and relative entries are skipped, since
//     the dynamic loader would read them against the current directory;
//  3. the system's library folders.
// Every folder in the list is an absolute path; the current directory is
// never in it, whatever its name.
QENN_API std::vector<std::string> LibraryFolders(const char* libraryPath);

// Opens the shared library with the bare file name fileName from the first
// folder of LibraryFolders(LD_LIBRARY_PATH) that holds a loadable copy, each
// candidate opened by its absolute path so the dynamic loader does no search
// of its own. LD_LIBRARY_PATH is ignored in a secure-execution (set-user-id)
// process, as the dynamic loader ignores it. A name that is empty or contains
// '/' is refused. Returns null when no folder has a loadable copy. The
// library is never closed.
QENN_API void* OpenLibrary(const char* fileName) noexcept;

// The address of an exported symbol of a library OpenLibrary returned, or
// null when the library does not export it.
QENN_API void* FindSymbol(void* library, const char* name) noexcept;

}  // namespace QePlatform
