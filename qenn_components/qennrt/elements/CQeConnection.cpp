#include <qennrt/elements/CQeConnection.h>

#include <algorithm>
#include <cstdlib>

#include <qennrt/elements/CQeBaseLayerTypes.h>
#include <qennrt/elements/QeDerivativeRows.h>

namespace {

using QeMathLA::matrix;
using QeMathLA::slice;
using QeMathLA::vector;

// 1 / 32767: maps a draw of 0..32767 onto [0, 1].
constexpr double kDrawScale = 3.051850947599719e-05;

// One draw in 0..32767. The platform's rand() ranges up to 2^31 - 1; keeping
// its low 15 bits gives the range the weight formula is built for.
double DrawFifteenBits() {
  return static_cast<double>(std::rand() & 0x7FFF);
}

bool SameShape(const matrix<int>& a, const matrix<double>& b) {
  return a.Rows() == b.Rows() && a.Cols() == b.Cols();
}

}  // namespace

CQeConnection::CQeConnection(CQeConnSink* sink, CQeConnSource* source, int depth,
                             ConnectionScheme scheme)
    : m_scheme(scheme),
      m_regularizationFactor(0.0),
      m_weightDepth(depth < 1 ? 1 : depth),
      m_source(nullptr),
      m_sink(nullptr) {
  Reconnect(sink, source);
}

CQeConnection::CQeConnection(CQeConnection& other, CQeConnSink* sink, CQeConnSource* source,
                             bool share, int depth)
    : m_scheme(other.m_scheme),
      m_regularizationFactor(other.m_regularizationFactor),
      m_weightDepth(depth >= 1 && depth <= other.GetWeightDepth() ? depth : other.GetWeightDepth()),
      m_source(nullptr),
      m_sink(nullptr) {
  CQeConnSink* otherSink = other.GetSink();
  CQeConnSource* otherSource = other.GetSource();
  const bool sameEnds = sink != nullptr && source != nullptr && otherSink != nullptr &&
                        otherSource != nullptr && sink->GetSinkDim() == otherSink->GetSinkDim() &&
                        source->GetSourceDim() == otherSource->GetSourceDim();
  Reconnect(sink, source);
  if (!sameEnds) return;

  for (int s = 0; s < m_weightDepth; ++s) {
    if (share) {
      m_weights[s] = other.m_weights[s];
      continue;
    }
    // Element by element over the new slot's shape; a slot of other that was
    // replaced by one of another shape contributes its overlap only.
    matrix<double>& to = m_weights[s];
    const matrix<double>& from = other.m_weights[s];
    const int rows = std::min(to.Rows(), from.Rows());
    const int cols = std::min(to.Cols(), from.Cols());
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) to(r, c) = from(r, c);
  }
  m_flags = share ? other.m_flags : matrix<int>(other.m_flags, true);
}

CQeConnection& CQeConnection::operator=(const CQeConnection& other) {
  if (this == &other) return *this;
  m_scheme = other.m_scheme;
  m_regularizationFactor = other.m_regularizationFactor;
  m_weightDepth = other.m_weightDepth;
  m_weights = other.m_weights;
  m_flags = other.m_flags;
  m_source = other.m_source;
  m_sink = other.m_sink;
  m_sourceIsLibraryLayer = other.m_sourceIsLibraryLayer;
  m_sinkIsLibraryLayer = other.m_sinkIsLibraryLayer;
  return *this;
}

CQeConnection::~CQeConnection() {
  CleanUp();
}

void CQeConnection::CleanUp() {
  // After an assignment two connections hold the same slot vector. Emptying
  // its matrices would take the weights away from the other one as well, so
  // a shared slot vector is only let go of.
  if (QeMathLA::ShareCount(m_weights) > 1) {
    m_weights = vector<matrix<double>>();
  } else {
    for (int s = 0; s < m_weights.size; ++s) m_weights[s] = matrix<double>();
  }
  m_flags = matrix<int>();
}

