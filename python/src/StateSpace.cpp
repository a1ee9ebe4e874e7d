// qennrt.StateSpace: the state-space view of a network (libqemo_control),
// and the Network members that depend on the true steady state: the state
// property, steady_state_gain and initialize_dynamics. Network.static() stays
// the library's own static network.
//
// A StateSpace holds a snapshot of the network (see CQeStateSpace.h) and one
// workspace; its calls keep the interpreter lock, so one object may be used
// from several Python threads. Failures of the model (no steady state, a
// structure it cannot represent) raise qennrt.StateSpaceError, a
// RuntimeError; arrays of the wrong shape raise ValueError.
#include "QennPy.h"

#include <algorithm>

#include <pybind11/stl.h>

#include <control/CQeControlError.h>
#include <control/CQeStateSpace.h>
#include <control/CQeStateSpaceWorkspace.h>

#include <map>
#include <memory>

namespace qennpy {

namespace {

using NetPtr = boost::shared_ptr<CQeNN>;

// Pairs the model with the scratch workspace its calls run in. The member order matters: members
// are initialised in declaration order, so model must stay above ws, which is built from the
// finished model.
struct PyStateSpace {
  explicit PyStateSpace(CQeNN& net) : model(Make(net)), ws(model) {}

  // Runs the busy check before the constructor of the model reads the network, so a network in use
  // by another thread raises RuntimeError instead of being read mid-call. It is a function so that
  // the check can come first inside the member initialiser.
  static CQeStateSpace Make(CQeNN& net) {
    NetworkUse::Check(&net);
    return CQeStateSpace(net);
  }

