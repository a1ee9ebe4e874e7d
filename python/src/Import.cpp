// The layer library's types, the ONNX importer, and the doors to the
// framework converters (qennrt_frameworks.py, shipped beside the module).
#include <fstream>

#include <boost/make_shared.hpp>

#include <layers/CQeLeakyReluLayer.h>
#include <layers/CQeReluLayer.h>
#include <layers/QeLayerTypes.h>

#include "QennPy.h"

#ifdef QENN_HAVE_ONNX
#include <onnximport/CQeOnnxImporter.h>
#include <onnximport/QeOnnxImportError.h>
#endif

namespace qennpy {

namespace {

// Called before a layer is constructed, so a width of 0 or below ends as a Python ValueError and
// does not reach the C++ constructor; 1 is the smallest width that passes.
void RequirePEs(int n) {
  if (n < 1) ValueError("a layer needs at least one PE, got " + std::to_string(n));
}

// The Python module is imported on the first converter call, not when qennrt itself is imported,
// so a problem in loading it shows up only there. Later calls find it in Python's own module
// cache, and an import or lookup that fails surfaces as the Python exception it raised.
py::object Frameworks(const char* name) {
  return py::module_::import("qennrt_frameworks").attr(name);
}

#ifdef QENN_HAVE_ONNX
py::tuple ImportOnnx(const std::string& path) {
  // A file that cannot be opened is an OSError, as for open(); what the
  // importer finds in a file is a ValueError.
  if (!std::ifstream(path, std::ios::binary)) {
    // Reads errno as the failed open left it, so no other call that could change errno belongs
    // between the test and this line.
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
    throw py::error_already_set();
  }
  // Declared outside the try block because the network and the initial states are still read from
  // it after the import.
  QeImportedModel model;
  try {
    model = CQeOnnxImporter::ImportFile(path);
  } catch (const QeOnnxImportError& e) {
    // ValueError throws and does not return, so the code below runs only with a complete model.
    // Exceptions of other types are not caught here and go on to pybind11's own translation.
    ValueError(e.what());
  }
  py::object states = py::none();
  // Without initial states the second item stays None, so a caller can test for it without looking
  // into a list.
  if (!model.initialStates.empty()) {
    py::list list;
    for (const QeImportedModel::InitialState& s : model.initialStates) {
      const auto rows = static_cast<py::ssize_t>(s.rows.size());
      // The width is taken from the first row, and a state without rows has no first row to ask,
      // hence the 0. The copy loop reads this many values from every row, so no row may be shorter
      // than the first.
      const auto cols = static_cast<py::ssize_t>(s.rows.empty() ? 0 : s.rows[0].size());
      py::array_t<double> a({rows, cols});
      auto m = a.mutable_unchecked<2>();
      for (py::ssize_t r = 0; r < rows; ++r)
        for (py::ssize_t c = 0; c < cols; ++c) m(r, c) = s.rows[r][c];
      list.append(py::make_tuple(s.layer, a));
    }
    states = list;
  }
  return py::make_tuple(boost::shared_ptr<CQeNN>(model.network), states);
}
#else
// Same name and return type as the version above, so BindImport binds import_onnx in either build;
// here the call ends in a RuntimeError.
py::tuple ImportOnnx(const std::string&) {
  throw std::runtime_error(
      "this qennrt was built without the ONNX importer (libonnx-dev and libprotobuf-dev were not "
      "found)");
}
#endif

}  // namespace

void BindImport(py::module_& m) {
  qennlayers::RegisterLayerTypes();

  // pybind11 needs a base class registered before a class that names it. CQeLayer is registered in
  // BindLayers, so the module has to call that before BindImport.
  py::class_<CQeReluLayer, CQeLayer, boost::shared_ptr<CQeReluLayer>>(
      m, "ReluLayer",
      "A row of n PEs with f(x) = max(x, 0); derivative 1 above 0, 0 at 0 and below.")
      .def(py::init([](int n) {
             RequirePEs(n);
             return boost::make_shared<CQeReluLayer>(n);
           }),
           py::arg("n") = 1);

  py::class_<CQeLeakyReluLayer, CQeLayer, boost::shared_ptr<CQeLeakyReluLayer>>(
      m, "LeakyReluLayer",
      "A row of n PEs with f(x) = x above 0 and slope * x otherwise; derivative 1, slope, and 0 "
      "at 0 itself.")
      .def(py::init([](int n, double slope) {
             RequirePEs(n);
             return boost::make_shared<CQeLeakyReluLayer>(n, slope);
           }),
           py::arg("n") = 1, py::arg("slope") = CQeLeakyReluLayer::kDefaultSlope)
      .def_property("slope", &CQeLeakyReluLayer::GetSlope, &CQeLeakyReluLayer::SetSlope);

  m.def("import_onnx", &ImportOnnx, py::arg("path"), R"doc(
Converts the ONNX model in the file at path.

Returns (network, initial_state). initial_state is None unless a recurrent
node starts from a non-zero initial_h, which an archive cannot hold; then it
is a list of (layer index, array of shape (batch, hidden)) pairs, which
set_recurrent_state puts into the network. Raises OSError when the file
cannot be opened and ValueError for a model that does not convert, naming
every node that does not.)doc");

  m.def(
      "from_torch",
      [](py::object module, py::object head) { return Frameworks("from_torch")(module, head); },
      py::arg("module"), py::arg("head") = py::none(), R"doc(
Converts a PyTorch model: an nn.Sequential of Linear, Tanh, Sigmoid, ReLU,
Identity and Dropout (ignored, as in evaluation) into a feed-forward network;
an nn.RNN (tanh, any num_layers, batch_first or not, with or without bias),
optionally followed by the nn.Linear head, into a dynamic network with one
self-fed layer per RNN layer. Raises ValueError naming what does not convert.)doc");

  m.def(
      "from_sklearn", [](py::object estimator) { return Frameworks("from_sklearn")(estimator); },
      py::arg("estimator"), R"doc(
Converts a fitted scikit-learn MLPRegressor (identity, logistic, tanh, relu),
alone or in a Pipeline after StandardScaler or MinMaxScaler steps, or inside
a TransformedTargetRegressor whose transformer is such a scaler. The scalers
become the network's input and output scaling.)doc");

  m.def(
      "set_recurrent_state",
      [](py::object net, py::object state, int sequence) {
        return Frameworks("set_recurrent_state")(net, state, sequence);
      },
      py::arg("net"), py::arg("state"), py::arg("sequence") = 0,
      "Sets the activations of the network's self-fed layers: the initial_state of import_onnx, "
      "or one row (or array of rows) per self-fed layer in order, as torch's h0 of one "
      "sequence. sequence picks the row of a batch.");
}

}  // namespace qennpy
