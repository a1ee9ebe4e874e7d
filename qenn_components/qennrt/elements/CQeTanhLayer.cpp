#include <qennrt/elements/CQeTanhLayer.h>

#include <cmath>

CQeTanhLayer::CQeTanhLayer(int n) : CQeLayer(n) {}

CQeTanhLayer::~CQeTanhLayer() = default;

CQeBaseLayer* CQeTanhLayer::Clone(bool, bool) const {
  return new CQeTanhLayer(*this);
}

double CQeTanhLayer::transfer_function(double x) const {
  return std::tanh(x);
}

double CQeTanhLayer::transfer_function_d(double, double y) const {
  return (1.0 - y) * (y + 1.0);
}

double CQeTanhLayer::transfer_function_dd(double, double y, double g) const {
  return (y * -2.0) * g;
}
