// Structure of the network: construction, copying, the layer list and the
// connection matrix, and the network seen as a layer.
#include <qennrt/network/CQeNN.h>

#include <typeinfo>

#include <qennrt/elements/CQeBaseLayerTypes.h>
#include <qennrt/network/CQeNNRoutes.h>

CQeNN::CQeNN() : m_period(60), m_staticNN(nullptr) {}

CQeNN::CQeNN(const CQeNN& other, bool share, bool makeStatic)
    : CQeBaseLayer(other),
      m_inScaleMult(other.m_inScaleMult, !share),
      m_inScaleBias(other.m_inScaleBias, !share),
      m_inInvScaleMult(other.m_inInvScaleMult, !share),
      m_inInvScaleBias(other.m_inInvScaleBias, !share),
      m_outScaleMult(other.m_outScaleMult, !share),
      m_outScaleBias(other.m_outScaleBias, !share),
      m_outInvScaleMult(other.m_outInvScaleMult, !share),
      m_outInvScaleBias(other.m_outInvScaleBias, !share),
      m_period(other.GetPeriod()),
      m_staticNN(nullptr) {
  m_tagArray = other.m_tagArray;
  EraseLayers();

  // The copy reads other through its public operations only; they are not
  // const, but none of them changes other.
  CQeNN& src = const_cast<CQeNN&>(other);
  const int n = static_cast<int>(other.m_layers.size());
  for (int i = 0; i < n; ++i) {
    LayerPtr layer(src.GetLayer(i)->Clone(share, makeStatic));
    AppendLayer(layer);
  }

  // Rows in ascending order, so that a self-fed layer of the static form is
  // replaced before the connections of later rows take it as their source.
  // The ordinary copy carries every connection; the static form drops those
  // on and above the diagonal.
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      CQeConnection* c = src.GetConnection(i, j);
      if (c == nullptr) continue;
      if (makeStatic && j > i) continue;
      if (makeStatic && j == i) {
        MakeSteadyStateLayer(i, *c);
        continue;
      }
      CQeBaseLayer* sink = GetLayer(i);
      CQeBaseLayer* source = GetLayer(j);
      m_connections(i, j) = ConnectionPtr(new CQeConnection(
          *c, static_cast<CQeConnSink*>(sink), static_cast<CQeConnSource*>(source), share, 0));
    }
  }

  // A network without layers has no endpoints to copy.
  if (n > 0) CopySrcSinkData(other);
}

CQeNN& CQeNN::operator=(const CQeNN& other) {
  if (this == &other) return *this;
  CQeBaseLayer::operator=(other);
  m_tagArray = other.m_tagArray;
  m_period = other.m_period;
  m_inScaleMult = other.m_inScaleMult;
  m_inScaleBias = other.m_inScaleBias;
  m_inInvScaleMult = other.m_inInvScaleMult;
  m_inInvScaleBias = other.m_inInvScaleBias;
  m_outScaleMult = other.m_outScaleMult;
  m_outScaleBias = other.m_outScaleBias;
  m_outInvScaleMult = other.m_outInvScaleMult;
  m_outInvScaleBias = other.m_outInvScaleBias;
  m_connections = other.m_connections;
  m_layers = other.m_layers;
  DestroyStatic();
  ForgetRoutes();
  return *this;
}

CQeNN::~CQeNN() {
  ForgetRoutes();
  DestroyStatic();
  // Connections first: they point at the layers.
  m_connections = QeMathLA::matrix<ConnectionPtr>();
  m_layers.clear();
}

CQeBaseLayer* CQeNN::Clone(bool share, bool makeStatic) const {
  return new CQeNN(*this, share, makeStatic);
}

