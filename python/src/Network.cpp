// Network: building, evaluation, derivatives, static network, persistence.
#include "QennPy.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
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
  // Only appends an "s", so it suits nouns with a regular plural. A count of 0 takes the plural
  // too: "0 layers".
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// ---------------------------------------------------------------------------
// Checks. The library validates no index and expects at least one layer; the
// checks below stand between it and every argument that comes from Python.

void RequireAllNonEmpty(CQeNN& net) {
  // Recurses into each nested network and passes over plain layers. It also rejects the network it
  // is first called with, so callers that accept an empty outer network test for that before
  // calling.
  if (net.GetNumLayers() == 0) ValueError("a network nested in this one has no layers");
  for (int i = 0; i < net.GetNumLayers(); ++i)
    if (auto* inner = dynamic_cast<CQeNN*>(net.GetLayer(i))) RequireAllNonEmpty(*inner);
}

// Evaluation and derivatives need layers, with PEs at both ends.
void RequireEvaluable(CQeNN& net) {
  // The order of the checks matters. The use check comes before the network is read, and the
  // dimensions come last because they are taken from the first and last layers, which must exist
  // at every level of nesting.
  NetworkUse::Check(&net);
  if (net.GetNumLayers() == 0) ValueError("the network has no layers");
  for (int i = 0; i < net.GetNumLayers(); ++i)
    if (auto* inner = dynamic_cast<CQeNN*>(net.GetLayer(i))) RequireAllNonEmpty(*inner);
  // Having layers is not enough: an end layer with 0 PEs would leave nothing to feed in or read
  // out.
  if (net.GetSinkDim() < 1) ValueError("the network's input layer has no PEs");
  if (net.GetSourceDim() < 1) ValueError("the network's output layer has no PEs");
}

// Negative indices are refused here; LayerAt shifts them before it calls. With an empty what the
// message begins "layer 5 out of range", otherwise "source layer 5 out of range". Returns i
// unchanged.
int CheckLayerIndex(CQeNN& net, int i, const char* what) {
  const int n = net.GetNumLayers();
  if (i < 0 || i >= n)
    IndexError(std::string(what) + (*what ? " layer " : "layer ") + Str(i) +
               " out of range for a network of " + Counted(n, "layer"));
  return i;
}

// Two different mistakes end in an IndexError: a layer index outside the network, and a valid pair
// that was not connected. The reference returned points into the network, so it is good only while
// that connection exists.
CQeConnection& ConnectionOf(CQeNN& net, int dest, int src) {
  CheckLayerIndex(net, dest, "destination");
  CheckLayerIndex(net, src, "source");
  CQeConnection* c = net.GetConnection(dest, src);
  if (c == nullptr) IndexError("no connection from layer " + Str(src) + " into layer " + Str(dest));
  return *c;
}

// dest and src serve the message only. A connection of depth 1 accepts slot 0 and nothing else.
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
  // Goes through all n x n pairs and raises at the first connection that is too shallow. Depth 1
  // with slot 2 shows the danger: 2 modulo 1 is 0, so the gradient would land on the weights.
  // Depth 6 has slots 0 to 5 and passes for slot 5; depth 4 passes for slot 3 but not for 5. A
  // network without connections passes.
  NetworkUse::Check(&net);
  const int n = net.GetNumLayers();
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      if (CQeConnection* c = net.GetConnection(i, j); c != nullptr && c->GetWeightDepth() <= slot)
        ValueError(std::string(call) + " uses weight slot " + Str(slot) + ", but the connection (" +
                   Str(i) + ", " + Str(j) + ") has weight depth " + Str(c->GetWeightDepth()) +
                   "; connect with depth=6");
}

// The word in what is used twice, as the name of the index and as the counted noun: "output index
// 3 out of range for 2 outputs". It must therefore be a singular noun.
int CheckChannel(int k, int count, const char* what) {
  if (k < 0 || k >= count)
    IndexError(std::string(what) + " index " + Str(k) + " out of range for " +
               Counted(count, what));
  return k;
}

// The match is exact, so 'Full' is refused. The last statement throws, which is why no return
// follows it.
CQeConnection::ConnectionScheme ParseScheme(const std::string& scheme) {
  if (scheme == "full") return CQeConnection::FullConnection;
  if (scheme == "corresponding") return CQeConnection::CorrespondingConnection;
  ValueError("scheme must be 'full' or 'corresponding', got '" + scheme + "'");
}

// The inverse of ParseScheme for the two schemes Python can ask for. A connection with any other
// scheme is still shown, as "other", and does not raise.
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
  // Compares identity, not content, so an equal but separate network does not count. The descent
  // ends because Append refuses to build a cycle.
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
  // Checks run from cheap to deep, and nothing is changed until all of them have passed, so a
  // refused layer leaves the network as it was.
  NetworkUse::Check(&net);
  // None arrives as an empty pointer, so this has to come before the code below looks at the
  // layer.
  if (!layer) ValueError("append needs a layer, got None");
  // Catches indirect cycles too: if A already holds B, then B.append(A) is refused because B is
  // found inside A. With a cycle in place, recursive walks such as RequireAllNonEmpty would not
  // end.
  if (Contains(layer.get(), &net)) ValueError("a network cannot contain itself");
  // The direct case gets a message about the append itself; RequireAllNonEmpty then looks for
  // empty networks further down.
  if (auto* inner = dynamic_cast<CQeNN*>(layer.get())) {
    if (inner->GetNumLayers() == 0) ValueError("a network appended as a layer needs layers");
    RequireAllNonEmpty(*inner);
  }
  net.AppendLayer(layer);
  // The new layer is the last one, so its index is the new count less one.
  return net.GetNumLayers() - 1;
}

// The layer, held by an aliasing pointer that keeps the network alive.
LayerPtr LayerAt(const NetPtr& net, int i) {
  const int n = net->GetNumLayers();
  // Python's negative indices: in a network of 3 layers, -1 becomes 2, while -4 becomes -1 and
  // fails the check. The IndexError also matters for iteration, since Python's fallback loop over
  // __getitem__ stops on it.
  if (i < 0) i += n;
  CheckLayerIndex(*net, i, "");
  return LayerPtr(net, net->GetLayer(i));
}

