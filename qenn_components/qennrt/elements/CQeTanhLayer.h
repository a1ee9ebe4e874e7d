// A layer with the hyperbolic-tangent transfer function. Its derivatives use
// only the activation y: (1 - y)(1 + y) and -2y times the first derivative.
//
// Storage, copying and sharing are those of CQeLayer.
//
// Its archive record is in persistence/ElementRecords.cpp, its text dump in
// persistence/ElementDumps.cpp.
#pragma once

#include <iosfwd>

#include <qennrt/elements/CQeLayer.h>
#include <qennrt/platform/QeExport.h>

class QENN_API CQeTanhLayer : public CQeLayer {
 public:
  explicit CQeTanhLayer(int n = 1);
  CQeTanhLayer(const CQeTanhLayer& other) = default;
  CQeTanhLayer& operator=(const CQeTanhLayer& other) = default;

  ~CQeTanhLayer() override;
  CQeBaseLayer* Clone(bool share, bool makeStatic) const override;
  // The passes of CQeLayer; for an object of exactly this class with this
  // class's transfer functions called directly (the same results).
  void ForwardCalculate(int d) override;
  void BackwardCalculate(int d) override;
  const char* GetId() const override { return "CQeTanhLayer"; }
  void Serialize(QeRTArchive& ar) override;
  void print(std::ostream& os, int width) override;
  double transfer_function(double x) const override;
  double transfer_function_d(double x, double y) const override;
  double transfer_function_dd(double x, double y, double g) const override;

  static int GetVersion() { return 1; }
};

QENN_API QeRTArchive& operator<<(QeRTArchive& ar, CQeTanhLayer& layer);
QENN_API QeRTArchive& operator>>(QeRTArchive& ar, CQeTanhLayer& layer);
QENN_API std::ostream& operator<<(std::ostream& os, CQeTanhLayer& layer);
