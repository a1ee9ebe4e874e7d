// The qennrt Python module: the runtime library's networks on numpy arrays.
#include "QennPy.h"

PYBIND11_MODULE(qennrt, m) {
  m.doc() =
      "Networks of the qemo_nnrt runtime library: build, load, evaluate and differentiate them "
      "on numpy arrays.";
  m.attr("__version__") = QENN_VERSION;
  qennpy::BindLayers(m);
  qennpy::BindNetwork(m);
}