  CQeStateSpace model;
  CQeStateSpaceWorkspace ws;
};

// Checks through ToVector that the argument is 1-D with n elements, then copies them into a
// std::vector. A wrong shape raises ValueError naming what, so callers pass a text such as "u (one
// value per input)" that tells the Python user what was expected. A negative n would accept any
// length.
std::vector<double> Vector(const DoubleArray& a, int n, const std::string& what) {
  const QeMathLA::vector<double> v = ToVector(a, n, what);
  return std::vector<double>(v.data, v.data + v.size);
}

// The result owns its elements, so it stays valid after v is gone and writing to it from Python
// changes nothing in the model. An empty v gives an array of length 0, as for the state of a
// network without states.
py::array_t<double> Array1(const std::vector<double>& v) {
  py::array_t<double> a(static_cast<py::ssize_t>(v.size()));
  std::copy(v.begin(), v.end(), a.mutable_data());
  return a;
}

// Expects v to hold exactly rows * cols values in row-major order: the copy runs over v's own
// length and does not compare it with the shape. For rows = 2 and cols = 3, v[3] becomes element
// (1, 0).
py::array_t<double> Array2(const std::vector<double>& v, int rows, int cols) {
  py::array_t<double> a({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
  std::copy(v.begin(), v.end(), a.mutable_data());
  return a;
}

// The 2-D counterpart of Vector: the shape must match exactly, with no broadcasting or
// transposing.
std::vector<double> Matrix(const DoubleArray& a, int rows, int cols, const std::string& what) {
  if (a.ndim() != 2 || a.shape(0) != rows || a.shape(1) != cols)
    ValueError(what + " must be a 2-D array of shape (" + std::to_string(rows) + ", " +
               std::to_string(cols) + "), got shape " + ShapeText(a));
  // One flat copy is enough because DoubleArray is C-contiguous by its flags, so the elements
  // already lie row after row. The cast widens the product before multiplying, which keeps it from
  // overflowing int.
  return std::vector<double>(a.data(), a.data() + static_cast<std::ptrdiff_t>(rows) * cols);
}

// The sizes by which the wrappers below check arguments and allocate results. DimsOf fills it by
// position, so the order nx, nu, ny has to match the order of its initialisers.
struct Dims {
  int nx, nu, ny;
};
Dims DimsOf(const PyStateSpace& s) {
  return {s.model.NumStates(), s.model.NumInputs(), s.model.NumOutputs()};
}

// Follows the pattern of the wrappers below: allocate outputs at their final size, check and copy
// the inputs, let the model fill the outputs, then copy those into new arrays. A badly shaped
// argument raises before the model runs.
py::tuple Step(PyStateSpace& s, const DoubleArray& x, const DoubleArray& u) {
  const Dims d = DimsOf(s);
  std::vector<double> xn(d.nx), y(d.ny);
  s.model.Step(s.ws, Vector(x, d.nx, "x (one value per state)"),
               Vector(u, d.nu, "u (one value per input)"), xn, y);
  return py::make_tuple(Array1(xn), Array1(y));
}

// Each matrix is a flat row-major buffer with a row per result and a column per variable. With nx
// = 3, nu = 2 and ny = 1 the buffers hold 9, 6, 3 and 2 values.
py::tuple Jacobians(PyStateSpace& s, const DoubleArray& x, const DoubleArray& u) {
  const Dims d = DimsOf(s);
  std::vector<double> A(d.nx * d.nx), B(d.nx * d.nu), C(d.ny * d.nx), D(d.ny * d.nu);
  s.model.Jacobians(s.ws, Vector(x, d.nx, "x (one value per state)"),
                    Vector(u, d.nu, "u (one value per input)"), A, B, C, D);
  return py::make_tuple(Array2(A, d.nx, d.nx), Array2(B, d.nx, d.nu), Array2(C, d.ny, d.nx),
                        Array2(D, d.ny, d.nu));
}

// lam weights the next state and mu the outputs, hence their lengths nx and ny; the results have
// one entry per state and one per input. This gives the weighted derivative without forming the
// four matrices in this wrapper.
py::tuple Vjp(PyStateSpace& s, const DoubleArray& x, const DoubleArray& u, const DoubleArray& lam,
              const DoubleArray& mu) {
  const Dims d = DimsOf(s);
  std::vector<double> gx(d.nx), gu(d.nu);
  s.model.VectorJacobianProduct(s.ws, Vector(x, d.nx, "x (one value per state)"),
                                Vector(u, d.nu, "u (one value per input)"),
                                Vector(lam, d.nx, "lam (one value per state)"),
                                Vector(mu, d.ny, "mu (one value per output)"), gx, gu);
  return py::make_tuple(Array1(gx), Array1(gu));
}

// Rows and columns run over the states first and then the inputs. With nx = 3 and nu = 2 the
// result is 5 x 5, and element (0, 3) pairs the first state with the first input.
py::array Hessian(PyStateSpace& s, const DoubleArray& x, const DoubleArray& u,
                  const DoubleArray& lam, const DoubleArray& mu) {
  const Dims d = DimsOf(s);
  const int nz = d.nx + d.nu;
  std::vector<double> H(nz * nz);
  s.model.Hessian(s.ws, Vector(x, d.nx, "x (one value per state)"),
                  Vector(u, d.nu, "u (one value per input)"),
                  Vector(lam, d.nx, "lam (one value per state)"),
                  Vector(mu, d.ny, "mu (one value per output)"), H);
  return Array2(H, nz, nz);
}

// Only u is passed in; the model finds the state itself. When it fails with a CQeControlError, the
// translator registered in BindStateSpace turns that into StateSpaceError.
py::array SteadyState(PyStateSpace& s, const DoubleArray& u) {
  const Dims d = DimsOf(s);
  std::vector<double> x(d.nx);
  s.model.SteadyState(s.ws, Vector(u, d.nu, "u (one value per input)"), x);
  return Array1(x);
}

// Returns the state together with the outputs so that a caller needing both, as
// initialize_dynamics does, solves for the steady state once.
py::tuple SteadyOutput(PyStateSpace& s, const DoubleArray& u) {
  const Dims d = DimsOf(s);
  std::vector<double> x(d.nx), y(d.ny);
  s.model.SteadyOutput(s.ws, Vector(u, d.nu, "u (one value per input)"), x, y);
  return py::make_tuple(Array1(x), Array1(y));
}

// The result has a row per output and a column per input, so element (k, j) is the steady-state
// change of output k per unit of input j. The batched steady_state_gain below relies on this
// layout.
py::array Gain(PyStateSpace& s, const DoubleArray& u) {
  const Dims d = DimsOf(s);
  std::vector<double> G(d.ny * d.nu);
  s.model.Gain(s.ws, Vector(u, d.nu, "u (one value per input)"), G);
  return Array2(G, d.ny, d.nu);
}

py::array StaticGuess(PyStateSpace& s, const DoubleArray& u) {
  const Dims d = DimsOf(s);
  std::vector<double> x(d.nx);
  s.model.StaticGuess(s.ws, Vector(u, d.nu, "u (one value per input)"), x);
  return Array1(x);
}

py::array StaticOutput(PyStateSpace& s, const DoubleArray& u) {
  const Dims d = DimsOf(s);
  std::vector<double> y(d.ny);
  s.model.StaticOutput(s.ws, Vector(u, d.nu, "u (one value per input)"), y);
  return Array1(y);
}

// x is a plain object so that None can mean "not given": the model then linearises at the steady
// state of u. A given x is used as it stands and need not be a steady state. Note that the model
// takes the state before the input, the reverse of this signature.
CQeLinearization Linearize(PyStateSpace& s, const DoubleArray& u, const py::object& x) {
  const Dims d = DimsOf(s);
  const std::vector<double> uu = Vector(u, d.nu, "u (one value per input)");
  if (x.is_none()) return s.model.Linearize(s.ws, uu);
  return s.model.Linearize(s.ws, Vector(x.cast<DoubleArray>(), d.nx, "x (one value per state)"),
                           uu);
}

// The horizon N is the number of rows of U. Outputs and inputs of all steps are stacked step by
// step, so dU has N * ny rows and N * nu columns: for N = 10, ny = 2 and nu = 3 it is 20 x 30, and
// row 5 belongs to output 1 of step 2, counted from 0.
py::tuple Predict(PyStateSpace& s, const DoubleArray& x0, const DoubleArray& U, bool trajectory) {
  const Dims d = DimsOf(s);
  // The dimension has to be checked before shape(0) is read; Matrix then checks the column count
  // against the number of inputs.
  if (U.ndim() != 2) ValueError("U must be a 2-D array (steps, inputs), got shape " + ShapeText(U));
  const int N = static_cast<int>(U.shape(0));
  const std::vector<double> uu = Matrix(U, N, d.nu, "U");
  // dU grows with the square of N, so its size is computed in size_t to keep a long horizon from
  // overflowing int.
  std::vector<double> Y(N * d.ny), dU(static_cast<std::size_t>(N) * d.ny * N * d.nu),
      dX(static_cast<std::size_t>(N) * d.ny * d.nx);
  std::vector<double> As, Bs, Cs, Ds;
  // Without trajectory these four stay empty but are still passed to the model, and the result has
  // three entries instead of seven.
  if (trajectory) {
    As.resize(static_cast<std::size_t>(N) * d.nx * d.nx);
    Bs.resize(static_cast<std::size_t>(N) * d.nx * d.nu);
    Cs.resize(static_cast<std::size_t>(N) * d.ny * d.nx);
    Ds.resize(static_cast<std::size_t>(N) * d.ny * d.nu);
  }
  s.model.Predict(s.ws, Vector(x0, d.nx, "x0 (one value per state)"), uu, N, Y, dU, dX, As, Bs, Cs,
                  Ds);
  py::tuple out = py::make_tuple(Array2(Y, N, d.ny), Array2(dU, N * d.ny, N * d.nu),
                                 Array2(dX, N * d.ny, d.nx));
  if (!trajectory) return out;
  // Shapes a flat buffer as (N, r, c), so the matrix of step k starts at k * r * c. For r = 2 and
  // c = 3, step 4 starts at value 24.
  auto stack = [&](const std::vector<double>& v, int r, int c) {
    py::array_t<double> a(
        {static_cast<py::ssize_t>(N), static_cast<py::ssize_t>(r), static_cast<py::ssize_t>(c)});
    std::copy(v.begin(), v.end(), a.mutable_data());
    return a;
  };
  return py::make_tuple(out[0], out[1], out[2], stack(As, d.nx, d.nx), stack(Bs, d.nx, d.nu),
                        stack(Cs, d.ny, d.nx), stack(Ds, d.ny, d.nu));
}

// Translates the Python arguments into a request and rejects bad indices before the search starts.
// Limits that are None leave the request's own defaults in place; given ones need one value per
// input.
CQeOperatingPoint OperatingPoint(PyStateSpace& s, const DoubleArray& u,
                                 const std::map<int, double>& targets, const py::object& free,
                                 const py::object& lower, const py::object& upper) {
  const Dims d = DimsOf(s);
  CQeOperatingPointRequest rq;
  rq.u = Vector(u, d.nu, "u (one value per input)");
  // The index list becomes one flag per input, so naming an input twice has no further effect.
  // With three inputs, free = [0, 2] gives true, false, true.
  rq.free.assign(static_cast<std::size_t>(d.nu), false);
  if (!free.is_none())
    for (const py::handle item : free) {
      const int j = item.cast<int>();
      // Negative indices are refused rather than counted from the end as Python sequences do.
      if (j < 0 || j >= d.nu) IndexError("free input " + std::to_string(j) + " out of range");
      rq.free[static_cast<std::size_t>(j)] = true;
    }
  if (!lower.is_none()) rq.lower = Vector(lower.cast<DoubleArray>(), d.nu, "lower");
  if (!upper.is_none()) rq.upper = Vector(upper.cast<DoubleArray>(), d.nu, "upper");
  // targetOutputs and targetValues are parallel: entry i of one belongs to entry i of the other,
  // so they must be filled together. The map yields each output once, in ascending order.
  for (const auto& [k, v] : targets) {
    if (k < 0 || k >= d.ny) IndexError("target output " + std::to_string(k) + " out of range");
    rq.targetOutputs.push_back(k);
    rq.targetValues.push_back(v);
  }
  return s.model.OperatingPointSearch(s.ws, rq);
}

// The gradient is a flat array of NumWeights values, in the order of the weights property, so a
// training step can add a multiple of it to that array and assign the sum back.
py::array WeightGradient(PyStateSpace& s, const DoubleArray& x, const DoubleArray& u,
                         const DoubleArray& lam, const DoubleArray& mu) {
  const Dims d = DimsOf(s);
  std::vector<double> g(static_cast<std::size_t>(s.model.NumWeights()));
  s.model.WeightGradient(s.ws, Vector(x, d.nx, "x (one value per state)"),
                         Vector(u, d.nu, "u (one value per input)"),
                         Vector(lam, d.nx, "lam (one value per state)"),
                         Vector(mu, d.ny, "mu (one value per output)"), g);
  return Array1(g);
}

// ---- Network members on the true steady state ------------------------------

py::array NetState(CQeNN& net) {
  // Each read of the property builds a new model and workspace from the network, because the model
  // knows the order of the state entries. In a loop it is cheaper to read it once and keep the
  // array.
  PyStateSpace s(net);
  return Array1(s.model.ReadState(net));
}

// The length is checked while the argument is built, before WriteState is entered, so an array of
// the wrong length leaves the network as it was.
void SetNetState(CQeNN& net, const DoubleArray& x) {
  PyStateSpace s(net);
  s.model.WriteState(net, Vector(x, s.model.NumStates(), "state (one value per state entry)"));
}

}  // namespace

// Needs BindNetwork to have run on m, since it looks up the Network class there and replaces two
// of its methods.
void BindStateSpace(py::module_& m) {
  // Static because the translator below captures nothing, as pybind11 takes it as a plain function
  // pointer, yet must still reach the exception type whenever a call fails.
  static py::exception<CQeControlError> error(m, "StateSpaceError", PyExc_RuntimeError);
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      // An exception of another type leaves this try uncaught, and pybind11 offers it to the next
      // translator, so only CQeControlError is handled here.
      if (p) std::rethrow_exception(p);
    } catch (const CQeControlError& e) {
      PyErr_SetString(error.ptr(), e.what());
    }
  });

