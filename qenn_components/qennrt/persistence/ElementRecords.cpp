// Archive records of the network elements: base layer, layers, connection.
//
// Each record is its start tag, its version, its items and its end tag
// (docs/archive-format.md). A derived layer's record holds its base class's
// record in place; CQeSigmoidLayer and CQeTanhLayer have no record of their
// own, so inside a network only the type id in front tells them apart.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <qennrt/elements/CQeBaseLayer.h>
#include <qennrt/elements/CQeConnection.h>
#include <qennrt/elements/CQeLayer.h>
#include <qennrt/elements/CQeRybLayer.h>
#include <qennrt/elements/CQeSigmoidLayer.h>
#include <qennrt/elements/CQeTanhLayer.h>
#include <qennrt/persistence/QeRTArchive.h>
#include <qennrt/persistence/QeRecordIO.h>

using namespace QeRecordIO;

namespace {

// Storage a layer or connection load builds from counts alone, charged in
// both directions (QeRecordIO.h).
void ChargeLayerVectors(QeRTArchive& ar, int pes) {
  // Eight vectors of pes doubles, none of them carried by the archive.
  RecordScope::Charge(ar, std::int64_t{8} * pes * static_cast<std::int64_t>(sizeof(double)));
}

void ChargeSlotVector(QeRTArchive& ar, int depth) {
  RecordScope::Charge(
      ar, std::int64_t{depth} * static_cast<std::int64_t>(sizeof(QeMathLA::matrix<double>)));
}

void ChargeZeroSlot(QeRTArchive& ar, int rows, int cols) {
  RecordScope::Charge(ar, std::int64_t{rows} * cols * static_cast<std::int64_t>(sizeof(double)));
}

// Only the two schemes have weights that propagation and the derivatives
// can address.
void CheckScheme(QeRTArchive& ar, int scheme) {
  if (scheme != CQeConnection::FullConnection && scheme != CQeConnection::CorrespondingConnection)
    Damaged(ar, "connection scheme " + std::to_string(scheme) + " is neither 0 nor 1");
}

// A store refuses weights that a load would refuse: every slot the load
// will hold (the stored ones, and the rest in slot 0's shape) and the flag
// matrix, if any, must have the shape the two layers give.
void CheckStoredShapes(QeRTArchive& ar, CQeConnection& conn, const QeMathLA::matrix<double>* stored,
                       int m, const QeMathLA::matrix<int>& flags) {
  CQeConnSink* sink = conn.GetSink();
  CQeConnSource* source = conn.GetSource();
  if (sink == nullptr || source == nullptr) return;  // stored alone, outside a network
  int rows = 0;
  int cols = 0;
  ConnectionShape(conn.GetConnectionScheme() == CQeConnection::FullConnection, sink->GetSinkDim(),
                  source->GetSourceDim(), &rows, &cols);
  for (int k = 0; k < m; ++k)
    if (stored[k].Rows() != rows || stored[k].Cols() != cols)
      Fail(ar, QeArchiveError::BadRecord,
           ConnectionPlace::Name() + " has weights of " + std::to_string(stored[k].Rows()) + " x " +
               std::to_string(stored[k].Cols()) + " in slot " + std::to_string(k) +
               " where its layers give " + std::to_string(rows) + " x " + std::to_string(cols));
  const bool noFlags = flags.Rows() == 0 && flags.Cols() == 0;
  if (!noFlags && (flags.Rows() != rows || flags.Cols() != cols))
    Fail(ar, QeArchiveError::BadRecord,
         ConnectionPlace::Name() + " has flags of " + std::to_string(flags.Rows()) + " x " +
             std::to_string(flags.Cols()) + " where its layers give " + std::to_string(rows) +
             " x " + std::to_string(cols));
}

// A connection always has at least one slot.
void CheckWeightDepth(QeRTArchive& ar, int depth) {
  if (depth < 1) Damaged(ar, "weight depth " + std::to_string(depth) + " below 1");
  CheckCount(ar, depth, ar.GetLimits().maxWeightDepth, "weight depth");
}

}  // namespace

