// Archive record of CQeNN and the load that rebuilds a network from it.
//
// A load scans for the network's start tag, erases the network, creates each
// stored layer through theLayerFactory from its type id, lets it load its
// own record, appends it, attaches each stored connection and finally derives
// the static network. Before a connection is attached its place and shape are
// checked against the layers it joins, so a loaded network never holds a
// connection that propagation or the derivatives could address out of
// bounds. Nothing is rolled back on a failure: the network keeps the layers
// appended so far and has no static network.
#include <algorithm>
#include <cstdint>
#include <cwchar>

#include <qennrt/factory/CQeNNLayerFactory.h>
#include <qennrt/factory/CQePluginLoader.h>
#include <qennrt/network/CQeNN.h>
#include <qennrt/persistence/QeRTArchive.h>
#include <qennrt/persistence/QeRecordIO.h>
#include <qennrt/persistence/QeTagArray.h>

using namespace QeRecordIO;

namespace {

constexpr const wchar_t* kStartTag = L"<StartQeNN>";
constexpr const wchar_t* kEndTag = L"<EndQeNN>";
// Characters read per string while scanning for the start tag, and of a
// layer type id; each buffer has one more for the terminator.
constexpr unsigned int kScanSize = 255;
constexpr unsigned int kTypeIdSize = 39;

// Fails unless every slot of conn, and its flag matrix when it has one, has
// the shape its scheme gives for a connection from source into sink: no
// elements when either side has no PEs, else sinkDim x sourceDim (full) or
// 1 x min(sinkDim, sourceDim) (corresponding).
void CheckShape(CQeConnection& conn, CQeConnSink& sink, CQeConnSource& source) {
  const int sinkDim = sink.GetSinkDim();
  const int sourceDim = source.GetSourceDim();
  int rows = 0;
  int cols = 0;
  if (sinkDim >= 1 && sourceDim >= 1) {
    const bool full = conn.GetConnectionScheme() == CQeConnection::FullConnection;
    rows = full ? sinkDim : 1;
    cols = full ? sourceDim : std::min(sinkDim, sourceDim);
  }
  for (int k = 0; k < conn.GetWeightDepth(); ++k) {
    const QeMathLA::matrix<double>& w = conn.GetWeightMatrix(k);
    if (w.Rows() != rows || w.Cols() != cols) Fail();
  }
  const QeMathLA::matrix<int>& flags = conn.GetAllConnectionFlags();
  const bool noFlags = flags.Rows() == 0 && flags.Cols() == 0;
  if (!noFlags && (flags.Rows() != rows || flags.Cols() != cols)) Fail();
}

}  // namespace

void CQeNN::Serialize(QeRTArchive& ar) {
  Serialize(ar, 1);
}

