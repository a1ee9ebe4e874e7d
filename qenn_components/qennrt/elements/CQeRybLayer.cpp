#include <qennrt/elements/CQeRybLayer.h>

#include <qennrt/mathla/QeCorrectlyRounded.h>

#include <cmath>
#include <typeinfo>
#include <utility>

namespace {

// Where log(cosh x) is replaced by its asymptote |x| - ln 2.
constexpr double kAsymptoteFrom = 50.0;
constexpr double kLn2 = 0.6931471805599453;

// {first, second} derivative at x: tanh(x) b + a and ((1 - t) b)(t + 1)
// inside the boundary, the limits and 0 on the asymptotes, NaN at NaN.
inline std::pair<double, double> Slopes(double x, double a, double b) {
  if (std::fabs(x) < kAsymptoteFrom) {
    const double t = QeMathLA::Tanh(x);
    return {t * b + a, ((1.0 - t) * b) * (t + 1.0)};
  }
  if (x >= kAsymptoteFrom) return {b + a, 0.0};
  if (x <= -kAsymptoteFrom) return {a - b, 0.0};
  return {x, x};  // NaN
}

}  // namespace

CQeRybLayer::CQeRybLayer(int n, double linearCoeff, double nonLinCoeff)
    : CQeLayer(n), m_linearCoeff(linearCoeff), m_nonLinCoeff(nonLinCoeff) {}

CQeRybLayer::CQeRybLayer(const CQeRybLayer& other)
    : CQeLayer(other), m_linearCoeff(other.m_linearCoeff), m_nonLinCoeff(other.m_nonLinCoeff) {}

CQeRybLayer& CQeRybLayer::operator=(const CQeRybLayer& other) {
  CQeLayer::operator=(other);
  m_linearCoeff = other.m_linearCoeff;
  m_nonLinCoeff = other.m_nonLinCoeff;
  return *this;
}

CQeRybLayer::~CQeRybLayer() = default;

// Depth 0 of an object of exactly this class: log(cosh x) over the whole
// vector, then per element the formula of transfer_function (the same bits).
// Everything else takes the passes of CQeLayer.
void CQeRybLayer::ForwardCalculate(int d) {
  const double a = m_linearCoeff;
  const double b = m_nonLinCoeff;
  auto finish = [a, b](double x, double logCosh) {
    if (std::fabs(x) < kAsymptoteFrom) return logCosh * b + x * a;
    return (std::fabs(x) - kLn2) * b + x * a;
  };
  if (ForwardBatchOf<CQeRybLayer>(d, QeMathLA::LogCoshArray, finish)) return;
  CQeLayer::ForwardCalculate(d);
}

CQeBaseLayer* CQeRybLayer::Clone(bool, bool) const {
  return new CQeRybLayer(*this);
}

double CQeRybLayer::transfer_function(double x) const {
  const double a = m_linearCoeff;
  const double b = m_nonLinCoeff;
  if (std::fabs(x) < kAsymptoteFrom) return QeMathLA::Log(QeMathLA::Cosh(x)) * b + x * a;
  return (std::fabs(x) - kLn2) * b + x * a;
}

// Computed from x; the activation y is not needed.
// The two derivatives from x alone; the second reuses the first's tanh.
double CQeRybLayer::transfer_function_d(double x, double) const {
  return Slopes(x, m_linearCoeff, m_nonLinCoeff).first;
}

double CQeRybLayer::transfer_function_dd(double x, double, double) const {
  return Slopes(x, m_linearCoeff, m_nonLinCoeff).second;
}

// For an object of exactly this class, the derivatives called directly,
// with one tanh an element for both at depth 1.
void CQeRybLayer::BackwardCalculate(int d) {
  const double a = m_linearCoeff;
  const double b = m_nonLinCoeff;
  BackwardPassSharedOf<CQeRybLayer>(
      d, [a, b](double x, double) { return Slopes(x, a, b).first; },
      [a, b](double x, double) { return Slopes(x, a, b); });
}

void CQeRybLayer::SetLinearCoeff(double a) {
  m_linearCoeff = a;
}

double CQeRybLayer::GetLinearCoeff() const {
  return m_linearCoeff;
}

void CQeRybLayer::SetNonLinCoeff(double b) {
  m_nonLinCoeff = b;
}

double CQeRybLayer::GetNonLinCoeff() const {
  return m_nonLinCoeff;
}
