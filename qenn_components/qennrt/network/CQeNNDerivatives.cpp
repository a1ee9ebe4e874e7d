// Derivatives: the backward pass, weight gradients with accumulation, the
// diagonal second derivative with respect to the weights, and sensitivities
// of the outputs to the inputs.
//
// Weight slots used (CQeConnection::WeightSlot): 2 the last weight
// derivative, 3 its accumulator, 4 the last diagonal second-derivative
// terms, 5 their accumulator. Slot indices
// are taken modulo each connection's weight depth, so below a depth of 6
// they fall onto lower slots, the weights included.
#include <qennrt/network/CQeNN.h>

#include <cmath>
#include <typeinfo>

#include <qennrt/elements/CQeBaseLayerTypes.h>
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
  for (int k = 0; k < n; ++k)
    if (!std::isfinite(x[k])) return false;
  return true;
}

// Passes handled together in the innermost loops: a multiple of every SIMD
// width, so a block's sums stay in registers.
constexpr int kPassBlock = 8;

int RoundUpToBlock(int n) {
  return (n + kPassBlock - 1) / kPassBlock * kPassBlock;
}

// The depth-1 passes past layer i when it feeds the output alone, through
// the full connection w: for each pass q with seeded activation a[q], the
// output's net input 0.0 + w(m, r) * a[q] (the cleared net input plus a
// product whose other terms are signed zeros; that sum is never -0.0, so a
// second 0.0 + changes nothing), its activation, derivative and net-input
// derivative, and their sum back through column r of w. Each step rounds as
// the layer's and the connection's own, lane by lane. `a` holds a multiple
// of kPassBlock values; lanes past `width` are dropped.
[[gnu::always_inline]] inline void SweepOutput(const QeMathLA::matrix<double>& w, int r,
                                               const double* g, const double* hd, const double* vv,
                                               int outPes, const double* a, int width,
                                               double* dAct) {
  for (int q0 = 0; q0 < width; q0 += kPassBlock) {
    double sum[kPassBlock];
    for (int q = 0; q < kPassBlock; ++q) sum[q] = 0.0;
    for (int m = 0; m < outPes; ++m) {
      const double wm = w(m, r);
      const double gm = g[m];
      const double hdm = hd[m];
      const double vm = vv[m];
      for (int q = 0; q < kPassBlock; ++q) {
        const double net1 = 0.0 + wm * a[q0 + q];
        const double dAct1 = vm * (gm * net1);
        const double delta1 = hdm * net1 + gm * dAct1;
        sum[q] = sum[q] + wm * delta1;
      }
    }
    for (int q = 0; q < kPassBlock && q0 + q < width; ++q) dAct[q0 + q] = 0.0 + sum[q];
  }
}

#if defined(__x86_64__)
// The same sweep compiled for AVX2 (never FMA: each product rounds on its
// own), taken when the processor has it.
QENN_AVX2_TARGET void SweepOutputAvx2(const QeMathLA::matrix<double>& w, int r, const double* g,
                                      const double* hd, const double* vv, int outPes,
                                      const double* a, int width, double* dAct) {
  SweepOutput(w, r, g, hd, vv, outPes, a, width, dAct);
}
#endif

void SweepOutputBest(const QeMathLA::matrix<double>& w, int r, const double* g, const double* hd,
                     const double* vv, int outPes, const double* a, int width, double* dAct) {
#if defined(__x86_64__)
  if (QeMathLA::fast::HasAvx2()) {
    SweepOutputAvx2(w, r, g, hd, vv, outPes, a, width, dAct);
    return;
  }
#endif
  SweepOutput(w, r, g, hd, vv, outPes, a, width, dAct);
}

}  // namespace

void CQeNN::BackwardCalculate(int d) {
  BackwardCalculateTo(d, 0);
}