// Collected by asking for every pair, destination in the outer loop, so the order is (0,0), (0,1)
// and so on. SlotCopies and Summary list connections in this order.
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
  // The slot is not checked here and would wrap in a shallow connection, so callers run
  // RequireSlots first. The matrices are copies and stay as they are through later passes.
  py::dict d;
  for (auto [i, j] : Connections(net))
    d[py::make_tuple(i, j)] = MatrixCopy(net.GetConnection(i, j)->GetWeightMatrix(slot));
  return d;
}

// The indices are checked before GetLayer uses them, and RequireEndpoints covers the case where
// either end is itself a network, whose size comes from its own end layers.
void Connect(CQeNN& net, int dest, int src, int depth, const std::string& scheme) {
  NetworkUse::Check(&net);
  CheckLayerIndex(net, dest, "destination");
  CheckLayerIndex(net, src, "source");
  if (depth < 1) ValueError("weight depth must be at least 1, got " + Str(depth));
  RequireEndpoints(*net.GetLayer(dest));
  RequireEndpoints(*net.GetLayer(src));
  // ParseScheme is evaluated as an argument, so an unknown scheme throws before any connection is
  // created.
  net.CreateConnection(dest, src, depth, ParseScheme(scheme));
}

// A view writes straight through to the connection, a copy does not. Training code that wants to
// keep a snapshot needs the copy, since the view follows whatever is later written into that
// storage.
py::array Weights(CQeNN& net, int dest, int src, int slot, bool copy) {
  NetworkUse::Check(&net);
  CQeConnection& c = ConnectionOf(net, dest, src);
  CheckSlot(c, dest, src, slot);
  QeMathLA::matrix<double>& m = c.GetWeightMatrix(slot);
  return copy ? MatrixCopy(m) : MatrixView(m);
}

// The present matrix of the slot sets the shape. The new values go through the library's setter
// and are not written into the old storage, which is why earlier views keep the old values.
void SetWeights(CQeNN& net, int dest, int src, const DoubleArray& w, int slot) {
  NetworkUse::Check(&net);
  CQeConnection& c = ConnectionOf(net, dest, src);
  CheckSlot(c, dest, src, slot);
  QeMathLA::matrix<double>& old = c.GetWeightMatrix(slot);
  // A matrix without storage is counted as 0 x 0, whatever its size fields hold.
  const int rows = old.data == nullptr ? 0 : old.Rows();
  const int cols = old.data == nullptr ? 0 : old.Cols();
  // The shape must match exactly: there is no broadcasting and no transposing, so a 2 x 3 slot
  // refuses both (3, 2) and (6,).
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
  // An empty network has no ends to measure, and RequireEndpoints would raise, so the counts are
  // left out and the rest of the text is still produced.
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
      // The same guard one level down: a nested network without layers is listed with its layer
      // count only.
      if (inner->GetNumLayers() > 0) {
        RequireEndpoints(*inner);
        os << ", " << inner->GetSinkDim() << " in, " << inner->GetSourceDim() << " out";
      }
    } else {
      // For a plain layer the number of activations is given as its number of PEs.
      os << ", " << Counted(l->GetSourceDim(), "PE");
    }
    if (l->IsConstant()) os << ", constant";
    os << "\n";
  }
  for (auto [i, j] : Connections(net)) {
    CQeConnection* c = net.GetConnection(i, j);
    // Only slot 0, the weights, gives the size shown. A matrix without storage prints as 0 x 0.
    QeMathLA::matrix<double>& w = c->GetWeightMatrix(0);
    os << "  connection " << i << " <- " << j << ": " << SchemeName(*c) << ", weight depth "
       << c->GetWeightDepth() << ", " << (w.data ? w.Rows() : 0) << " x " << (w.data ? w.Cols() : 0)
       << "\n";
  }
  // The two sides are judged by different vectors: inputs go into scaled units through mult, while
  // outputs come back through the inverse, so each test looks at the vector an evaluation uses.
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
  // The empty network is answered here, so NetworkShape is called only for one that has layers.
  if (net.GetNumLayers() == 0)
    return "<qennrt.Network without layers, " + Counted(Connections(net).size(), "connection") +
           ">";
  std::string text = "<qennrt.Network " + qenn_tool::NetworkShape(net);
  // Constant layers are mentioned only when there are some, so the usual text stays short.
  if (const int constant = qenn_tool::ConstantLayers(net); constant > 0)
    text += ", " + Counted(constant, "constant layer");
  return text + ", " + Counted(Connections(net).size(), "connection") + ">";
}

// ---------------------------------------------------------------------------
// Scaling.

py::dict Scaling(CQeNN& net, bool input) {
  // One function serves both sides, chosen by input. The values are copies: editing the dictionary
  // does not change the scaling, which has to go through the setters.
  py::dict d;
  d["mult"] = VectorCopy(input ? net.GetInScaleMult() : net.GetOutScaleMult());
  d["bias"] = VectorCopy(input ? net.GetInScaleBias() : net.GetOutScaleBias());
  d["inv_mult"] = VectorCopy(input ? net.GetInInvScaleMult() : net.GetOutInvScaleMult());
  d["inv_bias"] = VectorCopy(input ? net.GetInInvScaleBias() : net.GetOutInvScaleBias());
  return d;
}

// Works in one of three ways: from samples, from mult with an optional bias, or with neither,
// which hands the library empty vectors and switches this side's scaling off.
void SetScaling(CQeNN& net, bool input, const py::object& multArg, const py::object& biasArg,
                const py::object& samplesArg) {
  RequireEvaluable(net);
  // One scaling value belongs to each channel, so the input side needs as many as there are net
  // inputs and the output side as many as there are activations at the end.
  const int channels = input ? net.GetSinkDim() : net.GetSourceDim();
  const char* side = input ? "input" : "output";
  if (!samplesArg.is_none()) {
    // Samples determine both vectors, so a mult or bias given beside them would contradict them;
    // it is refused, not ignored.
    if (!multArg.is_none() || !biasArg.is_none())
      ValueError("give either mult and bias or samples, not both");
    FloatArray s = samplesArg.cast<FloatArray>();
    // Each row is one sample and each column one channel. At least one row is needed because the
    // scaling is worked out from the data.
    if (s.ndim() != 2 || s.shape(0) < 1 || s.shape(1) != channels)
      ValueError(std::string("samples must be a 2-D array of at least one row and ") +
                 Counted(channels, "column") + " (one a " + side + "), got shape " + ShapeText(s));
    QeMathLA::matrix<float> m(static_cast<int>(s.shape(0)), channels, s.data());
    if (input)
      net.SetInputScaling(m);
    else
      net.SetOutputScaling(m);
    // The samples have set the scaling; falling through would call the setter again with empty
    // vectors and switch it off.
    return;
  }
  // Both start empty and stay so when nothing is given or when mult is an array of length 0; in
  // the latter case a bias is not looked at. A mult without a bias passes its values with an empty
  // bias.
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
  // Reads the expected length from the network, so the caller must have run RequireEvaluable
  // before.
  return ToVector(x, net.GetSinkDim(), "x (one value per input)");
}

