#include <qennrt/factory/CQePluginLoader.h>

#include <qennrt/factory/CQeNNLayerFactory.h>
#include <qennrt/platform/QePlatform.h>

#include <atomic>
#include <mutex>

namespace {

// Set once the plug-in step has run; constant-initialised, so it is false
// before any code of the library runs. Written under stepMutex, read without
// it: a thread that sees true also sees every registration the step made.
std::atomic<bool> pluginStepDone{false};
std::mutex stepMutex;
// True on the thread that is running the step: a creator that serializes a
// network from inside the step returns at once instead of waiting for itself.
thread_local bool stepRunningHere = false;

constexpr const char* kPluginLibrary = "libqemo_polnet.so";

// Looked up in this order; a missing one is skipped.
constexpr const char* kCreatorNames[] = {
    "PolyType1Creator", "PolyType2Creator", "PolyType3Creator",
    "PolyType4Creator", "PolyType5Creator", "PolyType6Creator",
    "PolyType7Creator", "PolyType8Creator", "PolyType9Creator",
};

void RunPluginStep() noexcept {
  void* library = QePlatform::OpenLibrary(kPluginLibrary);
  if (library == nullptr) return;
  for (const char* name : kCreatorNames) {
    void* symbol = QePlatform::FindSymbol(library, name);
    if (symbol == nullptr) continue;
    // An exported function's address, handed out by the loader as void*.
    theLayerFactory.RegisterLayerType(reinterpret_cast<LayerCreator>(symbol));
  }
}

}  // namespace

void CQePluginLoader::LoadPendingPlugins() noexcept {
  if (pluginStepDone.load(std::memory_order_acquire) || stepRunningHere) return;
  const std::lock_guard<std::mutex> lock(stepMutex);
  if (pluginStepDone.load(std::memory_order_relaxed)) return;
  stepRunningHere = true;
  RunPluginStep();
  stepRunningHere = false;
  pluginStepDone.store(true, std::memory_order_release);
}

bool CQePluginLoader::IsPending() noexcept {
  return !pluginStepDone.load(std::memory_order_acquire) && !stepRunningHere;
}
