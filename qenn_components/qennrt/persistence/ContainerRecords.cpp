// Archive records of the containers.
#include <qennrt/mathla/QeMathLA.h>

namespace QeMathLA {

template <>
QENN_API void vector<double>::Serialize(QeRTArchive&) {
  throw -1;
}

template <>
QENN_API void matrix<double>::Serialize(QeRTArchive&) {
  throw -1;
}

template <>
QENN_API void matrix<int>::Serialize(QeRTArchive&) {
  throw -1;
}

}  // namespace QeMathLA