void CQeConnection::Reconnect(CQeConnSink* sink, CQeConnSource* source) {
  CleanUp();
  m_sink = sink;
  m_source = source;
  m_sinkIsLibraryLayer = QeElements::IsLibraryLayer(sink);
  m_sourceIsLibraryLayer = QeElements::IsLibraryLayer(source);
  try {
    m_weights = vector<matrix<double>>(m_weightDepth);
    const int sinkDim = sink != nullptr ? sink->GetSinkDim() : 0;
    const int sourceDim = source != nullptr ? source->GetSourceDim() : 0;
    if (sinkDim < 1 || sourceDim < 1) return;
    for (int s = 0; s < m_weights.size; ++s) {
      if (m_scheme == FullConnection)
        m_weights[s] = matrix<double>(sinkDim, sourceDim);
      else if (m_scheme == CorrespondingConnection)
        m_weights[s] = matrix<double>(1, std::min(sinkDim, sourceDim));
    }
    for (int s = 0; s < m_weights.size; ++s) m_weights[s].Fill(0.0);
  } catch (...) {
    CleanUp();
    throw;
  }
}

bool CQeConnection::StoredIndex(int& i, int& j) const {
  if (m_scheme != CorrespondingConnection) return true;
  if (i != j) return false;
  j = i;
  i = 0;
  return true;
}

double CQeConnection::GetDefaultRandLimit() const {
  if (m_scheme == CorrespondingConnection || m_source == nullptr) return 1.0;
  return 1.0 / std::max(m_source->GetSourceDim(), 1);
}

void CQeConnection::Randomize(int slot) {
  const double limit = GetDefaultRandLimit();
  Randomize(-limit, limit, slot);
}

void CQeConnection::Randomize(double low, double high, int slot) {
  matrix<double>& weights = Slot(slot);
  const bool flagsApply = SameShape(m_flags, weights);
  const double scale = (high - low) * kDrawScale;
  const int rows = weights.Rows();
  const int cols = weights.Cols();
  // Row-major order and no draw for a skipped weight: the weights a seed
  // gives are fixed by this order.
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      if (flagsApply && m_flags(r, c) == NotConnected) continue;
      weights(r, c) = DrawFifteenBits() * scale + low;
    }
  }
}

void CQeConnection::Constant(int slot, double value) {
  Slot(slot).Fill(value);
}

void CQeConnection::SetWeight(double value, int i, int j, int slot) {
  matrix<double>& weights = Slot(slot);
  if (!StoredIndex(i, j)) return;
  if (i < 0 || j < 0 || i >= weights.Rows() || j >= weights.Cols()) return;
  weights(i, j) = value;
}

double CQeConnection::GetWeight(int i, int j, int slot) {
  matrix<double>& weights = Slot(slot);
  if (!StoredIndex(i, j)) return 0.0;
  if (i < 0 || j < 0 || i >= weights.Rows() || j >= weights.Cols()) return 0.0;
  return weights(i, j);
}

void CQeConnection::SetSource(CQeConnSource* source) {
  m_source = source;
  m_sourceIsLibraryLayer = QeElements::IsLibraryLayer(source);
}

void CQeConnection::SetSink(CQeConnSink* sink) {
  m_sink = sink;
  m_sinkIsLibraryLayer = QeElements::IsLibraryLayer(sink);
}

CQeConnSource* CQeConnection::GetSource() {
  return m_source;
}

CQeConnSink* CQeConnection::GetSink() {
  return m_sink;
}

matrix<double>& CQeConnection::GetWeightMatrix(int slot) {
  return Slot(slot);
}

void CQeConnection::SetWeightMatrix(matrix<double>& m, int slot) {
  Slot(slot) = m;
}

vector<double>& CQeConnection::Scratch(vector<double>& scratch, bool& handedOut, int n) {
  if (n < 1) n = 0;
  if (scratch.size == n) {
    // Empty, or never seen by an endpoint that could keep it: no other
    // holder can exist.
    if (scratch.shareCount == nullptr || !handedOut) return scratch;
    // Under the lock, as every reader of a share count: another holder may
    // be letting go of the block on its own thread.
    if (QeMathLA::IsSoleHolder(scratch)) return scratch;
  }
  scratch = vector<double>(n);
  handedOut = false;
  return scratch;
}

namespace {

// t = the single weight row times u, element by element: the row copied
// into t, then t *= u, as a new vector made from the row would be.
void RowTimes(const slice<double>& row, const vector<double>& u, vector<double>& t) {
  for (int k = 0; k < t.size; ++k) t.data[k] = row[k];
  t *= u;
}

}  // namespace