void CQeNN::Serialize(QeRTArchive& ar, int n) {
  Guarded([&] {
    CQePluginLoader::LoadPendingPlugins();

    if (ar.IsStoring()) {
      WriteTag(ar, kStartTag);
      ar << GetVersion();
      CQeBaseLayer::Serialize(ar);
      ar << GetPeriod();
      ar << m_tagArray;
      GetInScaleMult().Serialize(ar);
      GetInScaleBias().Serialize(ar);
      GetInInvScaleMult().Serialize(ar);
      GetInInvScaleBias().Serialize(ar);
      GetOutScaleMult().Serialize(ar);
      GetOutScaleBias().Serialize(ar);
      GetOutInvScaleMult().Serialize(ar);
      GetOutInvScaleBias().Serialize(ar);
      const int layers = GetNumLayers();
      ar << layers;
      for (int k = 0; k < layers; ++k) {
        CQeBaseLayer* layer = GetLayer(k);
        ar.WriteString(layer->GetId());
        layer->Serialize(ar);
      }
      const int rows = m_connections.Rows();
      const int cols = m_connections.Cols();
      ar << rows;
      ar << cols;
      int count = 0;
      for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
          if (m_connections(i, j)) ++count;
      ar << count;
      for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
          CQeConnection* conn = m_connections(i, j).get();
          if (conn == nullptr) continue;
          ar << i;
          ar << j;
          conn->Serialize(ar, n);
        }
      WriteTag(ar, kEndTag);
      return;
    }

    LoadScope load;
    NetworkNesting nesting;
    const std::int64_t chargedBefore = LoadScope::Charged();

    // Whatever strings come before the start tag are skipped.
    for (;;) {
      wchar_t buf[kScanSize + 1] = {};
      if (ar.ReadString(buf, kScanSize) == nullptr) Fail();
      if (std::wcscmp(buf, kStartTag) == 0) break;
    }
    ReadVersion(ar);
    CQeBaseLayer::Serialize(ar);
    ar >> m_period;
    ar >> m_tagArray;
    m_inScaleMult.Serialize(ar);
    m_inScaleBias.Serialize(ar);
    m_inInvScaleMult.Serialize(ar);
    m_inInvScaleBias.Serialize(ar);
    m_outScaleMult.Serialize(ar);
    m_outScaleBias.Serialize(ar);
    m_outInvScaleMult.Serialize(ar);
    m_outInvScaleBias.Serialize(ar);

    const int layers = ReadCount(ar, kMaxLayers);
    EraseLayers();
    // The connection matrix: layers x layers pointers, rebuilt on every append.
    LoadScope::Charge(std::int64_t{layers} * layers *
                      static_cast<std::int64_t>(sizeof(ConnectionPtr)));
    for (int k = 0; k < layers; ++k) {
      wchar_t id[kTypeIdSize + 1] = {};
      ar.ReadString(id, kTypeIdSize);
      LayerPtr layer(theLayerFactory.CreateNewLayer(id));
      if (!layer) Fail();
      layer->Serialize(ar);
      // A network without layers has neither a sink nor a source side, so it
      // cannot stand in another network.
      const CQeNN* nested = dynamic_cast<const CQeNN*>(layer.get());
      if (nested != nullptr && nested->GetNumLayers() == 0) Fail();
      AppendLayer(layer);
    }

    int rows = 0;
    int cols = 0;
    ar >> rows;
    ar >> cols;
    if (rows != layers || cols != layers) Fail();
    const int count = ReadCount(ar, layers * layers);
    m_connections = QeMathLA::matrix<ConnectionPtr>(layers, layers);
    for (int c = 0; c < count; ++c) {
      ConnectionPtr conn(new CQeConnection());
      int i = 0;
      int j = 0;
      ar >> i;
      ar >> j;
      if (i < 0 || i >= layers || j < 0 || j >= layers) Fail();
      if (m_connections(i, j)) Fail();  // each pair holds one connection
      conn->Serialize(ar, n);
      CQeBaseLayer* sink = GetLayer(i);
      CQeBaseLayer* source = GetLayer(j);
      CheckShape(*conn, *sink, *source);
      CreateConnection(conn, i, j);
    }
    ExpectTag(ar, kEndTag);

    // A dynamic network's static form clones every layer (nested networks
    // in their static form) and builds a gain for each self-fed layer.
    if (IsDynamic()) {
      std::int64_t bytes = LoadScope::Charged() - chargedBefore;
      for (int i = 0; i < layers; ++i) {
        CQeConnection* self = m_connections(i, i).get();
        if (self == nullptr) continue;
        const QeMathLA::matrix<double>& w = self->GetWeightMatrix(0);
        const std::int64_t n2 = std::int64_t{w.Rows()} * w.Cols();
        const std::int64_t pes = GetLayer(i)->GetSourceDim();
        bytes += (4 * n2 + 16 * pes) * static_cast<std::int64_t>(sizeof(double));
      }
      LoadScope::Charge(bytes);
    }
    CreateStatic();
  });
}

// Both directions call the network's virtual Serialize(ar).
QeRTArchive& operator<<(QeRTArchive& ar, CQeNN& net) {
  net.Serialize(ar);
  return ar;
}
QeRTArchive& operator>>(QeRTArchive& ar, CQeNN& net) {
  net.Serialize(ar);
  return ar;
}
