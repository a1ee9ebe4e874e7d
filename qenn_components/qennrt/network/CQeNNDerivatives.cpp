// Derivatives: the backward pass, weight gradients with accumulation, the
// diagonal second derivative with respect to the weights, and sensitivities
// of the outputs to the inputs.
//
// Weight slots used: 2 the last weight derivative, 3 its accumulator, 4 the
// last diagonal second-derivative terms, 5 their accumulator. Slot indices
// are taken modulo each connection's weight depth, so below a depth of 6
// they fall onto lower slots, the weights included.
#include <qennrt/network/CQeNN.h>

namespace {

inline int Wrap(int k, int n) {
  const int r = k % n;
  return r < 0 ? r + n : r;
}

// The unit vector of output k in the output derivative.
inline void SetUnit(QeMathLA::vector<double>& g, int k) {
  g.Fill(0.0);
  if (g.size > 0) g[Wrap(k, g.size)] = 1.0;
}

// Scale factor of a channel: its multiplier, or 1.0 when the side is off.
inline double Factor(const QeMathLA::vector<double>& mult, int k) {
  return mult.size > 0 ? mult[Wrap(k, mult.size)] : 1.0;
}

// sum += term, the matrix addition. The slots of one connection are plain
// matrices of one stored shape; their storage is then added as two vectors
// (wrapped, nothing allocated), which is the same element-wise addition on
// the vector kernel's fast path.
inline void Accumulate(QeMathLA::matrix<double>& sum, const QeMathLA::matrix<double>& term) {
  if (sum.data != nullptr && term.data != nullptr && !sum.transposed && !term.transposed &&
      sum.rows == term.rows && sum.cols == term.cols) {
    QeMathLA::vector<double> s(sum.elementCount, sum.data, true);
    const QeMathLA::vector<double> t(term.elementCount, term.data, true);
    s += t;
    return;
  }
  sum += term;
}

}  // namespace

void CQeNN::BackwardCalculate(int d) {
  BackwardCalculateTo(d, 0);
}

void CQeNN::BackwardCalculateTo(int d, int to) {
  const int n = GetNumLayers();
  GetLayer(n - 1)->BackwardCalculate(d);
  for (int i = n - 2; i >= to; --i) {
    CQeBaseLayer* layer = GetLayer(i);
    layer->ClearDerivSink(d);
    // Every connection whose source is layer i, destinations in order.
    for (int k = 0; k < n; ++k)
      if (CQeConnection* c = ConnectionAt(k, i)) c->BackwardPropagate(d);
    layer->BackwardCalculate(d);
  }
}

void CQeNN::CalculateGradient(bool accumulate) {
  BackwardCalculate(0);
  const int n = GetNumLayers();
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      CQeConnection* c = ConnectionAt(i, j);
      if (c == nullptr) continue;
      c->WeightDerivative(0, 2);
      if (accumulate) Accumulate(c->GetWeightMatrix(3), c->GetWeightMatrix(2));
    }
  }
}

void CQeNN::CalculateGradient(const QeMathLA::vector<double>& g, bool accumulate) {
  SetDerivSink(g, 0);
  CalculateGradient(accumulate);
}

void CQeNN::ClearGradientAccum() {
  const int n = GetNumLayers();
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      if (CQeConnection* c = ConnectionAt(i, j)) c->Constant(3, 0.0);
}

void CQeNN::ClearDiagHessAccum() {
  const int n = GetNumLayers();
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      if (CQeConnection* c = ConnectionAt(i, j)) c->Constant(5, 0.0);
}

