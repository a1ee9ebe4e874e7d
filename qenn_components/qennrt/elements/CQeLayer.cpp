#include <qennrt/elements/CQeLayer.h>

CQeLayer::CQeLayer(int n) {
  SetNumPEs(n);
}

CQeLayer::CQeLayer(const CQeLayer& other) : CQeBaseLayer(other) {
  SetNumPEs(other.GetNumPEs());
  CopySrcSinkData(other);
}

CQeLayer& CQeLayer::operator=(const CQeLayer& other) {
  CQeBaseLayer::operator=(other);
  for (int d = 0; d < kDepth; ++d) {
    m_sink[d] = other.m_sink[d];
    m_source[d] = other.m_source[d];
    m_derivSource[d] = other.m_derivSource[d];
    m_derivSink[d] = other.m_derivSink[d];
  }
  return *this;
}

CQeLayer::~CQeLayer() {
  SetNumPEs(0);
}

void CQeLayer::CleanUp() {
  for (int d = 0; d < kDepth; ++d) {
    m_sink[d] = QeMathLA::vector<double>();
    m_source[d] = QeMathLA::vector<double>();
    m_derivSource[d] = QeMathLA::vector<double>();
    m_derivSink[d] = QeMathLA::vector<double>();
  }
}

void CQeLayer::SetNumPEs(int n) {
  if (n < 1) {
    CleanUp();
    return;
  }
  try {
    for (int d = 0; d < kDepth; ++d) {
      m_sink[d] = QeMathLA::vector<double>(n);
      m_source[d] = QeMathLA::vector<double>(n);
      m_derivSource[d] = QeMathLA::vector<double>(n);
      m_derivSink[d] = QeMathLA::vector<double>(n);
      m_sink[d].Fill(0.0);
      m_source[d].Fill(0.0);
      m_derivSource[d].Fill(0.0);
      m_derivSink[d].Fill(0.0);
    }
  } catch (...) {
    CleanUp();
    throw;
  }
}

void CQeLayer::ForwardCalculate(int d) {
  const QeMathLA::vector<double>& net0 = m_sink[0];
  QeMathLA::vector<double>& act0 = m_source[0];
  const int n = act0.size;
  if (Depth(d) == 0) {
    for (int i = 0; i < n; ++i) act0[i] = transfer_function(net0[i]);
    return;
  }
  const QeMathLA::vector<double>& net1 = m_sink[1];
  QeMathLA::vector<double>& act1 = m_source[1];
  for (int i = 0; i < n; ++i) act1[i] = transfer_function_d(net0[i], act0[i]) * net1[i];
}

void CQeLayer::BackwardCalculate(int d) {
  const QeMathLA::vector<double>& net0 = m_sink[0];
  const QeMathLA::vector<double>& act0 = m_source[0];
  const QeMathLA::vector<double>& dAct0 = m_derivSink[0];
  const int n = act0.size;
  if (Depth(d) == 0) {
    QeMathLA::vector<double>& dNet0 = m_derivSource[0];
    for (int i = 0; i < n; ++i) dNet0[i] = transfer_function_d(net0[i], act0[i]) * dAct0[i];
    return;
  }
  const QeMathLA::vector<double>& net1 = m_sink[1];
  const QeMathLA::vector<double>& dAct1 = m_derivSink[1];
  QeMathLA::vector<double>& dNet1 = m_derivSource[1];
  for (int i = 0; i < n; ++i) {
    const double g = transfer_function_d(net0[i], act0[i]);
    const double h = transfer_function_dd(net0[i], act0[i], g);
    // Product rule, evaluated in this order: (h * dAct0) * net1 + g * dAct1.
    dNet1[i] = (h * dAct0[i]) * net1[i] + g * dAct1[i];
  }
}

CQeBaseLayer* CQeLayer::Clone(bool, bool) const {
  return new CQeLayer(*this);
}

double CQeLayer::transfer_function(double x) const {
  return x;
}

double CQeLayer::transfer_function_d(double, double) const {
  return 1.0;
}

double CQeLayer::transfer_function_dd(double, double, double) const {
  return 0.0;
}
