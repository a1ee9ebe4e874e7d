#include <qennrt/factory/CQePluginLoader.h>

#include <qennrt/factory/CQeNNLayerFactory.h>
#include <qennrt/platform/QePlatform.h>

namespace {

// Set while the runtime library is loaded (constant initialisation, so it
// holds before any code of the library runs); cleared by the plug-in step and
// never set again.
bool pluginStepPending = true;

constexpr const char* kPluginLibrary = "libqemo_polnet.so";

// Looked up in this order; a missing one is skipped.
constexpr const char* kCreatorNames[] = {
    "PolyType1Creator", "PolyType2Creator", "PolyType3Creator",
    "PolyType4Creator", "PolyType5Creator", "PolyType6Creator",
    "PolyType7Creator", "PolyType8Creator", "PolyType9Creator",
};

}  // namespace

void CQePluginLoader::LoadPendingPlugins() noexcept {
  if (!pluginStepPending) return;
  // Cleared first, so a creator that serializes a network cannot start the
  // step a second time.
  pluginStepPending = false;
  void* library = QePlatform::OpenLibrary(kPluginLibrary);
  if (library == nullptr) return;
  for (const char* name : kCreatorNames) {
    void* symbol = QePlatform::FindSymbol(library, name);
    if (symbol == nullptr) continue;
    // An exported function's address, handed out by the loader as void*.
    theLayerFactory.RegisterLayerType(reinterpret_cast<LayerCreator>(symbol));
  }
}

bool CQePluginLoader::IsPending() noexcept {
  return pluginStepPending;
}
