#include <qennrt/elements/CQeSigmoidLayer.h>

#include <cmath>

CQeSigmoidLayer::CQeSigmoidLayer(int n) : CQeLayer(n) {}

CQeSigmoidLayer::~CQeSigmoidLayer() = default;

CQeBaseLayer* CQeSigmoidLayer::Clone(bool, bool) const {
  return new CQeSigmoidLayer(*this);
}

// 1 / (1 + exp(-x)) written through tanh, which neither overflows nor loses
// the small values for large |x|.
double CQeSigmoidLayer::transfer_function(double x) const {
  return (std::tanh(x * 0.5) + 1.0) * 0.5;
}

double CQeSigmoidLayer::transfer_function_d(double, double y) const {
  return (1.0 - y) * y;
}

double CQeSigmoidLayer::transfer_function_dd(double, double y, double g) const {
  return (1.0 - (y + y)) * g;
}
