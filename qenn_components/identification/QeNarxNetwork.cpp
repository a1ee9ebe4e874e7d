/*
 * Builds the NARX network layer by layer and explains its state-space view to the fit. The
 * constructor fixes the layer indices and wires delay and full connections through Connect, which
 * marks the layers that delays feed; InitialWeights uses those marks to leave the delays alone.
 * TrainedWeights and States take a model of this network and map its weights and state names back
 * to connections and lags, throwing std::logic_error when the two do not agree. The model must
 * hold the network's current weights when TrainedWeights is called.
 */
#include "QeNarxNetwork.h"

#include <control/CQeStateSpace.h>

#include <qennrt/elements/CQeConnection.h>
#include <qennrt/elements/CQeLayer.h>
#include <qennrt/elements/CQeRybLayer.h>
#include <qennrt/elements/CQeSigmoidLayer.h>
#include <qennrt/elements/CQeTanhLayer.h>
#include <qennrt/network/CQeNN.h>

#include <ident/CQeSplitMix64.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>

namespace qeident {

namespace {

constexpr int kBias = 1;

CQeBaseLayer* NewHidden(CQeNarxOptions::Activation a, int n) {
  switch (a) {
    case CQeNarxOptions::Activation::Sigmoid:
      return new CQeSigmoidLayer(n);
    case CQeNarxOptions::Activation::Ryb:
      return new CQeRybLayer(n);
    case CQeNarxOptions::Activation::Tanh:
      break;
  }
  return new CQeTanhLayer(n);
}

// The whole number in s[begin, end).
int Whole(const std::string& s, std::size_t begin, std::size_t end) {
  int v = 0;
  const auto r = std::from_chars(s.data() + begin, s.data() + end, v);
  if (r.ec != std::errc() || r.ptr != s.data() + end)
    throw std::logic_error("unexpected state name " + s);
  return v;
}

int Append(CQeNN& net, CQeBaseLayer* layer) {
  CQeNN::LayerPtr p(layer);
  net.AppendLayer(p);
  return net.GetNumLayers() - 1;
}

}  // namespace

QeNarxNetwork::QeNarxNetwork(int inputs, int outputs, const CQeNarxOptions& options)
    : m_inputs(inputs),
      m_outputs(outputs),
      m_outputLags(options.outputLags),
      m_inputLags(options.inputLags),
      m_net(new CQeNN()) {
  CQeNN& net = *m_net;
  // The input layer has to come first and the bias second: the regressor list uses index 0 for the
  // input, and kBias is 1.
  Append(net, new CQeLayer(inputs));
  auto* bias = new CQeLayer(1);
  bias->SetConstant(true);
  bias->GetSink(0)[0] = 1.0;
  bias->ForwardCalculate(0);
  Append(net, bias);

  // Delay lines: the longest lag first, so that each layer reads the next
  // one, which the evaluation has not yet reached: its previous value.
  m_inputDelay.assign(static_cast<std::size_t>(m_inputLags), -1);
  for (int k = m_inputLags - 1; k >= 1; --k) m_inputDelay[k] = Append(net, new CQeLayer(inputs));
  if (m_inputLags >= 2) m_copy = Append(net, new CQeLayer(inputs));
  m_outputDelay.assign(static_cast<std::size_t>(m_outputLags) + 1, -1);
  for (int k = m_outputLags; k >= 1; --k) m_outputDelay[k] = Append(net, new CQeLayer(outputs));
  std::vector<int> hidden;
  for (int n : options.hidden) hidden.push_back(Append(net, NewHidden(options.activation, n)));
  m_output = Append(net, new CQeLayer(outputs));
  m_delayInto.assign(static_cast<std::size_t>(net.GetNumLayers()), 0);

  // With NU 3 and NY 2, layers 2 and 3 are the input delays of 2 and 1, layer 4 the copy, layers 5
  // and 6 the output delays of 2 and 1. Layer 3 reads 4 and layer 2 reads 3, one evaluation late,
  // while the copy reads layer 0 in the same evaluation.
  if (m_copy >= 0) {
    Connect(m_copy, 0, true);
    Connect(m_inputDelay[1], m_copy, true);
    for (int k = 2; k < m_inputLags; ++k) Connect(m_inputDelay[k], m_inputDelay[k - 1], true);
  }
  Connect(m_outputDelay[1], m_output, true);
  for (int k = 2; k <= m_outputLags; ++k) Connect(m_outputDelay[k], m_outputDelay[k - 1], true);

  // The regressors, in layer order.
  std::vector<int> regressors{0};
  for (int k = m_inputLags - 1; k >= 1; --k) regressors.push_back(m_inputDelay[k]);
  for (int k = m_outputLags; k >= 1; --k) regressors.push_back(m_outputDelay[k]);
  // Without hidden layers the output reads the regressors and the bias directly. With them it
  // reads the last hidden layer as well, and the direct regressor connections are kept.
  if (hidden.empty()) {
    for (int r : regressors) Connect(m_output, r, false);
    Connect(m_output, kBias, false);
    return;
  }
  for (int r : regressors) Connect(hidden.front(), r, false);
  Connect(hidden.front(), kBias, false);
  for (std::size_t h = 1; h < hidden.size(); ++h) {
    Connect(hidden[h], hidden[h - 1], false);
    Connect(hidden[h], kBias, false);
  }
  Connect(m_output, hidden.back(), false);
  Connect(m_output, kBias, false);
  for (int r : regressors) Connect(m_output, r, false);
}

// i is the destination layer and j the source. The constant weight 1 lets a delay pass its values
// on unchanged.
void QeNarxNetwork::Connect(int i, int j, bool delay) {
  CQeNN& net = *m_net;
  net.CreateConnection(
      i, j, CQeConnection::DerivativeDepth,
      delay ? CQeConnection::CorrespondingConnection : CQeConnection::FullConnection);
  if (delay) {
    net.GetConnection(i, j)->Constant(CQeConnection::WeightsSlot, 1.0);
    m_delayInto[static_cast<std::size_t>(i)] = 1;
  }
}

int QeNarxNetwork::StartRows() const {
  // NY 2 and NU 4 give max(2, 3) = 3. The current input comes from the predicted row itself, so NU
  // input lags reach back NU - 1 rows.
  return std::max(m_outputLags, m_inputLags - 1);
}

void QeNarxNetwork::InitialWeights(std::uint64_t seed) {
  CQeNN& net = *m_net;
  // The loop order decides which draw goes to which weight, so changing it changes the network
  // that a given seed produces.
  CQeSplitMix64 gen(seed);
  const int n = net.GetNumLayers();
  for (int i = 0; i < n; ++i) {
    if (m_delayInto[static_cast<std::size_t>(i)]) continue;
    int fanIn = 0;
    for (int j = 0; j < n; ++j)
      if (net.GetConnection(i, j) != nullptr) fanIn += net.GetLayer(j)->GetSourceDim();
    if (fanIn == 0) continue;
    // With 2 inputs, NU 3, 1 output and NY 2, the first hidden layer is fed by 6 + 2 + 1 = 9 PEs,
    // bias included, and draws within 1/3.
    const double limit = 1.0 / std::sqrt(static_cast<double>(fanIn));
    for (int j = 0; j < n; ++j) {
      CQeConnection* c = net.GetConnection(i, j);
      if (c == nullptr) continue;
      QeMathLA::matrix<double>& w = c->GetWeightMatrix(CQeConnection::WeightsSlot);
      for (int r = 0; r < w.Rows(); ++r)
        for (int k = 0; k < w.Cols(); ++k) w(r, k) = gen.Uniform(-limit, limit);
    }
  }
}

std::vector<char> QeNarxNetwork::TrainedWeights(const CQeStateSpace& model) const {
  CQeNN& net = *m_net;
  std::vector<char> trained;
  std::vector<double> expected;
  const int n = net.GetNumLayers();
  // The order in which evaluation propagates the connections.
  for (int i = 1; i < n; ++i) {
    if (net.GetLayer(i)->IsConstant()) continue;
    for (int j = 0; j < n; ++j) {
      CQeConnection* c = net.GetConnection(i, j);
      if (c == nullptr) continue;
      const bool delay = c->GetConnectionScheme() == CQeConnection::CorrespondingConnection;
      const QeMathLA::matrix<double>& w = c->GetWeightMatrix(CQeConnection::WeightsSlot);
      for (int r = 0; r < w.Rows(); ++r)
        for (int k = 0; k < w.Cols(); ++k) {
          trained.push_back(delay ? 0 : 1);
          expected.push_back(w(r, k));
        }
    }
  }
  std::vector<double> actual(static_cast<std::size_t>(model.NumWeights()));
  model.GetWeights(actual);
  // The order is recognised by the values themselves, which is why the weights must be drawn
  // before this call: equal weights would look the same in any order.
  if (actual != expected)
    throw std::logic_error("the state-space model's weights do not follow the NARX network");
  return trained;
}

std::vector<StateEntry> QeNarxNetwork::States(const CQeStateSpace& model) const {
  std::vector<StateEntry> states;
  for (const std::string& name : model.StateNames()) {
    // "L<i>.<pe>": the network has no nested networks.
    const std::size_t dot = name.find('.');
    if (name.size() < 4 || name[0] != 'L' || dot == std::string::npos)
      throw std::logic_error("unexpected state name " + name);
    const int layer = Whole(name, 1, dot);
    StateEntry e;
    e.channel = Whole(name, dot + 1, name.size());
    if (layer == m_output) {
      e.output = true;
      e.lag = 1;
    } else if (layer == m_copy) {
      e.lag = 1;
    } else {
      const auto in = std::find(m_inputDelay.begin(), m_inputDelay.end(), layer);
      const auto out = std::find(m_outputDelay.begin(), m_outputDelay.end(), layer);
      if (in != m_inputDelay.end()) {
        // A state is what the layer held after the step before. There m_inputDelay[1] was u(t-1),
        // which is u(t-2) seen from the current step, so index 1 gives lag 2.
        e.lag = static_cast<int>(in - m_inputDelay.begin()) + 1;
      } else if (out != m_outputDelay.end()) {
        e.output = true;
        e.lag = static_cast<int>(out - m_outputDelay.begin()) + 1;
      } else {
        throw std::logic_error("unexpected state layer in " + name);
      }
    }
    states.push_back(e);
  }
  // Two inputs and one output with NU 3 and NY 2 need 1 * 2 + 2 * 2 = 6 states. The delay layers
  // of the longest lag add none, since no other delay layer reads them.
  if (static_cast<int>(states.size()) != m_outputs * m_outputLags + m_inputs * (m_inputLags - 1))
    throw std::logic_error("the state-space model's states do not follow the NARX network");
  return states;
}

}  // namespace qeident
