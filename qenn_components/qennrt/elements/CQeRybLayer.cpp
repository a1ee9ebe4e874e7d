#include <qennrt/elements/CQeRybLayer.h>

#include <qennrt/mathla/QeCorrectlyRounded.h>

#include <cmath>
#include <typeinfo>

namespace {

// Where log(cosh x) is replaced by its asymptote |x| - ln 2.
constexpr double kAsymptoteFrom = 50.0;
constexpr double kLn2 = 0.6931471805599453;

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
double CQeRybLayer::transfer_function_d(double x, double) const {
  const double a = m_linearCoeff;
  const double b = m_nonLinCoeff;
  if (std::fabs(x) < kAsymptoteFrom) return QeMathLA::Tanh(x) * b + a;
  if (x >= kAsymptoteFrom) return b + a;
  if (x <= -kAsymptoteFrom) return a - b;
  return x;  // NaN
}

double CQeRybLayer::transfer_function_dd(double x, double, double) const {
  if (std::fabs(x) < kAsymptoteFrom) {
    const double t = QeMathLA::Tanh(x);
    return ((1.0 - t) * m_nonLinCoeff) * (t + 1.0);
  }
  return x == x ? 0.0 : x;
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
