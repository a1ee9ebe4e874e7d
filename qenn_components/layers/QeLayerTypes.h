// Registration of the layer library's types with the runtime library's
// layer factory.
//
// A host that loads archives holding CQeReluLayer or CQeLeakyReluLayer
// layers calls RegisterLayerTypes() once before the first such load (a
// second call changes nothing: the factory keeps the first creator of an
// id). Registration is not synchronised, like the factory itself: call it
// before other threads use theLayerFactory.
#pragma once

#include <string>

#include <layers/QeLayersExport.h>

class CQeBaseLayer;

namespace qennlayers {

// The file name of this library, as hosts and messages name it.
inline constexpr const char* kLibraryName = "libqemo_layers.so";

// Adds "CQeReluLayer" and "CQeLeakyReluLayer" to theLayerFactory.
QENN_LAYERS_API void RegisterLayerTypes();

// True for a type id this library provides. Inline, so that a host (or the
// runtime library's load-failure reasons) can name this library for an
// unknown type id without linking it.
inline bool ProvidesType(const std::string& id) {
  return id == "CQeReluLayer" || id == "CQeLeakyReluLayer";
}

// For an id this library provides, the advice a load failure adds: which
// library has the type and what the host must call; "" for any other id.
inline std::string MissingTypeHint(const std::string& id) {
  if (!ProvidesType(id)) return {};
  return std::string("layer type \"") + id + "\" is provided by " + kLibraryName +
         ": call qennlayers::RegisterLayerTypes() before loading";
}

// The creators registered by RegisterLayerTypes: a new one-PE layer (slope
// 0.01 for the leaky one), owned by the caller.
QENN_LAYERS_API CQeBaseLayer* CreateReluLayer();
QENN_LAYERS_API CQeBaseLayer* CreateLeakyReluLayer();

}  // namespace qennlayers