void CQeConnection::ForwardPropagate(int d) {
  if (m_sink == nullptr || m_source == nullptr) return;
  const matrix<double>& weights = Slot(WeightsSlot);
  const vector<double>& x = m_source->GetSource(d);
  if (GetConnectionScheme() == CorrespondingConnection) {
    const slice<double> row = weights.Row(0);
    vector<double>& t = Scratch(m_forwardProduct, m_forwardHandedOut, row.count);
    RowTimes(row, x, t);
    m_sink->IncrementSink(t, d);
  } else {
    vector<double>& t =
        Scratch(m_forwardProduct, m_forwardHandedOut, weights.data ? weights.Rows() : 0);
    QeMathLA::MultiplyInto(weights, x, t);
    m_sink->IncrementSink(t, d);
  }
  if (!m_sinkIsLibraryLayer) m_forwardHandedOut = true;
}

void CQeConnection::BackwardPropagate(int d) {
  if (m_sink == nullptr || m_source == nullptr) return;
  const matrix<double>& weights = Slot(WeightsSlot);
  const vector<double>& delta = m_sink->GetDerivSource(d);
  if (GetConnectionScheme() == CorrespondingConnection) {
    const slice<double> row = weights.Row(0);
    vector<double>& t = Scratch(m_backwardProduct, m_backwardHandedOut, row.count);
    RowTimes(row, delta, t);
    m_source->IncrementDerivSink(t, d);
  } else {
    // W^T delta read from the weights' storage in place; nothing is copied.
    vector<double>& t =
        Scratch(m_backwardProduct, m_backwardHandedOut, weights.data ? weights.Cols() : 0);
    QeMathLA::TransposeMultiplyInto(weights, delta, t);
    m_source->IncrementDerivSink(t, d);
  }
  if (!m_sourceIsLibraryLayer) m_backwardHandedOut = true;
}

namespace {

// The elements of x and y do not overlap.
bool Apart(const vector<double>& x, const vector<double>& y) {
  return x.data == nullptr || y.data == nullptr || x.data + x.size <= y.data ||
         y.data + y.size <= x.data;
}

bool Apart(const matrix<double>& w, const vector<double>& y) {
  return w.data == nullptr || y.data == nullptr || w.data + w.elementCount <= y.data ||
         y.data + y.size <= w.data;
}

// y = the product of one propagation (w times x, or the single row of w
// times x element by element), as a cleared y with the product added into
// it. The kernel's sums start at +0.0 and are never -0.0, so 0.0 + sum is
// the sum itself; an element-wise product may be -0.0 and gets the 0.0 +
// of the addition written out.
[[gnu::always_inline]] inline bool PropagateCleared(const matrix<double>& w, bool corresponding,
                                                    bool transposed, const vector<double>& x,
                                                    vector<double>& y) {
  if (!Apart(w, y) || !Apart(x, y)) return false;
  int written = 0;
  if (corresponding) {
    const slice<double> row = w.Row(0);
    written = std::min(row.count, y.size);
    const int multiplied = std::min(written, x.size);
    for (int k = 0; k < multiplied; ++k) y.data[k] = 0.0 + row[k] * x.data[k];
    for (int k = multiplied; k < written; ++k) y.data[k] = 0.0 + row[k];
  } else if (w.data != nullptr) {
    // MultiplyInto or TransposeMultiplyInto, with the kernel of the view's
    // orientation called directly (what fast::MatVec chooses).
    const QeMathLA::MatrixView<double> a(w, transposed ? w.transposed == 0 : w.transposed != 0);
    written = std::min(a.rows, y.size);
    const int K = x.data != nullptr ? std::min(a.cols, x.size) : 0;
#if defined(__x86_64__)
    if (written > 0 && a.colStep == 1)
      QeMathLA::fast::RowSums<true>(a.data, a.rowStep, written, x.data, 1, K, y.data, 1);
    else if (written > 0)
      QeMathLA::fast::ColumnSums<true>(a.data, a.colStep, written, x.data, 1, K, y.data, 1);
#else
    QeMathLA::MatrixView<double> rows = a;
    rows.rows = written;
    if (written > 0) QeMathLA::fast::MatVec(rows, x.data, K, y.data);
#endif
  }
  for (int k = written; k < y.size; ++k) y.data[k] = 0.0;
  return true;
}

}  // namespace