// Evaluates nothing: it reads what the last pass left in the network, so Call and
// InitializeDynamics use it right after their own pass.
py::array Output(CQeNN& net) {
  NetworkUse::Check(&net);
  QeMathLA::vector<double> y;
  net.GetOutput(y);
  return VectorCopy(y);
}

// Keeps the interpreter lock for the whole call, unlike Evaluate, which releases it for the rows.
py::array Call(CQeNN& net, const DoubleArray& x) {
  RequireEvaluable(net);
  net.CalculateOutput(Input(net, x));
  return Output(net);
}

// Rows [begin, end) of x evaluated in order into the same rows of y. Both
// wrap the arrays' rows: no allocation and no copy per sample.
void EvaluateRows(CQeNN& net, const double* x, double* y, py::ssize_t begin, py::ssize_t end,
                  int in, int out) {
  // begin and end count rows, not values, and end is excluded. With 3 inputs, row 2 starts at x +
  // 6.
  for (py::ssize_t r = begin; r < end; ++r) {
    const QeMathLA::vector<double> xr = QeMathLA::WrapBuffer(x + r * in, in);
    // The wrapper already has the output's length and points into the result array, so GetOutput
    // writes the row in place.
    QeMathLA::vector<double> yr = QeMathLA::WrapBuffer(y + r * out, out);
    // The order of rows is part of the result for a dynamic network: each pass starts from the
    // state the previous row left behind.
    net.CalculateOutput(xr);
    net.GetOutput(yr);
  }
}

// Issues a Python warning (category RuntimeWarning) attributed to the caller.
void Warn(const std::string& message) {
  // The call returns non-zero when the user's warning filter turns warnings into errors. The
  // Python exception is then already set and must be passed on. Needs the interpreter lock.
  if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) != 0) throw py::error_already_set();
}

// Without dynamics every row depends on its own input alone, so rows can be
// evaluated on private copies (which share no storage, so no reference count
// is touched from two threads) and give the bits of one pass. The threads
// take chunks of rows in turn, so a thread slowed by other load holds up no
// fixed share of the work, and a thread that cannot be started leaves its
// share to the others. The network itself is one of the evaluators and is
// finally put at the last row, so it is left at the operating point a
// sequential pass leaves. Needs no interpreter lock.
void EvaluateSpread(CQeNN& net, const double* x, double* y, py::ssize_t rows, int in, int out,
                    int evaluators, py::ssize_t chunk) {
  // Evaluator 0 is the network itself, so one copy fewer than evaluators is made. All copies exist
  // before the first thread starts, so nothing reads the network for copying while it is being
  // evaluated.
  std::vector<std::unique_ptr<CQeNN>> copies;
  for (int b = 1; b < evaluators; ++b) copies.push_back(std::make_unique<CQeNN>(net, false, false));
  // The first row not yet taken. Each fetch_add hands out one chunk to exactly one thread, so no
  // two of them write the same result row.
  std::atomic<py::ssize_t> next{0};
  // One slot for each evaluator: a thread writes only its own, so no lock is needed, and the slots
  // are read after the join.
  std::vector<std::exception_ptr> failures(evaluators);
  auto work = [&](CQeNN& evaluator, int b) {
    try {
      // With 150 rows and a chunk of 64 the starts are 0, 64 and 128. The last chunk is cut to 150
      // by the min, and the next start, 192, ends the loop.
      for (py::ssize_t r = next.fetch_add(chunk); r < rows; r = next.fetch_add(chunk))
        EvaluateRows(evaluator, x, y, r, std::min(rows, r + chunk), in, out);
    } catch (...) {
      // An exception that leaves a thread's function ends the process, so it is stored here and
      // raised again by the calling thread.
      failures[b] = std::current_exception();
    }
  };
  std::vector<std::thread> workers;
  // Reserved before any thread runs, so adding one does not have to grow the vector. An allocation
  // failing at that point would destroy threads not yet joined, which also ends the process.
  workers.reserve(evaluators - 1);
  try {
    // copies[b - 1] belongs to evaluator b. std::ref is needed because std::thread copies its
    // arguments, and the worker has to use the copy made above.
    for (int b = 1; b < evaluators; ++b) workers.emplace_back(work, std::ref(*copies[b - 1]), b);
  } catch (const std::system_error&) {
    // Fewer threads: the rows left go to those running and to this one.
  }
  // The calling thread takes chunks as well, so all rows are handled even if no worker could be
  // started.
  work(net, 0);
  // The workers hold references to the locals of this function, so they must all have ended before
  // it returns or throws.
  for (std::thread& t : workers) t.join();
  // Raised only after the join. If several evaluators failed, the one with the lowest number is
  // reported.
  for (const std::exception_ptr& e : failures)
    if (e) std::rethrow_exception(e);
  // Needs at least one row. Evaluate calls this function only with two or more evaluators, which
  // takes more than one chunk of rows.
  const QeMathLA::vector<double> last = QeMathLA::WrapBuffer(x + (rows - 1) * in, in);
  net.CalculateOutput(last);
}

