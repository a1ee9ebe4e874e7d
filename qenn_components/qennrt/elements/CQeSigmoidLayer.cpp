#include <qennrt/elements/CQeSigmoidLayer.h>

#include <qennrt/mathla/QeCorrectlyRounded.h>

namespace {

// The transfer function and its derivatives, shared by the virtual functions
// and the direct passes; inline here, where no other library can replace them.
// 1 / (1 + exp(-x)) written through tanh, which neither overflows nor loses
// the small values for large |x|.
inline double Value(double x) {
  return (QeMathLA::Tanh(x * 0.5) + 1.0) * 0.5;
}
inline double Slope(double y) {
  return (1.0 - y) * y;
}
inline double Curvature(double y, double g) {
  return (1.0 - (y + y)) * g;
}

}  // namespace

CQeSigmoidLayer::CQeSigmoidLayer(int n) : CQeLayer(n) {}

CQeSigmoidLayer::~CQeSigmoidLayer() = default;

// A derived class may replace the transfer functions: it takes the virtual
// route.
void CQeSigmoidLayer::ForwardCalculate(int d) {
  // Depth 0 over the whole vector: the halved inputs, their tanh in place,
  // then the same two steps as Value.
  auto halvedTanh = [](const double* net, double* act, int n) {
    for (int i = 0; i < n; ++i) act[i] = net[i] * 0.5;
    QeMathLA::TanhArray(act, act, n);
  };
  if (ForwardBatchOf<CQeSigmoidLayer>(d, halvedTanh,
                                      [](double, double t) { return (t + 1.0) * 0.5; }))
    return;
  ForwardPassOf<CQeSigmoidLayer>(
      d, [](double x) { return Value(x); }, [](double, double y) { return Slope(y); });
}

void CQeSigmoidLayer::BackwardCalculate(int d) {
  BackwardPassOf<CQeSigmoidLayer>(
      d, [](double, double y) { return Slope(y); },
      [](double, double y, double g) { return Curvature(y, g); });
}

CQeBaseLayer* CQeSigmoidLayer::Clone(bool, bool) const {
  return new CQeSigmoidLayer(*this);
}

double CQeSigmoidLayer::transfer_function(double x) const {
  return Value(x);
}

double CQeSigmoidLayer::transfer_function_d(double, double y) const {
  return Slope(y);
}

double CQeSigmoidLayer::transfer_function_dd(double, double y, double g) const {
  return Curvature(y, g);
}
