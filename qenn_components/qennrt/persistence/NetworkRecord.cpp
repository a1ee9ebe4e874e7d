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
#include <string>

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
// Signature and format version, which every storing archive writes first.
constexpr std::int64_t kArchiveHeaderBytes = 12;

std::string Pair(int i, int j) {
  // Built by appending: GCC 12 misreads a chain of + on a literal first
  // operand as an overlapping copy (-Wrestrict).
  std::string s(1, '(');
  s.append(std::to_string(i)).append(", ").append(std::to_string(j)).push_back(')');
  return s;
}

std::string Shape(int rows, int cols) {
  return std::to_string(rows) + " x " + std::to_string(cols);
}

// Fails unless every slot of a loaded conn, and its flag matrix when it has
// one, has the shape its scheme gives for a connection from source into sink
// (ConnectionShape). A store checks the same in the connection's record.
void CheckShape(QeRTArchive& ar, CQeConnection& conn, CQeConnSink& sink, CQeConnSource& source,
                int i, int j) {
  int rows = 0;
  int cols = 0;
  ConnectionShape(conn.GetConnectionScheme() == CQeConnection::FullConnection, sink.GetSinkDim(),
                  source.GetSourceDim(), &rows, &cols);
  for (int k = 0; k < conn.GetWeightDepth(); ++k) {
    const QeMathLA::matrix<double>& w = conn.GetWeightMatrix(k);
    if (w.Rows() != rows || w.Cols() != cols)
      Damaged(ar, "connection " + Pair(i, j) + " has weights of " + Shape(w.Rows(), w.Cols()) +
                      " in slot " + std::to_string(k) + " where its layers give " +
                      Shape(rows, cols));
  }
  const QeMathLA::matrix<int>& flags = conn.GetAllConnectionFlags();
  const bool noFlags = flags.Rows() == 0 && flags.Cols() == 0;
  if (!noFlags && (flags.Rows() != rows || flags.Cols() != cols))
    Damaged(ar, "connection " + Pair(i, j) + " has flags of " + Shape(flags.Rows(), flags.Cols()) +
                    " where its layers give " + Shape(rows, cols));
}

// A network without layers has neither a sink nor a source side, so it
// cannot stand in another network.
void CheckNested(QeRTArchive& ar, const CQeBaseLayer& layer, int k) {
  const CQeNN* nested = dynamic_cast<const CQeNN*>(&layer);
  if (nested != nullptr && nested->GetNumLayers() == 0)
    Fail(ar, QeArchiveError::BadRecord,
         (ar.IsStoring() ? "" : "damaged: ") + std::string("layer ") + std::to_string(k) +
             " is a network without layers");
}

// The decomposition work of a steady-state gain of rows x cols weights: a
// one-row gain is an element-wise formula, any other a pseudo-inverse.
std::int64_t GainWork(int rows, int cols) {
  if (rows <= 1) return 0;
  const std::int64_t small = std::min(rows, cols);
  return std::int64_t{rows} * cols * small;
}

[[noreturn]] void UnknownLayerType(QeRTArchive& ar, const wchar_t* id) {
  const std::string name = QeRecord::Printable(id);
  const bool polynomial = std::wcsncmp(id, L"CQePoly", 7) == 0;
  // The layer library's types are registered by the host itself; this
  // library never links it, so it can only say which call was missing.
  const bool rectifier =
      std::wcscmp(id, L"CQeReluLayer") == 0 || std::wcscmp(id, L"CQeLeakyReluLayer") == 0;
  const char* advice = polynomial  ? " (is libqemo_polnet.so installed?)"
                       : rectifier ? " (provided by libqemo_layers.so: call "
                                     "qennlayers::RegisterLayerTypes() before loading)"
                                   : "";
  Fail(ar, QeArchiveError::UnknownLayerType, "unknown layer type " + name + advice);
}

// Charged in both directions at the end of the record: a load derives the
// static network of a dynamic network right after it (CreateStatic), cloning
// every layer (nested networks in their static form) and building a gain
// for each self-fed layer of the whole subtree.
void ChargeStaticForm(QeRTArchive& ar, CQeNN& net, NetworkNesting& nesting) {
  const int layers = net.GetNumLayers();
  for (int i = 0; i < layers; ++i) {
    CQeConnection* self = net.GetConnection(i, i);
    if (self == nullptr) continue;
    const QeMathLA::matrix<double>& w = self->GetWeightMatrix(0);
    const std::int64_t n2 = std::int64_t{w.Rows()} * w.Cols();
    const std::int64_t pes = net.GetLayer(i)->GetSourceDim();
    // The gain, its decomposition's work space and the sub-network's layers.
    nesting.AddGain(GainWork(w.Rows(), w.Cols()),
                    (4 * n2 + 16 * pes) * static_cast<std::int64_t>(sizeof(double)));
  }
  if (net.IsDynamic()) nesting.ChargeStaticForm(ar);
}

