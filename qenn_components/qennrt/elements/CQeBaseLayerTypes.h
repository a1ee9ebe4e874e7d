// Which endpoints are the library's own layers. Internal to the library.
#pragma once

#include <typeinfo>

class CQeConnSink;
class CQeConnSource;

namespace QeElements {

// True when `type` is exactly one of the library's layer classes (CQeLayer,
// CQeSigmoidLayer, CQeTanhLayer, CQeRybLayer). Such a layer's endpoint
// operations are the defaults of CQeConnSource and CQeConnSink (nothing it
// is handed outlives the call), and its passes are those of CQeLayer over
// its own transfer functions. A class derived from one of them may replace
// any of that, so it is not one of them here.
bool IsLibraryLayer(const std::type_info& type);
bool IsLibraryLayer(const CQeConnSink* sink);
bool IsLibraryLayer(const CQeConnSource* source);

}  // namespace QeElements
