// A layer with the logistic transfer function 1 / (1 + exp(-x)), evaluated
// through tanh. Its derivatives use only the activation y: y(1 - y) and
// (1 - 2y) times the first derivative.
//
// Storage, copying and sharing are those of CQeLayer.
//
// Its archive record is in persistence/ElementRecords.cpp, its text dump in
// persistence/ElementDumps.cpp.
#pragma once

#include <iosfwd>

#include <qennrt/elements/CQeLayer.h>
#include <qennrt/platform/QeExport.h>

class QENN_API CQeSigmoidLayer : public CQeLayer {
 public:
  explicit CQeSigmoidLayer(int n = 1);
  CQeSigmoidLayer(const CQeSigmoidLayer& other) = default;
  CQeSigmoidLayer& operator=(const CQeSigmoidLayer& other) = default;

  ~CQeSigmoidLayer() override;
  CQeBaseLayer* Clone(bool share, bool makeStatic) const override;
  // The passes of CQeLayer; for an object of exactly this class with this
  // class's transfer functions called directly (the same results).
  void ForwardCalculate(int d) override;
  void BackwardCalculate(int d) override;
  const char* GetId() const override { return "CQeSigmoidLayer"; }
  void Serialize(QeRTArchive& ar) override;
  void print(std::ostream& os, int width) override;
  double transfer_function(double x) const override;
  double transfer_function_d(double x, double y) const override;
  double transfer_function_dd(double x, double y, double g) const override;

  static int GetVersion() { return 1; }
};

QENN_API QeRTArchive& operator<<(QeRTArchive& ar, CQeSigmoidLayer& layer);
QENN_API QeRTArchive& operator>>(QeRTArchive& ar, CQeSigmoidLayer& layer);
QENN_API std::ostream& operator<<(std::ostream& os, CQeSigmoidLayer& layer);
