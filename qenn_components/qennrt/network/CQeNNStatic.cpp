// The static network and the initialisation of dynamic state.
//
// The static network is the steady-state counterpart of a dynamic network: a
// copy of it (copy constructor with `makeStatic`) that keeps the connections
// below the diagonal, sharing their weight storage, drops every connection on
// or above it, and replaces each self-fed layer by a two-layer identity
// sub-network whose single connection holds the layer's steady-state gain.
#include <cmath>

#include <qennrt/elements/CQeLayer.h>
#include <qennrt/mathla/QeSingularValueDecomposition.h>
#include <qennrt/network/CQeNN.h>

namespace {

// Gains closer to a pole than this are not inverted: a self-weight of 1.0
// gives the gain 1 - w instead of a huge quotient.
constexpr double kPoleLimit = 1e-10;
// Relative cut-off of the singular values of I - W.
constexpr float kGainTolerance = 1e-6f;

// The gain that maps a self-fed identity layer's net input u to the value at
// which y(t) = u + W y(t - 1) settles, y = (I - W)^-1 u.
//
// A one-row weight matrix (a one-to-one connection, or a full one on a single
// PE) holds one self-weight w per PE; its gain is 1 / (1 - w) per element.
// A full matrix on more PEs gets the pseudo-inverse of I - W, so a diagonal
// full matrix gives the same gains as the one-to-one matrix of its diagonal,
// and a singular I - W still gives a finite gain.
QeMathLA::matrix<double> SteadyStateGain(const QeMathLA::matrix<double>& w) {
  const int rows = w.Rows();
  const int cols = w.Cols();
  if (rows == 1) {
    QeMathLA::matrix<double> g(w, true);
    for (int c = 0; c < cols; ++c) {
      const double t = 1.0 - g(0, c);
      g(0, c) = std::fabs(t) > kPoleLimit ? 1.0 / t : t;
    }
    return g;
  }
  // No weights (a layer without PEs): nothing to invert.
  if (rows < 1 || cols < 1) return QeMathLA::matrix<double>(w, true);
  QeMathLA::matrix<double> iw(rows, cols);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) iw(r, c) = (r == c ? 1.0 : 0.0) - w(r, c);
  return iw.PseudoInverse(kGainTolerance);
}

}  // namespace

CQeNN* CQeNN::GetStaticNN() {
  CreateStatic();
  return m_staticNN;
}

void CQeNN::CreateStatic() {
  if (m_staticNN != nullptr) return;
  m_staticNN = IsDynamic() ? static_cast<CQeNN*>(Clone(true, true)) : this;
}

void CQeNN::DestroyStatic() {
  if (m_staticNN != nullptr && m_staticNN != this) delete m_staticNN;
  m_staticNN = nullptr;
}

// Layer i of the copy under construction has already been cloned, and the
// connections of row i from layers below it are in place; ReplaceLayer hands
// them the sub-network as their sink. Connections from layer i to later rows
// are created afterwards and take the sub-network as their source.
void CQeNN::MakeSteadyStateLayer(int i, CQeConnection& c) {
  const int n = GetLayer(i)->GetSinkDim();

  LayerPtr sub(new CQeNN());
  CQeNN& net = static_cast<CQeNN&>(*sub);
  net.EraseLayers();
  LayerPtr input(new CQeLayer(n));
  net.AppendLayer(input);
  LayerPtr output(new CQeLayer(n));
  net.AppendLayer(output);

  // No endpoints: every slot stays empty until the gain goes into slot 0.
  ConnectionPtr gain(
      new CQeConnection(nullptr, nullptr, c.GetWeightDepth(), c.GetConnectionScheme()));
  gain->SetRegularizationFactor(c.GetRegularizationFactor());
  net.CreateConnection(gain, 1, 0);

  QeMathLA::matrix<double> g = SteadyStateGain(c.GetWeightMatrix(0));
  net.GetConnection(1, 0)->SetWeightMatrix(g, 0);

  ReplaceLayer(i, sub);
}

void CQeNN::InitializeDynamics(const QeMathLA::vector<double>& x) {
  CQeNN* s = GetStaticNN();
  s->CalculateOutput(x);
  InitializeDynamics(s);
}

void CQeNN::InitializeDynamics(const CQeNN* from) {
  if (!IsDynamic()) return;
  const int n = GetNumLayers();
  if (from->GetNumLayers() != n || n < 1) return;
  // Only read: the layer accessors are not const.
  CQeNN& src = const_cast<CQeNN&>(*from);
  for (int i = 0; i < n; ++i) {
    CQeBaseLayer* layer = GetLayer(i);
    CQeBaseLayer* other = src.GetLayer(i);
    if (other->GetSourceDim() != layer->GetSourceDim() ||
        other->GetSinkDim() != layer->GetSinkDim())
      continue;
    QeMathLA::vector<double> activations(other->GetSource(0), true);
    layer->SetSource(activations, 0);
    static_cast<CQeConnSink*>(layer)->SetDerivSource(other->GetDerivSource(0), 0);
  }
}
