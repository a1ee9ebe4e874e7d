// Small ONNX models written node by node, for the importer's tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

namespace onnxtest {

// A model written node by node; dimensions of -1 are symbolic.
class ModelBuilder {
 public:
  explicit ModelBuilder(int opset) {
    model_.set_ir_version(8);
    auto* id = model_.add_opset_import();
    id->set_domain("");
    id->set_version(opset);
  }

  // The element type is fixed to DOUBLE. The shape message is created inside the loop, so an empty
  // dims list leaves the input without a shape instead of declaring a scalar.
  void Input(const std::string& name, std::initializer_list<std::int64_t> dims) {
    auto* v = graph().add_input();
    v->set_name(name);
    auto* t = v->mutable_type()->mutable_tensor_type();
    t->set_elem_type(onnx::TensorProto::DOUBLE);
    for (std::int64_t d : dims) {
      auto* dim = t->mutable_shape()->add_dim();
      if (d < 0) {
        // Every negative dimension gets the same symbol, so two of them in a model are declared
        // equal to each other.
        dim->set_dim_param("n");
      } else {
        dim->set_dim_value(d);
      }
    }
  }
  void Output(const std::string& name) { graph().add_output()->set_name(name); }

  void Doubles(const std::string& name, std::initializer_list<std::int64_t> dims,
               const std::vector<double>& values) {
    auto* t = Tensor(name, dims, onnx::TensorProto::DOUBLE);
    for (double v : values) t->add_double_data(v);
  }
  void Ints(const std::string& name, std::initializer_list<std::int64_t> dims,
            const std::vector<std::int64_t>& values) {
    auto* t = Tensor(name, dims, onnx::TensorProto::INT64);
    for (std::int64_t v : values) t->add_int64_data(v);
  }

  // The name takes the node count after the append, so the first node of a graph is numbered 1.
  // The reference stays valid while more nodes are added, because protobuf keeps repeated messages
  // behind pointers; RecurrentModel relies on it to set attributes afterwards.
  onnx::NodeProto& Node(const std::string& op, std::initializer_list<const char*> ins,
                        std::initializer_list<const char*> outs) {
    auto* n = graph().add_node();
    n->set_op_type(op);
    n->set_name(op + std::to_string(graph().node_size()));
    for (const char* s : ins) n->add_input(s);
    for (const char* s : outs) n->add_output(s);
    return *n;
  }
  static void Int(onnx::NodeProto& n, const char* name, std::int64_t v) {
    auto* a = n.add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::INT);
    a->set_i(v);
  }

  std::string Bytes() const {
    std::string s;
    model_.SerializeToString(&s);
    return s;
  }

 private:
  onnx::GraphProto& graph() { return *model_.mutable_graph(); }
  // Starts an initializer with its shape but no values. The caller must append as many values as
  // the dimensions multiply to, in row-major order; with no dimensions that is one value, as for
  // "zero".
  onnx::TensorProto* Tensor(const std::string& name, std::initializer_list<std::int64_t> dims,
                            int type) {
    auto* t = graph().add_initializer();
    t->set_name(name);
    t->set_data_type(type);
    for (std::int64_t d : dims) t->add_dims(d);
    return t;
  }

  onnx::ModelProto model_;
};

// x [steps, 1, 2] -> RNN (hidden 3) from a zero state made of x's shape ->
// Squeeze -> MatMul by a transposed constant -> Add of the bias.
inline const std::vector<double> kW = {0.5, -0.25, 1.0, 0.75, -1.5, 0.125};
inline const std::vector<double> kR = {0.25, 0.0, -0.5, 0.125, 0.5, 0.25, -0.75, 0.375, 0.0625};
// ONNX places the three input biases before the three recurrent ones and adds both in each step,
// so hidden unit 0 gets 0.1 + 0.05 = 0.15.
inline const std::vector<double> kB = {0.1, -0.2, 0.3, 0.05, 0.0, -0.1};
inline const std::vector<double> kHeadT = {1.0, -2.0, 0.5};  // [1, 3], transposed into [3, 1]

inline std::string RecurrentModel() {
  // From opset 13 on, Squeeze and Unsqueeze take their axes as an input, which is why axis0 and
  // axis1 are initializers here and not attributes.
  ModelBuilder m(14);
  m.Input("u", {-1, 1, 2});
  m.Output("y");
  m.Doubles("W", {1, 3, 2}, kW);
  m.Doubles("R", {1, 3, 3}, kR);
  m.Doubles("B", {1, 6}, kB);
  m.Doubles("headT", {1, 3}, kHeadT);
  m.Doubles("bias", {1}, {0.25});
  m.Doubles("zero", {}, {0.0});
  m.Ints("one", {1}, {1});
  m.Ints("hidden", {1}, {3});
  m.Ints("index", {}, {1});
  m.Ints("axis0", {1}, {0});
  m.Ints("axis1", {1}, {1});
  // The state shape is computed in the graph: u is [n,1,2], index 1 picks the batch size 1, and
  // joining 1, 1 and 3 gives [1,1,3], to which the scalar zero is expanded.
  m.Node("Shape", {"u"}, {"shape"});
  m.Node("Gather", {"shape", "index"}, {"batch"});
  m.Node("Unsqueeze", {"batch", "axis0"}, {"batch1"});
  auto& concat = m.Node("Concat", {"one", "batch1", "hidden"}, {"stateShape"});
  ModelBuilder::Int(concat, "axis", 0);
  m.Node("Expand", {"zero", "stateShape"}, {"h0"});
  auto& rnn = m.Node("RNN", {"u", "W", "R", "B", "", "h0"}, {"Y", "Y_h"});
  ModelBuilder::Int(rnn, "hidden_size", 3);
  // Y is [n,1,1,3]; dropping axis 1 leaves [n,1,3], which the [3,1] head turns into [n,1,1].
  m.Node("Squeeze", {"Y", "axis1"}, {"Ys"});
  m.Node("Transpose", {"headT"}, {"head"});
  m.Node("MatMul", {"Ys", "head"}, {"z"});
  m.Node("Add", {"bias", "z"}, {"y"});
  return m.Bytes();
}

}  // namespace onnxtest