py::array Evaluate(CQeNN& net, const DoubleArray& samples, int threads) {
  // Everything that may raise or touch Python objects happens before the lock is released: checks,
  // warning and allocation of the result.
  RequireEvaluable(net);
  const int in = net.GetSinkDim();
  const int out = net.GetSourceDim();
  if (samples.ndim() != 2 || samples.shape(1) != in)
    ValueError("X must be a 2-D array of shape (rows, " + Str(in) + "), got shape " +
               ShapeText(samples));
  if (threads < 1) ValueError("threads must be at least 1, got " + Str(threads));
  // Splitting the rows would give each copy a state that skips the rows of the others, so the
  // request is reduced to one thread and the caller is told.
  if (threads > 1 && net.IsDynamic()) {
    Warn("a dynamic network advances one row at a time: evaluating on one thread, not " +
         Str(threads));
    threads = 1;
  }
  const py::ssize_t rows = samples.shape(0);
  // Allocated while the lock is held; from here on the rows are written through the raw pointer
  // only.
  py::array_t<double> result({rows, static_cast<py::ssize_t>(out)});
  const double* x = samples.data();
  double* y = result.mutable_data();
  // Aims at 16 chunks a thread, with no chunk under 64 rows so that taking one stays cheap beside
  // the work in it. 10000 rows on 4 threads give 10000 / 64 = 156 rows a chunk.
  const py::ssize_t chunk =
      std::max<py::ssize_t>(64, rows / (16 * static_cast<py::ssize_t>(threads)));
  // There is no use for more evaluators than chunks: 100 rows on 8 threads have a chunk of 64,
  // hence 2 chunks and 2 evaluators. No rows give 0, which takes the plain path below and does
  // nothing.
  const int evaluators =
      static_cast<int>(std::min<py::ssize_t>(threads, (rows + chunk - 1) / chunk));
  {
    // Declared before the release, so it is destroyed after it: the use begins and ends with the
    // interpreter lock held and covers the whole stretch without it.
    NetworkUse use(&net);
    py::gil_scoped_release release;
    if (evaluators <= 1)
      EvaluateRows(net, x, y, 0, rows, in, out);
    else
      EvaluateSpread(net, x, y, rows, in, out, evaluators, chunk);
  }
  return result;
}

py::dict Gradient(CQeNN& net, const DoubleArray& g, bool accumulate) {
  RequireEvaluable(net);
  // When accumulating, the sum slot is the higher of the two, so testing it covers the gradient
  // slot as well.
  RequireSlots(net, accumulate ? CQeConnection::GradientSumSlot : CQeConnection::GradientSlot,
               "gradient");
  // Works from the activations of the last evaluation, so the sample has to be evaluated first. g
  // weights the outputs: for one output alone, give 1 there and 0 elsewhere.
  net.CalculateGradient(ToVector(g, net.GetSourceDim(), "g (one value per output)"), accumulate);
  // The gradient of this sample is returned even with accumulate; the running sums are read
  // through gradient_accum.
  return SlotCopies(net, CQeConnection::GradientSlot);
}

py::dict DiagHessian(CQeNN& net, const DoubleArray& v, bool accumulate) {
  RequireEvaluable(net);
  // Asks for the deepest slot whether or not the call accumulates, so a connection made with depth
  // 5 is refused in both cases.
  RequireSlots(net, CQeConnection::DiagHessSumSlot, "diag_hessian");
  // Converted before the lock is released, because reading a numpy argument needs the interpreter.
  const QeMathLA::vector<double> vv = ToVector(v, net.GetSourceDim(), "v (one value per output)");
  {
    NetworkUse use(&net);
    py::gil_scoped_release release;
    net.CalculateDiagHess(vv, accumulate);
  }
  return SlotCopies(net, CQeConnection::DiagHessSlot);
}

py::array Sensitivity(CQeNN& net, int k, bool scaled) {
  // Does not evaluate: the result belongs to the operating point the last pass left. Use jacobian
  // to evaluate and differentiate in one call.
  RequireEvaluable(net);
  RequireSlots(net, CQeConnection::GradientSlot, "sensitivity");
  CheckChannel(k, net.GetSourceDim(), "output");
  QeMathLA::vector<double> out;
  net.CalculateSensitivity(k, scaled, out);
  return VectorCopy(out);
}

// d output k / d input p of the operating point in place, engineering units,
// into r (outputs x inputs, row-major). Needs no interpreter lock.
void SensitivityInto(CQeNN& net, double* r) {
  // One library call for each output fills one row of the matrix, so the cost grows with the
  // number of outputs. The vector row is reused between them.
  const int in = net.GetSinkDim();
  const int out = net.GetSourceDim();
  QeMathLA::vector<double> row;
  for (int k = 0; k < out; ++k) {
    net.CalculateSensitivity(k, true, row);
    // Row-major position: with 3 inputs, output 1 by input 2 is at 1 * 3 + 2 = 5. The cast comes
    // before the product so that it is computed in the wide type.
    for (int p = 0; p < in; ++p) r[static_cast<std::ptrdiff_t>(k) * in + p] = row[p];
  }
}

// Evaluates `eval` at x and returns the derivatives of its operating point:
// (outputs, inputs) for a 1-D x; (rows, outputs, inputs) for a 2-D x, whose
// rows are evaluated in order (a dynamic network advances one row at a time).
py::array SensitivityAt(CQeNN& eval, const DoubleArray& x, const char* call) {
  // Expects a network already checked for layers and slots. It runs without the interpreter lock,
  // so the caller also has to hold a NetworkUse around it.
  const int in = eval.GetSinkDim();
  const auto out = static_cast<py::ssize_t>(eval.GetSourceDim());
  if (x.ndim() == 2) {
    if (x.shape(1) != in)
      ValueError(std::string(call) + ": X must have shape (rows, " + Str(in) + "), got shape " +
                 ShapeText(x));
    const py::ssize_t rows = x.shape(0);
    py::array_t<double> result({rows, out, static_cast<py::ssize_t>(in)});
    const double* xs = x.data();
    // The pointer is taken while the lock is held; the loop below uses plain memory only.
    double* r = result.mutable_data();
    {
      py::gil_scoped_release release;
      for (py::ssize_t i = 0; i < rows; ++i) {
        const QeMathLA::vector<double> xr = QeMathLA::WrapBuffer(xs + i * in, in);
        // The derivatives belong to the operating point just set, so each row's evaluation must
        // come directly before its SensitivityInto and cannot be moved into a pass of its own.
        eval.CalculateOutput(xr);
        // Each sample takes out * in values. With 2 outputs and 3 inputs, sample 4 begins at 24.
        SensitivityInto(eval, r + i * out * in);
      }
    }
    return result;
  }
  // Whatever is not 2-D ends here, and ToVector is told the length it must have.
  const QeMathLA::vector<double> point = ToVector(x, in, "x (one value per input)");
  py::array_t<double> result({out, static_cast<py::ssize_t>(in)});
  double* r = result.mutable_data();
  {
    py::gil_scoped_release release;
    eval.CalculateOutput(point);
    SensitivityInto(eval, r);
  }
  return result;
}

