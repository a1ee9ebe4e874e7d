// Layers: BaseLayer, Layer, SigmoidLayer, TanhLayer, RybLayer, PolyLayer.
#include "QennPy.h"

#include <sstream>
#include <string>

#include <polnet/CQePolyLayer.h>
#include <qennrt/elements/CQeRybLayer.h>
#include <qennrt/elements/CQeSigmoidLayer.h>
#include <qennrt/elements/CQeTanhLayer.h>
#include <qennrt/factory/CQeNNLayerFactory.h>
#include <qennrt/factory/CQePluginLoader.h>

namespace qennpy {

namespace {

using LayerPtr = boost::shared_ptr<CQeBaseLayer>;

// Has internal linkage, so it does not clash with the function of the same name in Import.cpp. A
// change to the rule or the message has to be made in both.
void RequirePEs(int n) {
  if (n < 1) ValueError("a layer needs at least one PE, got " + std::to_string(n));
}

// Formats through the library's stream operator into a string, so the text is whatever that
// operator writes for the layer.
std::string Dump(CQeBaseLayer& layer) {
  std::ostringstream os;
  os << layer;
  return os.str();
}

// A tanh layer of 3 PEs reads "<qennrt CQeTanhLayer, 3 in, 3 out>", with ", constant" added when
// its net input is held. Network has a repr of its own that replaces this one.
std::string Repr(CQeBaseLayer& layer) {
  std::string id = layer.GetId();
  // Has to come before RequireEndpoints, which raises for a network without layers; otherwise
  // merely showing an empty network at the prompt would end in an error.
  if (auto* net = dynamic_cast<CQeNN*>(&layer); net != nullptr && net->GetNumLayers() == 0)
    return "<qennrt.Network, no layers>";
  RequireEndpoints(layer);
  return "<qennrt " + id + ", " + std::to_string(layer.GetSinkDim()) + " in, " +
         std::to_string(layer.GetSourceDim()) + " out" + (layer.IsConstant() ? ", constant" : "") +
         ">";
}

// The plug-in's class behind a polynomial layer; the calls through it are
// virtual, so they reach the plug-in's code without a link to it.
CQePolyLayer& Poly(PolyLayerView& layer) {
  // Goes up to CQeLayer and then down to the plug-in's class. Neither cast checks anything at run
  // time, so the object must really be a polynomial layer; MakePoly tests that with IsPolyLayer
  // before it makes a view.
  return static_cast<CQePolyLayer&>(static_cast<CQeLayer&>(layer));
}

// The upper end is included, because degree N has N + 1 coefficients: for degree 3 the indices 0
// to 3 pass and 4 raises. A negative index does not count from the end.
void RequireCoeffIndex(PolyLayerView& layer, int k) {
  const int degree = Poly(layer).GetDegree();
  if (k < 0 || k > degree)
    IndexError("coefficient index " + std::to_string(k) + " out of range for degree " +
               std::to_string(degree) + " (0 to " + std::to_string(degree) + ")");
}

// The array is converted in full before the first SetCoeff, so a conversion that throws leaves the
// layer's coefficients as they were. Degree 2 asks for 3 values and writes k = 0, 1, 2.
void SetCoeffs(PolyLayerView& layer, const DoubleArray& coeffs) {
  const int degree = Poly(layer).GetDegree();
  QeMathLA::vector<double> c = ToVector(coeffs, degree + 1, "coeffs");
  for (int k = 0; k <= degree; ++k) Poly(layer).SetCoeff(k, c[k]);
}

boost::shared_ptr<PolyLayerView> MakePoly(int degree, int n, const py::object& coeffs) {
  // The test uses kMaxDegree while the message spells out 9, so the two have to be changed
  // together.
  if (degree < 1 || degree > CQePolyLayer::kMaxDegree)
    ValueError("a polynomial layer has degree 1 to 9, got " + std::to_string(degree));
  RequirePEs(n);
  // Must come before the factory call: the polynomial classes live in a plug-in, and the factory
  // is asked for them by name, not through a linked constructor.
  CQePluginLoader::LoadPendingPlugins();
  // Degree 3 gives the type id CQePoly3Layer; each degree is a type of its own to the factory.
  const std::wstring id = L"CQePoly" + std::to_wstring(degree) + L"Layer";
  LayerPtr layer(theLayerFactory.CreateNewLayer(id.c_str()));
  // An empty pointer and a layer of some other kind are treated alike, since the static casts
  // below rely on a real polynomial layer.
  if (!layer || !IsPolyLayer(*layer))
    throw std::runtime_error(
        "polynomial layers need the plug-in libqemo_polnet.so beside libqemo_nnrt.so (or on "
        "LD_LIBRARY_PATH); it was not found");
  // The inner shared_ptr uses the aliasing constructor: it points at the CQeLayer part but shares
  // the reference count of layer. The view therefore keeps the object alive after the local
  // pointer is gone, and the object is still deleted once.
  auto view = boost::static_pointer_cast<PolyLayerView>(
      boost::shared_ptr<CQeLayer>(layer, dynamic_cast<CQeLayer*>(layer.get())));
  // The factory gets only a type id, so the width is set here, before the coefficients and before
  // Python sees the layer.
  view->SetNumPEs(n);
  if (!coeffs.is_none()) SetCoeffs(*view, coeffs.cast<DoubleArray>());
  return view;
}

}  // namespace

void BindLayers(py::module_& m) {
  // Registered first because the classes below name it as their base, and pybind11 needs a base to
  // be known before its derived classes.
  py::class_<CQeBaseLayer, LayerPtr>(m, "BaseLayer", R"doc(
Common base of every layer and of Network. Not constructed directly.

The vectors (net_input, activation and their derivatives, depth 0) are numpy
views of the layer's own storage: writing into them changes the layer.)doc")
      .def_property_readonly("id", &CQeBaseLayer::GetId, "The type id, e.g. 'CQeTanhLayer'.")
      .def_property(
          "constant", &CQeBaseLayer::IsConstant, &CQeBaseLayer::SetConstant,
          "A constant layer keeps its net input during evaluation and only recomputes its "
          "activations.")
      .def_property_readonly(
          "sink_dim",
          [](CQeBaseLayer& l) {
            // Returns at once for a plain layer. For a network the dimension comes from its first
            // or last layer, so one without layers raises ValueError here before GetSinkDim is
            // asked. The accessors below use the same guard.
            RequireEndpoints(l);
            return l.GetSinkDim();
          },
          "Number of net inputs.")
      .def_property_readonly(
          "source_dim",
          [](CQeBaseLayer& l) {
            RequireEndpoints(l);
            return l.GetSourceDim();
          },
          "Number of activations.")
      .def_property_readonly("is_dynamic", &CQeBaseLayer::IsDynamic)
      .def_property_readonly(
          "net_input",
          [](CQeBaseLayer& l) {
            RequireEndpoints(l);
            return VectorView(l.GetSink(0));
          },
          "View of the net input (depth 0).")
      .def_property_readonly(
          "activation",
          [](CQeBaseLayer& l) {
            RequireEndpoints(l);
            return VectorView(l.GetSource(0));
          },
          "View of the activations (depth 0).")
      .def_property_readonly(
          "net_input_derivative",
          [](CQeBaseLayer& l) {
            RequireEndpoints(l);
            // The names look crossed but are not: derivatives run backwards through a layer, so
            // what is its sink going forward is its source going back. The derivative by the net
            // input is therefore the derivative source, and the one by the activation the
            // derivative sink.
            return VectorView(l.GetDerivSource(0));
          },
          "View of the derivative with respect to the net input (depth 0).")
      .def_property_readonly(
          "activation_derivative",
          [](CQeBaseLayer& l) {
            RequireEndpoints(l);
            return VectorView(l.GetDerivSink(0));
          },
          "View of the derivative with respect to the activations (depth 0).")
      .def("dump", &Dump, "The library's text dump of the layer.")
      .def(
          "copy", [](const CQeBaseLayer& l) { return LayerPtr(l.Clone(true, false)); },
          "A new layer of the same kind with this layer's depth-0 values in storage of its own.")
      .def("__repr__", &Repr);

  py::class_<CQeLayer, CQeBaseLayer, boost::shared_ptr<CQeLayer>>(
      m, "Layer", "A row of n PEs with the identity transfer function.")
      .def(py::init([](int n) {
             // The check runs inside the factory lambda, ahead of new, so a refused width
             // allocates nothing. The other layer classes follow the same pattern.
             RequirePEs(n);
             return boost::shared_ptr<CQeLayer>(new CQeLayer(n));
           }),
           py::arg("n") = 1)
      .def_property_readonly("num_pes", &CQeLayer::GetNumPEs);

  py::class_<CQeSigmoidLayer, CQeLayer, boost::shared_ptr<CQeSigmoidLayer>>(
      m, "SigmoidLayer", "A row of n PEs with the logistic transfer function.")
      .def(py::init([](int n) {
             RequirePEs(n);
             return boost::shared_ptr<CQeSigmoidLayer>(new CQeSigmoidLayer(n));
           }),
           py::arg("n") = 1);

  py::class_<CQeTanhLayer, CQeLayer, boost::shared_ptr<CQeTanhLayer>>(
      m, "TanhLayer", "A row of n PEs with the hyperbolic tangent transfer function.")
      .def(py::init([](int n) {
             RequirePEs(n);
             return boost::shared_ptr<CQeTanhLayer>(new CQeTanhLayer(n));
           }),
           py::arg("n") = 1);

  // The slope is a + b tanh(x), so with the defaults 1.1 and -1.0 it falls from near 2.1 for large
  // negative x, through 1.1 at 0, to near 0.1 for large positive x.
  py::class_<CQeRybLayer, CQeLayer, boost::shared_ptr<CQeRybLayer>>(
      m, "RybLayer", "A row of n PEs with f(x) = a x + b log(cosh x).")
      .def(py::init([](int n, double a, double b) {
             RequirePEs(n);
             return boost::shared_ptr<CQeRybLayer>(new CQeRybLayer(n, a, b));
           }),
           py::arg("n") = 1, py::arg("a") = 1.1, py::arg("b") = -1.0)
      .def_property("a", &CQeRybLayer::GetLinearCoeff, &CQeRybLayer::SetLinearCoeff,
                    "The linear coefficient.")
      .def_property("b", &CQeRybLayer::GetNonLinCoeff, &CQeRybLayer::SetNonLinCoeff,
                    "The nonlinear (log-cosh) coefficient.");

  py::class_<PolyLayerView, CQeLayer, boost::shared_ptr<PolyLayerView>>(m, "PolyLayer", R"doc(
A row of n PEs whose transfer function is a polynomial of degree 1 to 9,
f(x) = c0 + c1 x + ... + cN x^N, from the polynomial plug-in. A new layer
is the identity (c1 = 1, every other coefficient 0).)doc")
      .def(py::init(&MakePoly), py::arg("degree"), py::arg("n") = 1, py::arg("coeffs") = py::none())
      .def_property_readonly("degree", [](PolyLayerView& l) { return Poly(l).GetDegree(); })
      .def_property(
          "coeffs",
          [](PolyLayerView& l) {
            const int degree = Poly(l).GetDegree();
            QeMathLA::vector<double> c(degree + 1);
            // Reads one coefficient at a time into a vector of degree + 1 values. What Python gets
            // is a copy, so changing an element of it does not reach the layer; only assigning to
            // coeffs or calling set_coeff does.
            for (int k = 0; k <= degree; ++k) c[k] = Poly(l).GetCoeff(k);
            return VectorCopy(c);
          },
          &SetCoeffs, "Copy of c0 ... cN; assign an array of degree + 1 values to set them.")
      .def(
          "coeff",
          [](PolyLayerView& l, int k) {
            // Checked here so that a bad index becomes an IndexError before the plug-in's class
            // sees it.
            RequireCoeffIndex(l, k);
            return Poly(l).GetCoeff(k);
          },
          py::arg("k"))
      .def(
          "set_coeff",
          [](PolyLayerView& l, int k, double value) {
            RequireCoeffIndex(l, k);
            Poly(l).SetCoeff(k, value);
          },
          py::arg("k"), py::arg("value"));
}

}  // namespace qennpy
