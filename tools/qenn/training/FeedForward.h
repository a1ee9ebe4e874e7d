// The feed-forward networks the tool trains.
//
// Layout, by layer index: 0 the input layer (identity), 1 the bias layer,
// then the hidden layers in order, and last the output layer (identity).
// The bias layer is one constant identity PE whose net input is 1.0: a
// constant layer keeps its net input through evaluation, copies and the
// archive, so it feeds the same 1.0 to every later layer wherever the
// network goes. Without it a network on centred, scaled data could only
// represent odd functions of its inputs.
//
// Connections: every hidden layer and the output layer take a full
// connection from the layer before them and one from the bias layer, in
// that order of creation. Their weight depth is kTrainingDepth, so that the
// weight derivative (slot 2) and the gradient accumulator (slot 3) are
// slots of their own. New weights are zero; RandomizeWeights draws them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <qennrt/elements/CQeConnection.h>

class CQeNN;

namespace qenn_tool {

// Weight slots of every connection the tool creates: weights, spare,
// derivative, gradient sum, and the two second-derivative slots.
inline constexpr int kTrainingDepth = CQeConnection::DerivativeDepth;
// Index of the bias layer.
inline constexpr int kBiasLayer = 1;

enum class Activation { Tanh, Sigmoid, Ryb };

// "tanh", "sigmoid", "ryb"; false for anything else.
bool ParseActivation(std::string_view name, Activation& activation);
const char* ActivationName(Activation activation);

struct FeedForwardShape {
  int inputs = 1;
  std::vector<int> hidden;  // PEs of each hidden layer; empty: a linear model
  int outputs = 1;
  Activation activation = Activation::Tanh;
};

// A new network of the shape with zero weights, no scaling and no tags.
std::unique_ptr<CQeNN> BuildFeedForward(const FeedForwardShape& shape);

// srand(seed), then Randomize(0) of every connection in row order
// (destination ascending, then source ascending): the library's default
// range, +-1 / (source PEs). The same seed gives the same weights.
void RandomizeWeights(CQeNN& net, unsigned seed);

// "2-8-1 tanh": the PE counts of input, hidden and output layers (the bias
// layer is not counted) and the hidden layers' kind.
std::string DescribeShape(const FeedForwardShape& shape);

}  // namespace qenn_tool