py::array Jacobian(CQeNN& net, const DoubleArray& x) {
  RequireEvaluable(net);
  RequireSlots(net, CQeConnection::GradientSlot, "jacobian");
  // Taken after the two checks, which themselves call NetworkUse::Check, and held until
  // SensitivityAt has returned.
  NetworkUse use(&net);
  return SensitivityAt(net, x, "jacobian");
}

// m is the input and k the output, in the order the Python arguments have. Both are checked
// because k also indexes the result below.
double Derivative(CQeNN& net, const DoubleArray& x, int m, int k) {
  RequireEvaluable(net);
  RequireSlots(net, CQeConnection::GradientSlot, "derivative");
  CheckChannel(m, net.GetSinkDim(), "input");
  CheckChannel(k, net.GetSourceDim(), "output");
  // Sized to all outputs and cleared before the call; only element k is returned.
  QeMathLA::vector<double> out(net.GetSourceDim());
  out.Fill(0.0);
  net.RunGradient(Input(net, x), out, m, k);
  return out[k];
}

// The library's own sweep: scaled units, the step accumulated.
py::array RunUnivariate(CQeNN& net, const DoubleArray& x, int m, int k, double low, double high,
                        int points, bool derivative) {
  RequireEvaluable(net);
  // A sweep of plain outputs works on connections of any depth; only the derivative needs the
  // gradient slot.
  if (derivative) RequireSlots(net, CQeConnection::GradientSlot, "run_univariate");
  CheckChannel(m, net.GetSinkDim(), "input");
  CheckChannel(k, net.GetSourceDim(), "output");
  // 0 points are accepted here, while Sweep asks for at least 1.
  if (points < 0) ValueError("points must not be negative, got " + Str(points));
  // Converted while the lock is still held; the library call below gets only C++ vectors and
  // numbers.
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
  // Tested before the arrays are allocated with this length.
  if (points < 1) ValueError("points must be at least 1, got " + std::to_string(points));
  QeMathLA::vector<double> at(net.GetSinkDim());
  // Without x, each input is held at its own scaling centre, so a scaled network is swept around
  // the middle of its training data.
  if (x.is_none()) {
    for (int p = 0; p < at.size; ++p) at[p] = qenn_tool::ScalingCentre(net, p);
  } else {
    at = Input(net, x.cast<DoubleArray>());
  }
  py::array_t<double> xs(static_cast<py::ssize_t>(points));
  py::array_t<double> ys(static_cast<py::ssize_t>(points));
  // Both result arrays are allocated and their pointers taken before the lock goes, since neither
  // can be done without it.
  double* xp = xs.mutable_data();
  double* yp = ys.mutable_data();
  {
    NetworkUse use(&net);
    py::gil_scoped_release release;
    QeMathLA::vector<double> scratch(1);
    for (long long i = 0; i < points; ++i) {
      // Each value is worked out from its index, not from the value before it, so rounding errors
      // do not add up along the sweep as they would with an accumulated step.
      xp[i] = qenn_tool::SweepPoint(start, stop, points, i);
      yp[i] = qenn_tool::SweepValue(net, at, m, k, derivative, xp[i], scratch);
    }
  }
  return py::make_tuple(xs, ys);
}

// Python gets a copy and not the library's own static network, because that one is released when
// weights are set. The copy shares the weight storage, so it is still cheap.
NetPtr Static(CQeNN& net) {
  NetworkUse::Check(&net);
  if (net.GetNumLayers() > 0) RequireAllNonEmpty(net);
  return NetPtr(new CQeNN(*net.GetStaticNN(), true, false));
}

py::array SteadyStateGain(CQeNN& net, const DoubleArray& x) {
  RequireEvaluable(net);
  RequireSlots(net, CQeConnection::GradientSlot, "steady_state_gain");
  // Checks the length of a single sample before the static network is derived; the converted
  // vector is dropped. A 2-D x is checked in SensitivityAt.
  if (x.ndim() != 2) Input(net, x);
  // A copy that shares nothing: the gain leaves this network and its
  // static network as they were.
  CQeNN s(*net.GetStaticNN(), false, false);
  NetworkUse use(&net);
  return SensitivityAt(s, x, "steady_state_gain");
}

py::array InitializeDynamics(CQeNN& net, const DoubleArray& x) {
  RequireEvaluable(net);
  // Changes the stored state: the next evaluation continues from this steady state. The outputs
  // are then read without a further pass, which would advance the network.
  net.InitializeDynamics(Input(net, x));
  return Output(net);
}

// ---------------------------------------------------------------------------
// Persistence.

py::object& ArchiveErrorType() {
  // Created on first use and not deleted, because a static object's destructor would run at exit,
  // when the interpreter may already be gone. It holds no type until BindNetwork assigns one.
  static py::object* type = nullptr;
  if (type == nullptr) type = new py::object();
  return *type;
}

// An error of 0 means the cause is not known and is reported as EIO. Python picks the subclass
// from the code, so ENOENT arrives as FileNotFoundError and EISDIR as IsADirectoryError.
[[noreturn]] void RaiseOSError(int error, const std::filesystem::path& path) {
  errno = error != 0 ? error : EIO;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, py::str(path.string()).ptr());
  throw py::error_already_set();
}

// The reason of a failed load or store, as Python code names it.
const char* ReasonName(QeArchiveError::Reason reason) {
  // Several library reasons share one code, six of them "damaged", because a caller would handle
  // them alike. Python code may compare these strings, so renaming one changes the interface. A
  // reason not listed becomes io_error.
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
  // Callers catch every exception, so the archive itself need not have recorded a failure. In that
  // case a general text is used here and the code "damaged" below.
  std::string why = ar.HasFailed() ? ar.GetFailMessage() : "not a network archive, or damaged";
  // Saving passes a prefix, loading an empty string, so the text reads "path: the network could
  // not be stored: reason" or "path: reason".
  if (!failure.empty()) why = failure + ": " + why;
  py::object e = ArchiveErrorType()(path.string() + ": " + why);
  e.attr("filename") = py::str(path.string());
  e.attr("reason") = py::str(ar.HasFailed() ? ReasonName(ar.GetFailReason()) : "damaged");
  // The finished object is set, not just a type and a text, so the filename and reason given to it
  // above reach the caller.
  PyErr_SetObject(ArchiveErrorType().ptr(), e.ptr());
  throw py::error_already_set();
}

