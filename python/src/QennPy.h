// Shared declarations of the qennrt Python module.
//
// The module binds the runtime library's own objects; it computes nothing of
// its own beyond the checks that keep bad arguments away from the library.
//
// Ownership. Every layer and network object in Python holds a
// boost::shared_ptr, the library's ownership type, so appending a layer to a
// network shares it exactly as a C++ host's AppendLayer does. A layer taken
// out of a network (net.layers, net[i]) is held through an aliasing pointer
// that keeps the whole network alive: the module never lets a network drop a
// layer (there is no erase, replace or in-place load), so such a pointer
// cannot dangle.
//
// Arrays. A view is a numpy array over a container's element block that holds
// its own sharing copy of the container, so the block outlives the view even
// when the library replaces the container (SetNumPEs, SetConnectionMatrix).
// A copy is a numpy array with its own elements.
//
// Threads. Calls that release the global interpreter lock mark their network
// busy; any other network call on it from another thread meanwhile raises
// RuntimeError instead of racing the library.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <boost/shared_ptr.hpp>

#include <string>
#include <typeinfo>
#include <vector>

#include <qennrt/elements/CQeBaseLayer.h>
#include <qennrt/elements/CQeLayer.h>
#include <qennrt/mathla/QeMathLA.h>
#include <qennrt/network/CQeNN.h>

PYBIND11_DECLARE_HOLDER_TYPE(T, boost::shared_ptr<T>)

namespace qennpy {

namespace py = pybind11;

// The Python face of the plug-in's polynomial layers. The plug-in's classes
// are reached only through the layer factory and their virtual operations,
// so the module needs no link to the plug-in library. No object of this
// class is ever made: a pointer to it stands for the CQeLayer part of a
// polynomial layer, at the same address.
class PolyLayerView final : public CQeLayer {
 public:
  PolyLayerView() = delete;
};

// True for a layer of the plug-in's polynomial types ("CQePoly1Layer" ...
// "CQePoly9Layer").
bool IsPolyLayer(const CQeBaseLayer& layer);

// Raises ValueError / IndexError with the message.
[[noreturn]] void ValueError(const std::string& message);
[[noreturn]] void IndexError(const std::string& message);

// A sharing view of v (a copy when v does not own a counted block).
py::array VectorView(QeMathLA::vector<double>& v);
py::array VectorCopy(const QeMathLA::vector<double>& v);
// The logical matrix: Rows() x Cols(), following the transposed flag.
py::array MatrixView(QeMathLA::matrix<double>& m);
py::array MatrixCopy(const QeMathLA::matrix<double>& m);

// A float64 array converted from any array-like, C-contiguous.
using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// A vector of its own holding a 1-D array of exactly `length` elements
// (any length when length < 0); ValueError naming `what` otherwise.
QeMathLA::vector<double> ToVector(const DoubleArray& a, int length, const std::string& what);

// ValueError unless the layer's endpoints can be reached: a network (and
// every network at its ends, recursively) needs at least one layer.
void RequireEndpoints(CQeBaseLayer& layer);

// "(3, 4)" for an array's shape.
std::string ShapeText(const py::array& a);

// Marks a network, and every network nested in it, busy while a call runs
// without the interpreter lock; RuntimeError when one of them already is.
class NetworkUse {
 public:
  explicit NetworkUse(CQeNN* net);
  ~NetworkUse();
  NetworkUse(const NetworkUse&) = delete;
  NetworkUse& operator=(const NetworkUse&) = delete;
  // RuntimeError when another thread is inside a call on net.
  static void Check(const CQeNN* net);

 private:
  std::vector<const CQeNN*> m_nets;
};

void BindLayers(py::module_& m);
void BindNetwork(py::module_& m);
// The layer library's types, import_onnx, from_torch, from_sklearn.
void BindImport(py::module_& m);
void BindStateSpace(py::module_& m);  // after BindNetwork: it extends Network
// train_narx and its figures; Network.simulate (after BindNetwork).
void BindIdentification(py::module_& m);

}  // namespace qennpy

namespace pybind11 {
// Objects cross into Python as their most derived bound class; polynomial
// layers, whose classes live in the plug-in, as PolyLayer.
template <>
struct polymorphic_type_hook<CQeBaseLayer> {
  static const void* get(const CQeBaseLayer* src, const std::type_info*& type) {
    if (src == nullptr) {
      type = nullptr;
      return src;
    }
    if (qennpy::IsPolyLayer(*src)) {
      type = &typeid(qennpy::PolyLayerView);
      return dynamic_cast<const CQeLayer*>(src);
    }
    type = &typeid(*src);
    return dynamic_cast<const void*>(src);
  }
};
}  // namespace pybind11