void CQeBaseLayer::Serialize(QeRTArchive& ar) {
  Guarded(ar, [&] {
    if (ar.IsStoring()) {
      WriteTag(ar, L"<StartQeBaseLayer>");
      ar << GetVersion();
      ar << m_constant;
      WriteTag(ar, L"<EndQeBaseLayer>");
      return;
    }
    ExpectTag(ar, L"<StartQeBaseLayer>");
    ReadVersion(ar, "base layer");
    ar >> m_constant;
    ExpectTag(ar, L"<EndQeBaseLayer>");
  });
}

void CQeLayer::Serialize(QeRTArchive& ar) {
  Guarded(ar, [&] {
    RecordScope scope;
    const int maxPEs = ar.GetLimits().maxPEs;
    if (ar.IsStoring()) {
      const int pes = GetNumPEs();
      CheckCount(ar, pes, maxPEs, "PE count");
      WriteTag(ar, L"<StartQeLayer>");
      ar << GetVersion();
      CQeBaseLayer::Serialize(ar);
      ChargeLayerVectors(ar, pes);
      ar << pes;
      ar << GetSinkDepth();
      ar << GetSourceDepth();
      if (IsConstant()) GetSink(0).Serialize(ar);
      WriteTag(ar, L"<EndQeLayer>");
      return;
    }
    ExpectTag(ar, L"<StartQeLayer>");
    ReadVersion(ar, "layer");
    CQeBaseLayer::Serialize(ar);
    const int pes = ReadCount(ar, maxPEs, "PE count");
    ChargeLayerVectors(ar, pes);
    SetNumPEs(pes);
    // The depths are fixed by the class; the stored values are not used.
    int depth = 0;
    ar >> depth;
    ar >> depth;
    if (IsConstant()) {
      // Written element by element over the common length, the rest 0.0, as
      // SetSink would, but by assignment: adding into the cleared vector
      // would turn a stored -0.0 into +0.0.
      QeMathLA::vector<double> stored;
      stored.Serialize(ar);
      QeMathLA::vector<double>& netInput = GetSink(0);
      netInput.Fill(0.0);
      const int common = std::min(stored.size, netInput.size);
      for (int k = 0; k < common; ++k) netInput[k] = stored[k];
    }
    ExpectTag(ar, L"<EndQeLayer>");
  });
}

void CQeSigmoidLayer::Serialize(QeRTArchive& ar) {
  CQeLayer::Serialize(ar);
}

void CQeTanhLayer::Serialize(QeRTArchive& ar) {
  CQeLayer::Serialize(ar);
}

void CQeRybLayer::Serialize(QeRTArchive& ar) {
  Guarded(ar, [&] {
    QeRecord::Frame frame(ar, L"<StartQeRybLayer>", L"<EndQeRybLayer>", GetVersion());
    CQeLayer::Serialize(ar);
    QeRecord::Item(ar, m_linearCoeff);
    QeRecord::Item(ar, m_nonLinCoeff);
    frame.End();
  });
}

