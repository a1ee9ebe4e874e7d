/*
 * Runs a layer whose activation equals its net input, and supplies the passes that derived layers
 * reuse with their own transfer functions. The forward pass turns net input into activation, and
 * the backward pass turns the derivative at the activation into the one at the net input. Depth 1
 * reads what depth 0 left behind, so depth 0 has to run first in either direction.
 */
#include <qennrt/elements/CQeLayer.h>

#include <typeinfo>

namespace {

// The identity's derivatives: constant, except that a NaN net input gives
// NaN, as for every other layer.
inline double Unit(double x) {
  return x == x ? 1.0 : x;
}
inline double Flat(double x) {
  return x == x ? 0.0 : x;
}

}  // namespace

CQeLayer::CQeLayer(int n) {
  SetNumPEs(n);
}

CQeLayer::CQeLayer(const CQeLayer& other) : CQeBaseLayer(other) {
  // Sizing comes first so that the values copied next land in storage of this object's own.
  SetNumPEs(other.GetNumPEs());
  CopySrcSinkData(other);
}

// Self-assignment is safe member by member: a vector assigned its own block
// keeps it.
// NOLINTNEXTLINE(bugprone-unhandled-self-assignment)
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
  // During destruction this virtual call resolves to this class's version, where 0 takes the
  // emptying branch.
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
    // A failure midway would leave vectors of unequal length; emptying them all makes the PE count
    // 0, so later passes loop over nothing.
    CleanUp();
    throw;
  }
}

void CQeLayer::ForwardCalculate(int d) {
  // The identity's own functions, known here, as the optimised call through
  // the virtual table sees them too.
  if (typeid(*this) == typeid(CQeLayer)) {
    ForwardPass(
        d, [](double x) { return x; }, [](double x, double) { return Unit(x); });
    return;
  }
  ForwardPass(
      d, [this](double x) { return transfer_function(x); },
      [this](double x, double y) { return transfer_function_d(x, y); });
}

void CQeLayer::BackwardCalculate(int d) {
  if (typeid(*this) == typeid(CQeLayer)) {
    // With dAct0 = 3, net1 = 2 and dAct1 = 5, depth 1 gives (0 * 3) * 2 + 1 * 5 = 5.
    BackwardPass(
        d, [](double x, double) { return Unit(x); },
        [](double x, double, double) { return Flat(x); });
    return;
  }
  BackwardPass(
      d, [this](double x, double y) { return transfer_function_d(x, y); },
      [this](double x, double y, double g) { return transfer_function_dd(x, y, g); });
}

CQeBaseLayer* CQeLayer::Clone(bool, bool) const {
  return new CQeLayer(*this);
}

double CQeLayer::transfer_function(double x) const {
  return x;
}

double CQeLayer::transfer_function_d(double x, double) const {
  return Unit(x);
}

double CQeLayer::transfer_function_dd(double x, double, double) const {
  return Flat(x);
}
