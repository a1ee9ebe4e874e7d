// The archive record of a network.
//
// Provisional: storing and loading are not available yet and fail as every
// failed record does, with int -1.
#include <qennrt/network/CQeNN.h>

void CQeNN::Serialize(QeRTArchive& ar) {
  Serialize(ar, 1);
}

void CQeNN::Serialize(QeRTArchive&, int) {
  throw -1;
}

QeRTArchive& operator<<(QeRTArchive& ar, CQeNN& net) {
  net.Serialize(ar);
  return ar;
}

QeRTArchive& operator>>(QeRTArchive& ar, CQeNN& net) {
  net.Serialize(ar);
  return ar;
}
