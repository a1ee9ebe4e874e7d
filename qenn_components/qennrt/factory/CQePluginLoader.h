// Once-per-process loading of the polynomial layer plug-in.
//
// The plug-in library libqemo_polnet.so is not a link dependency of the
// runtime library. The first network serialization of a process (storing or
// loading) calls LoadPendingPlugins(), which looks for the plug-in in the
// folders QePlatform::LibraryFolders names (beside the runtime library, then
// the absolute entries of LD_LIBRARY_PATH, then the system's library
// folders; never the current directory), opens the first loadable copy by
// its absolute path, looks up the creators "PolyType1Creator" to
// "PolyType9Creator" in that order and registers every one it finds with
// theLayerFactory. Whether or not the plug-in was found, the step is then
// done for the life of the process: it is never retried and the plug-in is
// never unloaded, since theLayerFactory keeps pointers into it.
//
// Threads: any number of threads may make their first serialization at once.
// The step runs exactly once; a thread that arrives while it runs waits for
// it to finish, so every serialization starts with the plug-in types already
// registered (or known to be absent).
#pragma once

#include <qennrt/platform/QeExport.h>

class QENN_API CQePluginLoader {
 public:
  CQePluginLoader() = delete;

  // Runs the plug-in step if it is still pending and waits for it if another
  // thread is running it; otherwise does nothing. Called again from inside
  // the step (a creator that serializes a network), it returns at once.
  // Never throws: a missing plug-in, missing creators and creators that fail
  // are all silent.
  static void LoadPendingPlugins() noexcept;

  // True until the plug-in step has run in this process; false on the thread
  // running it while it runs.
  static bool IsPending() noexcept;
};
