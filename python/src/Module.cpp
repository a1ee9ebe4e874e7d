// The qennrt Python module: the runtime library's networks on numpy arrays.
#include "QennPy.h"

#include <string>

PYBIND11_MODULE(qennrt, m) {
  // Every array crosses as numpy's: without it the module cannot work, and
  // says so at import rather than at the first call.
  try {
    pybind11::module_::import("numpy");
  } catch (pybind11::error_already_set& e) {
    throw pybind11::import_error(
        "qennrt needs numpy, which could not be imported (install python3-numpy): " +
        std::string(pybind11::str(e.value())));
  }
  m.doc() =
      "Networks of the qemo_nnrt runtime library: build, load, evaluate and differentiate them "
      "on numpy arrays.";
  m.attr("__version__") = QENNRT_VERSION;  // the library's version, from VERSION
  qennpy::BindLayers(m);
  qennpy::BindNetwork(m);
  qennpy::BindImport(m);
  qennpy::BindStateSpace(m);
  qennpy::BindIdentification(m);
}
