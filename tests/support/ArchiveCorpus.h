// Test-only: a corpus of networks and their stored archives.
//
// Each entry builds a network that exercises one part of the network record:
// every layer kind, constant layers with their net input, both connection
// schemes, flags, weight depths and slot counts, feedback and self-fed
// layers, nested networks, 0-PE layers, scaling vectors, tags and period.
// The tests load and damage these archives; the fuzzer's seed corpus is
// written from the same list. Weights come from a fixed sequence, never from
// rand(), so every archive is the same on every run.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <qennrt/elements/CQeConnection.h>
#include <qennrt/elements/CQeLayer.h>
#include <qennrt/elements/CQeRybLayer.h>
#include <qennrt/elements/CQeSigmoidLayer.h>
#include <qennrt/elements/CQeTanhLayer.h>
#include <qennrt/mathla/QeMathLA.h>
#include <qennrt/network/CQeNN.h>
#include <qennrt/persistence/QeRTArchive.h>
#include <qennrt/persistence/QeTagArray.h>

namespace qenn_test {

// A fixed sequence of doubles in [-0.5, 0.5), with a few values that a
// careless format would not keep: -0.0, a subnormal, a large magnitude.
class WeightSequence {
 public:
  double Next() {
    ++m_count;
    if (m_count % 17 == 0) return -0.0;
    if (m_count % 23 == 0) return 4.9406564584124654e-320;
    if (m_count % 29 == 0) return -1.0e300;
    m_state = m_state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(m_state >> 11) * (1.0 / 9007199254740992.0) - 0.5;
  }

