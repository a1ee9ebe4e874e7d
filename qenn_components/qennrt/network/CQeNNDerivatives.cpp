// Derivatives: the backward pass, weight gradients with accumulation, the
// diagonal second derivative with respect to the weights, and sensitivities
// of the outputs to the inputs.
//
// Weight slots used: 2 the last weight derivative, 3 its accumulator, 4 the
// last diagonal second-derivative terms, 5 their accumulator. Slot indices
// are taken modulo each connection's weight depth, so below a depth of 6
// they fall onto lower slots, the weights included.
#include <qennrt/network/CQeNN.h>

#include <cmath>
#include <typeinfo>

#include <qennrt/elements/CQeLayer.h>
#include <qennrt/network/CQeNNRoutes.h>

namespace {

using QeMathLA::WrapIndex;
using Slot = CQeConnection::WeightSlot;

// The unit vector of output k in the output derivative.
inline void SetUnit(QeMathLA::vector<double>& g, int k) {
  g.Fill(0.0);
  if (g.size > 0) g[WrapIndex(k, g.size)] = 1.0;
}

// Scale factor of a channel: its multiplier, or 1.0 when the side is off.
inline double Factor(const QeMathLA::vector<double>& mult, int k) {
  return mult.size > 0 ? mult[WrapIndex(k, mult.size)] : 1.0;
}

// sum += term, the matrix addition. The slots of one connection are plain
// matrices of one stored shape; their storage is then added as two vectors
// (wrapped, nothing allocated), which is the same element-wise addition on
// the vector kernel's fast path.
inline void Accumulate(QeMathLA::matrix<double>& sum, const QeMathLA::matrix<double>& term) {
  if (sum.data != nullptr && term.data != nullptr && !sum.transposed && !term.transposed &&
      sum.rows == term.rows && sum.cols == term.cols) {
    QeMathLA::vector<double> s = QeMathLA::StoredElements(sum);
    s += QeMathLA::StoredElements(term);
    return;
  }
  sum += term;
}

// The elements a container's storage spans.
struct Span {
  const double* begin;
  const double* end;
  bool Meets(const Span& o) const { return begin < o.end && o.begin < end; }
};
Span SpanOf(const QeMathLA::matrix<double>& m) {
  return {m.data, m.data == nullptr ? nullptr : m.data + m.elementCount};
}
Span SpanOf(const QeMathLA::vector<double>& v) {
  return {v.data, v.data == nullptr ? nullptr : v.data + v.size};
}

bool AllFinite(const double* x, int n) {
  // One test for the lot: a sum of the values times zero is 0.0 exactly
  // when every value is finite.
  double probe = 0.0;
  for (int k = 0; k < n; ++k) probe = probe + x[k] * 0.0;
  return probe == 0.0;
}

}  // namespace

void CQeNN::BackwardCalculate(int d) {
  BackwardCalculateTo(d, 0);
}

void CQeNN::FeedBackLayer(const Routes& routes, int i, int d) {
  CQeBaseLayer* layer = routes.layers[i];
  const Routes::Link* link = routes.fed.data() + routes.fedBegin[i];
  const Routes::Link* end = routes.fed.data() + routes.fedBegin[i + 1];
  CQeConnSource* source = layer;
  if (link != end && routes.libraryLayer[i] && typeid(*link->connection) == typeid(CQeConnection) &&
      link->connection->m_source == source && link->connection->BackwardPropagateCleared(d)) {
    ++link;
  } else {
    layer->ClearDerivSink(d);
  }
  for (; link != end; ++link) link->connection->BackwardPropagate(d);
}

void CQeNN::BackwardCalculateTo(int d, int to) {
  if (const Routes* routes = CurrentRoutes()) {
    const int n = static_cast<int>(routes->layers.size());
    routes->layers[n - 1]->BackwardCalculate(d);
    for (int i = n - 2; i >= to; --i) {
      FeedBackLayer(*routes, i, d);
      routes->layers[i]->BackwardCalculate(d);
    }
    return;
  }
  const int n = GetNumLayers();
  GetLayer(n - 1)->BackwardCalculate(d);
  for (int i = n - 2; i >= to; --i) {
    CQeBaseLayer* layer = GetLayer(i);
    layer->ClearDerivSink(d);
    // Every connection whose source is layer i, destinations in order,
    // through the virtual lookup as in the forward pass.
    for (int k = 0; k < n; ++k)
      if (CQeConnection* c = GetConnection(k, i)) c->BackwardPropagate(d);
    layer->BackwardCalculate(d);
  }
}