bool CQeConnection::ForwardPropagateCleared(int d) {
  if (m_sink == nullptr || m_source == nullptr) return false;
  const vector<double>& x = QeElements::SourceOf(m_source, m_sourceIsLibraryLayer, d);
  vector<double>& y = QeElements::SinkOf(m_sink, m_sinkIsLibraryLayer, d);
  return PropagateCleared(Slot(WeightsSlot), m_scheme == CorrespondingConnection, false, x, y);
}

bool CQeConnection::BackwardPropagateCleared(int d) {
  if (m_sink == nullptr || m_source == nullptr) return false;
  const vector<double>& delta = QeElements::DerivSourceOf(m_sink, m_sinkIsLibraryLayer, d);
  vector<double>& y = QeElements::DerivSinkOf(m_source, m_sourceIsLibraryLayer, d);
  return PropagateCleared(Slot(WeightsSlot), m_scheme == CorrespondingConnection, true, delta, y);
}

namespace {

// Row r of a plain slot: data + r * cols (what out.Row(r) gives, without its
// modulo per row).
double* StoredRow(matrix<double>& m, int r) {
  return m.data + static_cast<std::ptrdiff_t>(r) * m.cols;
}

// The single row of a corresponding connection's derivative: a copy of x0
// multiplied by delta over their common length, written over the row's
// common length with it; what t(x0, true), t *= delta, row = t give,
// without the copy.
void CorrespondingDerivative(matrix<double>& out, const vector<double>& x0,
                             const vector<double>& delta) {
  slice<double> row = out.Row(0);
  if (row.first == nullptr || x0.data == nullptr) return;
  const int written = std::min(row.count, x0.size);
  const int multiplied = std::min(written, delta.size);
  for (int k = 0; k < multiplied; ++k) row[k] = x0.data[k] * delta.data[k];
  for (int k = multiplied; k < written; ++k) row[k] = x0.data[k];
}

}  // namespace

void CQeConnection::WeightDerivative(int d, int slot) {
  if (m_sink == nullptr || m_source == nullptr) return;
  matrix<double>& out = Slot(slot);
  const vector<double>& x0 = m_source->GetSource(0);
  const vector<double>& deltaD = m_sink->GetDerivSource(d);

  if (GetConnectionScheme() == CorrespondingConnection) {
    CorrespondingDerivative(out, x0, deltaD);
    if (d >= 1) {
      vector<double> u(m_source->GetSource(d), true);
      u *= m_sink->GetDerivSource(0);
      slice<double> sameRow = out.Row(0);
      sameRow += u;
    }
    return;
  }

  // Rows without a net-input derivative (a sink shorter than the slot) are
  // left as they are.
  const int cols = out.Cols();
  const int rows = std::min(out.Rows(), deltaD.size);
  const int copied = std::min(x0.size, cols);
  const bool stored = out.data != nullptr && !out.transposed;
  for (int r = 0; r < rows; ++r) {
    const double scale = deltaD[r];
    if (stored) {
      // One rounding per element, x0[c] * scale, exactly as the
      // copy-then-scale loop below, in a form the compiler vectorises.
      double* w = StoredRow(out, r);
      const double* x = x0.data;
      for (int c = 0; c < copied; ++c) w[c] = x[c] * scale;
      for (int c = copied; c < cols; ++c) w[c] *= scale;
      continue;
    }
    slice<double> row = out.Row(r);
    for (int c = 0; c < copied; ++c) row[c] = x0[c];
    for (int c = 0; c < cols; ++c) row[c] *= scale;
  }
  if (d < 1) return;

  // The other half of the product rule: x_d[c] * delta_0[r].
  const vector<double>& xD = m_source->GetSource(d);
  const vector<double>& delta0 = m_sink->GetDerivSource(0);
  const int rows0 = std::min(out.Rows(), delta0.size);
  const int added = std::min(xD.size, cols);
  for (int r = 0; r < rows0; ++r) {
    const double scale = delta0[r];
    if (stored) {
      double* w = StoredRow(out, r);
      const double* x = xD.data;
      for (int c = 0; c < added; ++c) w[c] += x[c] * scale;
      continue;
    }
    slice<double> row = out.Row(r);
    for (int c = 0; c < added; ++c) row[c] += xD[c] * scale;
  }
}

