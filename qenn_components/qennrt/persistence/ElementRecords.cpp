// Archive records of the network elements.
//
// Not written yet: every Serialize fails the way a failed store or load
// does, by throwing int -1. The free operators are complete.
#include <qennrt/elements/CQeBaseLayer.h>
#include <qennrt/elements/CQeConnection.h>
#include <qennrt/elements/CQeLayer.h>
#include <qennrt/elements/CQeRybLayer.h>
#include <qennrt/elements/CQeSigmoidLayer.h>
#include <qennrt/elements/CQeTanhLayer.h>

void CQeBaseLayer::Serialize(QeRTArchive&) {
  throw -1;
}
void CQeLayer::Serialize(QeRTArchive&) {
  throw -1;
}
void CQeSigmoidLayer::Serialize(QeRTArchive&) {
  throw -1;
}
void CQeTanhLayer::Serialize(QeRTArchive&) {
  throw -1;
}
void CQeRybLayer::Serialize(QeRTArchive&) {
  throw -1;
}
void CQeConnection::Serialize(QeRTArchive&, int) {
  throw -1;
}

// Both directions call the same Serialize: the archive decides.
QeRTArchive& operator<<(QeRTArchive& ar, CQeBaseLayer& layer) {
  layer.Serialize(ar);
  return ar;
}
QeRTArchive& operator>>(QeRTArchive& ar, CQeBaseLayer& layer) {
  layer.Serialize(ar);
  return ar;
}
QeRTArchive& operator<<(QeRTArchive& ar, CQeLayer& layer) {
  layer.Serialize(ar);
  return ar;
}
QeRTArchive& operator>>(QeRTArchive& ar, CQeLayer& layer) {
  layer.Serialize(ar);
  return ar;
}
QeRTArchive& operator<<(QeRTArchive& ar, CQeSigmoidLayer& layer) {
  layer.Serialize(ar);
  return ar;
}
QeRTArchive& operator>>(QeRTArchive& ar, CQeSigmoidLayer& layer) {
  layer.Serialize(ar);
  return ar;
}
QeRTArchive& operator<<(QeRTArchive& ar, CQeTanhLayer& layer) {
  layer.Serialize(ar);
  return ar;
}
QeRTArchive& operator>>(QeRTArchive& ar, CQeTanhLayer& layer) {
  layer.Serialize(ar);
  return ar;
}
QeRTArchive& operator<<(QeRTArchive& ar, CQeRybLayer& layer) {
  layer.Serialize(ar);
  return ar;
}
QeRTArchive& operator>>(QeRTArchive& ar, CQeRybLayer& layer) {
  layer.Serialize(ar);
  return ar;
}
QeRTArchive& operator<<(QeRTArchive& ar, CQeConnection& connection) {
  connection.Serialize(ar, 1);
  return ar;
}
QeRTArchive& operator>>(QeRTArchive& ar, CQeConnection& connection) {
  connection.Serialize(ar, 1);
  return ar;
}
