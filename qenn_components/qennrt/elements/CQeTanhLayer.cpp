#include <qennrt/elements/CQeTanhLayer.h>

#include <qennrt/mathla/QeCorrectlyRounded.h>

namespace {

// The transfer function and its derivatives, shared by the virtual functions
// and the direct passes; inline here, where no other library can replace them.
inline double Value(double x) {
  return QeMathLA::Tanh(x);
}
inline double Slope(double y) {
  return (1.0 - y) * (y + 1.0);
}
inline double Curvature(double y, double g) {
  return (y * -2.0) * g;
}

}  // namespace

CQeTanhLayer::CQeTanhLayer(int n) : CQeLayer(n) {}

CQeTanhLayer::~CQeTanhLayer() = default;

// A derived class may replace the transfer functions: it takes the virtual
// route.
void CQeTanhLayer::ForwardCalculate(int d) {
  // Depth 0 over the whole vector (the same bits as Value per element).
  if (ForwardBatchOf<CQeTanhLayer>(d, QeMathLA::TanhArray, [](double, double t) { return t; }))
    return;
  ForwardPassOf<CQeTanhLayer>(
      d, [](double x) { return Value(x); }, [](double, double y) { return Slope(y); });
}

void CQeTanhLayer::BackwardCalculate(int d) {
  BackwardPassOf<CQeTanhLayer>(
      d, [](double, double y) { return Slope(y); },
      [](double, double y, double g) { return Curvature(y, g); });
}

CQeBaseLayer* CQeTanhLayer::Clone(bool, bool) const {
  return new CQeTanhLayer(*this);
}

double CQeTanhLayer::transfer_function(double x) const {
  return Value(x);
}

double CQeTanhLayer::transfer_function_d(double, double y) const {
  return Slope(y);
}

double CQeTanhLayer::transfer_function_dd(double, double y, double g) const {
  return Curvature(y, g);
}
