// Forward evaluation, input and output scaling, and the dynamic test.
#include <cmath>
#include <typeinfo>

#include <qennrt/elements/CQeBaseLayerTypes.h>
#include <qennrt/network/CQeNN.h>
#include <qennrt/network/CQeNNRoutes.h>

void CQeNN::ForwardCalculate(int d) {
  ForwardCalculateFrom(d, 0);
}

inline void CQeNN::FeedLayer(const Routes& routes, int i, int d) {
  CQeBaseLayer* layer = routes.layers[i];
  const Routes::Link* link = routes.feeding.data() + routes.feedBegin[i];
  const Routes::Link* end = routes.feeding.data() + routes.feedBegin[i + 1];
  CQeConnSink* sink = layer;
  // A library layer clears and adds with the defaults, so the first
  // product can go straight into its net input (when it is the connection's
  // sink: a host may have moved the connection's end).
  if (link != end && routes.libraryLayer[i] && link->exact && link->connection->m_sink == sink &&
      link->connection->ForwardPropagateCleared(d)) {
    ++link;
  } else {
    sink->ClearSink(d);
  }
  for (; link != end; ++link) link->connection->ForwardPropagate(d);
}

void CQeNN::RunForward(const Routes& routes, int d, int from) {
  const int n = static_cast<int>(routes.layers.size());
  routes.layers[from]->ForwardCalculate(d);
  for (int i = from + 1; i < n; ++i) {
    CQeBaseLayer* layer = routes.layers[i];
    if (!layer->IsConstant()) FeedLayer(routes, i, d);
    layer->ForwardCalculate(d);
  }
}

void CQeNN::ForwardCalculateFrom(int d, int from) {
  if (const Routes* routes = CurrentRoutes()) {
    RunForward(*routes, d, from);
    return;
  }
  const int n = GetNumLayers();
  GetLayer(from)->ForwardCalculate(d);
  for (int i = from + 1; i < n; ++i) {
    CQeBaseLayer* layer = GetLayer(i);
    if (!layer->IsConstant()) {
      static_cast<CQeConnSink*>(layer)->ClearSink(d);
      // Column order: sources below i were computed in this pass, a source
      // at or above i still holds the previous pass's activations. The
      // lookup is the virtual one, so a derived network decides which
      // connections the pass sees.
      for (int j = 0; j < n; ++j)
        if (CQeConnection* c = GetConnection(i, j)) c->ForwardPropagate(d);
    }
    layer->ForwardCalculate(d);
  }
}

void CQeNN::ScaleInput() {
  if (m_inScaleMult.size < 1) return;
  QeMathLA::vector<double>& x = GetSink(0);
  x *= m_inScaleMult;
  x += m_inScaleBias;
}

bool CQeNN::SetCleared(QeMathLA::vector<double>& target, const QeMathLA::vector<double>& v) {
  const bool apart = v.data == nullptr || target.data == nullptr ||
                     v.data + v.size <= target.data || target.data + target.size <= v.data;
  if (!apart) return false;
  const int common = v.size < target.size ? v.size : target.size;
  for (int k = 0; k < common; ++k) target.data[k] = 0.0 + v.data[k];
  for (int k = common; k < target.size; ++k) target.data[k] = 0.0;
  return true;
}

void CQeNN::CalculateOutput(const QeMathLA::vector<double>& x) {
  const Routes* routes = CurrentRoutes();
  if (routes == nullptr || routes->layers.empty()) {
    SetSink(x, 0);
    ScaleInput();
    ForwardCalculate(0);
    return;
  }
  // SetSink(x, 0) on a library input layer.
  if (!routes->libraryLayer[0] || !SetCleared(QeElements::SinkOf(routes->layers[0], true, 0), x))
    SetSink(x, 0);
  if (m_inScaleMult.size >= 1) ScaleInput();
  RunForward(*routes, 0, 0);
}

void CQeNN::CalculateOutput(const QeMathLA::vector<float>& x) {
  QeMathLA::vector<double>& net = GetSink(0);
  const int pes = net.size;
  for (int k = 0; k < x.size; ++k) net[QeMathLA::WrapIndex(k, pes)] = static_cast<double>(x[k]);
  ScaleInput();
  ForwardCalculate(0);
}

void CQeNN::CalculateOutput(const QeMathLA::matrix<float>& samples, int row) {
  QeMathLA::vector<double>& net = GetSink(0);
  const int pes = net.size;
  const int rows = samples.Rows();
  const int cols = samples.Cols();
  if (rows > 0) {
    const int r = QeMathLA::WrapIndex(row, rows);
    for (int c = 0; c < cols; ++c)
      net[QeMathLA::WrapIndex(c, pes)] = static_cast<double>(samples(r, c));
  }
  ScaleInput();
  ForwardCalculate(0);
}

void CQeNN::GetOutput(QeMathLA::vector<double>& y) const {
  // Reading the output layer changes nothing; the accessors are not const.
  // A network of exactly this class finds its output layer without the
  // virtual lookups a derived class may replace.
  // The routes, when they describe the present output layer, tell whether
  // it is a library layer, read without the virtual call.
  CQeNN& self = const_cast<CQeNN&>(*this);
  const bool exact = typeid(*this) == typeid(CQeNN) && !m_layers.empty();
  CQeBaseLayer* out = exact ? m_layers.back().get() : nullptr;
  const bool library = exact && m_routes != nullptr && !m_routes->layers.empty() &&
                       m_routes->layers.back() == out && m_routes->libraryLayer.back();
  const QeMathLA::vector<double>& s =
      exact ? QeElements::SourceOf(out, library, 0) : self.GetSource(0);
  if (y.size != s.size) y = QeMathLA::vector<double>(s.size);
  const QeMathLA::vector<double>& mult = m_outInvScaleMult;
  const QeMathLA::vector<double>& bias = m_outInvScaleBias;
  if (mult.size < 1) {
    for (int k = 0; k < s.size; ++k) y[k] = s[k];
    return;
  }
  if (mult.size >= s.size && bias.size >= s.size) {
    for (int k = 0; k < s.size; ++k) y[k] = s[k] * mult[k] + bias[k];
    return;
  }
  for (int k = 0; k < s.size; ++k)
    y[k] = s[k] * mult[QeMathLA::WrapIndex(k, mult.size)] +
           (bias.size > 0 ? bias[QeMathLA::WrapIndex(k, bias.size)] : 0.0);
}