// The network as a layer: each call asks for the end layer anew.
QeMathLA::vector<double>& CQeNN::GetSource(int d) {
  return GetOutputLayer()->GetSource(d);
}
QeMathLA::vector<double>& CQeNN::GetDerivSink(int d) {
  return GetOutputLayer()->GetDerivSink(d);
}
QeMathLA::vector<double>& CQeNN::GetSink(int d) {
  return static_cast<CQeConnSink*>(GetInputLayer())->GetSink(d);
}
QeMathLA::vector<double>& CQeNN::GetDerivSource(int d) {
  return static_cast<CQeConnSink*>(GetInputLayer())->GetDerivSource(d);
}

void CQeNN::EraseLayers() {
  m_layers.clear();
  m_connections = QeMathLA::matrix<ConnectionPtr>();
  ForgetRoutes();
  DestroyStatic();
}

void CQeNN::AppendLayer(LayerPtr& layer) {
  const int n = GetNumLayers();
  m_layers.push_back(layer);
  QeMathLA::matrix<ConnectionPtr> grown(n + 1, n + 1);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) grown(i, j) = m_connections(i, j);
  m_connections = grown;
  ForgetRoutes();
  DestroyStatic();
}

void CQeNN::ReplaceLayer(int i, LayerPtr& layer) {
  const int n = GetNumLayers();
  CQeBaseLayer* old = GetLayer(i);
  if (old == nullptr || layer.get() == nullptr) return;
  if (layer->GetSinkDim() != old->GetSinkDim() || layer->GetSourceDim() != old->GetSourceDim())
    return;
  m_layers[i] = layer;
  CQeBaseLayer* fresh = layer.get();
  for (int k = 0; k < n; ++k) {
    if (CQeConnection* c = ConnectionAt(k, i)) c->SetSource(static_cast<CQeConnSource*>(fresh));
    if (CQeConnection* c = ConnectionAt(i, k)) c->SetSink(static_cast<CQeConnSink*>(fresh));
  }
  ForgetRoutes();
  DestroyStatic();
}

CQeBaseLayer* CQeNN::GetLayer(int i) {
  return m_layers[i].get();
}
CQeBaseLayer* CQeNN::GetInputLayer() {
  return GetLayer(0);
}
CQeBaseLayer* CQeNN::GetOutputLayer() {
  return GetLayer(GetNumLayers() - 1);
}
int CQeNN::GetNumLayers() const {
  return static_cast<int>(m_layers.size());
}

void CQeNN::CreateConnection(ConnectionPtr& conn, int i, int j) {
  if (i < 0 || j < 0 || i >= GetNumLayers() || j >= GetNumLayers()) return;
  CQeBaseLayer* sink = GetLayer(i);
  CQeBaseLayer* source = GetLayer(j);
  conn->SetSink(static_cast<CQeConnSink*>(sink));
  conn->SetSource(static_cast<CQeConnSource*>(source));
  m_connections(i, j) = conn;
  ForgetRoutes();
  DestroyStatic();
}

void CQeNN::CreateConnection(int i, int j, int depth, CQeConnection::ConnectionScheme scheme) {
  if (i < 0 || j < 0 || i >= GetNumLayers() || j >= GetNumLayers()) return;
  CQeBaseLayer* sink = GetLayer(i);
  CQeBaseLayer* source = GetLayer(j);
  m_connections(i, j) = ConnectionPtr(new CQeConnection(
      static_cast<CQeConnSink*>(sink), static_cast<CQeConnSource*>(source), depth, scheme));
  ForgetRoutes();
  DestroyStatic();
}

CQeConnection* CQeNN::GetConnection(int i, int j) {
  if (m_connections.data == nullptr) return nullptr;
  if (i < 0 || j < 0 || i >= m_connections.Rows() || j >= m_connections.Cols()) return nullptr;
  return ConnectionAt(i, j);
}

QeMathLA::matrix<double>& CQeNN::GetConnectionMatrix(int i, int j, int slot) {
  return GetConnection(i, j)->GetWeightMatrix(slot);
}