  // The last term of the first equation, f(x0, u0) - x0, vanishes at a steady state but not in
  // general when linearize was given an x. The array properties copy on every read, so editing a
  // returned array does not change the object.
  py::class_<CQeLinearization>(m, "Linearization",
                               "x+ - x0 = A (x - x0) + B (u - u0) + (f(x0, u0) - x0), "
                               "y - y0 = C (x - x0) + D (u - u0).")
      .def_property_readonly("A", [](const CQeLinearization& l) { return Array2(l.A, l.nx, l.nx); })
      .def_property_readonly("B", [](const CQeLinearization& l) { return Array2(l.B, l.nx, l.nu); })
      .def_property_readonly("C", [](const CQeLinearization& l) { return Array2(l.C, l.ny, l.nx); })
      .def_property_readonly("D", [](const CQeLinearization& l) { return Array2(l.D, l.ny, l.nu); })
      .def_property_readonly("x0", [](const CQeLinearization& l) { return Array1(l.x0); })
      .def_property_readonly("u0", [](const CQeLinearization& l) { return Array1(l.u0); })
      .def_property_readonly("y0", [](const CQeLinearization& l) { return Array1(l.y0); })
      .def_readonly("period", &CQeLinearization::period)
      .def_readonly("state_names", &CQeLinearization::stateNames);