void CQeNN::CalculateGradient(bool accumulate) {
  BackwardCalculate(0);
  // The accumulation goes into the pass that writes the derivatives when no
  // slot written shares storage with another written slot or with a vector
  // the derivatives read: a slot may share a slot of another connection
  // (SetConnectionMatrix), and each accumulator must then take the
  // derivatives of this pass, never a half-updated sum.
  bool fused = accumulate;
  if (fused) {
    ForEachConnection([&](CQeConnection& c, int, int) {
      if (!fused) return;
      if (typeid(c) != typeid(CQeConnection) || c.m_sink == nullptr || c.m_source == nullptr) {
        fused = false;
        return;
      }
      const Span derivative = SpanOf(c.Slot(Slot::GradientSlot));
      const Span sum = SpanOf(c.Slot(Slot::GradientSumSlot));
      if (derivative.Meets(sum)) fused = false;
      ForEachConnection([&](CQeConnection& o, int, int) {
        const Span reads[] = {SpanOf(o.m_source->GetSource(0)),
                              SpanOf(o.m_sink->GetDerivSource(0))};
        for (const Span& r : reads)
          if (r.Meets(derivative) || r.Meets(sum)) fused = false;
        if (&o == &c) return;
        const Span theirs[] = {SpanOf(o.Slot(Slot::GradientSlot)),
                               SpanOf(o.Slot(Slot::GradientSumSlot))};
        for (const Span& t : theirs)
          if (t.Meets(derivative) || t.Meets(sum)) fused = false;
      });
    });
  }
  if (fused) {
    ForEachConnection([](CQeConnection& c, int, int) {
      c.WeightDerivativeAccumulated(Slot::GradientSlot, Slot::GradientSumSlot);
    });
    return;
  }
  ForEachConnection([](CQeConnection& c, int, int) { c.WeightDerivative(0, Slot::GradientSlot); });
  if (!accumulate) return;
  ForEachConnection([](CQeConnection& c, int, int) {
    Accumulate(c.GetWeightMatrix(Slot::GradientSumSlot), c.GetWeightMatrix(Slot::GradientSlot));
  });
}

void CQeNN::CalculateGradient(const QeMathLA::vector<double>& g, bool accumulate) {
  SetDerivSink(g, 0);
  CalculateGradient(accumulate);
}

void CQeNN::ClearGradientAccum() {
  ForEachConnection([](CQeConnection& c, int, int) { c.Constant(Slot::GradientSumSlot, 0.0); });
}

void CQeNN::ClearDiagHessAccum() {
  ForEachConnection([](CQeConnection& c, int, int) { c.Constant(Slot::DiagHessSumSlot, 0.0); });
}

double CQeNN::DiagHessPass(CQeConnection& c, int i, int j, int r, int q,
                           const QeMathLA::vector<double>& v) {
  const int n = GetNumLayers();
  for (int l = 0; l < n; ++l) GetLayer(l)->ClearSource(1);
  static_cast<CQeConnSink*>(GetLayer(i))->ClearSink(1);
  // The depth-1 net input of the destination PE is the derivative of its
  // net input with respect to weight (r, q).
  QeMathLA::vector<double>& net1 = c.GetSink()->GetSink(1);
  const QeMathLA::vector<double>& x0 = c.GetSource()->GetSource(0);
  net1[WrapIndex(r, net1.size)] = x0[WrapIndex(q, x0.size)];
  ForwardCalculateFrom(1, i);
  CQeBaseLayer* out = GetOutputLayer();
  out->SetDerivSink(v, 1);
  out->GetDerivSink(1) *= out->GetSource(1);
  BackwardCalculateTo(1, j);
  return c.IndividualWeightDerivative(1, r, q);
}

