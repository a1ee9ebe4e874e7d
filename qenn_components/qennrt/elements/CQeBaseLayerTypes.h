// Which endpoints are the library's own layers. Internal to the library.
#pragma once

#include <typeinfo>

#include <qennrt/elements/CQeLayer.h>
#include <qennrt/mathla/QeMathLA.h>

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

// An endpoint's vectors at depth d. With `library` (IsLibraryLayer holds for
// the endpoint) through CQeLayer's own accessors, which none of the
// library's layer classes replaces, without the virtual call; otherwise
// through the virtual accessors.
inline QeMathLA::vector<double>& SourceOf(CQeConnSource* source, bool library, int d) {
  return library ? static_cast<CQeLayer*>(source)->CQeLayer::GetSource(d) : source->GetSource(d);
}
inline QeMathLA::vector<double>& DerivSinkOf(CQeConnSource* source, bool library, int d) {
  return library ? static_cast<CQeLayer*>(source)->CQeLayer::GetDerivSink(d)
                 : source->GetDerivSink(d);
}
inline QeMathLA::vector<double>& SinkOf(CQeConnSink* sink, bool library, int d) {
  return library ? static_cast<CQeLayer*>(sink)->CQeLayer::GetSink(d) : sink->GetSink(d);
}
inline QeMathLA::vector<double>& DerivSourceOf(CQeConnSink* sink, bool library, int d) {
  return library ? static_cast<CQeLayer*>(sink)->CQeLayer::GetDerivSource(d)
                 : sink->GetDerivSource(d);
}

}  // namespace QeElements
