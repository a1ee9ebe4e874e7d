// The importer on models shaped like the ones exporters write: a recurrent
// node whose zero state comes from shape arithmetic on the input, weights
// behind Transpose, layer states behind Slice. Imported networks compute
// what a plain loop over the model's equations computes, and store and load
// bit for bit.
#include <onnximport/CQeOnnxImporter.h>
#include <onnximport/QeOnnxImportError.h>

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

#include "OnnxModels.h"

#include <qennrt/qennrt.h>

namespace {

using onnxtest::kB;
using onnxtest::kHeadT;
using onnxtest::kR;
using onnxtest::kW;
using onnxtest::ModelBuilder;
using onnxtest::RecurrentModel;

// The model's equations, step by step from h = 0.
std::vector<double> Reference(const std::vector<std::vector<double>>& u) {
  std::vector<double> h(3, 0.0), y;
  for (const auto& x : u) {
    // The new state is built in next, because every unit must read the old h; writing into h
    // directly would feed unit 0's new value to units 1 and 2.
    std::vector<double> next(3);
    for (int i = 0; i < 3; ++i) {
      // kW is a 3 by 2 matrix stored by rows, and kB holds three input biases followed by three
      // recurrence biases. Unit 1 thus uses kW[2], kW[3], kB[1] and kB[4].
      double s = kW[i * 2] * x[0] + kW[i * 2 + 1] * x[1] + kB[i] + kB[3 + i];
      for (int k = 0; k < 3; ++k) s += kR[i * 3 + k] * h[k];
      next[i] = std::tanh(s);
    }
    h = next;
    y.push_back(kHeadT[0] * h[0] + kHeadT[1] * h[1] + kHeadT[2] * h[2] + 0.25);
  }
  return y;
}

// Feeds the sequence without resetting the network, so each output depends on the rows before it.
// To compare with Reference, which starts at h = 0, the network must not have run before.
std::vector<double> RunSequence(CQeNN& net, const std::vector<std::vector<double>>& u) {
  std::vector<double> y;
  for (const auto& x : u) {
    QeMathLA::vector<double> in(2);
    in[0] = x[0];
    in[1] = x[1];
    net.CalculateOutput(in);
    QeMathLA::vector<double> out;
    net.GetOutput(out);
    y.push_back(out[0]);
  }
  return y;
}

std::string Store(CQeNN& net) {
  std::stringstream bytes;
  {
    // A stringstream is both an input and an output stream, so the cast selects the archive
    // constructor that writes. The inner block destroys the archive before the bytes are taken.
    QeRTArchive ar(static_cast<std::ostream&>(bytes));
    net.Serialize(ar);
  }
  return bytes.str();
}

const std::vector<std::vector<double>> kSequence = {{0.5, -1.0}, {1.0, 0.25}, {-2.0, 0.5},
                                                    {0.0, 0.0},  {0.75, 1.5}, {-0.5, -0.5}};

TEST(OnnxImporter, ExportedRecurrentModelRunsAsItsEquationsAndStoresBitForBit) {
  QeImportedModel m = CQeOnnxImporter::ImportBytes(RecurrentModel(), "rnn.onnx");
  // Fatal, because the lines below dereference the network.
  ASSERT_TRUE(m.network);
  EXPECT_TRUE(m.dynamic);
  EXPECT_TRUE(m.initialStates.empty());  // the expanded state is zero
  EXPECT_EQ(m.outputs, std::vector<std::string>{"y"});
  ASSERT_EQ(m.network->GetNumLayers(), 4);
  // The connection of layer 2 to itself is what carries the recurrent state.
  EXPECT_NE(m.network->GetConnection(2, 2), nullptr);

  // Stored before the first run, so the archive describes the network at rest. After RunSequence
  // the network would hold the state of the last step, and the comparisons with the loaded copy
  // count on a fresh start.
  const std::string stored = Store(*m.network);
  const std::vector<double> expected = Reference(kSequence);
  const std::vector<double> ours = RunSequence(*m.network, kSequence);
  // The tolerance is absolute near zero and relative for large values: an expected 0.25 allows
  // 1.25e-14. It leaves room for rounding, as the loop above may add its terms in another order
  // than the network.
  for (std::size_t t = 0; t < expected.size(); ++t)
    EXPECT_NEAR(ours[t], expected[t], 1e-14 * (1.0 + std::fabs(expected[t]))) << "step " << t;

  // A loaded copy, from rest, computes the same bits and stores the same bytes.
  CQeNN loaded;
  {
    std::istringstream in(stored);
    QeRTArchive ar(in);
    loaded.Serialize(ar);
  }
  EXPECT_EQ(Store(loaded), stored);
  // The network in m has already run the sequence and is no longer at rest, so the loaded copy is
  // compared with a new import.
  QeImportedModel fresh = CQeOnnxImporter::ImportBytes(RecurrentModel(), "rnn.onnx");
  EXPECT_EQ(RunSequence(loaded, kSequence), RunSequence(*fresh.network, kSequence));
}

// Two stacked RNN nodes take their initial states from one tensor of shape 2 by 1 by 2. The
// importer has to evaluate the slices and assign each part to the layer of its own node.
TEST(OnnxImporter, LayerStatesBehindSliceComeBackPerLayer) {
  ModelBuilder m(13);
  m.Input("x", {-1, 1, 1});
  m.Output("y");
  m.Doubles("W1", {1, 2, 1}, {1.0, -1.0});
  m.Doubles("R1", {1, 2, 2}, {0.5, 0.0, 0.0, 0.5});
  m.Doubles("W2", {1, 2, 2}, {1.0, 0.0, 0.0, 1.0});
  m.Doubles("R2", {1, 2, 2}, {0.25, 0.0, 0.0, 0.25});
  m.Doubles("h0", {2, 1, 2}, {0.1, 0.2, 0.3, 0.4});
  m.Ints("s0", {1}, {0});
  m.Ints("s1", {1}, {1});
  m.Ints("s2", {1}, {2});
  m.Ints("axes", {1}, {1});
  // The inputs after h0 are starts, ends and axes, so s0 serves as both start 0 and axis 0. This
  // slice takes [0, 1), giving 0.1 and 0.2; the next takes [1, 2), giving 0.3 and 0.4.
  m.Node("Slice", {"h0", "s0", "s1", "s0"}, {"h0a"});
  m.Node("Slice", {"h0", "s1", "s2", "s0"}, {"h0b"});
  // The sixth input of an ONNX RNN node is its initial hidden state.
  auto& a = m.Node("RNN", {"x", "W1", "R1", "", "", "h0a"}, {"Y1"});
  ModelBuilder::Int(a, "hidden_size", 2);
  // An RNN's Y output has a direction axis at position 1; it is squeezed out so that the second
  // RNN gets the three-axis input it expects.
  m.Node("Squeeze", {"Y1", "axes"}, {"Y1s"});
  auto& b = m.Node("RNN", {"Y1s", "W2", "R2", "", "", "h0b"}, {"Y2"});
  ModelBuilder::Int(b, "hidden_size", 2);
  m.Node("Squeeze", {"Y2", "axes"}, {"y"});

  QeImportedModel r = CQeOnnxImporter::ImportBytes(m.Bytes(), "two.onnx");
  ASSERT_EQ(r.initialStates.size(), 2u);
  EXPECT_EQ(r.initialStates[0].layer, 1);  // no bias layer: no node has a bias
  EXPECT_EQ(r.initialStates[1].layer, 2);
  EXPECT_EQ(r.initialStates[0].rows, (std::vector<std::vector<double>>{{0.1, 0.2}}));
  EXPECT_EQ(r.initialStates[1].rows, (std::vector<std::vector<double>>{{0.3, 0.4}}));
}

// Gather reads the graph input x, not a constant, so it cannot be folded away. The expected
// message names both nodes, which shows that the importer goes on past the first unsupported node
// and reports them together.
TEST(OnnxImporter, ShapeArithmeticOnTheDataIsListedWithTheUnsupportedNodes) {
  ModelBuilder m(13);
  m.Input("x", {-1, 3});
  m.Output("y");
  m.Ints("index", {1}, {0});
  m.Node("Gather", {"x", "index"}, {"g"});
  m.Node("Softmax", {"g"}, {"y"});
  try {
    CQeOnnxImporter::ImportBytes(m.Bytes(), "m.onnx");
    FAIL() << "imported";
  } catch (const QeOnnxImportError& e) {
    EXPECT_STREQ(e.what(),
                 "m.onnx: 2 unsupported nodes: \"Gather1\" (Gather, opset 13): operator not "
                 "supported (only on constants); \"Softmax2\" (Softmax, opset 13): operator not "
                 "supported");
  }
}

// Sizes read from a file are checked before anything is allocated for them.
TEST(OnnxImporter, HugeSizesInAFileAreRefusedBeforeAllocating) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  };
  ModelBuilder huge(13);
  huge.Input("x", {-1, 3});
  huge.Output("y");
  // The element count is 2^80, which a plain 64-bit product would wrap to 0, the same count as the
  // empty data given here. The check has to notice the overflow, not just compare the two counts.
  huge.Doubles("W", {std::int64_t{1} << 40, std::int64_t{1} << 40}, {});
  huge.Node("MatMul", {"x", "W"}, {"y"});
  ModelBuilder expand(13);
  expand.Input("x", {-1, 3});
  expand.Output("y");
  expand.Doubles("zero", {}, {0.0});
  // A one-element constant expands to 3 * 2^40 values, so a tiny file asks for a huge result; the
  // size must be judged from the shape.
  expand.Ints("shape", {2}, {std::int64_t{1} << 40, 3});
  expand.Node("Expand", {"zero", "shape"}, {"big"});
  expand.Node("Add", {"x", "big"}, {"y"});
  ModelBuilder wide(13);
  // 2^40 is the 1099511627776 quoted in the expected message.
  wide.Input("x", {-1, std::int64_t{1} << 40});
  wide.Output("y");
  wide.Node("Tanh", {"x"}, {"y"});
  const Case cases[] = {
      {"input", wide.Bytes(),
       "m.onnx: input \"x\" has 1099511627776 channels, more than the importer builds"},

      {"initializer", huge.Bytes(), "m.onnx: initializer \"W\": too large"},
      {"expanded constant", expand.Bytes(),
       "m.onnx: node \"Expand1\" (Expand, opset 13): the result is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      CQeOnnxImporter::ImportBytes(c.bytes, "m.onnx");
      // ADD_FAILURE does not return, so the remaining cases still run.
      ADD_FAILURE() << "imported";
    } catch (const QeOnnxImportError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
