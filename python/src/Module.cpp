// The qennrt Python module: the runtime library's networks on numpy arrays.
#include "QennPy.h"

#include <string>

namespace {

// Of the module's classes only Network pickles. Under protocols 0 and 1
// pickle would instantiate the other classes' common base, which aborts the
// interpreter; they refuse every protocol with TypeError instead.
void RefusePickling(pybind11::module_& m) {
  for (auto item : pybind11::reinterpret_borrow<pybind11::dict>(m.attr("__dict__"))) {
    pybind11::handle cls = item.second;
    if (!PyType_Check(cls.ptr()) ||
        pybind11::detail::get_type_info(reinterpret_cast<PyTypeObject*>(cls.ptr())) == nullptr)
      continue;
    if (cls.attr("__dict__").contains("__reduce_ex__")) continue;  // pickles on its own
    cls.attr("__reduce_ex__") = pybind11::cpp_function(
        [](pybind11::handle self, int) -> pybind11::object {
          throw pybind11::type_error(std::string("cannot pickle '") + Py_TYPE(self.ptr())->tp_name +
                                     "' object");
        },
        pybind11::is_method(cls));
  }
}

}  // namespace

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
  RefusePickling(m);
}
