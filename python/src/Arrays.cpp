/*
 * Moves numbers between the library's containers and numpy arrays, and keeps two threads from
 * using one network at a time. The view functions share a container's memory when it is a counted
 * block, with a capsule holding a copy of the container; otherwise they fall back to the copying
 * functions. NetworkUse enters a network and those nested in it into one process-wide set, under a
 * mutex, and its destructor takes them out. A network already in the set raises an error at once
 * instead of making the caller wait.
 */
#include "QennPy.h"

#include <cstring>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace qennpy {

// The id must be CQePoly, one digit from 1 to 9, then Layer: 7 + 1 + 5 = 13 characters, as in
// CQePoly3Layer. The length is tested first, so id[7] and id + 8 stay inside the string.
bool IsPolyLayer(const CQeBaseLayer& layer) {
  if (dynamic_cast<const CQeLayer*>(&layer) == nullptr) return false;
  const char* id = layer.GetId();
  return id != nullptr && std::strlen(id) == 13 && std::strncmp(id, "CQePoly", 7) == 0 &&
         id[7] >= '1' && id[7] <= '9' && std::strcmp(id + 8, "Layer") == 0;
}

void ValueError(const std::string& message) {
  throw py::value_error(message);
}

void IndexError(const std::string& message) {
  throw py::index_error(message);
}

std::string ShapeText(const py::array& a) {
  std::string s = "(";
  for (py::ssize_t k = 0; k < a.ndim(); ++k) {
    if (k > 0) s += ", ";
    s += std::to_string(a.shape(k));
  }
  if (a.ndim() == 1) s += ",";
  return s + ")";
}

namespace {

// The capsule that keeps a block alive: a sharing copy of its container.
template <class Container>
py::capsule Keeper(const Container& c) {
  return py::capsule(new Container(c), [](void* p) { delete static_cast<Container*>(p); });
}

}  // namespace

py::array VectorCopy(const QeMathLA::vector<double>& v) {
  py::array_t<double> a(static_cast<py::ssize_t>(v.size));
  if (v.size > 0) std::memcpy(a.mutable_data(), v.data, sizeof(double) * v.size);
  return a;
}

py::array VectorView(QeMathLA::vector<double>& v) {
  if (v.size < 1 || v.data == nullptr || !QeMathLA::HoldsCountedBlock(v)) return VectorCopy(v);
  return py::array_t<double>({static_cast<py::ssize_t>(v.size)}, {sizeof(double)}, v.data,
                             Keeper(v));
}

py::array MatrixCopy(const QeMathLA::matrix<double>& m) {
  // A matrix without data becomes a 0 x 0 array, whatever dimensions it reports.
  const int rows = m.data == nullptr ? 0 : m.Rows();
  const int cols = m.data == nullptr ? 0 : m.Cols();
  py::array_t<double> a({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
  double* out = a.mutable_data();
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) out[static_cast<std::ptrdiff_t>(i) * cols + j] = m(i, j);
  return a;
}

py::array MatrixView(QeMathLA::matrix<double>& m) {
  if (m.data == nullptr || !QeMathLA::HoldsCountedBlock(m)) return MatrixCopy(m);
  const py::ssize_t element = sizeof(double);
  // For 2 stored rows of 3, storedRow is 24 bytes: the plain view has shape (2, 3) and strides
  // (24, 8), the transposed one shape (3, 2) and strides (8, 24).
  const py::ssize_t storedRow = element * m.cols;
  // Stored element (r, c) lies at r * cols + c; a transposed matrix reads
  // stored (c, r) as its logical (r, c).
  const std::vector<py::ssize_t> strides = m.transposed
                                               ? std::vector<py::ssize_t>{element, storedRow}
                                               : std::vector<py::ssize_t>{storedRow, element};
  return py::array_t<double>(
      {static_cast<py::ssize_t>(m.Rows()), static_cast<py::ssize_t>(m.Cols())}, strides, m.data,
      Keeper(m));
}

QeMathLA::vector<double> ToVector(const DoubleArray& a, int length, const std::string& what) {
  // A negative length accepts a 1-D array of any length.
  if (a.ndim() != 1 || (length >= 0 && a.shape(0) != length)) {
    std::string want = length >= 0 ? "a 1-D array of " + std::to_string(length) +
                                         (length == 1 ? " element" : " elements")
                                   : std::string("a 1-D array");
    ValueError(what + " must be " + want + ", got shape " + ShapeText(a));
  }
  return QeMathLA::vector<double>(static_cast<int>(a.shape(0)), a.data());
}

namespace {

struct BusySet {
  std::mutex mutex;
  std::unordered_set<const CQeNN*> nets;
};

// Never destroyed: calls may still run while the interpreter shuts down.
BusySet& Busy() {
  static BusySet* set = new BusySet;
  return *set;
}

[[noreturn]] void RaiseBusy() {
  throw std::runtime_error(
      "the network is in use by another thread; a network is used by one thread at a time");
}

}  // namespace

namespace {

// net and every network nested in it, each once.
void Collect(CQeNN* net, std::vector<const CQeNN*>& nets) {
  // Stopping at a network already collected also ends the recursion when one is reached by two
  // paths.
  for (const CQeNN* n : nets)
    if (n == net) return;
  nets.push_back(net);
  for (int i = 0; i < net->GetNumLayers(); ++i)
    if (auto* inner = dynamic_cast<CQeNN*>(net->GetLayer(i))) Collect(inner, nets);
}

}  // namespace

NetworkUse::NetworkUse(CQeNN* net) {
  Collect(net, nets_);
  BusySet& b = Busy();
  std::lock_guard<std::mutex> lock(b.mutex);
  // All networks are tested before any is inserted, so a throw leaves the set as it was. The
  // destructor could not undo a partial insert, since it does not run when the constructor throws.
  for (const CQeNN* n : nets_)
    if (b.nets.count(n) != 0) RaiseBusy();
  b.nets.insert(nets_.begin(), nets_.end());
}

NetworkUse::~NetworkUse() {
  BusySet& b = Busy();
  std::lock_guard<std::mutex> lock(b.mutex);
  for (const CQeNN* n : nets_) b.nets.erase(n);
}

void NetworkUse::Check(const CQeNN* net) {
  BusySet& b = Busy();
  std::lock_guard<std::mutex> lock(b.mutex);
  // Marks nothing; a caller that must hold the network creates a NetworkUse.
  if (b.nets.count(net) != 0) RaiseBusy();
}

}  // namespace qennpy
