// The end of a connection that net input is added into and derivatives are
// read from.
//
// The twin of CQeConnSource: no state, clearing, accumulating and setting
// built on the pure accessors. Every vector is kept once per depth (depth 0
// values and first derivatives, depth 1 their directional counterparts).
// The accessors return the endpoint's own vector object. Depth indices must
// lie in [0, GetSinkDepth()). No operation takes a lock; an endpoint is used
// by one thread at a time.
//
// No record or dump of its own: the layers that implement it have theirs in
// persistence/ElementRecords.cpp and persistence/ElementDumps.cpp.
#pragma once

#include <qennrt/mathla/QeMathLA.h>
#include <qennrt/platform/QeExport.h>

class QENN_API CQeConnSink {
 public:
  CQeConnSink() = default;
  // The interface has no fields: copying copies nothing.
  CQeConnSink(const CQeConnSink&) {}
  CQeConnSink& operator=(const CQeConnSink&) { return *this; }

  // Virtual operations, in virtual-table order (the order is part of the interface).
  virtual ~CQeConnSink();
  // Element count of GetSink(0).
  virtual int GetSinkDim() const;
  // Number of depth slots; constant over the object's life.
  virtual int GetSinkDepth() const = 0;
  // Net input at depth d; connections feeding this endpoint add into it.
  virtual QeMathLA::vector<double>& GetSink(int d) = 0;
  // Derivative with respect to the net input at depth d; connections feeding
  // this endpoint read it during backward propagation.
  virtual QeMathLA::vector<double>& GetDerivSource(int d) = 0;
  // Sets every element of GetSink(d) to 0.0.
  virtual void ClearSink(int d);
  // Adds v into GetSink(d) over the shorter of the two lengths; the
  // endpoint's vector keeps its length.
  virtual void IncrementSink(const QeMathLA::vector<double>& v, int d);
  // ClearSink(d), then IncrementSink(v, d), both virtual.
  virtual void SetSink(const QeMathLA::vector<double>& v, int d);
  virtual void ClearDerivSource(int d);
  virtual void IncrementDerivSource(const QeMathLA::vector<double>& v, int d);
  virtual void SetDerivSource(const QeMathLA::vector<double>& v, int d);
};
