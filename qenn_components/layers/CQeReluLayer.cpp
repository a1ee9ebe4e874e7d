/*
 * Applies the plain rectifier to a layer and writes its archive record. The forward and backward
 * passes and the single-value virtuals all go through the same Value and Slope, so they cannot
 * disagree. The layer has no parameter of its own, so its record is only the CQeLayer record
 * between two tags.
 */
#include <layers/CQeReluLayer.h>

#include <ostream>

#include "LayerRecords.h"

namespace {

inline double Value(double x) {
  // A NaN compares false here and so comes out as 0, not as NaN.
  return x > 0.0 ? x : 0.0;
}
inline double Slope(double x) {
  return x > 0.0 ? 1.0 : 0.0;
}

}  // namespace

CQeReluLayer::CQeReluLayer(int n) : CQeLayer(n) {}

CQeReluLayer::~CQeReluLayer() = default;

CQeBaseLayer* CQeReluLayer::Clone(bool, bool) const {
  return new CQeReluLayer(*this);
}

void CQeReluLayer::ForwardCalculate(int d) {
  ForwardPassOf<CQeReluLayer>(
      d, [](double x) { return Value(x); }, [](double x, double) { return Slope(x); });
}

void CQeReluLayer::BackwardCalculate(int d) {
  // The second lambda is the second derivative, 0 because both branches are straight lines.
  BackwardPassOf<CQeReluLayer>(
      d, [](double x, double) { return Slope(x); }, [](double, double, double) { return 0.0; });
}

double CQeReluLayer::transfer_function(double x) const {
  return Value(x);
}

double CQeReluLayer::transfer_function_d(double x, double) const {
  return Slope(x);
}

double CQeReluLayer::transfer_function_dd(double, double, double) const {
  return 0.0;
}

void CQeReluLayer::Serialize(QeRTArchive& ar) {
  qennlayers::Guarded([&] {
    if (ar.IsStoring()) {
      ar.WriteString(L"<StartQeReluLayer>");
      ar << GetVersion();
      CQeLayer::Serialize(ar);
      ar.WriteString(L"<EndQeReluLayer>");
      return;
    }
    // Loading repeats the storing order step by step; a change to one branch needs the same change
    // in the other.
    qennlayers::ExpectTag(ar, L"<StartQeReluLayer>");
    qennlayers::ReadVersion(ar, GetVersion());
    CQeLayer::Serialize(ar);
    qennlayers::ExpectTag(ar, L"<EndQeReluLayer>");
  });
}

void CQeReluLayer::print(std::ostream& os, int width) {
  CQeLayer::print(os, width);
}

QeRTArchive& operator<<(QeRTArchive& ar, CQeReluLayer& layer) {
  layer.Serialize(ar);
  return ar;
}

QeRTArchive& operator>>(QeRTArchive& ar, CQeReluLayer& layer) {
  layer.Serialize(ar);
  return ar;
}

std::ostream& operator<<(std::ostream& os, CQeReluLayer& layer) {
  layer.print(os, 10);
  return os;
}