// The archive goes to a temporary file beside the path that replaces it
// only once complete (io/SafeFile.h): a failed save leaves the file as it
// was, and a replaced file keeps its permission bits.
void Save(CQeNN& net, const std::filesystem::path& path, int slots) {
  NetworkUse::Check(&net);
  // A network with no layers at all may be stored. It has to skip the recursive check, which would
  // refuse it.
  if (net.GetNumLayers() > 0) RequireAllNonEmpty(net);
  // Stored whole in memory first: a network the archive refuses never
  // reaches the file.
  std::ostringstream bytes;
  {
    // Lives in a block of its own, so the archive is closed and destroyed before the bytes are
    // read. The handler is inside that block because it asks the archive why it failed.
    QeRTArchive ar(static_cast<std::ostream&>(bytes));
    try {
      net.Serialize(ar, slots);
      ar.Close();
    } catch (...) {
      RaiseArchiveError(path, ar, "the network could not be stored");
    }
  }
  // Stays 0 when the write succeeds; otherwise it takes the code of the system error, which
  // becomes the errno of the OSError raised below.
  int error = 0;
  try {
    qenn_tool::SafeFile file(path.string());
    const std::string data = bytes.str();
    file.Write(data.data(), data.size());
    // Must be the last step: only the commit puts the new content in place of the old file.
    file.Commit();
  } catch (const std::system_error& e) {
    error = e.code().value();
  }
  if (error != 0) RaiseOSError(error, path);
}

NetPtr Load(const std::filesystem::path& path) {
  std::error_code ec;
  // Asked first because on Linux a directory can be opened as a stream and fails only when read,
  // which would look like a damaged archive. The error code form does not throw; a path that
  // cannot be examined is left to the open below.
  if (std::filesystem::is_directory(path, ec)) RaiseOSError(EISDIR, path);
  // Cleared so that a failed open cannot report an error left over from an earlier call. If it is
  // still 0 afterwards, RaiseOSError falls back to EIO.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) RaiseOSError(errno, path);
  NetPtr net(new CQeNN());
  // Streamed: the archive checks the signature first and refuses a stream
  // beyond its size limit as it arrives.
  QeRTArchive ar(static_cast<std::istream&>(in));
  try {
    // Fills the network as it reads. If it throws, the half-filled network is freed with its
    // pointer and the caller sees only the exception.
    ar >> *net;
  } catch (...) {
    RaiseArchiveError(path, ar, "");
  }
  return net;
}

// The archive a file would hold, as bytes: signature, items and checksum.
py::bytes ToBytes(CQeNN& net, int slots) {
  // Checks and stores as Save does but touches no file. slots has the same meaning: 1 stores the
  // weights alone, 0 every slot.
  NetworkUse::Check(&net);
  if (net.GetNumLayers() > 0) RequireAllNonEmpty(net);
  std::ostringstream out(std::ios::binary);
  try {
    QeRTArchive ar(out);
    net.Serialize(ar, slots);
    // Closed before the stream's content is taken, as in Save.
    ar.Close();
  } catch (...) {
    // There is no file to name here, so any failure becomes a plain ValueError and not an
    // ArchiveError.
    ValueError("cannot store the network to bytes");
  }
  return py::bytes(out.str());
}

NetPtr FromBytes(const py::buffer& data) {
  // Accepts any object with the buffer protocol, not just bytes. Items wider than one byte are
  // refused, as the size counted in items would then not be the size in bytes.
  const py::buffer_info info = data.request();
  if (info.ndim > 1 || info.itemsize != 1)
    ValueError("from_bytes needs bytes (or a 1-D buffer of bytes)");
  // A sliced buffer (memoryview(b)[::2], [::-1]) is read through its stride,
  // never as if its bytes were contiguous.
  const py::ssize_t stride = info.ndim == 1 ? info.strides[0] : 1;
  std::string bytes(static_cast<std::size_t>(info.size), '\0');
  const char* base = static_cast<const char*>(info.ptr);
  // For memoryview(b"abcd")[::-1] the pointer is at d and the stride is -1, so the loop reads d,
  // c, b, a. With [::2] the size is 2 and it reads a and c.
  for (py::ssize_t i = 0; i < info.size; ++i) bytes[static_cast<std::size_t>(i)] = base[i * stride];
  std::istringstream in(std::move(bytes), std::ios::binary);
  NetPtr net(new CQeNN());
  try {
    QeRTArchive ar(in);
    ar >> *net;
  } catch (...) {
    // Bytes have no path, so the error carries its message alone.
    py::object e = ArchiveErrorType()(
        "cannot load a network from bytes: not a network archive, "
        "or damaged");
    PyErr_SetObject(ArchiveErrorType().ptr(), e.ptr());
    throw py::error_already_set();
  }
  return net;
}

// The state of a dynamic network is what one pass leaves for the next: the
// depth-0 net inputs and activations of every layer that is not itself a
// network, in depth-first order. Nested networks hold no state of their own
// beyond their layers'.
void Leaves(CQeBaseLayer* layer, std::vector<CQeBaseLayer*>& leaves) {
  // A network holding a tanh layer, a nested network of two layers and a linear layer gives four
  // leaves. CaptureState and RestoreState both rely on this order to match entries to layers. The
  // pointers do not own the layers and are good only while the network lives.
  if (auto* inner = dynamic_cast<CQeNN*>(layer)) {
    for (int i = 0; i < inner->GetNumLayers(); ++i) Leaves(inner->GetLayer(i), leaves);
    return;
  }
  leaves.push_back(layer);
}

// One (net input, activation) pair of copies for each leaf, so the captured state does not move
// when the network is evaluated again.
py::list CaptureState(CQeNN& net) {
  std::vector<CQeBaseLayer*> leaves;
  Leaves(&net, leaves);
  py::list state;
  for (CQeBaseLayer* l : leaves)
    state.append(py::make_tuple(VectorCopy(l->GetSink(0)), VectorCopy(l->GetSource(0))));
  return state;
}

