/*
 * Keeps the constant flag, the one piece of state a layer adds to its two connection ends, and
 * copies depth-0 vectors between layers. It also tells by exact dynamic type whether an endpoint
 * is a library layer, which CQeConnection uses to skip virtual accessors.
 */
#include <qennrt/elements/CQeBaseLayer.h>

#include <qennrt/elements/CQeBaseLayerTypes.h>
#include <qennrt/elements/CQeLayer.h>
#include <qennrt/elements/CQeRybLayer.h>
#include <qennrt/elements/CQeSigmoidLayer.h>
#include <qennrt/elements/CQeTanhLayer.h>

// The virtual call lets an override in other decide the flag; assignment reads the field directly.
CQeBaseLayer::CQeBaseLayer(const CQeBaseLayer& other)
    : CQeConnSource(other), CQeConnSink(other), m_constant(other.IsConstant()) {}

CQeBaseLayer& CQeBaseLayer::operator=(const CQeBaseLayer& other) {
  m_constant = other.m_constant;
  return *this;
}

CQeBaseLayer::~CQeBaseLayer() = default;

void CQeBaseLayer::CopySrcSinkData(const CQeBaseLayer& other) {
  // The accessors hand out writable references; other is only read.
  CQeBaseLayer& from = const_cast<CQeBaseLayer&>(other);
  // Each value is deep-copied before the Set call, so copying a layer onto
  // itself is harmless and no storage ends up shared.
  const int sourceDim = other.GetSourceDim();
  if (sourceDim > 0 && GetSourceDim() == sourceDim) {
    // The inherited SetSource clears its target before adding, so on a self-copy an uncopied
    // argument would be zeroed before it was read.
    SetSource(QeMathLA::vector<double>(from.GetSource(0), true), 0);
    SetDerivSink(QeMathLA::vector<double>(from.GetDerivSink(0), true), 0);
  }
  const int sinkDim = other.GetSinkDim();
  if (sinkDim > 0 && GetSinkDim() == sinkDim) {
    SetSink(QeMathLA::vector<double>(from.GetSink(0), true), 0);
    SetDerivSource(QeMathLA::vector<double>(from.GetDerivSource(0), true), 0);
  }
}

bool CQeBaseLayer::IsDynamic() const {
  return false;
}

bool CQeBaseLayer::IsConstant() const {
  return m_constant;
}

void CQeBaseLayer::SetConstant(bool constant) {
  m_constant = constant;
}

bool QeElements::IsLibraryLayer(const std::type_info& type) {
  return type == typeid(CQeLayer) || type == typeid(CQeTanhLayer) ||
         type == typeid(CQeSigmoidLayer) || type == typeid(CQeRybLayer);
}

bool QeElements::IsLibraryLayer(const CQeConnSink* sink) {
  // The null test must come first: typeid on a dereferenced null polymorphic pointer throws
  // std::bad_typeid.
  return sink != nullptr && IsLibraryLayer(typeid(*sink));
}

bool QeElements::IsLibraryLayer(const CQeConnSource* source) {
  return source != nullptr && IsLibraryLayer(typeid(*source));
}
