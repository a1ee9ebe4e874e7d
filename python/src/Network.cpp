// Network: building, evaluation, derivatives, static network, persistence.
#include "QennPy.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <qennrt/persistence/QeArchiveError.h>
#include <qennrt/persistence/QeRTArchive.h>
#include <qennrt/persistence/QeTagArray.h>

#include <system_error>

#include "commands/SweepPoints.h"
#include "io/NetworkShape.h"
#include "io/SafeFile.h"

namespace qennpy {

namespace {

using LayerPtr = boost::shared_ptr<CQeBaseLayer>;
using NetPtr = boost::shared_ptr<CQeNN>;

std::string Str(int k) {
  return std::to_string(k);
}

// n and the noun, in the plural unless n is 1: "1 output", "3 PEs".
std::string Counted(long long n, const std::string& noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// ---------------------------------------------------------------------------
// Checks. The library validates no index and expects at least one layer; the
// checks below stand between it and every argument that comes from Python.

void RequireAllNonEmpty(CQeNN& net) {
  if (net.GetNumLayers() == 0) ValueError("a network nested in this one has no layers");
  for (int i = 0; i < net.GetNumLayers(); ++i)
    if (auto* inner = dynamic_cast<CQeNN*>(net.GetLayer(i))) RequireAllNonEmpty(*inner);
}

// Evaluation and derivatives need layers, with PEs at both ends.
void RequireEvaluable(CQeNN& net) {
  NetworkUse::Check(&net);
  if (net.GetNumLayers() == 0) ValueError("the network has no layers");
  for (int i = 0; i < net.GetNumLayers(); ++i)
    if (auto* inner = dynamic_cast<CQeNN*>(net.GetLayer(i))) RequireAllNonEmpty(*inner);
  if (net.GetSinkDim() < 1) ValueError("the network's input layer has no PEs");
  if (net.GetSourceDim() < 1) ValueError("the network's output layer has no PEs");
}

int CheckLayerIndex(CQeNN& net, int i, const char* what) {
  const int n = net.GetNumLayers();
  if (i < 0 || i >= n)
    IndexError(std::string(what) + (*what ? " layer " : "layer ") + Str(i) +
               " out of range for a network of " + Counted(n, "layer"));
  return i;
}

CQeConnection& ConnectionOf(CQeNN& net, int dest, int src) {
  CheckLayerIndex(net, dest, "destination");
  CheckLayerIndex(net, src, "source");
  CQeConnection* c = net.GetConnection(dest, src);
  if (c == nullptr) IndexError("no connection from layer " + Str(src) + " into layer " + Str(dest));
  return *c;
}

void CheckSlot(CQeConnection& c, int dest, int src, int slot) {
  const int depth = c.GetWeightDepth();
  if (slot < 0 || slot >= depth)
    IndexError("slot " + Str(slot) + " out of range for the connection (" + Str(dest) + ", " +
               Str(src) + ") of weight depth " + Str(depth));
}

// Slot indices wrap modulo the weight depth inside the library, so a
// connection too shallow for a derivative slot would have its weights
// overwritten. Refused instead.
void RequireSlots(CQeNN& net, int slot, const char* call) {
  NetworkUse::Check(&net);
  const int n = net.GetNumLayers();
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      if (CQeConnection* c = net.GetConnection(i, j); c != nullptr && c->GetWeightDepth() <= slot)
        ValueError(std::string(call) + " uses weight slot " + Str(slot) + ", but the connection (" +
                   Str(i) + ", " + Str(j) + ") has weight depth " + Str(c->GetWeightDepth()) +
                   "; connect with depth=6");
}

int CheckChannel(int k, int count, const char* what) {
  if (k < 0 || k >= count)
    IndexError(std::string(what) + " index " + Str(k) + " out of range for " +
               Counted(count, what));
  return k;
}

CQeConnection::ConnectionScheme ParseScheme(const std::string& scheme) {
  if (scheme == "full") return CQeConnection::FullConnection;
  if (scheme == "corresponding") return CQeConnection::CorrespondingConnection;
  ValueError("scheme must be 'full' or 'corresponding', got '" + scheme + "'");
}

const char* SchemeName(CQeConnection& c) {
  switch (c.GetConnectionScheme()) {
    case CQeConnection::FullConnection:
      return "full";
    case CQeConnection::CorrespondingConnection:
      return "corresponding";
  }
  return "other";
}

// True when `layer` is `net` or holds it somewhere inside.
bool Contains(CQeBaseLayer* layer, const CQeNN* net) {
  if (layer == net) return true;
  auto* inner = dynamic_cast<CQeNN*>(layer);
  if (inner == nullptr) return false;
  for (int i = 0; i < inner->GetNumLayers(); ++i)
    if (Contains(inner->GetLayer(i), net)) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Building and inspecting.

int Append(CQeNN& net, LayerPtr layer) {
  NetworkUse::Check(&net);
  if (!layer) ValueError("append needs a layer, got None");
  if (Contains(layer.get(), &net)) ValueError("a network cannot contain itself");
  if (auto* inner = dynamic_cast<CQeNN*>(layer.get())) {
    if (inner->GetNumLayers() == 0) ValueError("a network appended as a layer needs layers");
    RequireAllNonEmpty(*inner);
  }
  net.AppendLayer(layer);
  return net.GetNumLayers() - 1;
}

// The layer, held by an aliasing pointer that keeps the network alive.
LayerPtr LayerAt(const NetPtr& net, int i) {
  const int n = net->GetNumLayers();
  if (i < 0) i += n;
  CheckLayerIndex(*net, i, "");
  return LayerPtr(net, net->GetLayer(i));
}

std::vector<std::pair<int, int>> Connections(CQeNN& net) {
  std::vector<std::pair<int, int>> pairs;
  const int n = net.GetNumLayers();
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      if (net.GetConnection(i, j) != nullptr) pairs.emplace_back(i, j);
  return pairs;
}

// Copies of one slot of every connection, keyed (destination, source).
py::dict SlotCopies(CQeNN& net, int slot) {
  py::dict d;
  for (auto [i, j] : Connections(net))
    d[py::make_tuple(i, j)] = MatrixCopy(net.GetConnection(i, j)->GetWeightMatrix(slot));
  return d;
}

void Connect(CQeNN& net, int dest, int src, int depth, const std::string& scheme) {
  NetworkUse::Check(&net);
  CheckLayerIndex(net, dest, "destination");
  CheckLayerIndex(net, src, "source");
  if (depth < 1) ValueError("weight depth must be at least 1, got " + Str(depth));
  RequireEndpoints(*net.GetLayer(dest));
  RequireEndpoints(*net.GetLayer(src));
  net.CreateConnection(dest, src, depth, ParseScheme(scheme));
}

py::array Weights(CQeNN& net, int dest, int src, int slot, bool copy) {
  NetworkUse::Check(&net);
  CQeConnection& c = ConnectionOf(net, dest, src);
  CheckSlot(c, dest, src, slot);
  QeMathLA::matrix<double>& m = c.GetWeightMatrix(slot);
  return copy ? MatrixCopy(m) : MatrixView(m);
}

void SetWeights(CQeNN& net, int dest, int src, const DoubleArray& w, int slot) {
  NetworkUse::Check(&net);
  CQeConnection& c = ConnectionOf(net, dest, src);
  CheckSlot(c, dest, src, slot);
  QeMathLA::matrix<double>& old = c.GetWeightMatrix(slot);
  const int rows = old.data == nullptr ? 0 : old.Rows();
  const int cols = old.data == nullptr ? 0 : old.Cols();
  if (w.ndim() != 2 || w.shape(0) != rows || w.shape(1) != cols)
    ValueError("weights of the connection (" + Str(dest) + ", " + Str(src) + ") must have shape (" +
               Str(rows) + ", " + Str(cols) + "), got " + ShapeText(w));
  QeMathLA::matrix<double> m(rows, cols, w.data());
  net.SetConnectionMatrix(m, dest, src, slot);
}

std::string Summary(CQeNN& net) {
  std::ostringstream os;
  const int n = net.GetNumLayers();
  os << "Network: " << Counted(n, "layer");
  if (n > 0) {
    RequireEndpoints(net);
    os << ", " << Counted(net.GetSinkDim(), "input") << ", "
       << Counted(net.GetSourceDim(), "output");
  }
  os << ", " << (net.IsDynamic() ? "dynamic" : "static") << "\n";
  for (int i = 0; i < n; ++i) {
    CQeBaseLayer* l = net.GetLayer(i);
    os << "  layer " << i << ": " << l->GetId();
    if (auto* inner = dynamic_cast<CQeNN*>(l)) {
      os << ", " << Counted(inner->GetNumLayers(), "layer");
      if (inner->GetNumLayers() > 0) {
        RequireEndpoints(*inner);
        os << ", " << inner->GetSinkDim() << " in, " << inner->GetSourceDim() << " out";
      }
    } else {
      os << ", " << Counted(l->GetSourceDim(), "PE");
    }
    if (l->IsConstant()) os << ", constant";
    os << "\n";
  }
  for (auto [i, j] : Connections(net)) {
    CQeConnection* c = net.GetConnection(i, j);
    QeMathLA::matrix<double>& w = c->GetWeightMatrix(0);
    os << "  connection " << i << " <- " << j << ": " << SchemeName(*c) << ", weight depth "
       << c->GetWeightDepth() << ", " << (w.data ? w.Rows() : 0) << " x " << (w.data ? w.Cols() : 0)
       << "\n";
  }
  os << "  input scaling: " << (net.GetInScaleMult().size > 0 ? "set" : "off")
     << ", output scaling: " << (net.GetOutInvScaleMult().size > 0 ? "set" : "off") << "\n";
  QeTagArray& tags = net.GetTagArray();
  os << "  tags:";
  if (tags.GetNumTags() == 0) os << " (none)";
  for (int k = 0; k < tags.GetNumTags(); ++k) os << (k ? ", " : " ") << tags.GetTag(k);
  os << "\n  period: " << net.GetPeriod();
  return os.str();
}

// The shape as the qenn tool prints it (io/NetworkShape.h).
std::string NetRepr(CQeNN& net) {
  if (net.GetNumLayers() == 0)
    return "<qennrt.Network without layers, " + Counted(Connections(net).size(), "connection") +
           ">";
  std::string text = "<qennrt.Network " + qenn_tool::NetworkShape(net);
  if (const int constant = qenn_tool::ConstantLayers(net); constant > 0)
    text += ", " + Counted(constant, "constant layer");
  return text + ", " + Counted(Connections(net).size(), "connection") + ">";
}

// ---------------------------------------------------------------------------
// Scaling.

py::dict Scaling(CQeNN& net, bool input) {
  py::dict d;
  d["mult"] = VectorCopy(input ? net.GetInScaleMult() : net.GetOutScaleMult());
  d["bias"] = VectorCopy(input ? net.GetInScaleBias() : net.GetOutScaleBias());
  d["inv_mult"] = VectorCopy(input ? net.GetInInvScaleMult() : net.GetOutInvScaleMult());
  d["inv_bias"] = VectorCopy(input ? net.GetInInvScaleBias() : net.GetOutInvScaleBias());
  return d;
}

void SetScaling(CQeNN& net, bool input, const py::object& multArg, const py::object& biasArg,
                const py::object& samplesArg) {
  RequireEvaluable(net);
  const int channels = input ? net.GetSinkDim() : net.GetSourceDim();
  const char* side = input ? "input" : "output";
  if (!samplesArg.is_none()) {
    if (!multArg.is_none() || !biasArg.is_none())
      ValueError("give either mult and bias or samples, not both");
    FloatArray s = samplesArg.cast<FloatArray>();
    if (s.ndim() != 2 || s.shape(0) < 1 || s.shape(1) != channels)
      ValueError(std::string("samples must be a 2-D array of at least one row and ") +
                 Counted(channels, "column") + " (one a " + side + "), got shape " + ShapeText(s));
    QeMathLA::matrix<float> m(static_cast<int>(s.shape(0)), channels, s.data());
    if (input)
      net.SetInputScaling(m);
    else
      net.SetOutputScaling(m);
    return;
  }
  QeMathLA::vector<double> mult, bias;
  if (!multArg.is_none()) {
    DoubleArray a = multArg.cast<DoubleArray>();
    if (!(a.ndim() == 1 && a.shape(0) == 0)) {
      mult = ToVector(a, channels, "mult");
      bias = biasArg.is_none() ? QeMathLA::vector<double>()
                               : ToVector(biasArg.cast<DoubleArray>(), channels, "bias");
    }
  } else if (!biasArg.is_none()) {
    ValueError("bias needs mult");
  }
  if (input)
    net.SetInputScaling(mult, bias);
  else
    net.SetOutputScaling(mult, bias);
}

// ---------------------------------------------------------------------------
// Evaluation and derivatives.

QeMathLA::vector<double> Input(CQeNN& net, const DoubleArray& x) {
  return ToVector(x, net.GetSinkDim(), "x (one value per input)");
}

py::array Output(CQeNN& net) {
  NetworkUse::Check(&net);
  QeMathLA::vector<double> y;
  net.GetOutput(y);
  return VectorCopy(y);
}

py::array Call(CQeNN& net, const DoubleArray& x) {
  RequireEvaluable(net);
  net.CalculateOutput(Input(net, x));
  return Output(net);
}

py::array Evaluate(CQeNN& net, const DoubleArray& samples) {
  RequireEvaluable(net);
  const int in = net.GetSinkDim();
  const int out = net.GetSourceDim();
  if (samples.ndim() != 2 || samples.shape(1) != in)
    ValueError("X must be a 2-D array of shape (rows, " + Str(in) + "), got shape " +
               ShapeText(samples));
  const py::ssize_t rows = samples.shape(0);
  py::array_t<double> result({rows, static_cast<py::ssize_t>(out)});
  const double* x = samples.data();
  double* y = result.mutable_data();
  {
    NetworkUse use(&net);
    py::gil_scoped_release release;
    for (py::ssize_t r = 0; r < rows; ++r) {
      // Both wrap the arrays' rows: no allocation and no copy per sample.
      const QeMathLA::vector<double> xr = QeMathLA::WrapBuffer(x + r * in, in);
      QeMathLA::vector<double> yr = QeMathLA::WrapBuffer(y + r * out, out);
      net.CalculateOutput(xr);
      net.GetOutput(yr);
    }
  }
  return result;
}

py::dict Gradient(CQeNN& net, const DoubleArray& g, bool accumulate) {
  RequireEvaluable(net);
  RequireSlots(net, accumulate ? CQeConnection::GradientSumSlot : CQeConnection::GradientSlot,
               "gradient");
  net.CalculateGradient(ToVector(g, net.GetSourceDim(), "g (one value per output)"), accumulate);
  return SlotCopies(net, CQeConnection::GradientSlot);
}

py::dict DiagHessian(CQeNN& net, const DoubleArray& v, bool accumulate) {
  RequireEvaluable(net);
  RequireSlots(net, CQeConnection::DiagHessSumSlot, "diag_hessian");
  const QeMathLA::vector<double> vv = ToVector(v, net.GetSourceDim(), "v (one value per output)");
  {
    NetworkUse use(&net);
    py::gil_scoped_release release;
    net.CalculateDiagHess(vv, accumulate);
  }
  return SlotCopies(net, CQeConnection::DiagHessSlot);
}

py::array Sensitivity(CQeNN& net, int k, bool scaled) {
  RequireEvaluable(net);
  RequireSlots(net, CQeConnection::GradientSlot, "sensitivity");
  CheckChannel(k, net.GetSourceDim(), "output");
  QeMathLA::vector<double> out;
  net.CalculateSensitivity(k, scaled, out);
  return VectorCopy(out);
}

// d output k / d input p of the operating point in place, engineering units.
py::array SensitivityMatrix(CQeNN& net) {
  const int in = net.GetSinkDim();
  const int out = net.GetSourceDim();
  py::array_t<double> result({static_cast<py::ssize_t>(out), static_cast<py::ssize_t>(in)});
  double* r = result.mutable_data();
  {
    py::gil_scoped_release release;
    QeMathLA::vector<double> row;
    for (int k = 0; k < out; ++k) {
      net.CalculateSensitivity(k, true, row);
      for (int p = 0; p < in; ++p) r[static_cast<std::ptrdiff_t>(k) * in + p] = row[p];
    }
  }
  return result;
}

py::array Jacobian(CQeNN& net, const DoubleArray& x) {
  RequireEvaluable(net);
  RequireSlots(net, CQeConnection::GradientSlot, "jacobian");
  net.CalculateOutput(Input(net, x));
  NetworkUse use(&net);
  return SensitivityMatrix(net);
}

double Derivative(CQeNN& net, const DoubleArray& x, int m, int k) {
  RequireEvaluable(net);
  RequireSlots(net, CQeConnection::GradientSlot, "derivative");
  CheckChannel(m, net.GetSinkDim(), "input");
  CheckChannel(k, net.GetSourceDim(), "output");
  QeMathLA::vector<double> out(net.GetSourceDim());
  out.Fill(0.0);
  net.RunGradient(Input(net, x), out, m, k);
  return out[k];
}

// The library's own sweep: scaled units, the step accumulated.
py::array RunUnivariate(CQeNN& net, const DoubleArray& x, int m, int k, double low, double high,
                        int points, bool derivative) {
  RequireEvaluable(net);
  if (derivative) RequireSlots(net, CQeConnection::GradientSlot, "run_univariate");
  CheckChannel(m, net.GetSinkDim(), "input");
  CheckChannel(k, net.GetSourceDim(), "output");
  if (points < 0) ValueError("points must not be negative, got " + Str(points));
  const QeMathLA::vector<double> in = Input(net, x);
  QeMathLA::vector<double> out;
  {
    NetworkUse use(&net);
    py::gil_scoped_release release;
    net.RunUnivariate(in, out, m, k, derivative, low, high, points);
  }
  return VectorCopy(out);
}

// The sweep of the qenn tool (commands/SweepPoints.h): engineering units,
// points computed with exact ends, the others held at x or at their scaling
// centres.
py::tuple Sweep(CQeNN& net, const py::object& x, int m, int k, double start, double stop,
                long long points, bool derivative) {
  RequireEvaluable(net);
  if (derivative) RequireSlots(net, CQeConnection::GradientSlot, "sweep");
  CheckChannel(m, net.GetSinkDim(), "input");
  CheckChannel(k, net.GetSourceDim(), "output");
  if (points < 1) ValueError("points must be at least 1, got " + std::to_string(points));
  QeMathLA::vector<double> at(net.GetSinkDim());
  if (x.is_none()) {
    for (int p = 0; p < at.size; ++p) at[p] = qenn_tool::ScalingCentre(net, p);
  } else {
    at = Input(net, x.cast<DoubleArray>());
  }
  py::array_t<double> xs(static_cast<py::ssize_t>(points));
  py::array_t<double> ys(static_cast<py::ssize_t>(points));
  double* xp = xs.mutable_data();
  double* yp = ys.mutable_data();
  {
    NetworkUse use(&net);
    py::gil_scoped_release release;
    QeMathLA::vector<double> scratch(1);
    for (long long i = 0; i < points; ++i) {
      xp[i] = qenn_tool::SweepPoint(start, stop, points, i);
      yp[i] = qenn_tool::SweepValue(net, at, m, k, derivative, xp[i], scratch);
    }
  }
  return py::make_tuple(xs, ys);
}

NetPtr Static(CQeNN& net) {
  NetworkUse::Check(&net);
  if (net.GetNumLayers() > 0) RequireAllNonEmpty(net);
  return NetPtr(new CQeNN(*net.GetStaticNN(), true, false));
}

py::array SteadyStateGain(CQeNN& net, const DoubleArray& x) {
  RequireEvaluable(net);
  RequireSlots(net, CQeConnection::GradientSlot, "steady_state_gain");
  const QeMathLA::vector<double> in = Input(net, x);
  // A copy that shares nothing: the gain leaves this network and its
  // static network as they were.
  CQeNN s(*net.GetStaticNN(), false, false);
  s.CalculateOutput(in);
  NetworkUse use(&net);
  return SensitivityMatrix(s);
}

py::array InitializeDynamics(CQeNN& net, const DoubleArray& x) {
  RequireEvaluable(net);
  net.InitializeDynamics(Input(net, x));
  return Output(net);
}

// ---------------------------------------------------------------------------
// Persistence.

py::object& ArchiveErrorType() {
  static py::object* type = nullptr;
  if (type == nullptr) type = new py::object();
  return *type;
}

[[noreturn]] void RaiseOSError(int error, const std::filesystem::path& path) {
  errno = error != 0 ? error : EIO;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, py::str(path.string()).ptr());
  throw py::error_already_set();
}

// The reason of a failed load or store, as Python code names it.
const char* ReasonName(QeArchiveError::Reason reason) {
  switch (reason) {
    case QeArchiveError::BadSignature:
      return "not_an_archive";
    case QeArchiveError::BadVersion:
      return "unsupported_version";
    case QeArchiveError::BadChecksum:
    case QeArchiveError::Malformed:
    case QeArchiveError::BadLength:
    case QeArchiveError::WrongKind:
    case QeArchiveError::EndOfData:
    case QeArchiveError::BadRecord:
      return "damaged";
    case QeArchiveError::Truncated:
      return "cut_short";
    case QeArchiveError::TooLarge:
    case QeArchiveError::LimitExceeded:
      return "limit_exceeded";
    case QeArchiveError::UnknownLayerType:
      return "unknown_layer_type";
    case QeArchiveError::OutOfMemory:
      return "out_of_memory";
    default:
      return "io_error";
  }
}

// str() of the error reads like the tool's message: the file, then why.
[[noreturn]] void RaiseArchiveError(const std::filesystem::path& path, const QeRTArchive& ar,
                                    const std::string& failure) {
  std::string why = ar.HasFailed() ? ar.GetFailMessage() : "not a network archive, or damaged";
  if (!failure.empty()) why = failure + ": " + why;
  py::object e = ArchiveErrorType()(path.string() + ": " + why);
  e.attr("filename") = py::str(path.string());
  e.attr("reason") = py::str(ar.HasFailed() ? ReasonName(ar.GetFailReason()) : "damaged");
  PyErr_SetObject(ArchiveErrorType().ptr(), e.ptr());
  throw py::error_already_set();
}

// The archive goes to a temporary file beside the path that replaces it
// only once complete (io/SafeFile.h): a failed save leaves the file as it
// was, and a replaced file keeps its permission bits.
void Save(CQeNN& net, const std::filesystem::path& path, int slots) {
  NetworkUse::Check(&net);
  if (net.GetNumLayers() > 0) RequireAllNonEmpty(net);
  // Stored whole in memory first: a network the archive refuses never
  // reaches the file.
  std::ostringstream bytes;
  {
    QeRTArchive ar(static_cast<std::ostream&>(bytes));
    try {
      net.Serialize(ar, slots);
      ar.Close();
    } catch (...) {
      RaiseArchiveError(path, ar, "the network could not be stored");
    }
  }
  int error = 0;
  try {
    qenn_tool::SafeFile file(path.string());
    const std::string data = bytes.str();
    file.Write(data.data(), data.size());
    file.Commit();
  } catch (const std::system_error& e) {
    error = e.code().value();
  }
  if (error != 0) RaiseOSError(error, path);
}

NetPtr Load(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) RaiseOSError(EISDIR, path);
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) RaiseOSError(errno, path);
  NetPtr net(new CQeNN());
  // Streamed: the archive checks the signature first and refuses a stream
  // beyond its size limit as it arrives.
  QeRTArchive ar(static_cast<std::istream&>(in));
  try {
    ar >> *net;
  } catch (...) {
    RaiseArchiveError(path, ar, "");
  }
  return net;
}

}  // namespace