// Writes into the storage the layer already has, so its size and any views of it stay valid. A
// vector without storage counts as size 0 and accepts only an empty array.
void CopyInto(QeMathLA::vector<double>& v, const DoubleArray& a, int layer) {
  const py::ssize_t size = v.data == nullptr ? 0 : v.size;
  if (a.ndim() != 1 || a.shape(0) != size)
    ValueError("state of layer " + Str(layer) + " must hold " + std::to_string(size) +
               " values, got shape " + ShapeText(a));
  for (py::ssize_t i = 0; i < size; ++i) v[static_cast<int>(i)] = a.data()[i];
}

void RestoreState(CQeNN& net, const py::sequence& state) {
  std::vector<CQeBaseLayer*> leaves;
  Leaves(&net, leaves);
  // Compared before any entry is read, so the loops below can index the state and the leaves
  // alike.
  if (static_cast<std::size_t>(py::len(state)) != leaves.size())
    ValueError("the state names " + std::to_string(py::len(state)) + " layers, the network has " +
               std::to_string(leaves.size()));
  // Checked as a whole first, so a bad state changes nothing.
  std::vector<std::pair<DoubleArray, DoubleArray>> values;
  for (std::size_t k = 0; k < leaves.size(); ++k) {
    const py::tuple pair = state[k].cast<py::tuple>();
    if (pair.size() != 2) ValueError("the state of each layer is a (net input, activation) pair");
    // The converted arrays are kept, so the second loop works from exactly what was checked and
    // does not convert again.
    values.emplace_back(pair[0].cast<DoubleArray>(), pair[1].cast<DoubleArray>());
    const int size0 = leaves[k]->GetSink(0).data == nullptr ? 0 : leaves[k]->GetSink(0).size;
    const int size1 = leaves[k]->GetSource(0).data == nullptr ? 0 : leaves[k]->GetSource(0).size;
    if (values.back().first.size() != size0 || values.back().second.size() != size1)
      ValueError("state of layer " + Str(static_cast<int>(k)) + " does not fit the network");
  }
  // Writing starts only once the sizes of all the layers have been compared.
  for (std::size_t k = 0; k < leaves.size(); ++k) {
    CopyInto(leaves[k]->GetSink(0), values[k].first, static_cast<int>(k));
    CopyInto(leaves[k]->GetSource(0), values[k].second, static_cast<int>(k));
  }
}

// Pickled by value: the archive with every weight slot, and for a dynamic
// network its state, so an unpickled network continues where this one is.
py::tuple GetState(CQeNN& net) {
  // Stays None for a network without dynamics, whose next output does not depend on the last one.
  // The layer count is tested before IsDynamic is asked.
  py::object state = py::none();
  if (net.GetNumLayers() > 0 && net.IsDynamic()) state = CaptureState(net);
  // The 0 asks for every weight slot, so gradients and their sums travel with the weights.
  return py::make_tuple(ToBytes(net, 0), state);
}

NetPtr SetState(const py::tuple& t) {
  if (t.size() != 2) ValueError("not the pickled state of a qennrt.Network");
  // The network has to be rebuilt first, because the state is matched against its layers.
  NetPtr net = FromBytes(t[0].cast<py::buffer>());
  if (!t[1].is_none()) RestoreState(*net, t[1].cast<py::sequence>());
  return net;
}

// Channel names from the tag array: as many tags as inputs plus outputs
// name both sides, as many as inputs name the inputs only; a channel
// without a name is in0, in1, ... or out0, out1, ...
std::vector<std::string> ChannelNames(CQeNN& net, bool inputs) {
  std::vector<std::string> names;
  if (net.GetNumLayers() == 0) return names;
  RequireEndpoints(net);
  const int in = net.GetSinkDim();
  const int out = net.GetSourceDim();
  QeTagArray& tags = net.GetTagArray();
  const int n = tags.GetNumTags();
  // With 3 inputs and 2 outputs, 5 tags name both sides, 3 name the inputs only, and 4 name
  // nothing, so every channel then gets its numbered name. Names on the output side start at tag
  // index 3.
  const bool named = inputs ? (n == in || n == in + out) : n == in + out;
  const int count = inputs ? in : out;
  for (int k = 0; k < count; ++k)
    names.push_back(named ? tags.GetTag(inputs ? k : in + k) : (inputs ? "in" : "out") + Str(k));
  return names;
}

// A pandas DataFrame, recognised only once pandas is imported (no other
// object can be one).
bool IsDataFrame(const py::object& x) {
  // Looks into sys.modules and does not import pandas, so users without it pay nothing and see no
  // import error.
  py::dict modules = py::module_::import("sys").attr("modules");
  if (!modules.contains("pandas")) return false;
  return py::isinstance(x, modules["pandas"].attr("DataFrame"));
}

py::object EvaluateAny(CQeNN& net, const py::object& x, int threads) {
  // Arrays and lists go straight on; the rest of the function only turns a DataFrame into such an
  // array and back.
  if (!IsDataFrame(x)) return Evaluate(net, x.cast<DoubleArray>(), threads);
  // Checked before the names are asked for, since an empty network would yield no names and every
  // column test would pass.
  RequireEvaluable(net);
  const std::vector<std::string> names = ChannelNames(net, true);
  py::object columns = x.attr("columns");
  for (std::size_t k = 0; k < names.size(); ++k) {
    const py::str name(names[k]);
    if (!columns.attr("__contains__")(name).cast<bool>())
      throw py::key_error("the DataFrame has no column '" + names[k] + "' (input " +
                          std::to_string(k) + ")");
    // get_indexer_for gives one position for each match, so a doubled column gives 2. Selecting by
    // that name would return both and shift the columns after it.
    if (columns.attr("get_indexer_for")(py::make_tuple(name)).attr("__len__")().cast<int>() != 1)
      ValueError("the DataFrame has more than one column '" + names[k] + "' (input " +
                 std::to_string(k) + ")");
  }
  py::module_ np = py::module_::import("numpy");
  // Selecting by the list of names puts the columns into input order, whatever their order in the
  // frame, and drops the ones the network does not use.
  DoubleArray samples = np.attr("ascontiguousarray")(
      x.attr("__getitem__")(py::cast(names)).attr("to_numpy")(), "float64");
  py::array y = Evaluate(net, samples, threads);
  // The frame's own index is passed on, so each output row keeps the label of its input row.
  return py::module_::import("pandas").attr("DataFrame")(
      y, py::arg("index") = x.attr("index"), py::arg("columns") = ChannelNames(net, false));
}

}  // namespace

