// Polynomial layer types of the plug-in library libqemo_polnet.so.
//
// CQePolyLayer is a CQeLayer whose transfer function is a polynomial of a
// fixed degree N (1 to 9),
//   f(x) = c0 + c1*x + ... + cN*x^N,
// with the first and second derivatives of that polynomial. A new layer is
// the identity: c1 = 1 and every other coefficient 0. The concrete classes
// CQePoly1Layer ... CQePoly9Layer fix the degree and carry the type ids
// "CQePoly1Layer" ... "CQePoly9Layer" under which the runtime library's layer
// factory creates them and networks store them.
//
// The runtime library never links against this library: the first network
// serialization of a process opens it by name and registers the creators
// PolyType1Creator ... PolyType9Creator (extern "C", below). Each creator
// returns a new one-PE layer of its degree, owned by the caller and deleted
// through the virtual destructor.
//
// Copies and assignment follow CQeLayer (a copy owns fresh storage, an
// assignment shares the vectors); the coefficients are plain values and are
// always copied. A layer is used by one thread at a time.
#pragma once

#include <qennrt/elements/CQeLayer.h>

#include <iosfwd>

#define QENN_POLNET_API __attribute__((visibility("default")))

class QeRTArchive;

class QENN_POLNET_API CQePolyLayer : public CQeLayer {
 public:
  static constexpr int kMaxDegree = 9;

  ~CQePolyLayer() override;

  static int GetVersion() { return 1; }

  // The degree N, fixed by the class.
  virtual int GetDegree() const;
  // Coefficient of x^k. k outside 0..N is ignored by SetCoeff and reads as 0.0
  // from GetCoeff: the polynomial has no such term.
  virtual void SetCoeff(int k, double value);
  virtual double GetCoeff(int k) const;

  double transfer_function(double x) const override;
  double transfer_function_d(double x, double y) const override;
  double transfer_function_dd(double x, double y, double g) const override;

  // Record: start tag "<StartQePolyNLayer>", version, the CQeLayer record,
  // the degree N, the N + 1 coefficients c0 ... cN, end tag
  // "<EndQePolyNLayer>". Loading checks both tags, the version (at most 1)
  // and the degree. Any failure reaches the caller as a thrown int -1.
  void Serialize(QeRTArchive& ar) override;

  // The CQeLayer dump, then "Degree:\t" N, and "Coefficients:\t" with c0 ...
  // cN, each right-aligned in width characters and separated by tabs.
  void print(std::ostream& os, int width) override;

 protected:
  CQePolyLayer(int degree, int n);
  CQePolyLayer(const CQePolyLayer& other);
  // Same-degree assignment only; the concrete classes call it.
  CQePolyLayer& operator=(const CQePolyLayer& other);

 private:
  int m_degree;
  double m_coeff[kMaxDegree + 1];
};

// The polynomial layer of degree N.
template <int N>
class QENN_POLNET_API CQePolyNLayer final : public CQePolyLayer {
  static_assert(N >= 1 && N <= kMaxDegree, "polynomial layers have degree 1 to 9");

 public:
  explicit CQePolyNLayer(int n = 1) : CQePolyLayer(N, n) {}
  CQePolyNLayer(const CQePolyNLayer& other) : CQePolyLayer(other) {}
  CQePolyNLayer& operator=(const CQePolyNLayer& other) {
    CQePolyLayer::operator=(other);
    return *this;
  }
  ~CQePolyNLayer() override = default;

  CQeBaseLayer* Clone(bool, bool) const override { return new CQePolyNLayer(*this); }
  const char* GetId() const override;
};

using CQePoly1Layer = CQePolyNLayer<1>;
using CQePoly2Layer = CQePolyNLayer<2>;
using CQePoly3Layer = CQePolyNLayer<3>;
using CQePoly4Layer = CQePolyNLayer<4>;
using CQePoly5Layer = CQePolyNLayer<5>;
using CQePoly6Layer = CQePolyNLayer<6>;
using CQePoly7Layer = CQePolyNLayer<7>;
using CQePoly8Layer = CQePolyNLayer<8>;
using CQePoly9Layer = CQePolyNLayer<9>;

// Defined (and their ids with them) in the plug-in library.
extern template class CQePolyNLayer<1>;
extern template class CQePolyNLayer<2>;
extern template class CQePolyNLayer<3>;
extern template class CQePolyNLayer<4>;
extern template class CQePolyNLayer<5>;
extern template class CQePolyNLayer<6>;
extern template class CQePolyNLayer<7>;
extern template class CQePolyNLayer<8>;
extern template class CQePolyNLayer<9>;

// Archive operators: both call the layer's virtual Serialize, so the
// archive's direction decides between storing and loading.
QENN_POLNET_API QeRTArchive& operator<<(QeRTArchive& ar, CQePolyLayer& layer);
QENN_POLNET_API QeRTArchive& operator>>(QeRTArchive& ar, CQePolyLayer& layer);
// Calls the layer's virtual print with width 10.
QENN_POLNET_API std::ostream& operator<<(std::ostream& os, CQePolyLayer& layer);

// The creators the runtime library looks up by name.
extern "C" {
QENN_POLNET_API CQeBaseLayer* PolyType1Creator();
QENN_POLNET_API CQeBaseLayer* PolyType2Creator();
QENN_POLNET_API CQeBaseLayer* PolyType3Creator();
QENN_POLNET_API CQeBaseLayer* PolyType4Creator();
QENN_POLNET_API CQeBaseLayer* PolyType5Creator();
QENN_POLNET_API CQeBaseLayer* PolyType6Creator();
QENN_POLNET_API CQeBaseLayer* PolyType7Creator();
QENN_POLNET_API CQeBaseLayer* PolyType8Creator();
QENN_POLNET_API CQeBaseLayer* PolyType9Creator();
}
