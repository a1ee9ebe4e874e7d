// A layer with the leaky rectifier f(x) = x for x > 0 and s x otherwise,
// s the slope (0.01 unless set; any double is stored, unchecked).
//
// The derivative is 1 for x > 0, s for x < 0 and 0 at x = 0 exactly; the
// second derivative is 0 everywhere. Derivatives are computed from the net
// input x alone.
//
// Storage, copying and sharing are those of CQeLayer; copying and
// assignment also copy the slope. The type id is "CQeLeakyReluLayer";
// layers of this type are created by the layer factory once
// qennlayers::RegisterLayerTypes() has run.
#pragma once

#include <iosfwd>

#include <layers/QeLayersExport.h>
#include <qennrt/elements/CQeLayer.h>

class QeRTArchive;

class QENN_LAYERS_API CQeLeakyReluLayer : public CQeLayer {
 public:
  static constexpr double kDefaultSlope = 0.01;

  explicit CQeLeakyReluLayer(int n = 1, double slope = kDefaultSlope);
  CQeLeakyReluLayer(const CQeLeakyReluLayer& other) = default;
  CQeLeakyReluLayer& operator=(const CQeLeakyReluLayer& other) = default;
  ~CQeLeakyReluLayer() override;

  CQeBaseLayer* Clone(bool share, bool makeStatic) const override;
  void ForwardCalculate(int d) override;
  void BackwardCalculate(int d) override;
  const char* GetId() const override { return "CQeLeakyReluLayer"; }
  // Record: "<StartQeLeakyReluLayer>", version 1, the CQeLayer record, the
  // slope (double), "<EndQeLeakyReluLayer>". Any failure reaches the caller
  // as a thrown int -1.
  void Serialize(QeRTArchive& ar) override;
  // The CQeLayer dump, then "Slope:\t" and the slope right-aligned in width.
  void print(std::ostream& os, int width) override;
  double transfer_function(double x) const override;
  double transfer_function_d(double x, double y) const override;
  double transfer_function_dd(double x, double y, double g) const override;

  virtual void SetSlope(double slope);
  virtual double GetSlope() const;

  static int GetVersion() { return 1; }

 private:
  double m_slope;
};

QENN_LAYERS_API QeRTArchive& operator<<(QeRTArchive& ar, CQeLeakyReluLayer& layer);
QENN_LAYERS_API QeRTArchive& operator>>(QeRTArchive& ar, CQeLeakyReluLayer& layer);
QENN_LAYERS_API std::ostream& operator<<(std::ostream& os, CQeLeakyReluLayer& layer);
