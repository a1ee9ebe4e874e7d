// Text dumps of the network elements.
//
// The width argument right-aligns the dump's own numbers (PE count,
// coefficients, regularization factor); matrix elements always take 10
// characters. Precision and format flags are the stream's.
#include <iomanip>
#include <ostream>

#include <qennrt/elements/CQeBaseLayer.h>
#include <qennrt/elements/CQeConnection.h>
#include <qennrt/elements/CQeLayer.h>
#include <qennrt/elements/CQeRybLayer.h>
#include <qennrt/elements/CQeSigmoidLayer.h>
#include <qennrt/elements/CQeTanhLayer.h>
#include <qennrt/persistence/QeDumpIO.h>

void CQeBaseLayer::print(std::ostream& os, int) {
  if (IsConstant()) os << "Constant\n";
}

void CQeLayer::print(std::ostream& os, int width) {
  os << "*** Start of " << GetId() << " ***\n";
  CQeBaseLayer::print(os, width);
  os << "Number PEs:\t" << std::setw(width) << GetNumPEs() << "\n";
  os << "*** End of " << GetId() << " ***\n";
}

void CQeSigmoidLayer::print(std::ostream& os, int width) {
  CQeLayer::print(os, width);
}

void CQeTanhLayer::print(std::ostream& os, int width) {
  CQeLayer::print(os, width);
}

// The coefficients follow the layer's end line, on one line of their own.
void CQeRybLayer::print(std::ostream& os, int width) {
  CQeLayer::print(os, width);
  os << "Linear Coeff:\t" << std::setw(width) << m_linearCoeff;
  os << "Non-linear Coeff:\t" << std::setw(width) << m_nonLinCoeff << "\n";
}

void CQeConnection::print(std::ostream& os, int width) {
  os << "*** Start of Connection ***\n";
  if (m_scheme == CorrespondingConnection) os << "Corresponding Connections\n";
  os << "Regularization:\t" << std::setw(width) << m_regularizationFactor;
  os << "\nCurrent Weights:\n";
  if (m_weights.size > 0) QeDumpIO::WriteElementLines(os, m_weights[0]);
  // The first row of flags stands on the label's line.
  if (m_flags.Rows() >= 1 && m_flags.Cols() >= 1) {
    os << "Connection Flags:";
    QeDumpIO::WriteElementLines(os, m_flags);
  }
  os << "*** End of Connection ***\n";
}

// Every dump starts at the default width of 10.
std::ostream& operator<<(std::ostream& os, CQeBaseLayer& layer) {
  layer.print(os, 10);
  return os;
}
std::ostream& operator<<(std::ostream& os, CQeLayer& layer) {
  layer.print(os, 10);
  return os;
}
std::ostream& operator<<(std::ostream& os, CQeSigmoidLayer& layer) {
  layer.print(os, 10);
  return os;
}
std::ostream& operator<<(std::ostream& os, CQeTanhLayer& layer) {
  layer.print(os, 10);
  return os;
}
std::ostream& operator<<(std::ostream& os, CQeRybLayer& layer) {
  layer.print(os, 10);
  return os;
}
std::ostream& operator<<(std::ostream& os, CQeConnection& connection) {
  connection.print(os, 10);
  return os;
}
