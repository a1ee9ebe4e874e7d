// Text dump of CQeNN.
//
// The network's own numbers (connection indices) take the width argument;
// every layer dumps itself with width 10, every connection with the width
// argument. The scaling sections write only their element lines, so an empty
// vector leaves nothing behind, not even a field width for the next text.
#include <iomanip>
#include <ostream>

#include <qennrt/network/CQeNN.h>
#include <qennrt/persistence/QeDumpIO.h>
#include <qennrt/persistence/QeTagArray.h>

namespace {

struct ScalingSection {
  const char* heading;
  QeMathLA::vector<double>& (CQeNN::*vector)();
};

const ScalingSection kScalingSections[] = {
    {"Input Scaling Multiplier:\n", &CQeNN::GetInScaleMult},
    {"Input Scaling Bias:\n", &CQeNN::GetInScaleBias},
    {"Input Inverse Scaling Multiplier:\n", &CQeNN::GetInInvScaleMult},
    {"Input Inverse Scaling Bias:\n", &CQeNN::GetInInvScaleBias},
    {"Output Scaling Multiplier:\n", &CQeNN::GetOutScaleMult},
    {"Output Scaling Bias:\n", &CQeNN::GetOutScaleBias},
    {"Output Inverse Scaling Multiplier:\n", &CQeNN::GetOutInvScaleMult},
    {"Output Inverse Scaling Bias:\n", &CQeNN::GetOutInvScaleBias},
};

constexpr int kLayerWidth = 10;

}  // namespace

void CQeNN::print(std::ostream& os, int width) {
  os << "*** Start of " << GetId() << " ***\n";
  CQeBaseLayer::print(os, width);
  os << "Sample Period: " << GetPeriod() << "\n";
  os << "Tag Array\n" << m_tagArray;
  for (const ScalingSection& section : kScalingSections) {
    os << section.heading;
    QeDumpIO::WriteElementLines(os, (this->*section.vector)());
  }
  const int layers = GetNumLayers();
  os << "Number of Layers:\t" << layers << "\n";
  for (int k = 0; k < layers; ++k) {
    os << "Layer " << k << "\n";
    GetLayer(k)->print(os, kLayerWidth);
  }
  for (int i = 0; i < layers; ++i)
    for (int j = 0; j < layers; ++j) {
      CQeConnection* conn = GetConnection(i, j);
      if (conn == nullptr) continue;
      os << "Destination Layer: " << std::setw(width) << i;
      os << "\nSource Layer: " << std::setw(width) << j << "\n";
      conn->print(os, width);
    }
  os << "*** End of " << GetId() << " ***\n";
}

std::ostream& operator<<(std::ostream& os, CQeNN& net) {
  net.print(os, 10);
  return os;
}