// Follows only the first and last layers down through nested networks, because the dimensions are
// read from those; an empty network in the middle is found by RequireAllNonEmpty instead. It is
// outside the unnamed namespace because the layer bindings call it too.
void RequireEndpoints(CQeBaseLayer& layer) {
  auto* net = dynamic_cast<CQeNN*>(&layer);
  if (net == nullptr) return;
  if (net->GetNumLayers() == 0) ValueError("the network has no layers");
  RequireEndpoints(*net->GetInputLayer());
  RequireEndpoints(*net->GetOutputLayer());
}

void BindNetwork(py::module_& m) {
  // Derived from OSError, so code that catches OSError around save or load also gets archive
  // failures, and code that cares can catch ArchiveError first. This runs before load or save can
  // be called, which need the type.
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
        // The error is created with the whole message as its one argument, so that is returned as
        // it stands; an error created without arguments gives an empty text.
        py::tuple args = self.attr("args");
        return args.size() > 0 ? py::str(args[0]) : py::str("");
      },
      py::is_method(ArchiveErrorType()));
  m.attr("ArchiveError") = ArchiveErrorType();

  // The base class is registered in BindLayers, which therefore has to run before this function.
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
            // Each element comes from LayerAt, so holding just one of them keeps the whole network
            // alive.
            for (int i = 0; i < net->GetNumLayers(); ++i) layers.push_back(LayerAt(net, i));
            return layers;
          },
          "The layers in order (the objects themselves, not copies).")
      .def_property_readonly("num_inputs",
                             [](CQeNN& net) {
                               // An empty network has 0 inputs here, while sink_dim of the base
                               // class raises for it; num_outputs does the same.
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
            // A new list is built on every read, so appending to it does not change the network;
            // the whole list has to be assigned.
            std::vector<std::string> tags;
            QeTagArray& t = net.GetTagArray();
            for (int k = 0; k < t.GetNumTags(); ++k) tags.push_back(t.GetTag(k));
            return tags;
          },
          [](CQeNN& net, const std::vector<std::string>& tags) {
            NetworkUse::Check(&net);
            // Filled completely before it is handed over, so the old tags are replaced as a whole
            // and not merged with the new ones.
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
      .def("evaluate", &EvaluateAny, py::arg("X"), py::kw_only(), py::arg("threads") = 1,
           "Evaluates every row of X in order (a dynamic network advances one sample a row); "
           "returns one row of outputs per row. A pandas DataFrame gives its input columns by "
           "the input names and gets a DataFrame of the outputs, named, with its index. With "
           "threads > 1 a network without dynamics splits the rows over that many threads, "
           "same results; a dynamic network warns and uses one. Runs without the interpreter "
           "lock.")
      .def_property_readonly(
          "input_names", [](CQeNN& net) { return ChannelNames(net, true); },
          "The input names: from the tag array, otherwise in0, in1, ...")
      .def_property_readonly(
          "output_names", [](CQeNN& net) { return ChannelNames(net, false); },
          "The output names: from the tag array, otherwise out0, out1, ...")
      .def("output", &Output, "The outputs of the last evaluation.")
      .def("gradient", &Gradient, py::arg("g"), py::arg("accumulate") = false,
           "Derivative of sum(g * y) with respect to every weight at the last evaluated sample; "
           "with accumulate also added into slot 3. Returns copies of slot 2 by connection.")
      .def(
          "gradient_accum",
          [](CQeNN& net) {
            // Without this check a shallow connection would return some other slot under the name
            // of the gradient sums, since the index wraps.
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
           "units; for a 2-D X, row by row in order, an array (rows, outputs, inputs). Runs "
           "without the interpreter lock.")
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
           "units; for a 2-D X, one such matrix a row (rows, outputs, inputs). Leaves this "
           "network's state alone.")
      .def("initialize_dynamics", &InitializeDynamics, py::arg("x"),
           "Puts a dynamic network into the steady state of input x; returns the outputs there.")
      .def(
          "copy",
          [](CQeNN& net, bool share) {
            NetworkUse::Check(&net);
            // An empty network can be copied, so the check for nested ones is skipped for it, as
            // in Save.
            if (net.GetNumLayers() > 0) RequireAllNonEmpty(net);
            return NetPtr(new CQeNN(net, share, false));
          },
          py::arg("share") = true,
          "New layer and connection objects; with share the weights and scaling vectors share "
          "storage with this network, otherwise they are copied. Every connection is carried "
          "over, and a dynamic network's state with it.")
      .def("__copy__",
           [](CQeNN& net) {
             if (net.GetNumLayers() > 0) RequireAllNonEmpty(net);
             // Follows Python's meaning of a shallow copy: the objects are new but the weights
             // share storage, so writing into a weight view of one shows in the other.
             return NetPtr(new CQeNN(net, true, false));
           })
      .def("__deepcopy__",
           [](CQeNN& net, const py::object&) {
             if (net.GetNumLayers() > 0) RequireAllNonEmpty(net);
             // Shares no storage with the original, so either one can be trained without changing
             // the other.
             return NetPtr(new CQeNN(net, false, false));
           })
      .def("save", &Save, py::arg("path"), py::arg("slots") = 1,
           "Stores the network record; slots weight slots of each connection (1: the weights; "
           "0: all).")
      .def("to_bytes", &ToBytes, py::arg("slots") = 1,
           "The archive save would store, as bytes (checksum included).")
      .def(py::pickle(&GetState, &SetState))
      // Protocols 0 and 1 would reduce through the base class, which cannot
      // be instantiated and aborts the interpreter; every protocol gets the
      // reduction of protocol 2 instead (class, archive and state).
      .def("__reduce_ex__",
           [](const py::object& self, int) {
             return py::module_::import("builtins").attr("object").attr("__reduce_ex__")(self, 2);
           })
      .def("__str__", &Summary)
      .def("__repr__", &NetRepr);

  m.def("load", &Load, py::arg("path"), "Loads a network stored with Network.save.");
  m.def("from_bytes", &FromBytes, py::arg("data"),
        "Loads a network from archive bytes (Network.to_bytes, or a file's content).");
}

}  // namespace qennpy
