/*
 * Applies the leaky rectifier to a layer and writes its archive record. Value and Slope hold the
 * formula once: the whole-layer passes hand them as lambdas to ForwardPassOf and BackwardPassOf,
 * and the single-value virtuals call the same two, so both routes agree. The slope is the only
 * state added to CQeLayer; it enters through the constructor or SetSlope and is stored after the
 * base record.
 */
#include <layers/CQeLeakyReluLayer.h>

#include <iomanip>
#include <ostream>

#include "LayerRecords.h"

namespace {

inline double Value(double x, double s) {
  return x > 0.0 ? x : x * s;
}
// 0 on the kink itself, as for the plain rectifier.
inline double Slope(double x, double s) {
  if (x > 0.0) return 1.0;
  // With s = 0.01, x = -2 gives 0.01 and x = 0 gives 0. A NaN fails both comparisons and gives 0
  // too.
  return x < 0.0 ? s : 0.0;
}

}  // namespace

CQeLeakyReluLayer::CQeLeakyReluLayer(int n, double slope) : CQeLayer(n), m_slope(slope) {}

CQeLeakyReluLayer::~CQeLeakyReluLayer() = default;

CQeBaseLayer* CQeLeakyReluLayer::Clone(bool, bool) const {
  // Both flags are ignored; the copy constructor alone decides what the clone shares with this
  // layer.
  return new CQeLeakyReluLayer(*this);
}

void CQeLeakyReluLayer::ForwardCalculate(int d) {
  const double s = m_slope;
  ForwardPassOf<CQeLeakyReluLayer>(
      d, [s](double x) { return Value(x, s); }, [s](double x, double) { return Slope(x, s); });
}

void CQeLeakyReluLayer::BackwardCalculate(int d) {
  const double s = m_slope;
  BackwardPassOf<CQeLeakyReluLayer>(
      d, [s](double x, double) { return Slope(x, s); }, [](double, double, double) { return 0.0; });
}

double CQeLeakyReluLayer::transfer_function(double x) const {
  return Value(x, m_slope);
}

double CQeLeakyReluLayer::transfer_function_d(double x, double) const {
  return Slope(x, m_slope);
}

double CQeLeakyReluLayer::transfer_function_dd(double, double, double) const {
  return 0.0;
}

void CQeLeakyReluLayer::SetSlope(double slope) {
  m_slope = slope;
}

double CQeLeakyReluLayer::GetSlope() const {
  return m_slope;
}

void CQeLeakyReluLayer::Serialize(QeRTArchive& ar) {
  qennlayers::Guarded([&] {
    if (ar.IsStoring()) {
      ar.WriteString(L"<StartQeLeakyReluLayer>");
      ar << GetVersion();
      CQeLayer::Serialize(ar);
      ar << m_slope;
      ar.WriteString(L"<EndQeLeakyReluLayer>");
      return;
    }
    qennlayers::ExpectTag(ar, L"<StartQeLeakyReluLayer>");
    qennlayers::ReadVersion(ar, GetVersion());
    CQeLayer::Serialize(ar);
    // Read in the order stored. If the end tag then fails, the slope has already been replaced.
    ar >> m_slope;
    qennlayers::ExpectTag(ar, L"<EndQeLeakyReluLayer>");
  });
}

void CQeLeakyReluLayer::print(std::ostream& os, int width) {
  CQeLayer::print(os, width);
  os << "Slope:\t" << std::setw(width) << m_slope << "\n";
}

QeRTArchive& operator<<(QeRTArchive& ar, CQeLeakyReluLayer& layer) {
  layer.Serialize(ar);
  return ar;
}

QeRTArchive& operator>>(QeRTArchive& ar, CQeLeakyReluLayer& layer) {
  layer.Serialize(ar);
  return ar;
}

std::ostream& operator<<(std::ostream& os, CQeLeakyReluLayer& layer) {
  layer.print(os, 10);
  return os;
}