inline void CQeNN::FeedBackLayer(const Routes& routes, int i, int d) {
  CQeBaseLayer* layer = routes.layers[i];
  const Routes::Link* link = routes.fed.data() + routes.fedBegin[i];
  const Routes::Link* end = routes.fed.data() + routes.fedBegin[i + 1];
  CQeConnSource* source = layer;
  if (link != end && routes.libraryLayer[i] && link->exact &&
      link->connection->m_source == source && link->connection->BackwardPropagateCleared(d)) {
    ++link;
  } else {
    layer->ClearDerivSink(d);
  }
  for (; link != end; ++link) link->connection->BackwardPropagate(d);
}

void CQeNN::RunBackward(const Routes& routes, int d, int to) {
  const int n = static_cast<int>(routes.layers.size());
  routes.layers[n - 1]->BackwardCalculate(d);
  for (int i = n - 2; i >= to; --i) {
    FeedBackLayer(routes, i, d);
    routes.layers[i]->BackwardCalculate(d);
  }
}

void CQeNN::BackwardCalculateTo(int d, int to) {
  if (const Routes* routes = CurrentRoutes()) {
    RunBackward(*routes, d, to);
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
  Gradient(CurrentRoutes(), accumulate);
}

void CQeNN::Gradient(const Routes* routes, bool accumulate) {
  // A network of exactly this class runs its own backward pass; a derived
  // class takes the virtual one it may have replaced.
  if (routes != nullptr)
    RunBackward(*routes, 0, 0);
  else
    BackwardCalculate(0);
  // The accumulation goes into the pass that writes the derivatives when no
  // slot written shares storage with another written slot or with a vector
  // the derivatives read: a slot may share a slot of another connection
  // (SetConnectionMatrix), and each accumulator must then take the
  // derivatives of this pass, never a half-updated sum.
  // Up to kMaxFused connections are checked (on the stack); more take the
  // two passes.
  constexpr int kMaxFused = 16;
  Span written[2 * kMaxFused];
  Span read[2 * kMaxFused];
  int count = 0;
  bool fused = accumulate;
  // The spans of c, which must be of exactly class CQeConnection with both
  // endpoints.
  const auto note = [&](CQeConnection& c, bool exact) {
    if (!fused) return;
    if (count == kMaxFused || !exact || c.m_sink == nullptr || c.m_source == nullptr) {
      fused = false;
      return;
    }
    written[2 * count] = SpanOf(c.Slot(Slot::GradientSlot));
    written[2 * count + 1] = SpanOf(c.Slot(Slot::GradientSumSlot));
    read[2 * count] = SpanOf(QeElements::SourceOf(c.m_source, c.m_sourceIsLibraryLayer, 0));
    read[2 * count + 1] = SpanOf(QeElements::DerivSourceOf(c.m_sink, c.m_sinkIsLibraryLayer, 0));
    ++count;
  };
  if (fused) {
    // The routes list the connections in row order, as ForEachConnection
    // visits them.
    if (routes != nullptr)
      for (const Routes::Link& link : routes->feeding) note(*link.connection, link.exact);
    else
      ForEachConnection(
          [&](CQeConnection& c, int, int) { note(c, typeid(c) == typeid(CQeConnection)); });
    for (int a = 0; fused && a < 2 * count; ++a) {
      for (int b = 0; b < 2 * count; ++b)
        if (written[a].Meets(read[b])) fused = false;
      for (int b = a + 1; b < 2 * count; ++b)
        if (written[a].Meets(written[b])) fused = false;
    }
  }
  if (fused) {
    if (routes != nullptr) {
      for (const Routes::Link& link : routes->feeding)
        link.connection->WeightDerivativeAccumulated(Slot::GradientSlot, Slot::GradientSumSlot);
      return;
    }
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
  // SetDerivSink(g, 0) on a library output layer.
  const Routes* routes = CurrentRoutes();
  if (routes == nullptr || routes->layers.empty() || !routes->libraryLayer.back() ||
      !SetCleared(QeElements::DerivSinkOf(routes->layers.back(), true, 0), g))
    SetDerivSink(g, 0);
  if (routes != nullptr)
    Gradient(routes, accumulate);
  else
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

// Each depth-1 pass of CalculateDiagHess seeds a single net input, and on a
// feed-forward network of library layers every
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
// a signed zero to it changes no bit while it is finite. The passes only
// add and multiply, so a non-finite sum that reaches a term makes the term
// non-finite: a term that comes out non-finite gets the full passes instead. So does the last
// weight of every connection, which leaves every depth-1 vector as the full passes leave it: each
// vector a pass writes is written by every pass of that connection, from depth-0 values and cleared
// ones only.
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

  // The full passes write every layer's depth-1 vectors and slots 4 and 5,
  // and read the depth-0 vectors, the weights and v; the terms here are
  // formed from what they read alone. So each layer's vectors must hold one
  // element per PE, and nothing written may share storage with anything
  // read or with another written vector (slots 4 and 5 excepted among
  // themselves: both forms write them in the same order and never read
  // them), or the full passes would see values of their own making.
  const auto vectorOf = [&](int l, int d, int k) -> const QeMathLA::vector<double>& {
    CQeBaseLayer* layer = routes.layers[l];
    switch (k) {
      case 0:
        return layer->GetSink(d);
      case 1:
        return layer->GetSource(d);
      case 2:
        return layer->GetDerivSink(d);
      default:
        return layer->GetDerivSource(d);
    }
  };
  const auto meetsRead = [&](const Span& s) {
    if (s.Meets(SpanOf(v))) return true;
    for (const Routes::Link& link : links)
      if (s.Meets(SpanOf(link.connection->Slot(Slot::WeightsSlot)))) return true;
    for (int l = 0; l < n; ++l)
      for (int k = 0; k < 4; ++k)
        if (s.Meets(SpanOf(vectorOf(l, 0, k)))) return true;
    return false;
  };
  for (int l = 0; l < n; ++l) {
    for (int k = 0; k < 4; ++k) {
      if (vectorOf(l, 0, k).size != offset[l + 1] - offset[l]) return false;
      const QeMathLA::vector<double>& x = vectorOf(l, 1, k);
      if (x.size != offset[l + 1] - offset[l]) return false;
      const Span s = SpanOf(x);
      if (meetsRead(s)) return false;
      for (int m = l; m < n; ++m)
        for (int b = m == l ? k + 1 : 0; b < 4; ++b)
          if (s.Meets(SpanOf(vectorOf(m, 1, b)))) return false;
    }
  }
  for (const Routes::Link& link : links) {
    const Span written[] = {SpanOf(link.connection->Slot(Slot::DiagHessSlot)),
                            SpanOf(link.connection->Slot(Slot::DiagHessSumSlot))};
    for (const Span& s : written) {
      if (meetsRead(s)) return false;
      for (int l = 0; l < n; ++l)
        for (int k = 0; k < 4; ++k)
          if (s.Meets(SpanOf(vectorOf(l, 1, k)))) return false;
    }
  }

  // Per layer: g = f'(net, y) and hd = f''(net, y, g) * dy, as the layer's
  // depth-1 passes form them, then room for the depth-1 net input,
  // activation, activation derivative and net-input derivative of up to
  // `widest` passes at once (element k of pass q at k * width + q). Then the
  // output derivative's weights and the per-pass values at the seeded PE.
  const int out = n - 1;
  const int outPes = offset[n] - offset[out];
  const std::size_t block = static_cast<std::size_t>(total) * widest;
  const int padded = RoundUpToBlock(widest);
  routes.arena.resize(2 * static_cast<std::size_t>(total) + 4 * block + outPes + 2 * padded);
  double* arena = routes.arena.data();
  double* const gAll = arena;
  double* const hdAll = gAll + total;
  double* const net1All = hdAll + total;
  double* const act1All = net1All + block;
  double* const dAct1All = act1All + block;
  double* const delta1All = dAct1All + block;
  double* const vv = delta1All + block;
  double* const seedAct = vv + outPes;  // the seeded PE's depth-1 activation, per pass
  double* const seedDAct = seedAct + padded;
  for (int l = 1; l < n; ++l) {
    CQeLayer* layer = static_cast<CQeLayer*>(routes.layers[l]);
    const QeMathLA::vector<double>& net0 = layer->GetSink(0);
    const QeMathLA::vector<double>& act0 = layer->GetSource(0);
    const QeMathLA::vector<double>& dAct0 = layer->GetDerivSink(0);
    const int pes = offset[l + 1] - offset[l];
    for (int k = 0; k < pes; ++k) {
      const double g = layer->transfer_function_d(net0[k], act0[k]);
      gAll[offset[l] + k] = g;
      hdAll[offset[l] + k] = layer->transfer_function_dd(net0[k], act0[k], g) * dAct0[k];
    }
  }
  // SetDerivSink(v, 1) on the output: cleared, then v added over the common
  // length.
  for (int k = 0; k < outPes; ++k) vv[k] = k < v.size ? 0.0 + v[k] : 0.0;
  if (!AllFinite(gAll + offset[1], total - offset[1]) ||
      !AllFinite(hdAll + offset[1], total - offset[1]) || !AllFinite(vv, outPes))
    return false;

  // Activity of each layer's depth-1 vectors in a batch of passes.
  enum Activity { Inactive = 0, SeedOnly = 1, Computed = 2 };
  int* activity = state.data();  // n entries, forward, then backward
  const auto pes = [&](int l) { return offset[l + 1] - offset[l]; };

  // The terms of `width` passes that seed PE r of layer i with seed[q] each:
  // h[q]. The passes differ only in their seed, so each step runs over all
  // of them in its innermost loop, each pass with its own arithmetic.
  const auto terms = [&](int i, int r, const double* seed, int width, double delta0, double* h) {
    const int W = width;
    const double gr = gAll[offset[i] + r];
    for (int q = 0; q < W; ++q) seedAct[q] = gr * seed[q];
    for (int l = 0; l < n; ++l) activity[l] = l == i ? SeedOnly : Inactive;
    double* dAct = seedDAct;

    // Layer i right below the output, joined to it by a full connection:
    // that connection is the only one the passes see past layer i, so the
    // whole of them is one sweep over the output's PEs. Each step is the
    // general one below, for a net input that takes a single product.
    if (i == out - 1) {
      const CQeConnection* toOut = nullptr;
      for (int e = routes.fedBegin[i]; e < routes.fedBegin[i + 1]; ++e)
        if (routes.fed[e].other == out) toOut = routes.fed[e].connection;
      if (toOut != nullptr && toOut->m_scheme != CQeConnection::CorrespondingConnection) {
        const QeMathLA::matrix<double>& w = toOut->m_weights[Slot::WeightsSlot];
        const double* g = gAll + offset[out];
        const double* hd = hdAll + offset[out];
        for (int q = W; q < RoundUpToBlock(W); ++q) seedAct[q] = 0.0;
        SweepOutputBest(w, r, g, hd, vv, outPes, seedAct, W, dAct);
        const double hdr = hdAll[offset[i] + r];
        for (int q = 0; q < W; ++q) {
          const double delta1 = hdr * seed[q] + gr * dAct[q];
          h[q] = delta1 * seed[q] + delta0 * 0.0;
        }
        return;
      }
    }

    // Forward from layer i.
    for (int l = i + 1; l < n; ++l) {
      double* net1 = net1All + static_cast<std::size_t>(offset[l]) * W;
      const int p = pes(l);
      bool any = false;
      for (int e = routes.feedBegin[l]; e < routes.feedBegin[l + 1]; ++e) {
        const int src = links[e].other;
        if (activity[src] == Inactive) continue;
        if (!any) {
          for (int k = 0; k < p * W; ++k) net1[k] = 0.0;
          any = true;
        }
        const CQeConnection& c = *links[e].connection;
        const QeMathLA::matrix<double>& w = c.m_weights[Slot::WeightsSlot];
        const bool corresponding = c.m_scheme == CQeConnection::CorrespondingConnection;
        if (activity[src] == SeedOnly) {
          // Every other term of the product is a signed zero.
          if (corresponding) {
            if (r < w.Cols()) {
              const double wr = w(0, r);
              double* t = net1 + static_cast<std::size_t>(r) * W;
              for (int q = 0; q < W; ++q) t[q] = t[q] + wr * seedAct[q];
            }
          } else {
            for (int m = 0; m < p; ++m) {
              const double wm = w(m, r);
              double* t = net1 + static_cast<std::size_t>(m) * W;
              for (int q = 0; q < W; ++q) t[q] = t[q] + (0.0 + wm * seedAct[q]);
            }
          }
          continue;
        }
        const double* x = act1All + static_cast<std::size_t>(offset[src]) * W;
        if (corresponding) {
          for (int k = 0; k < w.Cols(); ++k) {
            const double wk = w(0, k);
            double* t = net1 + static_cast<std::size_t>(k) * W;
            const double* xk = x + static_cast<std::size_t>(k) * W;
            for (int q = 0; q < W; ++q) t[q] = t[q] + wk * xk[q];
          }
        } else {
          // The matrix product, one sum per output from +0.0 in ascending
          // k, as the kernel forms it.
          const int K = pes(src);
          double* acc = seedDAct;
          for (int m = 0; m < p; ++m) {
            for (int q = 0; q < W; ++q) acc[q] = 0.0;
            for (int k = 0; k < K; ++k) {
              const double wmk = w(m, k);
              const double* xk = x + static_cast<std::size_t>(k) * W;
              for (int q = 0; q < W; ++q) acc[q] = acc[q] + wmk * xk[q];
            }
            double* t = net1 + static_cast<std::size_t>(m) * W;
            for (int q = 0; q < W; ++q) t[q] = t[q] + acc[q];
          }
        }
      }
      if (!any) {
        for (int k = 0; k < p * W; ++k) net1[k] = 0.0;
        continue;
      }
      activity[l] = Computed;
      const double* g = gAll + offset[l];
      double* act1 = act1All + static_cast<std::size_t>(offset[l]) * W;
      for (int k = 0; k < p; ++k)
        for (int q = 0; q < W; ++q) act1[k * W + q] = g[k] * net1[k * W + q];
    }

    // Backward from the output down to layer i, where only PE r counts.
    if (i == out) {
      for (int q = 0; q < W; ++q) dAct[q] = vv[r] * seedAct[q];
    } else {
      for (int l = out; l > i; --l) {
        double* dAct1 = dAct1All + static_cast<std::size_t>(offset[l]) * W;
        const int p = pes(l);
        bool any = false;
        if (l == out) {
          if (activity[l] == Computed) {
            const double* act1 = act1All + static_cast<std::size_t>(offset[l]) * W;
            for (int k = 0; k < p; ++k)
              for (int q = 0; q < W; ++q) dAct1[k * W + q] = vv[k] * act1[k * W + q];
            any = true;
          }
        } else {
          for (int e = routes.fedBegin[l]; e < routes.fedBegin[l + 1]; ++e) {
            const int dst = routes.fed[e].other;
            if (activity[dst] == Inactive) continue;
            if (!any) {
              for (int k = 0; k < p * W; ++k) dAct1[k] = 0.0;
              any = true;
            }
            const CQeConnection& c = *routes.fed[e].connection;
            const QeMathLA::matrix<double>& w = c.m_weights[Slot::WeightsSlot];
            const double* delta = delta1All + static_cast<std::size_t>(offset[dst]) * W;
            if (c.m_scheme == CQeConnection::CorrespondingConnection) {
              for (int k = 0; k < w.Cols(); ++k) {
                const double wk = w(0, k);
                for (int q = 0; q < W; ++q)
                  dAct1[k * W + q] = dAct1[k * W + q] + wk * delta[k * W + q];
              }
            } else {
              // The transposed product, one sum per output from +0.0.
              const int M = pes(dst);
              for (int k = 0; k < p; ++k) {
                double* t = dAct1 + static_cast<std::size_t>(k) * W;
                double* sum = dAct;
                for (int q = 0; q < W; ++q) sum[q] = 0.0;
                for (int m = 0; m < M; ++m) {
                  const double wmk = w(m, k);
                  const double* dm = delta + static_cast<std::size_t>(m) * W;
                  for (int q = 0; q < W; ++q) sum[q] = sum[q] + wmk * dm[q];
                }
                for (int q = 0; q < W; ++q) t[q] = t[q] + sum[q];
              }
            }
          }
        }
        // A layer past i is Computed or Inactive in the forward pass; its
        // entry turns into its backward activity here.
        if (!any && activity[l] == Inactive) continue;
        if (!any)
          for (int k = 0; k < p * W; ++k) dAct1[k] = 0.0;
        // net1 holds +0.0 throughout where the forward pass left it inactive.
        const double* net1 = net1All + static_cast<std::size_t>(offset[l]) * W;
        const double* g = gAll + offset[l];
        const double* hd = hdAll + offset[l];
        double* delta1 = delta1All + static_cast<std::size_t>(offset[l]) * W;
        for (int k = 0; k < p; ++k)
          for (int q = 0; q < W; ++q)
            delta1[k * W + q] = hd[k] * net1[k * W + q] + g[k] * dAct1[k * W + q];
        activity[l] = Computed;
      }
      for (int q = 0; q < W; ++q) dAct[q] = 0.0;
      for (int e = routes.fedBegin[i]; e < routes.fedBegin[i + 1]; ++e) {
        const int dst = routes.fed[e].other;
        if (activity[dst] == Inactive) continue;
        const CQeConnection& c = *routes.fed[e].connection;
        const QeMathLA::matrix<double>& w = c.m_weights[Slot::WeightsSlot];
        const double* delta = delta1All + static_cast<std::size_t>(offset[dst]) * W;
        if (c.m_scheme == CQeConnection::CorrespondingConnection) {
          if (r < w.Cols()) {
            const double wr = w(0, r);
            const double* dr = delta + static_cast<std::size_t>(r) * W;
            for (int q = 0; q < W; ++q) dAct[q] = dAct[q] + wr * dr[q];
          }
        } else {
          // Output r of the transposed product, added into the cleared
          // derivative; h receives it before it is overwritten.
          double* sum = h;
          for (int q = 0; q < W; ++q) sum[q] = 0.0;
          for (int m = 0; m < pes(dst); ++m) {
            const double wmr = w(m, r);
            const double* dm = delta + static_cast<std::size_t>(m) * W;
            for (int q = 0; q < W; ++q) sum[q] = sum[q] + wmr * dm[q];
          }
          for (int q = 0; q < W; ++q) dAct[q] = dAct[q] + sum[q];
        }
      }
    }
    const double hdr = hdAll[offset[i] + r];
    // IndividualWeightDerivative(1, r, q): the source's depth-1 activation
    // is the cleared 0.0.
    for (int q = 0; q < W; ++q) {
      const double delta1 = hdr * seed[q] + gr * dAct[q];
      h[q] = delta1 * seed[q] + delta0 * 0.0;
    }
  };

  std::vector<double>& passTerms = routes.terms;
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
      passTerms.resize(static_cast<std::size_t>(widest));
      for (int r = 0; r < rowCount; ++r) {
        const int qBegin = corresponding ? r : 0;
        const int qEnd = corresponding ? r + 1 : cols;
        terms(i, r, x0.data + qBegin, qEnd - qBegin, delta0[r], passTerms.data());
        for (int q = qBegin; q < qEnd; ++q) {
          double h = passTerms[q - qBegin];
          const bool last = r == rowCount - 1 && q == qEnd - 1;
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
