// The abstract base of every layer kind and of the network itself.
//
// A layer is both ends of a connection: CQeConnSource is the first base and
// CQeConnSink the second, and each stays a distinct subobject, because a
// connection holds a plain pointer to one of the two. The only state added
// here is the constant flag: a constant layer keeps its net input during
// forward evaluation.
//
// Clone() returns a new object owned by the caller. A layer is used by one
// thread at a time.
//
// Its archive record is in persistence/ElementRecords.cpp, its text dump in
// persistence/ElementDumps.cpp.
#pragma once

#include <iosfwd>

#include <qennrt/elements/CQeConnSink.h>
#include <qennrt/elements/CQeConnSource.h>
#include <qennrt/platform/QeExport.h>

class QeRTArchive;

class QENN_API CQeBaseLayer : public CQeConnSource, public CQeConnSink {
 public:
  CQeBaseLayer() = default;
  // Takes the flag through other.IsConstant().
  CQeBaseLayer(const CQeBaseLayer& other);
  // Copies the flag only; derived classes assign their own data.
  CQeBaseLayer& operator=(const CQeBaseLayer& other);

  // Virtual operations after those of CQeConnSource, in virtual-table order (the order is part of
  // the interface).
  ~CQeBaseLayer() override;
  // Computes GetSource(d) from GetSink(d) (and, for d > 0, from depth 0).
  virtual void ForwardCalculate(int d) = 0;
  // Computes GetDerivSource(d) from GetDerivSink(d) (and depth 0).
  virtual void BackwardCalculate(int d) = 0;
  // A new object of the same concrete class, owned by the caller. The flags
  // matter to networks only.
  virtual CQeBaseLayer* Clone(bool share, bool makeStatic) const = 0;
  // Copies the depth-0 state of a layer of the same size: activations and
  // their derivative when the source sides agree in size, net inputs and
  // their derivative when the sink sides agree. Each side is decided on its
  // own; a side of other with no elements is skipped. The values are copied
  // into this layer's own storage, so the layers share nothing afterwards.
  // Depth 1 is never copied.
  virtual void CopySrcSinkData(const CQeBaseLayer& other);
  // The type id under which the layer factory knows the class.
  virtual const char* GetId() const = 0;
  // False; networks with feedback override it.
  virtual bool IsDynamic() const;
  virtual bool IsConstant() const;
  virtual void SetConstant(bool constant);
  // Stores or loads the record of this class; a failure throws int -1.
  virtual void Serialize(QeRTArchive& ar);
  // Writes the readable text form.
  virtual void print(std::ostream& os, int width);

  static int GetVersion() { return 1; }

 private:
  bool m_constant = false;
};

// Archive operators: both call the object's virtual Serialize, so the
// archive's direction decides between storing and loading.
QENN_API QeRTArchive& operator<<(QeRTArchive& ar, CQeBaseLayer& layer);
QENN_API QeRTArchive& operator>>(QeRTArchive& ar, CQeBaseLayer& layer);
// Calls the object's virtual print with width 10.
QENN_API std::ostream& operator<<(std::ostream& os, CQeBaseLayer& layer);
