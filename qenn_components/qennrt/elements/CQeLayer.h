// A row of processing elements (PEs) with an identity transfer function.
//
// Each PE turns its net input (GetSink) into its activation (GetSource)
// through transfer_function, and backwards the derivative with respect to
// its activation (GetDerivSink) into the one with respect to its net input
// (GetDerivSource). Derived layers replace only the transfer function and
// its two derivatives; the passes here call them once per element.
//
// Storage: eight vectors, the four quantities at depth 0 and depth 1, all of
// length GetNumPEs(). SetNumPEs always allocates fresh zeroed storage.
// A copy (copy constructor, Clone) owns fresh storage holding the depth-0
// values of the original and zeros at depth 1. Assignment shares: afterwards
// both layers read and write the same eight blocks, until one of them calls
// SetNumPEs.
//
// Depth indices: 0 and 1. Any non-zero depth addresses depth 1.
//
// Its archive record is in persistence/ElementRecords.cpp, its text dump in
// persistence/ElementDumps.cpp.
#pragma once

#include <iosfwd>
#include <typeinfo>

#include <qennrt/elements/CQeBaseLayer.h>
#include <qennrt/mathla/QeMathLA.h>
#include <qennrt/platform/QeExport.h>

class QENN_API CQeLayer : public CQeBaseLayer {
 public:
  // Constant flag false, then SetNumPEs(n).
  explicit CQeLayer(int n = 1);
  // Fresh storage of other's size holding other's depth-0 vectors.
  CQeLayer(const CQeLayer& other);
  // Copies the constant flag and shares all eight vectors with other.
  CQeLayer& operator=(const CQeLayer& other);

  // Overrides of CQeConnSource and CQeBaseLayer, in virtual-table order (the order is part of the
  // interface).
  ~CQeLayer() override;
  int GetSourceDepth() const override { return kDepth; }
  QeMathLA::vector<double>& GetSource(int d) override { return m_source[Depth(d)]; }
  QeMathLA::vector<double>& GetDerivSink(int d) override { return m_derivSink[Depth(d)]; }
  // d = 0: activation = transfer_function(net). Otherwise the directional
  // derivative: activation_d = transfer_function_d(net_0, act_0) * net_d.
  void ForwardCalculate(int d) override;
  // d = 0: dNet = g * dAct. Otherwise the product rule along depth d:
  // dNet_d = (h * dAct_0) * net_d + g * dAct_d, with g and h the first and
  // second derivative at depth 0.
  void BackwardCalculate(int d) override;
  // Ignores both flags; a copy-constructed object owned by the caller.
  CQeBaseLayer* Clone(bool share, bool makeStatic) const override;
  const char* GetId() const override { return "CQeLayer"; }
  void Serialize(QeRTArchive& ar) override;
  void print(std::ostream& os, int width) override;

  // Overrides of CQeConnSink.
  int GetSinkDepth() const override { return kDepth; }
  QeMathLA::vector<double>& GetSink(int d) override { return m_sink[Depth(d)]; }
  QeMathLA::vector<double>& GetDerivSource(int d) override { return m_derivSource[Depth(d)]; }

  // Virtual operations appended by this class, in virtual-table order (the order is part of the
  // interface). n < 1 empties every vector. Otherwise each of the eight vectors is replaced by a
  // new one of n zeros, even when n is the current count, so sharing from an earlier assignment
  // ends. An allocation failure leaves the layer empty and is passed on.
  virtual void SetNumPEs(int n);
  // x: net input.
  virtual double transfer_function(double x) const;
  // x: net input, y: activation transfer_function(x). The identity's
  // derivatives are 1 and 0, NaN at a NaN net input.
  virtual double transfer_function_d(double x, double y) const;
  // x, y as above, g: transfer_function_d(x, y).
  virtual double transfer_function_dd(double x, double y, double g) const;

  // The PE count: the length of the depth-0 net input.
  int GetNumPEs() const { return m_sink[0].size; }

  static int GetVersion() { return 1; }

 protected:
  static constexpr int kDepth = 2;

  // The two passes with the transfer function and its derivatives given as
  // callables f(x), fd(x, y), fdd(x, y, g). ForwardCalculate and
  // BackwardCalculate hand in the virtual functions; a class whose object is
  // of exactly that class may hand in its own functions, called directly,
  // and gets the same arithmetic without an indirect call per element.
  template <class F, class FD>
  void ForwardPass(int d, const F& f, const FD& fd);
  template <class FD, class FDD>
  void BackwardPass(int d, const FD& fd, const FDD& fdd);

