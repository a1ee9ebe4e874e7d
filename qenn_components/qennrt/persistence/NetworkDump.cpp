// The text dump of a network.
//
// Provisional: the dump writes nothing yet.
#include <ostream>

#include <qennrt/network/CQeNN.h>

void CQeNN::print(std::ostream&, int) {}

std::ostream& operator<<(std::ostream& os, CQeNN& net) {
  net.print(os, 10);
  return os;
}
