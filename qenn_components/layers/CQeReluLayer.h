// A layer with the rectifier transfer function f(x) = max(x, 0).
//
// The derivative is 1 for x > 0 and 0 otherwise: at x = 0 exactly it is 0,
// so a PE sitting on the kink passes no gradient, as the frameworks that
// train such models do. The second derivative is 0 everywhere. Derivatives
// are computed from the net input x alone.
//
// Storage, copying and sharing are those of CQeLayer. The type id is
// "CQeReluLayer"; layers of this type are created by the layer factory once
// qennlayers::RegisterLayerTypes() has run.
#pragma once

#include <iosfwd>

#include <layers/QeLayersExport.h>
#include <qennrt/elements/CQeLayer.h>

class QeRTArchive;

class QENN_LAYERS_API CQeReluLayer : public CQeLayer {
 public:
  explicit CQeReluLayer(int n = 1);
  CQeReluLayer(const CQeReluLayer& other) = default;
  CQeReluLayer& operator=(const CQeReluLayer& other) = default;
  ~CQeReluLayer() override;

  CQeBaseLayer* Clone(bool share, bool makeStatic) const override;
  void ForwardCalculate(int d) override;
  void BackwardCalculate(int d) override;
  const char* GetId() const override { return "CQeReluLayer"; }
  // Record: "<StartQeReluLayer>", version 1, the CQeLayer record,
  // "<EndQeReluLayer>". Any failure reaches the caller as a thrown int -1.
  void Serialize(QeRTArchive& ar) override;
  // The CQeLayer dump.
  void print(std::ostream& os, int width) override;
  double transfer_function(double x) const override;
  double transfer_function_d(double x, double y) const override;
  double transfer_function_dd(double x, double y, double g) const override;

  static int GetVersion() { return 1; }
};

QENN_LAYERS_API QeRTArchive& operator<<(QeRTArchive& ar, CQeReluLayer& layer);
QENN_LAYERS_API QeRTArchive& operator>>(QeRTArchive& ar, CQeReluLayer& layer);
QENN_LAYERS_API std::ostream& operator<<(std::ostream& os, CQeReluLayer& layer);