void CQeNN::CalculateDiagHess(const QeMathLA::vector<double>& v, bool accumulate) {
  if (Routes* routes = CurrentRoutes())
    if (DiagHessSparse(*routes, v, accumulate)) return;
  ForEachConnection([&](CQeConnection& c, int i, int j) {
    const int rows = c.GetSink()->GetSinkDim();
    const int cols = c.GetSource()->GetSourceDim();
    const CQeConnection::ConnectionScheme scheme = c.GetConnectionScheme();
    const bool corresponding = scheme == CQeConnection::CorrespondingConnection;
    if (!corresponding && scheme != CQeConnection::FullConnection) return;
    // A corresponding connection has one weight per PE pair (r, r) for r
    // below the smaller of the two layers; its single row has no more.
    const int rowCount = corresponding ? (rows < cols ? rows : cols) : rows;
    for (int r = 0; r < rowCount; ++r) {
      const int qBegin = corresponding ? r : 0;
      const int qEnd = corresponding ? r + 1 : cols;
      for (int q = qBegin; q < qEnd; ++q) {
        const double h = DiagHessPass(c, i, j, r, q, v);
        QeMathLA::matrix<double>& slot = c.GetWeightMatrix(Slot::DiagHessSlot);
        if (corresponding)
          slot(0, r) = h;
        else
          slot(r, q) = h;
      }
    }
    if (accumulate)
      Accumulate(c.GetWeightMatrix(Slot::DiagHessSumSlot), c.GetWeightMatrix(Slot::DiagHessSlot));
  });
}

