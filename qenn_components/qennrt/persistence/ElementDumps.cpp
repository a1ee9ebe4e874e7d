// Text dumps of the network elements.
//
// Not written yet: every print writes nothing. The stream operators are
// complete.
#include <ostream>

#include <qennrt/elements/CQeBaseLayer.h>
#include <qennrt/elements/CQeConnection.h>
#include <qennrt/elements/CQeLayer.h>
#include <qennrt/elements/CQeRybLayer.h>
#include <qennrt/elements/CQeSigmoidLayer.h>
#include <qennrt/elements/CQeTanhLayer.h>

void CQeBaseLayer::print(std::ostream&, int) {}
void CQeLayer::print(std::ostream&, int) {}
void CQeSigmoidLayer::print(std::ostream&, int) {}
void CQeTanhLayer::print(std::ostream&, int) {}
void CQeRybLayer::print(std::ostream&, int) {}
void CQeConnection::print(std::ostream&, int) {}

// Every dump starts at the default width of 10.
std::ostream& operator<<(std::ostream& os, CQeBaseLayer& layer) {
  layer.print(os, 10);
  return os;
}
std::ostream& operator<<(std::ostream& os, CQeLayer& layer) {
  layer.print(os, 10);
  return os;
}
std::ostream& operator<<(std::ostream& os, CQeSigmoidLayer& layer) {
  layer.print(os, 10);
  return os;
}
std::ostream& operator<<(std::ostream& os, CQeTanhLayer& layer) {
  layer.print(os, 10);
  return os;
}
std::ostream& operator<<(std::ostream& os, CQeRybLayer& layer) {
  layer.print(os, 10);
  return os;
}
std::ostream& operator<<(std::ostream& os, CQeConnection& connection) {
  connection.print(os, 10);
  return os;
}