void CQeNN::CalculateDiagHess(const QeMathLA::vector<double>& v, bool accumulate) {
  const int n = GetNumLayers();
  CQeBaseLayer* out = GetOutputLayer();
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      CQeConnection* c = ConnectionAt(i, j);
      if (c == nullptr) continue;
      CQeConnSink* sink = c->GetSink();
      CQeConnSource* source = c->GetSource();
      const int rows = sink->GetSinkDim();
      const int cols = source->GetSourceDim();
      const CQeConnection::ConnectionScheme scheme = c->GetConnectionScheme();
      const bool corresponding = scheme == CQeConnection::CorrespondingConnection;
      if (!corresponding && scheme != CQeConnection::FullConnection) continue;
      // A corresponding connection has one weight per PE pair (r, r) for r
      // below the smaller of the two layers; its single row has no more.
      const int rowCount = corresponding ? (rows < cols ? rows : cols) : rows;
      for (int r = 0; r < rowCount; ++r) {
        const int qBegin = corresponding ? r : 0;
        const int qEnd = corresponding ? r + 1 : cols;
        for (int q = qBegin; q < qEnd; ++q) {
          for (int l = 0; l < n; ++l) GetLayer(l)->ClearSource(1);
          static_cast<CQeConnSink*>(GetLayer(i))->ClearSink(1);
          // The depth-1 net input of the destination PE is the derivative of
          // its net input with respect to weight (r, q).
          QeMathLA::vector<double>& net1 = sink->GetSink(1);
          const QeMathLA::vector<double>& x0 = source->GetSource(0);
          net1[Wrap(r, net1.size)] = x0[Wrap(q, x0.size)];
          ForwardCalculateFrom(1, i);
          out->SetDerivSink(v, 1);
          out->GetDerivSink(1) *= out->GetSource(1);
          BackwardCalculateTo(1, j);
          const double h = c->IndividualWeightDerivative(1, r, q);
          QeMathLA::matrix<double>& slot = c->GetWeightMatrix(4);
          if (corresponding)
            slot(0, r) = h;
          else
            slot(r, q) = h;
        }
      }
      if (accumulate) Accumulate(c->GetWeightMatrix(5), c->GetWeightMatrix(4));
    }
  }
}

void CQeNN::CalculateSensitivity(int k, bool scaled, QeMathLA::vector<double>& out) {
  QeMathLA::vector<double>& g = GetDerivSink(0);
  QeMathLA::vector<double>& d = GetDerivSource(0);
  if (out.size != d.size) out = QeMathLA::vector<double>(d.size);
  SetUnit(g, k);
  CalculateGradient(false);
  if (scaled) {
    // d y_k / d x_p in engineering units: the input multiplier maps the
    // engineering input into the network, the output inverse multiplier maps
    // the network's output back; either side may be off on its own.
    const double f = Factor(m_outInvScaleMult, k);
    for (int p = 0; p < d.size; ++p) out[p] = (Factor(m_inScaleMult, p) * d[p]) * f;
  } else {
    for (int p = 0; p < d.size; ++p) out[p] = d[p];
  }
}

void CQeNN::LoadInput(const QeMathLA::vector<double>& in) {
  QeMathLA::vector<double>& x = GetSink(0);
  for (int t = 0; t < x.size; ++t) x[t] = in[Wrap(t, in.size)];
  ScaleInput();
}

void CQeNN::RunGradient(const QeMathLA::vector<double>& in, QeMathLA::vector<double>& out, int m,
                        int k) {
  QeMathLA::vector<double>& g = GetDerivSink(0);
  QeMathLA::vector<double>& d = GetDerivSource(0);
  LoadInput(in);
  SetUnit(g, k);
  const double a = Factor(m_inScaleMult, m);
  const double b = Factor(m_outInvScaleMult, k);
  ForwardCalculate(0);
  CalculateGradient(false);
  out[Wrap(k, out.size)] = (a * d[Wrap(m, d.size)]) * b;
}

void CQeNN::RunUnivariate(const QeMathLA::vector<double>& in, QeMathLA::vector<double>& out, int m,
                          int k, bool derivative, double low, double high, int points) {
  if (points < 1) {
    out = QeMathLA::vector<double>();
    return;
  }
  QeMathLA::vector<double>& x = GetSink(0);
  QeMathLA::vector<double>& g = GetDerivSink(0);
  QeMathLA::vector<double>& d = GetDerivSource(0);
  const QeMathLA::vector<double>& y = GetSource(0);
  if (out.size != points) out = QeMathLA::vector<double>(points);
  LoadInput(in);

  double a = 1.0;
  double b = 1.0;
  double c = 0.0;
  if (derivative) {
    SetUnit(g, k);
    a = Factor(m_inScaleMult, m);
  }
  if (m_outInvScaleMult.size > 0) {
    b = m_outInvScaleMult[Wrap(k, m_outInvScaleMult.size)];
    c = m_outInvScaleBias.size > 0 ? m_outInvScaleBias[Wrap(k, m_outInvScaleBias.size)] : 0.0;
  }
  const double step = points > 1 ? (high - low) / (points - 1) : 0.0;
  double value = low;
  const int xm = Wrap(m, x.size);
  for (int t = 0; t < points; ++t) {
    x[xm] = value;
    ForwardCalculate(0);
    if (derivative) {
      CalculateGradient(false);
      out[t] = (a * d[Wrap(m, d.size)]) * b;
    } else {
      out[t] = b * y[Wrap(k, y.size)] + c;
    }
    // A running sum, so the last point may differ from `high` in its last
    // bits.
    value = value + step;
  }
}