// The depth-1 passes of CalculateDiagHess are linear in the single net
// input they seed, and on a feed-forward network of library layers every
// depth-1 value they read is either cleared, or computed by the same pass
// from depth-0 values. Each weight's term is then a function of depth-0
// state alone, and of all the passes' work only what reaches it needs doing:
// forward from the seeded PE (a column of the next weights while the seed
// is the only non-zero activation), back to that PE alone.
//
// What is skipped is an addition of a product with an exact zero: an
// inactive element is 0.0 times a finite factor (weights, transfer
// derivatives, the entries of v, all checked finite below), so the product
// is a signed zero; every sum starts at +0.0, so it is never -0.0, and adding
// a signed zero to it changes no bit while it is finite. A term that comes
// out non-finite may have passed through a non-finite sum; that weight gets
// the full passes instead. So does the last weight of every connection,
// which leaves every depth-1 vector as the full passes leave it: each vector
// a pass writes is written by every pass of that connection, from depth-0
// values and cleared ones only.
bool CQeNN::DiagHessSparse(Routes& routes, const QeMathLA::vector<double>& v, bool accumulate) {
  const int n = static_cast<int>(routes.layers.size());
  if (n < 2 || !routes.feedForward) return false;

  // Layers: library layers (their passes are CQeLayer's over their transfer
  // functions); none constant past the input layer, since a constant layer
  // keeps a depth-1 net input from before the call.
  std::vector<int>& state = routes.state;
  state.assign(2 * n + 2, 0);
  int* offset = state.data() + n;  // offset[l] .. offset[l + 1]: layer l in the arena
  int total = 0;
  int widest = 0;
  for (int l = 0; l < n; ++l) {
    CQeBaseLayer* layer = routes.layers[l];
    if (!routes.libraryLayer[l] || (l > 0 && layer->IsConstant())) return false;
    const int pes = layer->GetSinkDim();
    if (pes < 1) return false;
    offset[l] = total;
    total += pes;
    widest = pes > widest ? pes : widest;
  }
  offset[n] = total;

  // Connections: of exactly this class, between the layers of their entry,
  // of the two schemes, with distinct slots 0, 4 and 5 of the layers'
  // shapes, and finite weights.
  std::vector<Routes::Link>& links = routes.feeding;
  for (int i = 0; i < n; ++i) {
    for (int e = routes.feedBegin[i]; e < routes.feedBegin[i + 1]; ++e) {
      CQeConnection& c = *links[e].connection;
      const int j = links[e].other;
      if (typeid(c) != typeid(CQeConnection)) return false;
      if (c.m_sink != static_cast<CQeConnSink*>(routes.layers[i]) ||
          c.m_source != static_cast<CQeConnSource*>(routes.layers[j]))
        return false;
      if (c.GetWeightDepth() < Slot::DerivativeDepth) return false;
      const int rows = offset[i + 1] - offset[i];
      const int cols = offset[j + 1] - offset[j];
      const bool corresponding = c.m_scheme == CQeConnection::CorrespondingConnection;
      if (!corresponding && c.m_scheme != CQeConnection::FullConnection) return false;
      const int wantRows = corresponding ? 1 : rows;
      const int wantCols = corresponding ? (rows < cols ? rows : cols) : cols;
      const QeMathLA::matrix<double>& w = c.Slot(Slot::WeightsSlot);
      const QeMathLA::matrix<double>& h = c.Slot(Slot::DiagHessSlot);
      if (w.data == nullptr || w.Rows() != wantRows || w.Cols() != wantCols) return false;
      if (h.data == nullptr || h.Rows() != wantRows || h.Cols() != wantCols) return false;
      if (!AllFinite(w.data, w.elementCount)) return false;
    }
  }

  // Slots 4 and 5 are written while the passes run: they must share no
  // storage with anything the passes read.
  for (const Routes::Link& link : links) {
    const Span written[] = {SpanOf(link.connection->Slot(Slot::DiagHessSlot)),
                            SpanOf(link.connection->Slot(Slot::DiagHessSumSlot))};
    for (const Span& s : written) {
      if (s.Meets(SpanOf(v))) return false;
      for (const Routes::Link& other : links)
        if (s.Meets(SpanOf(other.connection->Slot(Slot::WeightsSlot)))) return false;
      for (CQeBaseLayer* layer : routes.layers)
        for (int d = 0; d < 2; ++d)
          if (s.Meets(SpanOf(layer->GetSink(d))) || s.Meets(SpanOf(layer->GetSource(d))) ||
              s.Meets(SpanOf(layer->GetDerivSink(d))) || s.Meets(SpanOf(layer->GetDerivSource(d))))
            return false;
    }
  }

  // Per layer: g = f'(net, y) and hd = f''(net, y, g) * dy, as the layer's
  // depth-1 passes form them, then room for the depth-1 net input,
  // activation, activation derivative and net-input derivative. Then the
  // output derivative's weights and one product.
  const int out = n - 1;
  const int outPes = offset[n] - offset[out];
  routes.arena.resize(static_cast<std::size_t>(6) * total + outPes + widest);
  double* arena = routes.arena.data();
  const auto G = [&](int l) { return arena + offset[l]; };
  const auto HD = [&](int l) { return arena + total + offset[l]; };
  const auto Net1 = [&](int l) { return arena + 2 * total + offset[l]; };
  const auto Act1 = [&](int l) { return arena + 3 * total + offset[l]; };
  const auto DAct1 = [&](int l) { return arena + 4 * total + offset[l]; };
  const auto Delta1 = [&](int l) { return arena + 5 * total + offset[l]; };
  double* vv = arena + 6 * total;
  double* product = vv + outPes;
  for (int l = 1; l < n; ++l) {
    CQeLayer* layer = static_cast<CQeLayer*>(routes.layers[l]);
    const QeMathLA::vector<double>& net0 = layer->GetSink(0);
    const QeMathLA::vector<double>& act0 = layer->GetSource(0);
    const QeMathLA::vector<double>& dAct0 = layer->GetDerivSink(0);
    const int pes = offset[l + 1] - offset[l];
    for (int k = 0; k < pes; ++k) {
      const double g = layer->transfer_function_d(net0[k], act0[k]);
      G(l)[k] = g;
      HD(l)[k] = layer->transfer_function_dd(net0[k], act0[k], g) * dAct0[k];
    }
  }
  // SetDerivSink(v, 1) on the output: cleared, then v added over the common
  // length.
  for (int k = 0; k < outPes; ++k) vv[k] = k < v.size ? 0.0 + v[k] : 0.0;
  if (!AllFinite(arena + offset[1], total - offset[1]) ||
      !AllFinite(arena + total + offset[1], total - offset[1]) || !AllFinite(vv, outPes))
    return false;

  // Activity of each layer's depth-1 vectors in one weight's pass.
  enum Activity { Inactive = 0, SeedOnly = 1, Computed = 2 };
  int* forward = state.data();  // n entries, reused for the backward pass
  const auto pes = [&](int l) { return offset[l + 1] - offset[l]; };

  const auto term = [&](int i, int r, double seed, double delta0) {
    // Forward: layer i holds the seed at PE r alone.
    const double a = G(i)[r] * seed;
    for (int l = 0; l < n; ++l) forward[l] = l == i ? SeedOnly : Inactive;
    for (int l = i + 1; l < n; ++l) {
      double* net1 = Net1(l);
      const int p = pes(l);
      bool any = false;
      for (int e = routes.feedBegin[l]; e < routes.feedBegin[l + 1]; ++e) {
        const int src = links[e].other;
        if (forward[src] == Inactive) continue;
        if (!any) {
          for (int k = 0; k < p; ++k) net1[k] = 0.0;
          any = true;
        }
        const CQeConnection& c = *links[e].connection;
        const QeMathLA::matrix<double>& w = c.m_weights[0];
        const bool corresponding = c.m_scheme == CQeConnection::CorrespondingConnection;
        if (forward[src] == SeedOnly) {
          if (corresponding) {
            if (r < w.Cols()) net1[r] = net1[r] + w(0, r) * a;
          } else {
            for (int m = 0; m < p; ++m) net1[m] = net1[m] + (0.0 + w(m, r) * a);
          }
        } else if (corresponding) {
          const double* x = Act1(src);
          for (int k = 0; k < w.Cols(); ++k) net1[k] = net1[k] + w(0, k) * x[k];
        } else {
          const QeMathLA::vector<double> x = QeMathLA::WrapBuffer(Act1(src), pes(src));
          QeMathLA::vector<double> t = QeMathLA::WrapBuffer(product, p);
          QeMathLA::MultiplyInto(w, x, t);
          for (int m = 0; m < p; ++m) net1[m] = net1[m] + product[m];
        }
      }
      if (!any) {
        for (int k = 0; k < p; ++k) net1[k] = 0.0;
        continue;
      }
      forward[l] = Computed;
      const double* g = G(l);
      double* act1 = Act1(l);
      for (int k = 0; k < p; ++k) act1[k] = g[k] * net1[k];
    }

    // Backward, from the output down to layer i, where only PE r counts.
    double dAct;
    if (i == out) {
      dAct = vv[r] * a;
    } else {
      int* backward = forward;  // a layer past i is Computed or Inactive in both passes
      for (int l = out; l > i; --l) {
        double* dAct1 = DAct1(l);
        const int p = pes(l);
        bool any = false;
        if (l == out) {
          if (forward[l] == Computed) {
            const double* act1 = Act1(l);
            for (int k = 0; k < p; ++k) dAct1[k] = vv[k] * act1[k];
            any = true;
          }
        } else {
          for (int e = routes.fedBegin[l]; e < routes.fedBegin[l + 1]; ++e) {
            const int dst = routes.fed[e].other;
            if (backward[dst] == Inactive) continue;
            if (!any) {
              for (int k = 0; k < p; ++k) dAct1[k] = 0.0;
              any = true;
            }
            const CQeConnection& c = *routes.fed[e].connection;
            const QeMathLA::matrix<double>& w = c.m_weights[0];
            const double* delta = Delta1(dst);
            if (c.m_scheme == CQeConnection::CorrespondingConnection) {
              for (int k = 0; k < w.Cols(); ++k) dAct1[k] = dAct1[k] + w(0, k) * delta[k];
            } else {
              const QeMathLA::vector<double> x = QeMathLA::WrapBuffer(Delta1(dst), pes(dst));
              QeMathLA::vector<double> t = QeMathLA::WrapBuffer(product, p);
              QeMathLA::TransposeMultiplyInto(w, x, t);
              for (int k = 0; k < p; ++k) dAct1[k] = dAct1[k] + product[k];
            }
          }
        }
        if (!any && forward[l] == Inactive) {
          backward[l] = Inactive;
          continue;
        }
        if (!any)
          for (int k = 0; k < p; ++k) dAct1[k] = 0.0;
        // net1 holds +0.0 throughout where the forward pass left it inactive.
        const double* net1 = Net1(l);
        const double* g = G(l);
        const double* hd = HD(l);
        double* delta1 = Delta1(l);
        for (int k = 0; k < p; ++k) delta1[k] = hd[k] * net1[k] + g[k] * dAct1[k];
        backward[l] = Computed;
      }
      dAct = 0.0;
      for (int e = routes.fedBegin[i]; e < routes.fedBegin[i + 1]; ++e) {
        const int dst = routes.fed[e].other;
        if (backward[dst] == Inactive) continue;
        const CQeConnection& c = *routes.fed[e].connection;
        const QeMathLA::matrix<double>& w = c.m_weights[0];
        const double* delta = Delta1(dst);
        if (c.m_scheme == CQeConnection::CorrespondingConnection) {
          if (r < w.Cols()) dAct = dAct + w(0, r) * delta[r];
        } else {
          double acc = 0.0;
          for (int m = 0; m < pes(dst); ++m) acc = acc + w(m, r) * delta[m];
          dAct = dAct + acc;
        }
      }
    }
    const double delta1 = HD(i)[r] * seed + G(i)[r] * dAct;
    // IndividualWeightDerivative(1, r, q): the source's depth-1 activation
    // is the cleared 0.0.
    return delta1 * seed + delta0 * 0.0;
  };

  for (int i = 0; i < n; ++i) {
    for (int e = routes.feedBegin[i]; e < routes.feedBegin[i + 1]; ++e) {
      CQeConnection& c = *links[e].connection;
      const int j = links[e].other;
      const bool corresponding = c.m_scheme == CQeConnection::CorrespondingConnection;
      const int rows = pes(i);
      const int cols = pes(j);
      const int rowCount = corresponding ? (rows < cols ? rows : cols) : rows;
      const QeMathLA::vector<double>& x0 = routes.layers[j]->GetSource(0);
      const QeMathLA::vector<double>& delta0 = routes.layers[i]->GetDerivSource(0);
      QeMathLA::matrix<double>& slot = c.Slot(Slot::DiagHessSlot);
      for (int r = 0; r < rowCount; ++r) {
        const int qBegin = corresponding ? r : 0;
        const int qEnd = corresponding ? r + 1 : cols;
        for (int q = qBegin; q < qEnd; ++q) {
          const bool last = r == rowCount - 1 && q == qEnd - 1;
          double h = last ? 0.0 : term(i, r, x0[q], delta0[r]);
          if (last || !std::isfinite(h)) h = DiagHessPass(c, i, j, r, q, v);
          if (corresponding)
            slot(0, r) = h;
          else
            slot(r, q) = h;
        }
      }
      if (accumulate) Accumulate(c.Slot(Slot::DiagHessSumSlot), slot);
    }
  }
  return true;
}