  // The passes of a class Exact with its own functions: called directly
  // when this object is of exactly class Exact, otherwise the passes of
  // CQeLayer, through the virtual functions a further derived class may
  // have replaced.
  template <class Exact, class F, class FD>
  void ForwardPassOf(int d, const F& f, const FD& fd) {
    if (typeid(*this) != typeid(Exact)) {
      CQeLayer::ForwardCalculate(d);
      return;
    }
    ForwardPass(d, f, fd);
  }
  // Depth 0 of an object of exactly class Exact whose transfer function
  // is computed over the whole net-input vector at once:
  // batch(net0, act0, n) writes act0[i] for i < n = the activation count
  // (net0 and act0 are disjoint), then act0[i] = finish(net0[i],
  // act0[i]). The result must be the plain pass's, element for element.
  // Answers false, doing nothing, for any other depth or class, and when
  // the two vectors share storage (the plain pass reads each net input just
  // before writing its activation).
  template <class Exact, class Batch, class Finish>
  bool ForwardBatchOf(int d, const Batch& batch, const Finish& finish) {
    if (Depth(d) != 0 || typeid(*this) != typeid(Exact)) return false;
    const QeMathLA::vector<double>& net0 = m_sink[0];
    QeMathLA::vector<double>& act0 = m_source[0];
    const int n = act0.size;
    if (n < 1) return true;
    if (net0.data < act0.data + n && act0.data < net0.data + n) return false;
    batch(net0.data, act0.data, n);
    for (int i = 0; i < n; ++i) act0[i] = finish(net0[i], act0[i]);
    return true;
  }
  // BackwardPassOf for a class whose two derivatives share their costly
  // part: gh(x, y) returns {g, h} at once, the values fd and fdd give.
  template <class Exact, class FD, class GH>
  void BackwardPassSharedOf(int d, const FD& fd, const GH& gh) {
    if (typeid(*this) != typeid(Exact)) {
      CQeLayer::BackwardCalculate(d);
      return;
    }
    if (Depth(d) == 0) {
      BackwardPass(d, fd, [](double, double, double) { return 0.0; });
      return;
    }
    const QeMathLA::vector<double>& net0 = m_sink[0];
    const QeMathLA::vector<double>& act0 = m_source[0];
    const QeMathLA::vector<double>& dAct0 = m_derivSink[0];
    const QeMathLA::vector<double>& net1 = m_sink[1];
    const QeMathLA::vector<double>& dAct1 = m_derivSink[1];
    QeMathLA::vector<double>& dNet1 = m_derivSource[1];
    const int n = act0.size;
    for (int i = 0; i < n; ++i) {
      const auto [g, h] = gh(net0[i], act0[i]);
      dNet1[i] = (h * dAct0[i]) * net1[i] + g * dAct1[i];
    }
  }
  template <class Exact, class FD, class FDD>
  void BackwardPassOf(int d, const FD& fd, const FDD& fdd) {
    if (typeid(*this) != typeid(Exact)) {
      CQeLayer::BackwardCalculate(d);
      return;
    }
    BackwardPass(d, fd, fdd);
  }

 private:
  static int Depth(int d) { return d != 0 ? 1 : 0; }
  // Assigns an empty vector to each of the eight vectors.
  void CleanUp();

  QeMathLA::vector<double> m_sink[kDepth];         // net input
  QeMathLA::vector<double> m_source[kDepth];       // activation
  QeMathLA::vector<double> m_derivSource[kDepth];  // derivative w.r.t. net input
  QeMathLA::vector<double> m_derivSink[kDepth];    // derivative w.r.t. activation
};

template <class F, class FD>
void CQeLayer::ForwardPass(int d, const F& f, const FD& fd) {
  const QeMathLA::vector<double>& net0 = m_sink[0];
  QeMathLA::vector<double>& act0 = m_source[0];
  const int n = act0.size;
  if (Depth(d) == 0) {
    for (int i = 0; i < n; ++i) act0[i] = f(net0[i]);
    return;
  }
  const QeMathLA::vector<double>& net1 = m_sink[1];
  QeMathLA::vector<double>& act1 = m_source[1];
  for (int i = 0; i < n; ++i) act1[i] = fd(net0[i], act0[i]) * net1[i];
}

template <class FD, class FDD>
void CQeLayer::BackwardPass(int d, const FD& fd, const FDD& fdd) {
  const QeMathLA::vector<double>& net0 = m_sink[0];
  const QeMathLA::vector<double>& act0 = m_source[0];
  const QeMathLA::vector<double>& dAct0 = m_derivSink[0];
  const int n = act0.size;
  if (Depth(d) == 0) {
    QeMathLA::vector<double>& dNet0 = m_derivSource[0];
    for (int i = 0; i < n; ++i) dNet0[i] = fd(net0[i], act0[i]) * dAct0[i];
    return;
  }
  const QeMathLA::vector<double>& net1 = m_sink[1];
  const QeMathLA::vector<double>& dAct1 = m_derivSink[1];
  QeMathLA::vector<double>& dNet1 = m_derivSource[1];
  for (int i = 0; i < n; ++i) {
    const double g = fd(net0[i], act0[i]);
    const double h = fdd(net0[i], act0[i], g);
    // Product rule, evaluated in this order: (h * dAct0) * net1 + g * dAct1.
    dNet1[i] = (h * dAct0[i]) * net1[i] + g * dAct1[i];
  }
}

QENN_API QeRTArchive& operator<<(QeRTArchive& ar, CQeLayer& layer);
QENN_API QeRTArchive& operator>>(QeRTArchive& ar, CQeLayer& layer);
QENN_API std::ostream& operator<<(std::ostream& os, CQeLayer& layer);