void CQeNN::SetConnectionMatrix(QeMathLA::matrix<double>& m, int i, int j, int slot) {
  GetConnection(i, j)->SetWeightMatrix(m, slot);
  DestroyStatic();
}

void CQeNN::SetTagArray(const QeTagArray& tags) {
  m_tagArray = tags;
}
QeTagArray& CQeNN::GetTagArray() {
  return m_tagArray;
}
void CQeNN::SetPeriod(int period) {
  m_period = period;
}
int CQeNN::GetPeriod() const {
  return m_period;
}

bool CQeNN::Routes::Describes(const std::vector<LayerPtr>& list,
                              const QeMathLA::matrix<ConnectionPtr>& m) const {
  const std::size_t n = list.size();
  if (layers.size() != n) return false;
  if (n == 0) return true;
  if (m.data == nullptr || m.Rows() != static_cast<int>(n) || m.Cols() != static_cast<int>(n))
    return false;
  // The layer list changes only through this class's own operations, each
  // of which drops the routes: its length is checked, its entries are not.
  // The connection matrix is never a transposed view: its storage is in
  // row order, as entries.
  const ConnectionPtr* stored = m.data;
  for (std::size_t k = 0; k < n * n; ++k)
    if (entries[k] != stored[k].get()) return false;
  // A connection put in through a network sharing the matrix may have
  // been given the address of one it replaced, now freed: the class each
  // link was built for must still be its connection's.
  for (const Link& link : feeding)
    if (link.exact != (typeid(*link.connection) == typeid(CQeConnection))) return false;
  return true;
}

void CQeNN::Routes::Build(const std::vector<LayerPtr>& list,
                          const QeMathLA::matrix<ConnectionPtr>& m) {
  const int n = static_cast<int>(list.size());
  layers.assign(n, nullptr);
  entries.assign(static_cast<std::size_t>(n) * n, nullptr);
  feedBegin.assign(n + 1, 0);
  fedBegin.assign(n + 1, 0);
  feeding.clear();
  fed.clear();
  feedForward = true;
  libraryLayer.assign(n, 0);
  for (int i = 0; i < n; ++i) {
    layers[i] = list[i].get();
    if (const CQeBaseLayer* layer = layers[i])
      libraryLayer[i] = QeElements::IsLibraryLayer(typeid(*layer));
    for (int k = 0; k < i; ++k)
      if (layers[k] == layers[i]) feedForward = false;
  }
  if (n > 0 && m.data != nullptr && m.Rows() == n && m.Cols() == n)
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) entries[static_cast<std::size_t>(i) * n + j] = m(i, j).get();
  for (int i = 0; i < n; ++i) {
    feedBegin[i] = static_cast<int>(feeding.size());
    for (int j = 0; j < n; ++j)
      if (CQeConnection* c = entries[static_cast<std::size_t>(i) * n + j]) {
        feeding.push_back({c, j, typeid(*c) == typeid(CQeConnection)});
        if (j >= i) feedForward = false;
      }
  }
  feedBegin[n] = static_cast<int>(feeding.size());
  for (int i = 0; i < n; ++i) {
    fedBegin[i] = static_cast<int>(fed.size());
    for (int k = 0; k < n; ++k)
      if (CQeConnection* c = entries[static_cast<std::size_t>(k) * n + i])
        fed.push_back({c, k, typeid(*c) == typeid(CQeConnection)});
  }
  fedBegin[n] = static_cast<int>(fed.size());
}

CQeNN::Routes* CQeNN::CurrentRoutes() {
  if (typeid(*this) != typeid(CQeNN)) return nullptr;
  if (m_routes != nullptr && m_routes->Describes(m_layers, m_connections)) return m_routes;
  if (m_routes == nullptr) m_routes = new Routes();
  m_routes->Build(m_layers, m_connections);
  return m_routes;
}

void CQeNN::ForgetRoutes() {
  delete m_routes;
  m_routes = nullptr;
}
