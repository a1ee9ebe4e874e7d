// The state-space view: which activations are the state, in what order and
// under which names; Step against the network itself, bit for bit; reading
// and writing a network's state; what is rejected.
#include "ControlNetworks.h"

#include <control/CQeControlError.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace ctltest;

namespace {

QeMathLA::vector<double> Vec(const std::vector<double>& v) {
  return QeMathLA::vector<double>(static_cast<int>(v.size()), v.data());
}

// Compares the bytes and not the values, so 0.0 and -0.0 count as different although == calls them
// equal, and a NaN matches an identical NaN.
bool SameBits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(StateSpaceState, OrderAndNamesFollowTheLayersDepthFirst) {
  struct Case {
    const char* network;
    std::vector<std::string> names;
  };
  // Names read as layer index, dot, unit index, with the path through a nested network in front:
  // L1/L2.0 is unit 0 of layer 2 inside the network that sits at layer 1.
  const Case cases[] = {
      {"loop_through_later_layer", {"L2.0"}},
      {"self_fed_tanh", {"L1.0", "L1.1", "L1.2"}},
      {"self_fed_one_to_one", {"L2.0", "L2.1", "L2.2"}},
      // Layers 3, 4 and 5 are read before they are computed; the skip (5, 0) is not.
      {"every_kind_with_feedback", {"L3.0", "L3.1", "L4.0", "L4.1", "L5.0", "L5.1"}},
      // The constant layer's feedback and the one into the input layer are never propagated.
      {"constant_layer_and_dead_input_feedback", {"L2.0", "L2.1"}},
      {"nested_dynamic", {"L1/L1.0", "L1/L1.1", "L1/L1.2", "L1/L2.0", "L1/L2.1", "L2.0", "L2.1"}},
      {"nested_static_fed_back", {"L1/L1.0", "L1/L1.1"}},
  };
  // Cases are paired with networks by name, so a name here must match the table's string exactly
  // for its assertions to run.
  for (const Case& c : cases) {
    for (const NamedNet& n : DynamicNetworks()) {
      if (std::string(n.name) != c.network) continue;
      auto net = Build(n.desc, 3, false);
      CQeStateSpace model(*net);
      EXPECT_EQ(model.StateNames(), c.names) << c.network;
      EXPECT_EQ(model.NumStates(), static_cast<int>(c.names.size())) << c.network;
    }
  }
}

// Both connections lead from a lower to a higher layer, so each layer is computed before it is
// read and nothing has to be remembered from the sample before.
TEST(StateSpaceState, FeedForwardNetworkHasNoState) {
  const NetDesc desc{{{Kind::Identity, 2}, {Kind::Tanh, 3}, {Kind::Identity, 1}}, {{1, 0}, {2, 1}}};
  auto net = Build(desc, 1, true);
  CQeStateSpace model(*net);
  EXPECT_EQ(model.NumStates(), 0);
  EXPECT_EQ(model.NumInputs(), 2);
  EXPECT_EQ(model.NumOutputs(), 1);
}

// Step from a state written into the network equals CalculateOutput then
// GetOutput, and the state the network is left in, bit for bit, over a run
// of samples; the model never touches the network.
TEST(StateSpaceStep, ReproducesTheNetworkBitForBit) {
  for (const NamedNet& n : DynamicNetworks()) {
    for (bool scaling : {false, true}) {
      for (std::uint32_t seed : {1u, 7u, 42u}) {
        auto net = Build(n.desc, seed, scaling);
        CQeStateSpace model(*net);
        CQeStateSpaceWorkspace ws(model);
        const int nx = model.NumStates(), nu = model.NumInputs(), ny = model.NumOutputs();
        // The offset gives the states and inputs another seed than the weights were drawn with.
        Values v(seed + 100);
        std::vector<double> x = RandomVector(nx, v, 0.9), xNext(nx), y(ny), netX(nx);
        // Network and model must start from the same state; after this they are advanced
        // separately and compared at each sample.
        model.WriteState(*net, x);
        for (int t = 0; t < 6; ++t) {
          const std::vector<double> u = RandomVector(nu, v, 2.0);
          model.Step(ws, x, u, xNext, y);
          // Read between Step and CalculateOutput, the network must still hold x. From the second
          // sample on this also confirms that the network's own state equals the xNext carried
          // over from the model.
          model.ReadState(*net, netX);
          EXPECT_EQ(netX, x) << "the model changed the network's state";
          net->CalculateOutput(Vec(u));
          QeMathLA::vector<double> netY;
          net->GetOutput(netY);
          model.ReadState(*net, netX);
          // A fatal assertion, because the loop below indexes netY up to ny.
          ASSERT_EQ(netY.size, ny);
          for (int k = 0; k < ny; ++k)
            EXPECT_TRUE(SameBits(netY[k], y[static_cast<std::size_t>(k)]))
                << n.name << " seed " << seed << " step " << t << " y" << k;
          for (int i = 0; i < nx; ++i)
            EXPECT_TRUE(
                SameBits(netX[static_cast<std::size_t>(i)], xNext[static_cast<std::size_t>(i)]))
                << n.name << " seed " << seed << " step " << t << " " << model.StateNames()[i];
          x = xNext;
        }
      }
    }
  }
}

TEST(StateSpaceState, WriteThenReadGivesTheSameVectorAndOnlyTheStateChanges) {
  const NamedNet& n = DynamicNetworks()[3];
  auto net = Build(n.desc, 5, true);
  CQeStateSpace model(*net);
  Values v(9);
  const std::vector<double> x = RandomVector(model.NumStates(), v, 1.0);
  // Runs the network once so that its layers hold computed values. The state of this network
  // consists of layers 3, 4 and 5, so what GetLayer(1) holds must survive WriteState.
  net->CalculateOutput(Vec({0.3, -0.2}));
  const double inputLayerActivation = net->GetLayer(1)->GetSource(0)[0];
  model.WriteState(*net, x);
  EXPECT_EQ(model.ReadState(*net), x);
  EXPECT_EQ(net->GetLayer(1)->GetSource(0)[0], inputLayerActivation);
}

// The model of network 1 has 3 states while network 5 has 7. The value 5.0 is meant to stand out:
// had WriteState stored even a few entries before throwing, the state read back would differ from
// the one saved in before. The last call uses the right network with a vector one entry too long.
TEST(StateSpaceState, ANetworkOfAnotherStructureIsRejectedAndLeftAlone) {
  auto a = Build(DynamicNetworks()[1].desc, 1, false);
  auto b = Build(DynamicNetworks()[5].desc, 1, false);
  CQeStateSpace model(*a);
  const std::vector<double> before = CQeStateSpace(*b).ReadState(*b);
  EXPECT_THROW(model.ReadState(*b), CQeControlError);
  EXPECT_THROW(model.WriteState(*b, std::vector<double>(model.NumStates(), 5.0)), CQeControlError);
  EXPECT_EQ(CQeStateSpace(*b).ReadState(*b), before);
  EXPECT_THROW(model.WriteState(*a, std::vector<double>(model.NumStates() + 1)), CQeControlError);
}

TEST(StateSpaceErrors, BuffersOfTheWrongSizeAndForeignWorkspacesAreRejected) {
  auto net = Build(DynamicNetworks()[1].desc, 1, false);
  // Two models of the same network need buffers of equal size, yet a workspace made for one is
  // refused by the other: it belongs to the model object, not to a set of dimensions.
  CQeStateSpace model(*net), other(*net);
  CQeStateSpaceWorkspace ws(model), foreign(other);
  std::vector<double> x(3), u(2), xn(3), y(1), shortU(1);
  EXPECT_NO_THROW(model.Step(ws, x, u, xn, y));
  EXPECT_THROW(model.Step(ws, x, shortU, xn, y), CQeControlError);
  EXPECT_THROW(model.Step(foreign, x, u, xn, y), CQeControlError);
  std::vector<double> A(9), B(6), C(3), D(1);
  // A, B and C have the right sizes for 3 states, 2 inputs and 1 output, so the empty span, where
  // ny * nu = 2 entries are due, is what gets rejected.
  EXPECT_THROW(model.Jacobians(ws, x, u, A, B, C, std::span<double>()), CQeControlError);
}

TEST(StateSpaceErrors, NetworksTheModelCannotRepresentAreRejected) {
  CQeNN empty;
  // The braces matter: with parentheses the statement would declare a new variable called empty
  // instead of building a model from the network.
  EXPECT_THROW(CQeStateSpace{empty}, CQeControlError);

  CQeNN twice;
  boost::shared_ptr<CQeBaseLayer> in(new CQeLayer(1)), shared(new CQeTanhLayer(1));
  twice.AppendLayer(in);
  twice.AppendLayer(shared);
  // The same layer object is appended at positions 1 and 2, so two places in the network would
  // share one set of activations.
  twice.AppendLayer(shared);
  EXPECT_THROW(CQeStateSpace{twice}, CQeControlError);
}

}  // namespace