 private:
  std::uint64_t m_state = 0x2545F4914F6CDD1DULL;
  int m_count = 0;
};

inline void FillSlot(QeMathLA::matrix<double>& m, WeightSequence& seq, double scale = 1.0) {
  for (int i = 0; i < m.Rows(); ++i)
    for (int j = 0; j < m.Cols(); ++j) {
      const double w = seq.Next();
      // Keep the huge value out of weights that evaluation uses.
      m(i, j) = (w > 1.0 || w < -1.0) ? 0.25 : w * scale;
    }
}

inline boost::shared_ptr<CQeBaseLayer> AddLayer(CQeNN& net, CQeBaseLayer* layer) {
  boost::shared_ptr<CQeBaseLayer> p(layer);
  net.AppendLayer(p);
  return p;
}

// A connection with every slot filled (slot 0 scaled small enough that
// feedback settles).
inline void Connect(CQeNN& net, int i, int j, int depth, CQeConnection::ConnectionScheme scheme,
                    WeightSequence& seq, double scale = 0.5) {
  net.CreateConnection(i, j, depth, scheme);
  CQeConnection* c = net.GetConnection(i, j);
  for (int k = 0; k < c->GetWeightDepth(); ++k)
    FillSlot(c->GetWeightMatrix(k), seq, k == 0 ? scale : 1.0);
}

inline void AddTags(CQeNN& net, std::initializer_list<const char*> tags) {
  QeTagArray t;
  for (const char* tag : tags) t.AddTag(tag);
  net.SetTagArray(t);
}

inline QeMathLA::vector<double> Vec(std::initializer_list<double> values) {
  QeMathLA::vector<double> v(static_cast<int>(values.size()));
  int k = 0;
  for (double x : values) v[k++] = x;
  return v;
}

struct CorpusNetwork {
  const char* name;
  int n;  // passed to Serialize(ar, n)
  std::function<void(CQeNN&)> build;
};

// input 3 -> tanh 5 -> sigmoid 4 -> identity 2, full, weight depth 6, input
// scaling from vectors, output scaling from samples, tags and a period.
inline void BuildMlp(CQeNN& net) {
  WeightSequence seq;
  AddLayer(net, new CQeLayer(3));
  AddLayer(net, new CQeTanhLayer(5));
  AddLayer(net, new CQeSigmoidLayer(4));
  AddLayer(net, new CQeLayer(2));
  Connect(net, 1, 0, 6, CQeConnection::FullConnection, seq);
  Connect(net, 2, 1, 6, CQeConnection::FullConnection, seq);
  Connect(net, 3, 2, 6, CQeConnection::FullConnection, seq);
  net.GetConnection(2, 1)->SetRegularizationFactor(0.125);
  QeMathLA::vector<double> mult = Vec({2.0, -0.5, 1.25});
  QeMathLA::vector<double> bias = Vec({0.1, 0.0, -3.0});
  net.SetInputScaling(mult, bias);
  QeMathLA::matrix<float> samples(4, 2);
  const float values[8] = {1.0f, 10.0f, 2.0f, 12.5f, 0.5f, 9.0f, 3.0f, 11.0f};
  for (int k = 0; k < 8; ++k) samples(k / 2, k % 2) = values[k];
  net.SetOutputScaling(samples);
  AddTags(net, {"FIC101.PV", "TIC7.SP", "LIC3.OUT", "Y1", "Y2"});
  net.SetPeriod(15);
}

// A constant tanh layer with its net input, a Ryb layer fed through a
// corresponding connection with its own coefficients, every slot stored.
inline void BuildRybCorrespondingConstant(CQeNN& net) {
  WeightSequence seq;
  AddLayer(net, new CQeLayer(3));
  boost::shared_ptr<CQeBaseLayer> constant = AddLayer(net, new CQeTanhLayer(2));
  constant->SetConstant(true);
  constant->GetSink(0)[0] = 0.75;
  constant->GetSink(0)[1] = -1.5;
  AddLayer(net, new CQeRybLayer(4, 0.7, -0.4));
  AddLayer(net, new CQeLayer(2));
  Connect(net, 2, 0, 6, CQeConnection::CorrespondingConnection, seq);
  Connect(net, 2, 1, 6, CQeConnection::FullConnection, seq);
  Connect(net, 3, 2, 6, CQeConnection::FullConnection, seq);
  Connect(net, 3, 1, 6, CQeConnection::FullConnection, seq);
  QeMathLA::vector<double> mult = Vec({0.5, 4.0});
  QeMathLA::vector<double> bias = Vec({1.0, -2.0});
  net.SetOutputScaling(mult, bias);
}

// Flags on a full and on a corresponding connection; three of six slots
// stored.
inline void BuildFlags(CQeNN& net) {
  WeightSequence seq;
  AddLayer(net, new CQeLayer(3));
  AddLayer(net, new CQeSigmoidLayer(3));
  AddLayer(net, new CQeTanhLayer(3));
  Connect(net, 1, 0, 6, CQeConnection::FullConnection, seq);
  Connect(net, 2, 1, 6, CQeConnection::CorrespondingConnection, seq);
  net.GetConnection(1, 0)->SetConnectionFlag(1, 2, CQeConnection::NotConnected);
  net.GetConnection(1, 0)->SetConnectionFlag(0, 0, CQeConnection::NotConnected);
  net.GetConnection(2, 1)->SetConnectionFlag(1, 1, CQeConnection::NotConnected);
}

// Self-fed layers (a full self-connection and a corresponding one) and a
// connection from the output back into a hidden layer.
inline void BuildDynamic(CQeNN& net) {
  WeightSequence seq;
  AddLayer(net, new CQeLayer(2));
  AddLayer(net, new CQeTanhLayer(3));
  AddLayer(net, new CQeLayer(2));
  Connect(net, 1, 0, 4, CQeConnection::FullConnection, seq);
  Connect(net, 2, 1, 4, CQeConnection::FullConnection, seq);
  Connect(net, 2, 2, 4, CQeConnection::FullConnection, seq, 0.3);
  Connect(net, 1, 1, 4, CQeConnection::CorrespondingConnection, seq, 0.3);
  Connect(net, 1, 2, 4, CQeConnection::FullConnection, seq, 0.2);
  AddTags(net, {"U1", "U2"});
  net.SetPeriod(1);
}

// A network nested two levels deep, one nested network dynamic; every slot
// of the outer connections stored (nested records always keep slot 0 only).
inline void BuildNested(CQeNN& net) {
  WeightSequence seq;
  CQeNN* inner = new CQeNN();
  AddLayer(*inner, new CQeLayer(2));
  AddLayer(*inner, new CQeTanhLayer(3));
  Connect(*inner, 1, 0, 4, CQeConnection::FullConnection, seq);
  Connect(*inner, 1, 1, 4, CQeConnection::CorrespondingConnection, seq, 0.3);
  inner->SetPeriod(5);

  CQeNN* deep = new CQeNN();
  CQeNN* deepest = new CQeNN();
  AddLayer(*deepest, new CQeSigmoidLayer(3));
  AddLayer(*deepest, new CQeRybLayer(3));
  Connect(*deepest, 1, 0, 1, CQeConnection::FullConnection, seq);
  AddLayer(*deep, deepest);
  AddLayer(*deep, new CQeLayer(2));
  Connect(*deep, 1, 0, 2, CQeConnection::FullConnection, seq);

  AddLayer(net, new CQeLayer(2));
  AddLayer(net, inner);
  AddLayer(net, deep);
  AddLayer(net, new CQeLayer(2));
  Connect(net, 1, 0, 6, CQeConnection::FullConnection, seq);
  Connect(net, 2, 1, 6, CQeConnection::FullConnection, seq);
  Connect(net, 3, 2, 6, CQeConnection::CorrespondingConnection, seq);
  AddTags(net, {"A", "B"});
}

// Layers with no PEs: their connections have no weights.
inline void BuildZeroPEs(CQeNN& net) {
  WeightSequence seq;
  AddLayer(net, new CQeLayer(2));
  AddLayer(net, new CQeLayer(0));
  AddLayer(net, new CQeSigmoidLayer(2));
  Connect(net, 1, 0, 4, CQeConnection::FullConnection, seq);
  Connect(net, 2, 1, 4, CQeConnection::CorrespondingConnection, seq);
  Connect(net, 2, 0, 4, CQeConnection::FullConnection, seq);
}

// Weight depths 1 and 9 with n above every depth: all slots stored.
inline void BuildDepths(CQeNN& net) {
  WeightSequence seq;
  AddLayer(net, new CQeRybLayer(2, 1.5, 0.25));
  boost::shared_ptr<CQeBaseLayer> c = AddLayer(net, new CQeLayer(2));
  c->SetConstant(true);
  c->GetSink(0)[0] = 3.0;
  c->GetSink(0)[1] = -0.0;
  AddLayer(net, new CQeTanhLayer(1));
  Connect(net, 2, 0, 1, CQeConnection::FullConnection, seq);
  Connect(net, 2, 1, 9, CQeConnection::FullConnection, seq);
  QeMathLA::vector<double> mult = Vec({3.0, 0.5});
  QeMathLA::vector<double> bias = Vec({-1.0});  // other length than mult: counts as zeros
  net.SetInputScaling(mult, bias);
}

inline std::vector<CorpusNetwork> CorpusNetworks() {
  return {
      {"empty", 1, [](CQeNN&) {}},
      {"mlp", 1, BuildMlp},
      {"ryb_corresponding_constant", 0, BuildRybCorrespondingConstant},
      {"flags", 3, BuildFlags},
      {"dynamic", 1, BuildDynamic},
      {"nested", -1, BuildNested},
      {"zero_pes", 1, BuildZeroPEs},
      {"depths", 99, BuildDepths},
  };
}

// The bytes of a closed archive holding net stored with Serialize(ar, n).
inline std::string StoreNetwork(CQeNN& net, int n = 1) {
  std::ostringstream out;
  {
    QeRTArchive ar(out);
    net.Serialize(ar, n);
    ar.Close();
  }
  return out.str();
}

inline void LoadNetwork(CQeNN& net, const std::string& bytes) {
  std::istringstream in(bytes);
  QeRTArchive ar(in);
  net.Serialize(ar);
}

struct CorpusArchive {
  std::string name;
  std::string bytes;
};

// gtest prints parameters by name.
inline void PrintTo(const CorpusNetwork& c, std::ostream* os) {
  *os << c.name;
}
inline void PrintTo(const CorpusArchive& a, std::ostream* os) {
  *os << a.name;
}

inline std::vector<CorpusArchive> CorpusArchives() {
  std::vector<CorpusArchive> out;
  for (const CorpusNetwork& c : CorpusNetworks()) {
    CQeNN net;
    c.build(net);
    out.push_back({c.name, StoreNetwork(net, c.n)});
  }
  return out;
}

}  // namespace qenn_test
