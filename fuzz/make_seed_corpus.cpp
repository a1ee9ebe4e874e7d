// Writes the fuzzer's seed corpus: one valid archive per corpus network
// (every layer kind, nesting, both schemes, flags, weight depths and slot
// counts), each also stored with every slot and with slot 0 only; networks
// of polynomial layers; and the largest networks the default archive limits
// allow, one limit at a time.
//
//   make_seed_corpus <folder>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <polnet/CQePolyLayer.h>
#include <qennrt/network/CQeNN.h>
#include <qennrt/persistence/QeArchiveLimits.h>

#include "ArchiveCorpus.h"
#include "PolynomialTypes.h"

namespace {

using qenn_test::AddLayer;

// Every degree in a chain, with a corresponding self-connection on one of
// them, so the static form builds a one-row gain of a polynomial layer.
void BuildPolynomials(CQeNN& net) {
  qenn_test::WeightSequence seq;
  AddLayer(net, new CQeLayer(2));
  CQePolyLayer* layers[] = {new CQePoly1Layer(3), new CQePoly2Layer(3), new CQePoly3Layer(2),
                            new CQePoly4Layer(2), new CQePoly5Layer(1), new CQePoly6Layer(2),
                            new CQePoly7Layer(2), new CQePoly8Layer(3), new CQePoly9Layer(1)};
  int k = 0;
  for (CQePolyLayer* layer : layers) {
    for (int c = 0; c <= layer->GetDegree(); ++c) layer->SetCoeff(c, seq.Next());
    AddLayer(net, layer);
    ++k;
    qenn_test::Connect(net, k, k - 1, 4, CQeConnection::FullConnection, seq);
  }
  qenn_test::Connect(net, 3, 3, 4, CQeConnection::CorrespondingConnection, seq, 0.25);
}

// Polynomial layers inside a nested network, fed back from the output.
void BuildNestedPolynomials(CQeNN& net) {
  qenn_test::WeightSequence seq;
  auto* inner = new CQeNN();
  AddLayer(*inner, new CQePoly3Layer(2));
  AddLayer(*inner, new CQePoly2Layer(2));
  qenn_test::Connect(*inner, 1, 0, 4, CQeConnection::FullConnection, seq);
  AddLayer(net, new CQeLayer(2));
  AddLayer(net, inner);
  AddLayer(net, new CQePoly5Layer(1));
  qenn_test::Connect(net, 1, 0, 4, CQeConnection::FullConnection, seq);
  qenn_test::Connect(net, 2, 1, 4, CQeConnection::FullConnection, seq);
  qenn_test::Connect(net, 1, 2, 4, CQeConnection::FullConnection, seq, 0.1);
}

const QeArchiveLimits kLimits;

void BuildMostLayers(CQeNN& net) {
  for (int k = 0; k < kLimits.maxLayers; ++k) {
    AddLayer(net, new CQeLayer(1));
    if (k > 0) net.CreateConnection(k, k - 1, 1, CQeConnection::FullConnection);
  }
}

CQeNN* DeepestNesting(int levels) {
  auto* net = new CQeNN();
  AddLayer(*net,
           levels == 1 ? static_cast<CQeBaseLayer*>(new CQeLayer(2)) : DeepestNesting(levels - 1));
  return net;
}

void BuildDeepestNesting(CQeNN& net) {
  AddLayer(net, new CQeLayer(2));
  AddLayer(net, DeepestNesting(kLimits.maxNesting - 1));
  net.CreateConnection(1, 0, 1, CQeConnection::CorrespondingConnection);
}

void BuildWidestLayer(CQeNN& net) {
  AddLayer(net, new CQeLayer(kLimits.maxPEs));
}

// Three layers of the widest kind: 192 of the 256 MiB a load may build from
// counts alone (a fourth would pass the limit).
void BuildMostUncarried(CQeNN& net) {
  for (int k = 0; k < 3; ++k) AddLayer(net, new CQeLayer(kLimits.maxPEs));
}

// Every slot of the deepest connection, stored with the network.
void BuildDeepestSlots(CQeNN& net) {
  qenn_test::WeightSequence seq;
  AddLayer(net, new CQeLayer(2));
  AddLayer(net, new CQeLayer(2));
  qenn_test::Connect(net, 1, 0, kLimits.maxWeightDepth, CQeConnection::FullConnection, seq);
}

// The gain work bound used up by one self-fed full connection.
void SelfFed(CQeNN& net, int pes) {
  qenn_test::WeightSequence seq;
  AddLayer(net, new CQeLayer(1));
  AddLayer(net, new CQeLayer(pes));
  qenn_test::Connect(net, 1, 0, 1, CQeConnection::FullConnection, seq);
  qenn_test::Connect(net, 1, 1, 1, CQeConnection::FullConnection, seq, 1.0 / pes);
}

// ... and by a smaller one derived again at every level of nesting:
// 16 x n^3 within maxSelfFedPEs^3.
void NestedSelfFed(CQeNN& net, int pes) {
  CQeNN* inner = new CQeNN();
  SelfFed(*inner, pes);
  for (int level = 2; level < kLimits.maxNesting; ++level) {
    auto* outer = new CQeNN();
    AddLayer(*outer, inner);
    inner = outer;
  }
  AddLayer(net, inner);
}

// The gain bound of the default limits, and of the fuzzer's (96 PEs), which
// the fuzzer loads in full.
void BuildLargestSelfFed(CQeNN& net) {
  SelfFed(net, kLimits.maxSelfFedPEs);
}
void BuildNestedSelfFed(CQeNN& net) {
  NestedSelfFed(net, 152);
}
void BuildFuzzLargestSelfFed(CQeNN& net) {
  SelfFed(net, 96);
}
void BuildFuzzNestedSelfFed(CQeNN& net) {
  NestedSelfFed(net, 38);
}

struct Seed {
  const char* name;
  std::function<void(CQeNN&)> build;
  int slots = 1;  // as Serialize(ar, slots) stores them
};

const Seed kSeeds[] = {
    {"polynomials", BuildPolynomials},
    {"polynomials_nested_feedback", BuildNestedPolynomials},
    {"limit_layers", BuildMostLayers},
    {"limit_nesting", BuildDeepestNesting},
    {"limit_pes", BuildWidestLayer},
    {"limit_uncarried", BuildMostUncarried},
    {"limit_weight_depth", BuildDeepestSlots, 0},
    {"limit_self_fed", BuildLargestSelfFed},
    {"limit_self_fed_nested", BuildNestedSelfFed},
    {"fuzz_limit_self_fed", BuildFuzzLargestSelfFed},
    {"fuzz_limit_self_fed_nested", BuildFuzzNestedSelfFed},
};

bool Write(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (out) return true;
  std::fprintf(stderr, "make_seed_corpus: cannot write %s\n", path.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  qenn_fuzz::RegisterPolynomialTypes();
  const std::string folder = argv[1];
  int written = 0;
  for (const qenn_test::CorpusNetwork& c : qenn_test::CorpusNetworks()) {
    for (int n : {c.n, 0, 1}) {
      CQeNN net;
      c.build(net);
      const std::string path = folder + "/" + c.name + "_n" + std::to_string(n < 0 ? 0 : n);
      if (!Write(path, qenn_test::StoreNetwork(net, n))) return 1;
      ++written;
    }
  }
  for (const Seed& s : kSeeds) {
    CQeNN net;
    s.build(net);
    std::string why;
    if (!kLimits.Admits(net, &why, s.slots)) {
      std::fprintf(stderr, "make_seed_corpus: %s is beyond the limits: %s\n", s.name, why.c_str());
      return 1;
    }
    if (!Write(folder + "/" + s.name, qenn_test::StoreNetwork(net, s.slots))) return 1;
    ++written;
  }
  std::printf("make_seed_corpus: %d archives in %s\n", written, folder.c_str());
  return 0;
}
