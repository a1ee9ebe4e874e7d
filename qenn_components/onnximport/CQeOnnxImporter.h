// Converts an ONNX model into a CQeNN network.
//
// What converts: a chain of nodes from one data input to one output, each
// node taking the previous node's result and constants (initializers or
// Constant nodes, float32 or float64; float32 values are widened exactly):
//   Gemm (transA, transB, alpha, beta; a bias that is a scalar, one value
//   an output, or a one-row matrix), MatMul by a matrix; Add, Sub, Mul, Div
//   by constants of one value or one value a channel; Tanh, Sigmoid, Relu,
//   LeakyRelu, Identity; Flatten, Reshape, Squeeze, Unsqueeze where they
//   leave one sample's vector as it is; RNN with tanh, forward, layout 0.
// Opsets 7 to 17 of the default domain.
//
// The network: layer 0 the input layer; layer 1 a constant one-PE bias
// layer holding 1.0 when any layer has a bias; then one layer a matrix
// operation followed by its activation (an RNN adds the layer's connection
// to itself); an activation with no matrix operation before it (on the
// input, or on another activation) takes a corresponding connection, one
// weight a PE. Elementwise constants before the first matrix operation
// become the input scaling; those after the last layer the output scaling;
// any in between are folded into the weights. Every connection has weight
// depth 6, so every derivative of the network has a slot of its own. The
// tag array names the inputs, then the outputs, after the graph's input
// and output ("x" for one channel, "x[0]", "x[1]", ... for several).
//
// Failures: every problem is a QeOnnxImportError naming the file. A model
// with nodes the importer does not convert is refused with one error that
// lists every such node (name, operator and opset); a node that is
// supported but used in a way the network cannot represent (data that is
// not one vector a sample, a bias that varies per sample, a branch in the
// graph) ends the import with a message naming it.
//
// The importer registers the layer library's types (qennlayers::
// RegisterLayerTypes), so that the networks it returns store and load in
// the calling process.
#pragma once

#include <string>

#include <onnximport/QeImportedModel.h>
#include <onnximport/QeOnnxExport.h>

class QENN_ONNX_API CQeOnnxImporter {
 public:
  // Reads the model in the file at path.
  static QeImportedModel ImportFile(const std::string& path);
  // Converts the serialized model `bytes`; `name` stands for it in messages.
  static QeImportedModel ImportBytes(const std::string& bytes, const std::string& name);

  // Lowest and highest opset of the default domain that imports.
  static constexpr int kMinOpset = 7;
  static constexpr int kMaxOpset = 17;
};