// The connection matrix: layers x layers pointers, rebuilt on every append.
void ChargeConnectionMatrix(QeRTArchive& ar, int layers) {
  RecordScope::Charge(ar, std::int64_t{layers} * layers *
                              static_cast<std::int64_t>(sizeof(boost::shared_ptr<CQeConnection>)));
}

}  // namespace

void CQeNN::Serialize(QeRTArchive& ar) {
  Serialize(ar, 1);
}

void CQeNN::Serialize(QeRTArchive& ar, int n) {
  Guarded(ar, [&] {
    CQePluginLoader::LoadPendingPlugins();
    const QeArchiveLimits& limits = ar.GetLimits();

    if (ar.IsStoring()) {
      // The outermost network is stored once into a counting sink first, so
      // a network the limits refuse fails before its first item is written.
      if (RecordScope::Idle()) {
        QeArchiveLimits dryLimits = limits;
        dryLimits.maxArchiveBytes -= ar.GetByteCount() - kArchiveHeaderBytes;
        QeArchiveError::Reason reason = QeArchiveError::BadRecord;
        std::string message;
        if (!DryStore(*this, n, dryLimits, &reason, &message)) Fail(ar, reason, message);
      }
      RecordScope scope;
      NetworkNesting nesting(ar);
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
      CheckCount(ar, layers, limits.maxLayers, "layer count");
      ar << layers;
      ChargeConnectionMatrix(ar, layers);
      for (int k = 0; k < layers; ++k) {
        CQeBaseLayer* layer = GetLayer(k);
        ar.WriteString(layer->GetId());
        layer->Serialize(ar);
        CheckNested(ar, *layer, k);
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
          ConnectionPlace place(i, j);
          conn->Serialize(ar, n);
        }
      WriteTag(ar, kEndTag);
      ChargeStaticForm(ar, *this, nesting);
      nesting.Finish();
      return;
    }

    RecordScope scope;
    NetworkNesting nesting(ar);

    // Whatever strings come before the start tag are skipped.
    for (;;) {
      wchar_t buf[kScanSize + 1] = {};
      if (ar.ReadString(buf, kScanSize) == nullptr) Damaged(ar, "no network record in the archive");
      if (std::wcscmp(buf, kStartTag) == 0) break;
    }
    ReadVersion(ar, "network");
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

    const int layers = ReadCount(ar, limits.maxLayers, "layer count");
    EraseLayers();
    ChargeConnectionMatrix(ar, layers);
    for (int k = 0; k < layers; ++k) {
      wchar_t id[kTypeIdSize + 1] = {};
      ar.ReadString(id, kTypeIdSize);
      LayerPtr layer(theLayerFactory.CreateNewLayer(id));
      if (!layer) UnknownLayerType(ar, id);
      layer->Serialize(ar);
      CheckNested(ar, *layer, k);
      AppendLayer(layer);
    }

    int rows = 0;
    int cols = 0;
    ar >> rows;
    ar >> cols;
    if (rows != layers || cols != layers)
      Damaged(ar, "a connection matrix of " + Shape(rows, cols) + " for " + std::to_string(layers) +
                      " layers");
    int count = 0;
    ar >> count;
    if (count < 0 || count > layers * layers)
      Damaged(ar, std::to_string(count) + " connections for " + std::to_string(layers) + " layers");
    m_connections = QeMathLA::matrix<ConnectionPtr>(layers, layers);
    for (int c = 0; c < count; ++c) {
      ConnectionPtr conn(new CQeConnection());
      int i = 0;
      int j = 0;
      ar >> i;
      ar >> j;
      if (i < 0 || i >= layers || j < 0 || j >= layers)
        Damaged(ar,
                "connection " + Pair(i, j) + " outside the " + std::to_string(layers) + " layers");
      if (m_connections(i, j)) Damaged(ar, "a second connection at " + Pair(i, j));
      conn->Serialize(ar, n);
      CQeBaseLayer* sink = GetLayer(i);
      CQeBaseLayer* source = GetLayer(j);
      CheckShape(ar, *conn, *sink, *source, i, j);
      CreateConnection(conn, i, j);
    }
    ExpectTag(ar, kEndTag);

    ChargeStaticForm(ar, *this, nesting);
    CreateStatic();
    nesting.Finish();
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