  py::class_<CQeOperatingPoint>(m, "OperatingPoint")
      .def_property_readonly("u", [](const CQeOperatingPoint& p) { return Array1(p.u); })
      .def_property_readonly("x", [](const CQeOperatingPoint& p) { return Array1(p.x); })
      .def_property_readonly("y", [](const CQeOperatingPoint& p) { return Array1(p.y); })
      .def_readonly("max_error", &CQeOperatingPoint::maxError)
      .def_readonly("iterations", &CQeOperatingPoint::iterations);

  // Held by pybind11's default std::unique_ptr rather than the boost::shared_ptr of layers and
  // networks, since no library object shares ownership of it.
  py::class_<PyStateSpace>(m, "StateSpace", R"doc(
The network as x+ = f(x, u), y = g(x, u), u and y in engineering units. A
snapshot: later changes to the network are not seen. Derivatives are exact.
)doc")
      .def(py::init([](CQeNN& net) { return std::make_unique<PyStateSpace>(net); }), py::arg("net"))
      .def("__repr__",
           [](const PyStateSpace& s) {
             return "<qennrt.StateSpace: " + std::to_string(s.model.NumStates()) + " states, " +
                    std::to_string(s.model.NumInputs()) + " inputs, " +
                    std::to_string(s.model.NumOutputs()) + " outputs>";
           })
      .def_property_readonly("num_states",
                             [](const PyStateSpace& s) { return s.model.NumStates(); })
      .def_property_readonly("num_inputs",
                             [](const PyStateSpace& s) { return s.model.NumInputs(); })
      .def_property_readonly("num_outputs",
                             [](const PyStateSpace& s) { return s.model.NumOutputs(); })
      .def_property_readonly("period", [](const PyStateSpace& s) { return s.model.Period(); })
      .def_property_readonly("state_names",
                             [](const PyStateSpace& s) { return s.model.StateNames(); })
      .def_property(
          "weights",
          [](const PyStateSpace& s) {
            // The array is filled afresh on each read, so s.weights[0] = 1 changes only a
            // temporary. To change the model, edit a copy and assign the whole array.
            std::vector<double> w(static_cast<std::size_t>(s.model.NumWeights()));
            s.model.GetWeights(w);
            return Array1(w);
          },
          [](PyStateSpace& s, const DoubleArray& w) {
            s.model.SetWeights(Vector(w, s.model.NumWeights(), "weights"));
          },
          "Every propagated connection's weights, in evaluation order (a copy; assign to "
          "change the model's).")
      .def("weight_gradient", &WeightGradient, py::arg("x"), py::arg("u"), py::arg("lam"),
           py::arg("mu"), "d(lam^T f + mu^T g) / d weights, in the order of weights.")
      .def(
          "write_weights", [](const PyStateSpace& s, CQeNN& net) { s.model.WriteWeights(net); },
          py::arg("net"), "Writes the model's weights into a network of its structure.")
      .def("step", &Step, py::arg("x"), py::arg("u"), "(x_next, y), bit for bit the network's own.")
      .def("jacobians", &Jacobians, py::arg("x"), py::arg("u"), "(A, B, C, D) at (x, u).")
      .def("vjp", &Vjp, py::arg("x"), py::arg("u"), py::arg("lam"), py::arg("mu"),
           "(gx, gu) = [A B; C D]^T [lam; mu].")
      .def("hessian", &Hessian, py::arg("x"), py::arg("u"), py::arg("lam"), py::arg("mu"),
           "The Hessian of lam^T f + mu^T g with respect to [x; u].")
      .def("steady_state", &SteadyState, py::arg("u"),
           "x with x = f(x, u); StateSpaceError when none is found.")
      .def("steady_output", &SteadyOutput, py::arg("u"), "(x, y) at the steady state of u.")
      .def("gain", &Gain, py::arg("u"), "C (I - A)^-1 B + D at the steady state of u.")
      .def("static_guess", &StaticGuess, py::arg("u"),
           "The state the network's static counterpart puts the network in.")
      .def("static_output", &StaticOutput, py::arg("u"),
           "The outputs of the network's static counterpart at u.")
      .def("linearize", &Linearize, py::arg("u"), py::arg("x") = py::none(),
           "The linearisation at the steady state of u, or at the state x.")
      .def("predict", &Predict, py::arg("x0"), py::arg("U"), py::arg("trajectory") = false,
           "(Y, dY_dU, dY_dx0) over the rows of U; with trajectory also the stacked "
           "(A, B, C, D) along the way.")
      .def("operating_point", &OperatingPoint, py::arg("u"), py::arg("targets"),
           py::arg("free") = py::none(), py::arg("lower") = py::none(),
           py::arg("upper") = py::none(),
           "Free inputs (indices) that bring steady-state outputs to targets {output: value}.");

