// Once-per-process loading of the polynomial layer plug-in.
//
// The plug-in library libqemo_polnet.so is not a link dependency of the
// runtime library. The first network serialization of a process (storing or
// loading) calls LoadPendingPlugins(), which opens the plug-in by bare name
// through the dynamic loader's own search (LD_LIBRARY_PATH, the runtime
// library's RUNPATH $ORIGIN, the system paths; never the current directory),
// looks up the creators "PolyType1Creator" to "PolyType9Creator" in that order
// and registers every one it finds with theLayerFactory. Whether or not the
// plug-in was found, the step is then done for the life of the process: it is
// never retried and the plug-in is never unloaded, since theLayerFactory keeps
// pointers into it.
//
// Threads: the pending flag is a plain process-wide variable. The first
// serializations of a process must not overlap; after the step has run the
// flag is only read.
#pragma once

#include <qennrt/platform/QeExport.h>

class QENN_API CQePluginLoader {
 public:
  CQePluginLoader() = delete;

  // Runs the plug-in step if it is still pending; otherwise does nothing.
  // Never throws: a missing plug-in, missing creators and creators that fail
  // are all silent.
  static void LoadPendingPlugins() noexcept;

  // True until the plug-in step has run in this process.
  static bool IsPending() noexcept;
};
