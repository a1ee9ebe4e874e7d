// A layer whose transfer function is a linear term plus a log-cosh term,
// f(x) = a x + b log(cosh x), with a the linear and b the nonlinear
// coefficient. Its derivative a + b tanh(x) stays between a - |b| and
// a + |b|. From |x| = 50 on, the function is evaluated on the asymptote
// |x| - ln 2 of log cosh x (where cosh would overflow soon after), the
// derivative takes its limits and the second derivative is 0. A NaN net
// input gives NaN derivatives.
//
// Storage, copying and sharing are those of CQeLayer; copying and
// assignment also copy both coefficients. The coefficients are not checked.
//
// Its archive record is in persistence/ElementRecords.cpp, its text dump in
// persistence/ElementDumps.cpp.
#pragma once

#include <iosfwd>

#include <qennrt/elements/CQeLayer.h>
#include <qennrt/platform/QeExport.h>

class QENN_API CQeRybLayer : public CQeLayer {
 public:
  explicit CQeRybLayer(int n = 1, double linearCoeff = 1.1, double nonLinCoeff = -1.0);
  CQeRybLayer(const CQeRybLayer& other);
  CQeRybLayer& operator=(const CQeRybLayer& other);

  ~CQeRybLayer() override;
  CQeBaseLayer* Clone(bool share, bool makeStatic) const override;
  const char* GetId() const override { return "CQeRybLayer"; }
  void Serialize(QeRTArchive& ar) override;
  // Depth 0 over the whole vector for an object of exactly this class;
  // otherwise the pass of CQeLayer.
  void ForwardCalculate(int d) override;
  // The pass of CQeLayer; for an object of exactly this class with its
  // derivatives called directly (the same results).
  void BackwardCalculate(int d) override;
  void print(std::ostream& os, int width) override;
  double transfer_function(double x) const override;
  double transfer_function_d(double x, double y) const override;
  double transfer_function_dd(double x, double y, double g) const override;

  // Virtual operations appended by this class, in virtual-table order (the order is part of the
  // interface).
  virtual void SetLinearCoeff(double a);
  virtual double GetLinearCoeff() const;
  virtual void SetNonLinCoeff(double b);
  virtual double GetNonLinCoeff() const;

  static int GetVersion() { return 1; }

 private:
  double m_linearCoeff;  // a
  double m_nonLinCoeff;  // b
};

QENN_API QeRTArchive& operator<<(QeRTArchive& ar, CQeRybLayer& layer);
QENN_API QeRTArchive& operator>>(QeRTArchive& ar, CQeRybLayer& layer);
QENN_API std::ostream& operator<<(std::ostream& os, CQeRybLayer& layer);