  // The Network members that depend on the true steady state. A network
  // without state keeps the library's own answers (the two agree there).
  py::object cls = m.attr("Network");
  // The library's methods have to be fetched before the assignments below replace them; looked up
  // later, the fallbacks would find the new functions and call themselves without end. Fetched
  // from the class they are unbound, which is why net is passed explicitly.
  py::object libraryGain = cls.attr("steady_state_gain");
  py::object libraryInit = cls.attr("initialize_dynamics");
  // The property is made with Python's own builtin because cls is a plain object here, not a
  // py::class_ with def_property. The None is the missing deleter, so del net.state raises.
  cls.attr("state") =
      py::module_::import("builtins")
          .attr("property")(py::cpp_function(&NetState, py::is_method(cls)),
                            py::cpp_function(&SetNetState, py::is_method(cls)), py::none(),
                            "The activations read from the previous pass, in "
                            "StateSpace order.");
  cls.attr("steady_state_gain") = py::cpp_function(
      [libraryGain](const NetPtr& net, const DoubleArray& x) -> py::object {
        // All the work is done on this snapshot, which is how the network's own state stays
        // untouched. One snapshot serves every row of a 2-D x.
        PyStateSpace s(*net);
        if (s.model.NumStates() == 0) return libraryGain(net, x);
        // Whatever is not 2-D goes to Gain, whose check accepts only a 1-D array with one value
        // per input.
        if (x.ndim() != 2) return Gain(s, x);
        // One gain a row, each at that row's own steady state.
        const py::ssize_t rows = x.shape(0);
        // The sink dimension counts the inputs and the source dimension the outputs. Both must
        // agree with the model's own counts, because the copy below reads out * in values from
        // each gain.
        const auto in = static_cast<py::ssize_t>(net->GetSinkDim());
        const auto out = static_cast<py::ssize_t>(net->GetSourceDim());
        py::array_t<double> stack({rows, out, in});
        double* dst = stack.mutable_data();
        for (py::ssize_t r = 0; r < rows; ++r) {
          // Indexing with an integer gives a 1-D row, so Gain checks its length and a wrong number
          // of columns raises ValueError at the first row. With no rows the loop is skipped and an
          // array of shape (0, out, in) is returned.
          const DoubleArray row = py::array(x[py::int_(r)]).cast<DoubleArray>();
          const DoubleArray g = Gain(s, row).cast<DoubleArray>();
          // Row r fills its own block of out * in values. With 2 outputs and 3 inputs, row 4 is
          // written from value 24 onwards.
          std::copy(g.data(), g.data() + out * in, dst + r * out * in);
        }
        return stack;
      },
      py::name("steady_state_gain"), py::is_method(cls), py::arg("x"),
      "C (I - A)^-1 B + D (outputs x inputs) at the true steady state of x, engineering "
      "units; StateSpaceError when there is none; for a 2-D X one such matrix a row "
      "(rows, outputs, inputs). Leaves this network's state alone.");
  cls.attr("initialize_dynamics") = py::cpp_function(
      [libraryInit](const NetPtr& net, const DoubleArray& x, bool useStatic) -> py::object {
        // The static form goes straight to the library, so no snapshot is built and no steady
        // state is sought.
        if (useStatic) return libraryInit(net, x);
        PyStateSpace s(*net);
        if (s.model.NumStates() == 0) return libraryInit(net, x);
        // The steady state is found on the snapshot first and written to the network only
        // afterwards, so when the search throws, the network keeps the state it had.
        const auto [state, y] = SteadyOutput(s, x).cast<std::pair<py::array, py::array>>();
        s.model.WriteState(*net, Vector(state.cast<DoubleArray>(), s.model.NumStates(), "x"));
        return y;
      },
      py::name("initialize_dynamics"), py::is_method(cls), py::arg("x"), py::kw_only(),
      py::arg("static") = false,
      "Puts the network into the true steady state of input x (StateSpaceError when there is "
      "none); returns the outputs there. With static=True, the library's own "
      "InitializeDynamics instead: the state of the static network (net.static()).");
}

}  // namespace qennpy