void RequireEndpoints(CQeBaseLayer& layer) {
  auto* net = dynamic_cast<CQeNN*>(&layer);
  if (net == nullptr) return;
  if (net->GetNumLayers() == 0) ValueError("the network has no layers");
  RequireEndpoints(*net->GetInputLayer());
  RequireEndpoints(*net->GetOutputLayer());
}

void BindNetwork(py::module_& m) {
  ArchiveErrorType() = py::reinterpret_borrow<py::object>(PyErr_NewExceptionWithDoc(
      "qennrt.ArchiveError",
      "A network could not be stored to or loaded from a file. str() names the file and the "
      "reason; filename is the path, reason a short code (damaged, cut_short, not_an_archive, "
      "unknown_layer_type, unsupported_version, limit_exceeded, out_of_memory).",
      PyExc_OSError, nullptr));
  // OSError's own str() expects errno and strerror; the message is the
  // whole text here.
  ArchiveErrorType().attr("__str__") = py::cpp_function(
      [](py::object self) -> py::object {
        py::tuple args = self.attr("args");
        return args.size() > 0 ? py::str(args[0]) : py::str("");
      },
      py::is_method(ArchiveErrorType()));
  m.attr("ArchiveError") = ArchiveErrorType();

  py::class_<CQeNN, CQeBaseLayer, NetPtr>(m, "Network", R"doc(
An ordered list of layers joined by weighted connections.

Layer 0 is the input layer, the last one the output layer. A pair of layer
indices is always (destination, source). A connection on or above the
diagonal (source >= destination) reads the activations of the previous
evaluation: the network is then dynamic and advances by one sample per
evaluation. A network is itself a layer and can be appended to another.

A network is used by one thread at a time.)doc")
      .def(py::init([]() { return NetPtr(new CQeNN()); }))
      .def("append", &Append, py::arg("layer"),
           "Appends a layer (shared, not copied) and returns its index.")
      .def("connect", &Connect, py::arg("dest"), py::arg("src"), py::arg("depth") = 6,
           py::arg("scheme") = "full",
           "A new connection with zero weights from layer src into layer dest; scheme 'full' or "
           "'corresponding'. Weight depth 6 gives every derivative slot its own matrix.")
      .def("__len__", &CQeNN::GetNumLayers)
      .def_property_readonly("num_layers", &CQeNN::GetNumLayers)
      .def("__getitem__", &LayerAt, py::arg("i"))
      .def_property_readonly(
          "layers",
          [](const NetPtr& net) {
            std::vector<LayerPtr> layers;
            for (int i = 0; i < net->GetNumLayers(); ++i) layers.push_back(LayerAt(net, i));
            return layers;
          },
          "The layers in order (the objects themselves, not copies).")
      .def_property_readonly("num_inputs",
                             [](CQeNN& net) {
                               if (net.GetNumLayers() == 0) return 0;
                               RequireEndpoints(net);
                               return net.GetSinkDim();
                             })
      .def_property_readonly("num_outputs",
                             [](CQeNN& net) {
                               if (net.GetNumLayers() == 0) return 0;
                               RequireEndpoints(net);
                               return net.GetSourceDim();
                             })
      .def_property_readonly("connections", &Connections,
                             "The (destination, source) pairs that have a connection, row order.")
      .def(
          "scheme", [](CQeNN& net, int i, int j) { return SchemeName(ConnectionOf(net, i, j)); },
          py::arg("dest"), py::arg("src"))
      .def(
          "weight_depth",
          [](CQeNN& net, int i, int j) { return ConnectionOf(net, i, j).GetWeightDepth(); },
          py::arg("dest"), py::arg("src"))
      .def("weights", &Weights, py::arg("dest"), py::arg("src"), py::arg("slot") = 0,
           py::arg("copy") = false,
           "The weight matrix of a slot (0 weights, 2 gradient, 3 its sum, 4 diagonal Hessian, 5 "
           "its sum): a view of the connection's storage, or with copy=True a copy.")
      .def("set_weights", &SetWeights, py::arg("dest"), py::arg("src"), py::arg("w"),
           py::arg("slot") = 0,
           "Gives the slot a new matrix holding w (same shape); views taken before keep the old "
           "values. Releases the static network, which is derived again on demand.")
      .def_property(
          "period", &CQeNN::GetPeriod,
          [](CQeNN& net, int p) {
            NetworkUse::Check(&net);
            net.SetPeriod(p);
          },
          "The sample period; stored, not used in any computation.")
      .def_property(
          "tags",
          [](CQeNN& net) {
            std::vector<std::string> tags;
            QeTagArray& t = net.GetTagArray();
            for (int k = 0; k < t.GetNumTags(); ++k) tags.push_back(t.GetTag(k));
            return tags;
          },
          [](CQeNN& net, const std::vector<std::string>& tags) {
            NetworkUse::Check(&net);
            QeTagArray t;
            for (const std::string& s : tags) t.AddTag(s);
            net.SetTagArray(t);
          },
          "The tag names (a copy); assign a list of strings to set them.")
      .def_property_readonly(
          "input_scaling", [](CQeNN& net) { return Scaling(net, true); },
          "Copies of the input scaling vectors: mult, bias, inv_mult, inv_bias.")
      .def_property_readonly(
          "output_scaling", [](CQeNN& net) { return Scaling(net, false); },
          "Copies of the output scaling vectors: mult, bias, inv_mult, inv_bias.")
      .def(
          "set_input_scaling",
          [](CQeNN& net, const py::object& mult, const py::object& bias,
             const py::object& samples) { SetScaling(net, true, mult, bias, samples); },
          py::arg("mult") = py::none(), py::arg("bias") = py::none(), py::kw_only(),
          py::arg("samples") = py::none(),
          "Scaled input = x * mult + bias; or from samples (rows of inputs): mean 0 and standard "
          "deviation 1 per channel. An empty mult switches input scaling off.")
      .def(
          "set_output_scaling",
          [](CQeNN& net, const py::object& mult, const py::object& bias,
             const py::object& samples) { SetScaling(net, false, mult, bias, samples); },
          py::arg("mult") = py::none(), py::arg("bias") = py::none(), py::kw_only(),
          py::arg("samples") = py::none(),
          "Scaled output = y * mult + bias; or from samples (rows of outputs). The network "
          "returns outputs through the inverse.")
      .def("__call__", &Call, py::arg("x"), "Evaluates one sample; returns the outputs.")
      .def("evaluate", &Evaluate, py::arg("X"),
           "Evaluates every row of X in order (a dynamic network advances one sample a row); "
           "returns one row of outputs per row. Runs without the interpreter lock.")
      .def("output", &Output, "The outputs of the last evaluation.")
      .def("gradient", &Gradient, py::arg("g"), py::arg("accumulate") = false,
           "Derivative of sum(g * y) with respect to every weight at the last evaluated sample; "
           "with accumulate also added into slot 3. Returns copies of slot 2 by connection.")
      .def(
          "gradient_accum",
          [](CQeNN& net) {
            RequireSlots(net, CQeConnection::GradientSumSlot, "gradient_accum");
            return SlotCopies(net, CQeConnection::GradientSumSlot);
          },
          "Copies of the gradient sums (slot 3) by connection.")
      .def("clear_gradient_accum",
           [](CQeNN& net) {
             NetworkUse::Check(&net);
             net.ClearGradientAccum();
           })
      .def("diag_hessian", &DiagHessian, py::arg("v"), py::arg("accumulate") = false,
           "Diagonal second derivatives with respect to the weights, after the evaluation and "
           "gradient of the same sample; with accumulate also added into slot 5. Returns copies "
           "of slot 4 by connection. Runs without the interpreter lock.")
      .def(
          "diag_hessian_accum",
          [](CQeNN& net) {
            RequireSlots(net, CQeConnection::DiagHessSumSlot, "diag_hessian_accum");
            return SlotCopies(net, CQeConnection::DiagHessSumSlot);
          },
          "Copies of the diagonal-Hessian sums (slot 5) by connection.")
      .def("clear_diag_hessian_accum",
           [](CQeNN& net) {
             NetworkUse::Check(&net);
             net.ClearDiagHessAccum();
           })
      .def("sensitivity", &Sensitivity, py::arg("k"), py::arg("scaled") = true,
           "d output k / d every input at the last evaluated sample; scaled: engineering units.")
      .def("jacobian", &Jacobian, py::arg("x"),
           "Evaluates x, then returns d outputs / d inputs (outputs x inputs) in engineering "
           "units.")
      .def("derivative", &Derivative, py::arg("x"), py::arg("input"), py::arg("output"),
           "Evaluates x and returns d output / d input in engineering units.")
      .def("sweep", &Sweep, py::arg("x"), py::arg("input"), py::arg("output"), py::kw_only(),
           py::arg("start"), py::arg("stop"), py::arg("points"), py::arg("derivative") = false,
           "Sweeps one input from start to stop (engineering units) over points values, the "
           "others held at x (None: at their scaling centres, the training means); returns "
           "(x, y): the input values, ends exact, and the output or its derivative at each. "
           "Runs without the interpreter lock.")
      .def("run_univariate", &RunUnivariate, py::arg("x"), py::arg("input"), py::arg("output"),
           py::arg("low"), py::arg("high"), py::arg("points"), py::arg("derivative") = false,
           "The library's RunUnivariate: input swept from low to high in scaled units by an "
           "accumulated step, the others held at x; returns the output (engineering units) or "
           "its derivative at each point.")
      .def("static", &Static,
           "A copy of the static network: every self-fed layer replaced by its steady-state "
           "gain. Its feed-forward weights share storage with this network's.")
      .def("steady_state_gain", &SteadyStateGain, py::arg("x"),
           "d outputs / d inputs (outputs x inputs) of the static network at x, engineering "
           "units. Leaves this network's state alone.")
      .def("initialize_dynamics", &InitializeDynamics, py::arg("x"),
           "Puts a dynamic network into the steady state of input x; returns the outputs there.")
      .def(
          "copy",
          [](CQeNN& net, bool share) {
            NetworkUse::Check(&net);
            if (net.GetNumLayers() > 0) RequireAllNonEmpty(net);
            return NetPtr(new CQeNN(net, share, false));
          },
          py::arg("share") = true,
          "New layer and connection objects; with share the weights and scaling vectors share "
          "storage with this network, otherwise they are copied. Connections above the diagonal "
          "are not carried over.")
      .def("__copy__",
           [](CQeNN& net) {
             if (net.GetNumLayers() > 0) RequireAllNonEmpty(net);
             return NetPtr(new CQeNN(net, true, false));
           })
      .def("__deepcopy__",
           [](CQeNN& net, const py::object&) {
             if (net.GetNumLayers() > 0) RequireAllNonEmpty(net);
             return NetPtr(new CQeNN(net, false, false));
           })
      .def("save", &Save, py::arg("path"), py::arg("slots") = 1,
           "Stores the network record; slots weight slots of each connection (1: the weights; "
           "0: all).")
      .def("__str__", &Summary)
      .def("__repr__", &NetRepr);

  m.def("load", &Load, py::arg("path"), "Loads a network stored with Network.save.");
}

}  // namespace qennpy
