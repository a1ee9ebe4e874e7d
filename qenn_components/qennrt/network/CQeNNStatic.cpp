// The static network and the initialisation of dynamic state.
//
// Provisional: a self-fed layer is copied with its self-connection instead of
// being replaced by its steady-state gain.
#include <qennrt/network/CQeNN.h>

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

void CQeNN::MakeSteadyStateLayer(int i, CQeConnection& c) {
  CQeBaseLayer* layer = GetLayer(i);
  m_connections(i, i) = ConnectionPtr(new CQeConnection(
      c, static_cast<CQeConnSink*>(layer), static_cast<CQeConnSource*>(layer), true, 0));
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
