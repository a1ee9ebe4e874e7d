// A layer type of one's own: f(x) = x / (1 + |x|), registered with the
// library's layer factory so that networks holding it store and load.
// This file is the worked example of docs/plugins.md; the test suite compiles
// and runs it (tests/factory/OwnLayerTypeTest.cpp).
#pragma once

#include <qennrt/qennrt.h>

#include <cmath>
#include <ostream>

class SoftsignLayer : public CQeLayer {
 public:
  explicit SoftsignLayer(int n = 1) : CQeLayer(n) {}
  SoftsignLayer(const SoftsignLayer& other) : CQeLayer(other) {}

  static int GetVersion() { return 1; }

  // The id under which the factory creates the type and networks store it.
  const char* GetId() const override { return "SoftsignLayer"; }
  CQeBaseLayer* Clone(bool, bool) const override { return new SoftsignLayer(*this); }

  // The transfer function and its first two derivatives; the layer's forward
  // and backward passes call them once per element. y is f(x), g is f'(x).
  double transfer_function(double x) const override { return x / (1.0 + std::fabs(x)); }
  double transfer_function_d(double x, double) const override {
    const double s = 1.0 + std::fabs(x);
    return 1.0 / (s * s);
  }
  double transfer_function_dd(double x, double, double) const override {
    const double s = 1.0 + std::fabs(x);
    return (x > 0.0 ? -2.0 : 2.0) / (s * s * s);
  }

  // Record: own start tag, version, the CQeLayer record, own end tag
  // (<qennrt/persistence/QeRecord.h>). Any failure reaches the caller as a
  // thrown int -1, like every record, and the archive keeps why.
  void Serialize(QeRTArchive& ar) override {
    QeRecord::Guarded(ar, [&] {
      QeRecord::Frame frame(ar, L"<StartSoftsignLayer>", L"<EndSoftsignLayer>", GetVersion());
      CQeLayer::Serialize(ar);
      frame.End();
    });
  }

  void print(std::ostream& os, int width) override {
    os << "SoftsignLayer\n";
    CQeLayer::print(os, width);
  }

  // The creator the factory calls: a new one-PE layer, owned by the caller.
  static CQeBaseLayer* Create() { return new SoftsignLayer(1); }
};