void CQeNN::SetScaling(bool input, QeMathLA::vector<double>& mult, QeMathLA::vector<double>& bias) {
  QeMathLA::vector<double> m, b, im, ib;
  const int n = mult.size;
  if (n >= 1) {
    m = QeMathLA::vector<double>(mult, true);
    if (bias.size == n) {
      b = QeMathLA::vector<double>(bias, true);
    } else {
      b = QeMathLA::vector<double>(n);
      b.Fill(0.0);
    }
    im = QeMathLA::vector<double>(n);
    ib = QeMathLA::vector<double>(n);
    for (int k = 0; k < n; ++k) {
      double s = m[k];
      // A vanishing multiplier would give an infinite inverse; the inverse
      // then leaves the channel unscaled. The multiplier itself is kept.
      if (std::fabs(s) < 1e-10) s = 1.0;
      const double r = 1.0 / s;
      im[k] = r;
      ib[k] = -(b[k] * r);
    }
  }
  StoreScaling(input, m, b, im, ib);
}

void CQeNN::SetScaling(bool input, const QeMathLA::matrix<float>& samples) {
  QeMathLA::vector<double> m, b, im, ib;
  const int rows = samples.Rows();
  const int cols = samples.Cols();
  if (cols >= 1) {
    m = QeMathLA::vector<double>(cols);
    b = QeMathLA::vector<double>(cols);
    im = QeMathLA::vector<double>(cols);
    ib = QeMathLA::vector<double>(cols);
    for (int c = 0; c < cols; ++c) {
      double mean = 0.0;
      double sigma = 1.0;
      // Without samples there are no statistics: the channel passes unscaled.
      if (rows >= 1) {
        double sum = 0.0;
        for (int r = 0; r < rows; ++r) sum += static_cast<double>(samples(r, c));
        mean = static_cast<double>(QeMathLA::ToSingle(sum * (1.0 / rows)));
        double squares = 0.0;
        for (int r = 0; r < rows; ++r) {
          const double e = static_cast<double>(samples(r, c)) - mean;
          squares += e * e;
        }
        sigma = std::sqrt(squares / rows);
        if (sigma < 1e-10) sigma = 1.0;
      }
      m[c] = 1.0 / sigma;
      b[c] = -mean / sigma;
      im[c] = sigma;
      ib[c] = mean;
    }
  }
  StoreScaling(input, m, b, im, ib);
}

void CQeNN::StoreScaling(bool input, const QeMathLA::vector<double>& mult,
                         const QeMathLA::vector<double>& bias,
                         const QeMathLA::vector<double>& invMult,
                         const QeMathLA::vector<double>& invBias) {
  if (input) {
    m_inScaleMult = mult;
    m_inScaleBias = bias;
    m_inInvScaleMult = invMult;
    m_inInvScaleBias = invBias;
  } else {
    m_outScaleMult = mult;
    m_outScaleBias = bias;
    m_outInvScaleMult = invMult;
    m_outInvScaleBias = invBias;
  }
  DestroyStatic();
}

void CQeNN::SetInputScaling(QeMathLA::vector<double>& mult, QeMathLA::vector<double>& bias) {
  SetScaling(true, mult, bias);
}
void CQeNN::SetInputScaling(QeMathLA::matrix<float>& samples) {
  SetScaling(true, samples);
}
void CQeNN::SetOutputScaling(QeMathLA::vector<double>& mult, QeMathLA::vector<double>& bias) {
  SetScaling(false, mult, bias);
}
void CQeNN::SetOutputScaling(QeMathLA::matrix<float>& samples) {
  SetScaling(false, samples);
}

QeMathLA::vector<double>& CQeNN::GetInScaleMult() {
  return m_inScaleMult;
}
QeMathLA::vector<double>& CQeNN::GetInScaleBias() {
  return m_inScaleBias;
}
QeMathLA::vector<double>& CQeNN::GetInInvScaleMult() {
  return m_inInvScaleMult;
}
QeMathLA::vector<double>& CQeNN::GetInInvScaleBias() {
  return m_inInvScaleBias;
}
QeMathLA::vector<double>& CQeNN::GetOutScaleMult() {
  return m_outScaleMult;
}
QeMathLA::vector<double>& CQeNN::GetOutScaleBias() {
  return m_outScaleBias;
}
QeMathLA::vector<double>& CQeNN::GetOutInvScaleMult() {
  return m_outInvScaleMult;
}
QeMathLA::vector<double>& CQeNN::GetOutInvScaleBias() {
  return m_outInvScaleBias;
}

bool CQeNN::IsDynamic() const {
  const int n = GetNumLayers();
  for (int i = 0; i < n; ++i)
    if (m_layers[i]->IsDynamic()) return true;
  for (int i = 0; i < n; ++i)
    for (int j = i; j < n; ++j)
      if (ConnectionAt(i, j) != nullptr) return true;
  return false;
}