void CQeConnection::Serialize(QeRTArchive& ar, int n) {
  Guarded(ar, [&] {
    RecordScope scope;
    if (ar.IsStoring()) {
      // n slots when 1 <= n <= depth, else all of them.
      const int m = n >= 1 && n <= m_weightDepth ? n : m_weightDepth;
      CheckScheme(ar, static_cast<int>(m_scheme));
      CheckWeightDepth(ar, m_weightDepth);
      WriteTag(ar, L"<StartQeConnection>");
      ar << GetVersion();
      ar << static_cast<int>(m_scheme);
      ar << m_regularizationFactor;
      ar << m_weightDepth;
      ar << m;
      ChargeSlotVector(ar, m_weightDepth);
      // A connection whose Reconnect failed has no slot vector: its slots
      // are stored as empty matrices.
      std::vector<QeMathLA::matrix<double>> stored(static_cast<std::size_t>(m));
      for (int k = 0; k < m && k < m_weights.size; ++k) stored[k] = m_weights[k];
      CheckStoredShapes(ar, *this, stored.data(), m, m_flags);
      for (int k = 0; k < m; ++k) stored[k].Serialize(ar);
      // A load gives the slots the record does not carry slot 0's shape.
      for (int k = m; k < m_weightDepth; ++k)
        ChargeZeroSlot(ar, stored[0].Rows(), stored[0].Cols());
      m_flags.Serialize(ar);
      WriteTag(ar, L"<EndQeConnection>");
      return;
    }
    ExpectTag(ar, L"<StartQeConnection>");
    ReadVersion(ar, "connection");
    // Scheme and regularization factor are taken as they are read, so a
    // later fault leaves them loaded, like every other item read before it.
    int scheme = 0;
    ar >> scheme;
    CheckScheme(ar, scheme);
    m_scheme = static_cast<ConnectionScheme>(scheme);
    ar >> m_regularizationFactor;
    int depth = 0;
    ar >> depth;
    CheckWeightDepth(ar, depth);
    // A record never holds more slots than the connection has.
    int m = 0;
    ar >> m;
    if (m < 0 || m > depth)
      Damaged(ar, std::to_string(m) + " weight slots stored for a weight depth of " +
                      std::to_string(depth));

    // The weight depth changes only together with the slot vector, so slot
    // indices taken modulo the depth always stay inside it.
    ChargeSlotVector(ar, depth);
    QeMathLA::vector<QeMathLA::matrix<double>> slots(depth);
    CleanUp();
    m_weights = slots;
    m_weightDepth = depth;
    for (int k = 0; k < m; ++k) m_weights[k].Serialize(ar);
    // The slots the record does not carry take slot 0's shape, filled with
    // zeros.
    const int rows = m_weights[0].Rows();
    const int cols = m_weights[0].Cols();
    for (int k = m; k < depth; ++k) {
      ChargeZeroSlot(ar, rows, cols);
      m_weights[k] = QeMathLA::matrix<double>(rows, cols);
      m_weights[k].Fill(0.0);
    }
    m_flags.Serialize(ar);
    ExpectTag(ar, L"<EndQeConnection>");
  });
}

// Both directions call the same Serialize: the archive decides.
QeRTArchive& operator<<(QeRTArchive& ar, CQeBaseLayer& layer) {
  layer.Serialize(ar);
  return ar;
}
QeRTArchive& operator>>(QeRTArchive& ar, CQeBaseLayer& layer) {
  layer.Serialize(ar);
  return ar;
}
QeRTArchive& operator<<(QeRTArchive& ar, CQeLayer& layer) {
  layer.Serialize(ar);
  return ar;
}
QeRTArchive& operator>>(QeRTArchive& ar, CQeLayer& layer) {
  layer.Serialize(ar);
  return ar;
}
QeRTArchive& operator<<(QeRTArchive& ar, CQeSigmoidLayer& layer) {
  layer.Serialize(ar);
  return ar;
}
QeRTArchive& operator>>(QeRTArchive& ar, CQeSigmoidLayer& layer) {
  layer.Serialize(ar);
  return ar;
}
QeRTArchive& operator<<(QeRTArchive& ar, CQeTanhLayer& layer) {
  layer.Serialize(ar);
  return ar;
}
QeRTArchive& operator>>(QeRTArchive& ar, CQeTanhLayer& layer) {
  layer.Serialize(ar);
  return ar;
}
QeRTArchive& operator<<(QeRTArchive& ar, CQeRybLayer& layer) {
  layer.Serialize(ar);
  return ar;
}
QeRTArchive& operator>>(QeRTArchive& ar, CQeRybLayer& layer) {
  layer.Serialize(ar);
  return ar;
}
// A connection on its own keeps its weights only (slot 0).
QeRTArchive& operator<<(QeRTArchive& ar, CQeConnection& connection) {
  connection.Serialize(ar, 1);
  return ar;
}
QeRTArchive& operator>>(QeRTArchive& ar, CQeConnection& connection) {
  connection.Serialize(ar, 1);
  return ar;
}
