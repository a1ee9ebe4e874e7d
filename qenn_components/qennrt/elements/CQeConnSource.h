// The end of a connection that activations are read from and derivatives
// are sent back to.
//
// A connection reaches the layer it reads through this interface only. The
// interface has no state: it builds clearing, accumulating and setting on
// the pure accessors, so an implementation supplies its vectors and inherits
// the rest. Every vector is kept once per depth: depth 0 holds values and
// first derivatives, depth 1 their directional counterparts.
//
// The accessors return the endpoint's own vector object; writes through the
// reference change the endpoint. Depth indices must lie in
// [0, GetSourceDepth()). No operation takes a lock; an endpoint is used by
// one thread at a time.
//
// No record or dump of its own: the layers that implement it have theirs in
// persistence/ElementRecords.cpp and persistence/ElementDumps.cpp.
#pragma once

#include <qennrt/mathla/QeMathLA.h>
#include <qennrt/platform/QeExport.h>

class QENN_API CQeConnSource {
 public:
  CQeConnSource() = default;
  // The interface has no fields: copying copies nothing.
  CQeConnSource(const CQeConnSource&) {}
  CQeConnSource& operator=(const CQeConnSource&) { return *this; }

  // Virtual operations, in virtual-table order (the order is part of the interface).
  virtual ~CQeConnSource();
  // Element count of GetSource(0).
  virtual int GetSourceDim() const;
  // Number of depth slots; constant over the object's life.
  virtual int GetSourceDepth() const = 0;
  // Activations at depth d.
  virtual QeMathLA::vector<double>& GetSource(int d) = 0;
  // Derivative with respect to the activations at depth d; connections that
  // read this endpoint add into it during backward propagation.
  virtual QeMathLA::vector<double>& GetDerivSink(int d) = 0;
  // Sets every element of GetSource(d) to 0.0.
  virtual void ClearSource(int d);
  // Adds v into GetSource(d) over the shorter of the two lengths; the
  // endpoint's vector keeps its length.
  virtual void IncrementSource(const QeMathLA::vector<double>& v, int d);
  // ClearSource(d), then IncrementSource(v, d), both virtual: a shorter v
  // leaves the rest at 0.0, a longer one is cut to the endpoint's length.
  virtual void SetSource(const QeMathLA::vector<double>& v, int d);
  virtual void ClearDerivSink(int d);
  virtual void IncrementDerivSink(const QeMathLA::vector<double>& v, int d);
  virtual void SetDerivSink(const QeMathLA::vector<double>& v, int d);
};