void CQeNN::CalculateSensitivity(int k, bool scaled, QeMathLA::vector<double>& out) {
  QeMathLA::vector<double>& g = GetDerivSink(0);
  QeMathLA::vector<double>& d = GetDerivSource(0);
  if (out.size != d.size) out = QeMathLA::vector<double>(d.size);
  SetUnit(g, k);
  CalculateGradient(false);
  if (scaled) {
    // d y_k / d x_p in engineering units: the input multiplier maps the
    // engineering input into the network, the output inverse multiplier maps
    // the network's output back; either side may be off on its own.
    const double f = Factor(m_outInvScaleMult, k);
    for (int p = 0; p < d.size; ++p) out[p] = (Factor(m_inScaleMult, p) * d[p]) * f;
  } else {
    for (int p = 0; p < d.size; ++p) out[p] = d[p];
  }
}

void CQeNN::LoadInput(const QeMathLA::vector<double>& in) {
  QeMathLA::vector<double>& x = GetSink(0);
  for (int t = 0; t < x.size; ++t) x[t] = in[WrapIndex(t, in.size)];
  ScaleInput();
}

void CQeNN::RunGradient(const QeMathLA::vector<double>& in, QeMathLA::vector<double>& out, int m,
                        int k) {
  QeMathLA::vector<double>& g = GetDerivSink(0);
  QeMathLA::vector<double>& d = GetDerivSource(0);
  LoadInput(in);
  SetUnit(g, k);
  const double a = Factor(m_inScaleMult, m);
  const double b = Factor(m_outInvScaleMult, k);
  ForwardCalculate(0);
  CalculateGradient(false);
  out[WrapIndex(k, out.size)] = (a * d[WrapIndex(m, d.size)]) * b;
}

