// The network of a NARX model and what the fit needs to know about it: which
// layer is which, which weights of the state-space view are trained, and
// which lag of which channel every state entry holds.
//
// The layout is the one CQeNarxIdentification.h describes. The delay
// connections are one-to-one with weight 1 and are never trained; every
// other connection is full and trained.
#pragma once

#include <ident/CQeNarxOptions.h>

#include <boost/shared_ptr.hpp>

#include <vector>

class CQeNN;
class CQeStateSpace;

namespace qeident {

// What one state entry holds: channel `channel` of the outputs (output
// true) or the inputs, `lag` samples before the step the state enters.
struct StateEntry {
  bool output = false;
  int channel = 0;
  int lag = 1;
};

class QeNarxNetwork {
 public:
  // A new network with zero weights, no scaling, no tags.
  QeNarxNetwork(int inputs, int outputs, const CQeNarxOptions& options);

  CQeNN& Net() { return *m_net; }
  const boost::shared_ptr<CQeNN>& Shared() const { return m_net; }

  // Draws every trained weight from the seed's generator: uniform within
  // +-1 / sqrt(the PEs feeding the destination layer), connections in row
  // order, each row-major.
  void InitialWeights(std::uint64_t seed);

  // For every weight of the model (its GetWeights order), whether the fit
  // changes it. Throws std::logic_error when the model's weights do not
  // follow the network's connections as expected.
  std::vector<char> TrainedWeights(const CQeStateSpace& model) const;

  // The meaning of every state entry of the model, from its state names.
  std::vector<StateEntry> States(const CQeStateSpace& model) const;

  // The larger of NY and NU - 1: the rows a sequence needs before its first
  // prediction.
  int StartRows() const;

 private:
  void Connect(int i, int j, bool delay);

  int m_inputs;
  int m_outputs;
  int m_outputLags;
  int m_inputLags;
  boost::shared_ptr<CQeNN> m_net;
  // Layer indices; m_inputDelay[k] holds u(t-k), m_outputDelay[k] y(t-k)
  // (index 0 unused), m_copy is -1 when NU is 1.
  std::vector<int> m_inputDelay;
  int m_copy = -1;
  std::vector<int> m_outputDelay;
  int m_output = 0;
  // Per layer index: the delay connections into it are not trained.
  std::vector<char> m_delayInto;
};

}  // namespace qeident
