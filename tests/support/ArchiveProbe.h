// Test-only: loads an archive that may be damaged or hostile, and checks
// that the load ends in one of the two allowed ways.
//
// Allowed: the load throws int -1 (Refused), or it succeeds (Loaded) and
// the network is whole: it stores again, that archive loads again and stores
// to the same bytes, and the network evaluates, computes a gradient, starts
// from its static network's steady state and dumps itself. Anything else
// (another thrown value, an exception of another type, a network that does
// not survive its own round trip) is reported by throwing ProbeFailure; a
// crash, leak or out-of-bounds access is for the sanitizers to report. Used
// by the persistence tests and the fuzzer.
#pragma once

#include <sstream>
#include <stdexcept>
#include <string>

#include <qennrt/mathla/QeMathLA.h>
#include <qennrt/network/CQeNN.h>

#include "ArchiveCorpus.h"

namespace qenn_test {

struct ProbeFailure : std::logic_error {
  using std::logic_error::logic_error;
};

enum class LoadOutcome { Refused, Loaded };

inline void ExerciseLoaded(CQeNN& net) {
  // Every slot, so the second load sees everything the first one produced.
  const std::string again = StoreNetwork(net, 0);
  CQeNN copy;
  try {
    LoadNetwork(copy, again);
  } catch (int e) {
    throw ProbeFailure("a loaded network stored an archive that does not load (" +
                       std::to_string(e) + ")");
  }
  if (StoreNetwork(copy, 0) != again)
    throw ProbeFailure("a loaded network does not store the same archive twice");

  if (net.GetStaticNN() == nullptr) throw ProbeFailure("no static network");
  std::ostringstream dump;
  dump << net;
  if (net.GetNumLayers() == 0) return;
  const int inputs = net.GetInputLayer()->GetSinkDim();
  QeMathLA::vector<double> x(inputs);
  for (int i = 0; i < inputs; ++i) x[i] = 0.25 * (i + 1);
  net.CalculateOutput(x);
  net.CalculateOutput(x);
  QeMathLA::vector<double> y;
  net.GetOutput(y);
  QeMathLA::vector<double> g(y.size);
  g.Fill(1.0);
  net.CalculateGradient(g, true);
  net.InitializeDynamics(x);  // through the static network
  net.CalculateOutput(x);
}

inline LoadOutcome ProbeArchive(const std::string& bytes) {
  CQeNN net;
  try {
    LoadNetwork(net, bytes);
  } catch (int e) {
    if (e != -1) throw ProbeFailure("a load threw int " + std::to_string(e));
    return LoadOutcome::Refused;
  }
  ExerciseLoaded(net);
  return LoadOutcome::Loaded;
}

}  // namespace qenn_test