void CQeNN::RunUnivariate(const QeMathLA::vector<double>& in, QeMathLA::vector<double>& out, int m,
                          int k, bool derivative, double low, double high, int points) {
  if (points < 1) {
    out = QeMathLA::vector<double>();
    return;
  }
  QeMathLA::vector<double>& x = GetSink(0);
  QeMathLA::vector<double>& g = GetDerivSink(0);
  QeMathLA::vector<double>& d = GetDerivSource(0);
  const QeMathLA::vector<double>& y = GetSource(0);
  if (out.size != points) out = QeMathLA::vector<double>(points);
  LoadInput(in);

  double a = 1.0;
  double b = 1.0;
  double c = 0.0;
  if (derivative) {
    SetUnit(g, k);
    a = Factor(m_inScaleMult, m);
  }
  if (m_outInvScaleMult.size > 0) {
    b = m_outInvScaleMult[WrapIndex(k, m_outInvScaleMult.size)];
    c = m_outInvScaleBias.size > 0 ? m_outInvScaleBias[WrapIndex(k, m_outInvScaleBias.size)] : 0.0;
  }
  const double step = points > 1 ? (high - low) / (points - 1) : 0.0;
  double value = low;
  const int xm = WrapIndex(m, x.size);
  for (int t = 0; t < points; ++t) {
    x[xm] = value;
    ForwardCalculate(0);
    if (derivative) {
      CalculateGradient(false);
      out[t] = (a * d[WrapIndex(m, d.size)]) * b;
    } else {
      out[t] = b * y[WrapIndex(k, y.size)] + c;
    }
    // A running sum, so the last point may differ from `high` in its last
    // bits.
    value = value + step;
  }
}
