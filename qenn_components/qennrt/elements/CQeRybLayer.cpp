#include <qennrt/elements/CQeRybLayer.h>

#include <cmath>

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

CQeBaseLayer* CQeRybLayer::Clone(bool, bool) const {
  return new CQeRybLayer(*this);
}

double CQeRybLayer::transfer_function(double x) const {
  const double a = m_linearCoeff;
  const double b = m_nonLinCoeff;
  if (std::fabs(x) < kAsymptoteFrom) return std::log(std::cosh(x)) * b + x * a;
  return (std::fabs(x) - kLn2) * b + x * a;
}

// Computed from x; the activation y is not needed.
double CQeRybLayer::transfer_function_d(double x, double) const {
  const double a = m_linearCoeff;
  const double b = m_nonLinCoeff;
  if (std::fabs(x) < kAsymptoteFrom) return std::tanh(x) * b + a;
  if (x >= kAsymptoteFrom) return b + a;
  return a - b;
}

double CQeRybLayer::transfer_function_dd(double x, double, double) const {
  if (std::fabs(x) < kAsymptoteFrom) {
    const double t = std::tanh(x);
    return ((1.0 - t) * m_nonLinCoeff) * (t + 1.0);
  }
  return 0.0;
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