namespace {

void DerivativeRowsBest(double* out, double* sum, int allRows, int cols, const double* x,
                        const double* delta, int rows, int copied) {
#if defined(__x86_64__)
  if (QeMathLA::fast::HasAvx2()) {
    QeElements::DerivativeRowsAvx2(out, sum, allRows, cols, x, delta, rows, copied);
    return;
  }
#endif
  QeElements::DerivativeRows(out, sum, allRows, cols, x, delta, rows, copied);
}

}  // namespace

void CQeConnection::WeightDerivativeAccumulated(int slot, int sumSlot) {
  matrix<double>& out = Slot(slot);
  matrix<double>& sum = Slot(sumSlot);
  // Only plain slots of one stored shape fuse; the network's addition of
  // the slots is otherwise the matrix addition over their common shape.
  if (out.data == nullptr || sum.data == nullptr || out.transposed || sum.transposed ||
      out.rows != sum.rows || out.cols != sum.cols) {
    WeightDerivative(0, slot);
    sum += out;
    return;
  }
  const vector<double>& x0 = QeElements::SourceOf(m_source, m_sourceIsLibraryLayer, 0);
  const vector<double>& delta = QeElements::DerivSourceOf(m_sink, m_sinkIsLibraryLayer, 0);
  const int cols = out.cols;
  if (m_scheme == CorrespondingConnection) {
    // Only row 0 is written, but the sum takes every stored row, as the
    // matrix addition would (a host may give the slots more than one).
    CorrespondingDerivative(out, x0, delta);
    for (int k = 0; k < out.elementCount; ++k) sum.data[k] = sum.data[k] + out.data[k];
    return;
  }
  // As WeightDerivative(0, slot) and then sum += slot, each element's
  // derivative added into the sum while it is at hand. The caller has made
  // sure the three do not overlap.
  DerivativeRowsBest(out.data, sum.data, out.rows, cols, x0.data, delta.data,
                     std::min(out.rows, delta.size), std::min(x0.size, cols));
}

double CQeConnection::IndividualWeightDerivative(int d, int i, int j) {
  if (m_sink == nullptr || m_source == nullptr) return 0.0;
  const vector<double>& x0 = m_source->GetSource(0);
  const vector<double>& delta0 = m_sink->GetDerivSource(0);
  if (d < 1) return delta0[i] * x0[j];
  const vector<double>& xD = m_source->GetSource(d);
  const vector<double>& deltaD = m_sink->GetDerivSource(d);
  return deltaD[i] * x0[j] + delta0[i] * xD[j];
}

int CQeConnection::GetWeightDepth() const {
  return m_weightDepth;
}

CQeConnection::ConnectionScheme CQeConnection::GetConnectionScheme() {
  return m_scheme;
}

void CQeConnection::SetRegularizationFactor(double factor) {
  m_regularizationFactor = factor;
}

double CQeConnection::GetRegularizationFactor() {
  return m_regularizationFactor;
}

void CQeConnection::SetConnectionFlag(int i, int j, ConnectionFlag flag) {
  const matrix<double>& weights = Slot(WeightsSlot);
  if (!SameShape(m_flags, weights)) {
    m_flags = matrix<int>(weights.Rows(), weights.Cols());
    m_flags.Fill(Connected);
  }
  if (!StoredIndex(i, j)) return;
  if (i < 0 || j < 0 || i >= m_flags.Rows() || j >= m_flags.Cols()) return;
  m_flags(i, j) = flag;
}

CQeConnection::ConnectionFlag CQeConnection::GetConnectionFlag(int i, int j) const {
  if (!StoredIndex(i, j)) return NotConnected;
  if (i < 0 || j < 0 || i >= m_flags.Rows() || j >= m_flags.Cols()) return Connected;
  return static_cast<ConnectionFlag>(m_flags(i, j));
}

void CQeConnection::ClearAllConnectionFlags() {
  m_flags = matrix<int>();
}

void CQeConnection::SetAllConnectionFlags(ConnectionFlag flag) {
  if (flag == Connected) {
    ClearAllConnectionFlags();
    return;
  }
  const matrix<double>& weights = Slot(WeightsSlot);
  if (!SameShape(m_flags, weights)) m_flags = matrix<int>(weights.Rows(), weights.Cols());
  m_flags.Fill(flag);
}

matrix<int>& CQeConnection::GetAllConnectionFlags() {
  return m_flags;
}
