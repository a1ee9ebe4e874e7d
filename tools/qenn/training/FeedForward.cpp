/*
 * Turns a FeedForwardShape into a network ready for training, and converts activation names and
 * shapes to and from text. BuildFeedForward appends all layers first, because connections refer to
 * them by index, and then wires them. RandomizeWeights is a separate step that comes after it,
 * since it draws weights only for connections that already exist.
 */
#include "training/FeedForward.h"

#include <cstdlib>

#include <boost/shared_ptr.hpp>

#include <qennrt/elements/CQeConnection.h>
#include <qennrt/elements/CQeLayer.h>
#include <qennrt/elements/CQeRybLayer.h>
#include <qennrt/elements/CQeSigmoidLayer.h>
#include <qennrt/elements/CQeTanhLayer.h>
#include <qennrt/network/CQeNN.h>

namespace qenn_tool {

namespace {

CQeBaseLayer* NewHiddenLayer(Activation activation, int n) {
  switch (activation) {
    case Activation::Sigmoid:
      return new CQeSigmoidLayer(n);
    case Activation::Ryb:
      return new CQeRybLayer(n);
    case Activation::Tanh:
      break;
  }
  return new CQeTanhLayer(n);
}

void Append(CQeNN& net, CQeBaseLayer* layer) {
  CQeNN::LayerPtr p(layer);
  net.AppendLayer(p);
}

}  // namespace

bool ParseActivation(std::string_view name, Activation& activation) {
  if (name == "tanh") {
    activation = Activation::Tanh;
  } else if (name == "sigmoid") {
    activation = Activation::Sigmoid;
  } else if (name == "ryb") {
    activation = Activation::Ryb;
  } else {
    // The caller's activation is left untouched when the name is not recognised.
    return false;
  }
  return true;
}

const char* ActivationName(Activation activation) {
  switch (activation) {
    case Activation::Sigmoid:
      return "sigmoid";
    case Activation::Ryb:
      return "ryb";
    case Activation::Tanh:
      break;
  }
  return "tanh";
}

std::unique_ptr<CQeNN> BuildFeedForward(const FeedForwardShape& shape) {
  auto net = std::make_unique<CQeNN>();
  Append(*net, new CQeLayer(shape.inputs));

  auto* bias = new CQeLayer(1);
  bias->SetConstant(true);
  bias->GetSink(0)[0] = 1.0;
  bias->ForwardCalculate(0);
  Append(*net, bias);

  for (int n : shape.hidden) Append(*net, NewHiddenLayer(shape.activation, n));
  Append(*net, new CQeLayer(shape.outputs));

  const int layers = net->GetNumLayers();
  for (int i = kBiasLayer + 1; i < layers; ++i) {
    // The first layer after the bias skips over it and reads the input layer. With one hidden
    // layer, the pairs are 2 from 0, 2 from 1, 3 from 2 and 3 from 1; with none, layer 2 is the
    // output and reads the input directly.
    const int previous = i == kBiasLayer + 1 ? 0 : i - 1;
    net->CreateConnection(i, previous, kTrainingDepth, CQeConnection::FullConnection);
    net->CreateConnection(i, kBiasLayer, kTrainingDepth, CQeConnection::FullConnection);
  }
  return net;
}

void RandomizeWeights(CQeNN& net, unsigned seed) {
  // The generator is shared by the whole process, so another rand() call during the loop would
  // change the weights a seed gives.
  std::srand(seed);
  const int n = net.GetNumLayers();
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      if (CQeConnection* c = net.GetConnection(i, j)) c->Randomize(0);
}

std::string DescribeShape(const FeedForwardShape& shape) {
  std::string s = std::to_string(shape.inputs);
  for (int n : shape.hidden) {
    s.push_back('-');
    s.append(std::to_string(n));
  }
  s.push_back('-');
  s.append(std::to_string(shape.outputs));
  // A linear model has no hidden layer to name a kind for, so it reads just "2-1".
  if (!shape.hidden.empty()) s += std::string(" ") + ActivationName(shape.activation);
  return s;
}

}  // namespace qenn_tool
