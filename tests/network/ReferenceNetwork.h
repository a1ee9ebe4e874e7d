// The network's passes and derivatives written as their defining loops,
// through public operations only: every connection found through the virtual
// lookup, every product formed by the containers' operators into a new vector
// and handed to the endpoint's Increment, the accumulators added after every
// derivative is written, and the diagonal second derivative as one depth-1
// forward and backward pass per weight. The library's passes must give the
// same bits and leave the same state; the tests and the benchmarks compare
// them with these.
#pragma once

#include <algorithm>

#include <qennrt/elements/CQeConnection.h>
#include <qennrt/mathla/QeMathLA.h>
#include <qennrt/network/CQeNN.h>

namespace refnet {

inline int Wrap(int k, int n) {
  const int r = k % n;
  return r < 0 ? r + n : r;
}

inline void Propagate(CQeConnection& c, int d) {
  const QeMathLA::matrix<double>& w = c.GetWeightMatrix(0);
  const QeMathLA::vector<double>& x = c.GetSource()->GetSource(d);
  if (c.GetConnectionScheme() == CQeConnection::CorrespondingConnection) {
    QeMathLA::vector<double> t(w.Row(0));
    t *= x;
    c.GetSink()->IncrementSink(t, d);
    return;
  }
  const QeMathLA::vector<double> t = w * x;
  c.GetSink()->IncrementSink(t, d);
}

inline void PropagateBack(CQeConnection& c, int d) {
  const QeMathLA::matrix<double>& w = c.GetWeightMatrix(0);
  const QeMathLA::vector<double>& delta = c.GetSink()->GetDerivSource(d);
  if (c.GetConnectionScheme() == CQeConnection::CorrespondingConnection) {
    QeMathLA::vector<double> t(w.Row(0));
    t *= delta;
    c.GetSource()->IncrementDerivSink(t, d);
    return;
  }
  const QeMathLA::vector<double> t = w.Transpose() * delta;
  c.GetSource()->IncrementDerivSink(t, d);
}

inline void Forward(CQeNN& net, int d, int from) {
  const int n = net.GetNumLayers();
  net.GetLayer(from)->ForwardCalculate(d);
  for (int i = from + 1; i < n; ++i) {
    CQeBaseLayer* layer = net.GetLayer(i);
    if (!layer->IsConstant()) {
      static_cast<CQeConnSink*>(layer)->ClearSink(d);
      for (int j = 0; j < n; ++j)
        if (CQeConnection* c = net.GetConnection(i, j)) Propagate(*c, d);
    }
    layer->ForwardCalculate(d);
  }
}

inline void Backward(CQeNN& net, int d, int to) {
  const int n = net.GetNumLayers();
  net.GetLayer(n - 1)->BackwardCalculate(d);
  for (int i = n - 2; i >= to; --i) {
    CQeBaseLayer* layer = net.GetLayer(i);
    layer->ClearDerivSink(d);
    for (int k = 0; k < n; ++k)
      if (CQeConnection* c = net.GetConnection(k, i)) PropagateBack(*c, d);
    layer->BackwardCalculate(d);
  }
}

// The input in engineering units into the input layer, scaled, then forward.
inline void Evaluate(CQeNN& net, const QeMathLA::vector<double>& x) {
  net.SetSink(x, 0);
  if (net.GetInScaleMult().size > 0) {
    QeMathLA::vector<double>& in = net.GetSink(0);
    in *= net.GetInScaleMult();
    in += net.GetInScaleBias();
  }
  Forward(net, 0, 0);
}

// Rows copied from x_0 over the common length, then each row scaled by
// delta_d[r]; at depth 1 the other half of the product rule added.
inline void WeightDerivative(CQeConnection& c, int d, int slot) {
  QeMathLA::matrix<double>& out = c.GetWeightMatrix(slot);
  const QeMathLA::vector<double>& x0 = c.GetSource()->GetSource(0);
  const QeMathLA::vector<double>& deltaD = c.GetSink()->GetDerivSource(d);
  if (c.GetConnectionScheme() == CQeConnection::CorrespondingConnection) {
    QeMathLA::vector<double> t(x0, true);
    t *= deltaD;
    QeMathLA::slice<double> row = out.Row(0);
    row = t;
    if (d >= 1) {
      QeMathLA::vector<double> u(c.GetSource()->GetSource(d), true);
      u *= c.GetSink()->GetDerivSource(0);
      QeMathLA::slice<double> again = out.Row(0);
      again += u;
    }
    return;
  }
  const int rows = std::min(out.Rows(), deltaD.size);
  for (int r = 0; r < rows; ++r) {
    QeMathLA::slice<double> row = out.Row(r);
    for (int q = 0; q < std::min(x0.size, out.Cols()); ++q) row[q] = x0[q];
    for (int q = 0; q < out.Cols(); ++q) row[q] *= deltaD[r];
  }
  if (d < 1) return;
  const QeMathLA::vector<double>& xD = c.GetSource()->GetSource(d);
  const QeMathLA::vector<double>& delta0 = c.GetSink()->GetDerivSource(0);
  for (int r = 0; r < std::min(out.Rows(), delta0.size); ++r) {
    QeMathLA::slice<double> row = out.Row(r);
    for (int q = 0; q < std::min(xD.size, out.Cols()); ++q) row[q] += xD[q] * delta0[r];
  }
}

inline void Gradient(CQeNN& net, const QeMathLA::vector<double>& g, bool accumulate) {
  net.SetDerivSink(g, 0);
  Backward(net, 0, 0);
  const int n = net.GetNumLayers();
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      if (CQeConnection* c = net.GetConnection(i, j)) WeightDerivative(*c, 0, 2);
  if (!accumulate) return;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      if (CQeConnection* c = net.GetConnection(i, j))
        c->GetWeightMatrix(3) += c->GetWeightMatrix(2);
}

inline void DiagHess(CQeNN& net, const QeMathLA::vector<double>& v, bool accumulate) {
  const int n = net.GetNumLayers();
  CQeBaseLayer* out = net.GetOutputLayer();
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      CQeConnection* c = net.GetConnection(i, j);
      if (c == nullptr) continue;
      CQeConnSink* sink = c->GetSink();
      CQeConnSource* source = c->GetSource();
      const int rows = sink->GetSinkDim();
      const int cols = source->GetSourceDim();
      const CQeConnection::ConnectionScheme scheme = c->GetConnectionScheme();
      const bool corresponding = scheme == CQeConnection::CorrespondingConnection;
      if (!corresponding && scheme != CQeConnection::FullConnection) continue;
      const int rowCount = corresponding ? std::min(rows, cols) : rows;
      for (int r = 0; r < rowCount; ++r) {
        for (int q = corresponding ? r : 0; q < (corresponding ? r + 1 : cols); ++q) {
          for (int l = 0; l < n; ++l) net.GetLayer(l)->ClearSource(1);
          static_cast<CQeConnSink*>(net.GetLayer(i))->ClearSink(1);
          QeMathLA::vector<double>& net1 = sink->GetSink(1);
          const QeMathLA::vector<double>& x0 = source->GetSource(0);
          net1[Wrap(r, net1.size)] = x0[Wrap(q, x0.size)];
          Forward(net, 1, i);
          out->SetDerivSink(v, 1);
          out->GetDerivSink(1) *= out->GetSource(1);
          Backward(net, 1, j);
          const double h = c->IndividualWeightDerivative(1, r, q);
          QeMathLA::matrix<double>& slot = c->GetWeightMatrix(4);
          if (corresponding)
            slot(0, r) = h;
          else
            slot(r, q) = h;
        }
      }
      if (accumulate) c->GetWeightMatrix(5) += c->GetWeightMatrix(4);
    }
  }
}

}  // namespace refnet
