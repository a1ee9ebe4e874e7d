/*
 * Turns an ONNX graph that forms one chain of nodes into a runtime network. The walk over the
 * nodes collects affine operations in pending_, and each activation closes them into a Stage;
 * nodes that compute on constants alone are folded into constants_ instead. At the end Finish
 * makes what is still pending an output layer or the output scaling, and Build creates the layers
 * and connections from the stages. Fail and FailNode report what does not convert as a
 * QeOnnxImportError that begins with the model's name.
 */
#include <onnximport/CQeOnnxImporter.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include <onnx/onnx_pb.h>
#include <boost/make_shared.hpp>

#include <layers/CQeLeakyReluLayer.h>
#include <layers/CQeReluLayer.h>
#include <layers/QeLayerTypes.h>
#include <onnximport/QeOnnxImportError.h>
#include <qennrt/elements/CQeConnection.h>
#include <qennrt/elements/CQeLayer.h>
#include <qennrt/elements/CQeSigmoidLayer.h>
#include <qennrt/elements/CQeTanhLayer.h>
#include <qennrt/network/CQeNN.h>
#include <qennrt/persistence/QeTagArray.h>

namespace {

using Dims = std::vector<std::int64_t>;
using Matrix = std::vector<std::vector<double>>;  // rows of an out x in matrix

// Weight slots of every connection: weights, spare, derivative, gradient sum
// and the two second-derivative slots.
constexpr int kWeightDepth = 6;

// A constant of the model: its shape and its values, widened to double
// (integer constants, used for shapes and axes, are kept as integers too).
struct Constant {
  // Empty dims mean a scalar, for which Product gives one element. The values lie in row-major
  // order, the last dimension varying fastest.
  Dims dims;
  std::vector<double> values;
  // Stays empty for float and double tensors, so code that needs a shape or axes reads this and
  // not values. A Cast to an integer type fills it as well.
  std::vector<std::int64_t> ints;
};

enum class Kind { Identity, Tanh, Sigmoid, Relu, LeakyRelu };

// One layer of the network to build: net = A x + c (+ R h for a self-fed
// layer), then the activation.
struct Stage {
  Matrix A;               // out x in; unused when diagonal
  std::vector<double> d;  // the weights of a PE-to-PE map, when diagonal
  bool diagonal = false;
  // One constant a PE. Build makes it the weights from the bias layer and leaves that connection
  // out when every entry is 0.
  std::vector<double> c;
  Kind kind = Kind::Identity;
  double slope = 0.0;
  Matrix R;  // empty unless the layer feeds itself
  // One row of starting outputs for each batch entry. Empty when no initial state is given or when
  // it is all zero.
  std::vector<std::vector<double>> h0;
};

// The affine map that has not become a layer yet: first the full map
// A x + c (when hasFull), then the elementwise map x * m + b.
struct Pending {
  bool hasFull = false;
  Matrix A;
  std::vector<double> c;
  // One entry for each channel of the current data, with or without a full map; ApplyMatrix and
  // Emit take the current width from the length of m. After a matrix that gives 16 channels, both
  // must hold 16 entries.
  std::vector<double> m, b;

  void ResetDiagonal(int n) {
    m.assign(n, 1.0);
    b.assign(n, 0.0);
  }
  // The comparison is exact, so a map that misses the identity by one rounding error still becomes
  // a scaling.
  bool DiagonalIsIdentity() const {
    for (std::size_t k = 0; k < m.size(); ++k)
      if (m[k] != 1.0 || b[k] != 0.0) return false;
    return true;
  }
};

std::string ElementTypeName(int type) {
  // protobuf returns an empty name for a number outside the enum; the message then shows the
  // number itself.
  const std::string& name = onnx::TensorProto::DataType_Name(type);
  return name.empty() ? std::to_string(type) : name;
}

std::string Quote(const std::string& s) {
  return "\"" + s + "\"";
}

std::string DimsText(const Dims& dims) {
  std::string s = "[";
  for (std::size_t k = 0; k < dims.size(); ++k) {
    if (k > 0) s += ",";
    // Unknown sizes are held as -1, so {-1, 8} reads as [?,8] in a message.
    s += dims[k] < 0 ? std::string("?") : std::to_string(dims[k]);
  }
  return s + "]";
}

// The most values a constant may hold; far above any model the network
// can represent, and a bound on what a hostile file can make us allocate.
constexpr std::int64_t kMaxValues = std::int64_t{1} << 26;

// The element count of dims: -1 when a dimension is negative (unknown),
// kMaxValues + 1 for anything larger than kMaxValues, never an overflow.
std::int64_t Product(const Dims& dims) {
  std::int64_t p = 1;
  bool large = false;
  for (std::int64_t d : dims) {
    if (d < 0) return -1;
    if (d == 0) return 0;
    // Dividing first keeps p * d from ever being computed beyond the limit of 2^26: with p = 2^20,
    // a d of 100 is above 2^26 / 2^20 = 64 and sets large. The loop still goes on, because a later
    // 0 or negative dimension decides the result.
    if (large || d > kMaxValues || p > kMaxValues / d) {
      large = true;
    } else {
      p *= d;
    }
  }
  return large ? kMaxValues + 1 : p;
}

// The length of the vector that dims hold for one sample, or -1 when they
// hold more than one dimension of size above 1.
std::int64_t VectorLength(const Dims& dims) {
  // [1,1,8] gives 8, [1,1] gives 1 and [2,4] gives -1. A dimension of 0 counts as one that is not
  // 1, so [1,0] gives 0.
  std::int64_t n = 1;
  int big = 0;
  for (std::int64_t d : dims) {
    if (d < 0) return -1;
    if (d != 1) {
      ++big;
      n = d;
    }
  }
  return big <= 1 ? n : -1;
}

// Index of the axis holding the vector (the last axis when every one is 1).
int VectorAxis(const Dims& dims) {
  // [1,8,1] gives axis 1 and [1,1] gives axis 1, the last. Empty dims give -1, which matches no
  // axis index.
  for (int k = static_cast<int>(dims.size()) - 1; k >= 0; --k)
    if (dims[k] != 1) return k;
  return static_cast<int>(dims.size()) - 1;
}

// Converts one model in one call of Run. It keeps references to the model and its graph, so the
// model must outlive it, and the members gathered on the way are not cleared, so a second Run
// would start from the leftovers of the first.
class Importer {
 public:
  Importer(const onnx::ModelProto& model, std::string name)
      : model_(model), graph_(model.graph()), name_(std::move(name)) {}

  QeImportedModel Run();

 private:
  [[noreturn]] void Fail(const std::string& message) const {
    throw QeOnnxImportError(name_ + ": " + message);
  }
  [[noreturn]] void FailNode(int index, const std::string& message) const {
    Fail("node " + Label(index) + ": " + message);
  }
  // A node without a name is shown by its place in the graph, as in #3 (Gemm, opset 13).
  std::string Label(int index) const {
    const onnx::NodeProto& node = graph_.node(index);
    std::string who = node.name().empty() ? "#" + std::to_string(index) : Quote(node.name());
    return who + " (" + node.op_type() + ", opset " + OpsetText(node.domain()) + ")";
  }
  std::string OpsetText(const std::string& domain) const {
    // The empty domain and ai.onnx both mean the default domain. ReadOpsets stores both under the
    // one key looked up here.
    auto it = opsets_.find(domain.empty() ? std::string("ai.onnx") : domain);
    return it == opsets_.end() ? std::string("none") : std::to_string(it->second);
  }

  void ReadOpsets();
  void CheckNodes() const;
  std::string NodeProblem(const onnx::NodeProto& node, const std::set<std::string>& known) const;
  bool Fold(int index);
  void ReadConstants();
  Constant ReadTensor(const onnx::TensorProto& t, const std::string& what) const;
  void FindInputName();
  void ReadInput();
  void Walk();
  void Step(int index);

  // Helpers of the walk.
  bool IsConstant(const std::string& name) const { return constants_.count(name) != 0; }
  const Constant& ConstantOf(int index, const std::string& name) const;
  std::int64_t RequireVector(int index) const;
  // Fails unless a rows x cols weight matrix is within the import's bounds.
  void RequireRoom(std::int64_t rows, std::int64_t cols) const;
  void ToInputScalingIfFirst();
  void ApplyMatrix(const Matrix& W, const std::vector<double>& bias);
  void Emit(Kind kind, double slope, const Matrix* R, std::vector<std::vector<double>> h0);
  void Elementwise(int index, const std::string& op, bool dataFirst, const Constant& k);
  void Reshaped(int index, const Dims& out);
  void Finish(QeImportedModel& result);
  boost::shared_ptr<CQeNN> Build() const;

  const onnx::ModelProto& model_;
  const onnx::GraphProto& graph_;
  std::string name_;
  std::map<std::string, std::int64_t> opsets_;
  int opset_ = 0;
  // Values known at import time, by name: first the initializers, then the results of Constant
  // nodes and of folded nodes as the walk meets them. A name in here is never taken for the data.
  std::map<std::string, Constant> constants_;

  std::string inputName_;
  Dims inputDims_;  // as declared, -1 for symbolic dimensions
  int inputs_ = 0;  // channels of the network's input
  bool hasRnn_ = false;

  // The data value: the names that hold it, whether it stands for a final
  // state only, and its dimensions for one sample.
  std::set<std::string> dataNames_;
  // Names are only added here, while dataNames_ is replaced after each node that works on the
  // data. Finish uses it to sort the graph outputs into ordinary ones and final states.
  std::set<std::string> finalNames_;
  Dims dims_;
  bool rawInput_ = true;  // no node has consumed the input yet

  // The closed layers in network order, each reading the one before it. Finish may add one last
  // identity stage.
  std::vector<Stage> stages_;
  Pending pending_;
  std::vector<double> inMult_, inBias_;
  // Once set, it stays set: the elementwise map is moved to the input scaling at most once, and
  // later ones belong to a layer or to the output.
  bool inputScaled_ = false;
  // A matrix operation without a bias of its own was the last node: an Add
  // of a constant now is its bias, not scaling.
  bool biasOpen_ = false;
};

void Importer::ReadOpsets() {
  for (const onnx::OperatorSetIdProto& id : model_.opset_import()) {
    const std::string domain = id.domain().empty() ? std::string("ai.onnx") : id.domain();
    opsets_[domain] = id.version();
  }
  auto it = opsets_.find("ai.onnx");
  if (it == opsets_.end()) Fail("the model imports no opset of the default domain");
  if (it->second < CQeOnnxImporter::kMinOpset || it->second > CQeOnnxImporter::kMaxOpset)
    Fail("opset " + std::to_string(it->second) + " of the default domain is not supported (" +
         std::to_string(CQeOnnxImporter::kMinOpset) + " to " +
         std::to_string(CQeOnnxImporter::kMaxOpset) + ")");
  opset_ = static_cast<int>(it->second);
}

// What keeps a node from converting whatever its inputs are; "" when
// nothing does.
// Operators converted only as computations on constants (the shape
// arithmetic exporters emit, e.g. for a recurrent node's zero initial
// state); Shape also of the graph input, whose declared shape it reads.
const std::set<std::string> kFoldedOnly = {"Shape", "Gather",          "Concat",    "Expand",
                                           "Cast",  "ConstantOfShape", "Transpose", "Slice"};

// Judges a node by its domain, operator and attributes alone, before any tensor is read. Whether
// shapes fit and whether the nodes form a chain shows only in Step. The set known holds the names
// that CheckNodes found to be constant.
std::string Importer::NodeProblem(const onnx::NodeProto& node,
                                  const std::set<std::string>& known) const {
  static const std::set<std::string> kSupported = {
      "Gemm",    "MatMul",  "Add",       "Sub",       "Mul",      "Div",
      "Tanh",    "Sigmoid", "Relu",      "LeakyRelu", "Identity", "Flatten",
      "Reshape", "Squeeze", "Unsqueeze", "RNN",       "Constant"};
  if (!node.domain().empty() && node.domain() != "ai.onnx")
    return "domain " + Quote(node.domain()) + " is not supported";
  if (kFoldedOnly.count(node.op_type()) != 0) {
    bool constant = true;
    // An empty input name stands for an optional input left out, so it does not make the node
    // depend on the data.
    for (const std::string& in : node.input())
      constant = constant && (in.empty() || known.count(in));
    if (constant) return {};
    if (node.op_type() == "Shape" && node.input_size() == 1 && node.input(0) == inputName_)
      return {};
    return "operator not supported (only on constants)";
  }
  if (kSupported.count(node.op_type()) == 0) return "operator not supported";
  if (node.op_type() == "RNN") {
    // Only what would change the computation is refused here; hidden_size passes and is compared
    // with W in Step.
    for (const onnx::AttributeProto& a : node.attribute()) {
      if (a.name() == "direction" && a.s() != "forward")
        return "direction " + Quote(a.s()) + " is not supported (forward only)";
      if (a.name() == "activations") {
        if (a.strings_size() != 1 || a.strings(0) != "Tanh")
          return "activations other than one Tanh are not supported";
      }
      if (a.name() == "clip") return "clip is not supported";
      if (a.name() == "layout" && a.i() != 0)
        return "layout " + std::to_string(a.i()) + " is not supported (layout 0 only)";
      if (a.name() == "activation_alpha" || a.name() == "activation_beta")
        return a.name() + " is not supported";
    }
  }
  if (node.op_type() == "Constant") {
    // Step reads exactly these five attributes; a new kind has to be added in both places.
    for (const onnx::AttributeProto& a : node.attribute())
      if (a.name() != "value" && a.name() != "value_float" && a.name() != "value_floats" &&
          a.name() != "value_int" && a.name() != "value_ints")
        return "a constant of kind " + Quote(a.name()) + " is not supported";
  }
  return {};
}

void Importer::CheckNodes() const {
  // Which values are constants: initializers, and what nodes make of
  // constants alone (Constant, and Shape of the graph input, from nothing).
  std::set<std::string> known;
  for (const onnx::TensorProto& t : graph_.initializer()) known.insert(t.name());
  // One pass is enough because ONNX lists nodes in topological order: the maker of a constant
  // comes before its users. A Constant node has no inputs, so the flag stays true and its output
  // becomes known.
  for (const onnx::NodeProto& node : graph_.node()) {
    bool constant =
        node.op_type() == "Shape" && node.input_size() == 1 && node.input(0) == inputName_;
    if (!constant) {
      constant = true;
      for (const std::string& in : node.input())
        constant = constant && (in.empty() || known.count(in) != 0);
    }
    if (constant)
      for (const std::string& out : node.output()) known.insert(out);
  }
  // Problems are gathered over the whole graph before failing, so one message names all
  // unsupported nodes and not just the first.
  std::vector<std::string> problems;
  for (int k = 0; k < graph_.node_size(); ++k) {
    const std::string problem = NodeProblem(graph_.node(k), known);
    if (!problem.empty()) problems.push_back(Label(k) + ": " + problem);
  }
  if (problems.empty()) return;
  std::string message = std::to_string(problems.size()) + " unsupported node" +
                        (problems.size() == 1 ? "" : "s") + ": ";
  for (std::size_t k = 0; k < problems.size(); ++k) message += (k > 0 ? "; " : "") + problems[k];
  Fail(message);
}

Constant Importer::ReadTensor(const onnx::TensorProto& t, const std::string& what) const {
  if (t.data_location() == onnx::TensorProto::EXTERNAL)
    Fail(what + ": data in an external file is not supported");
  Constant c;
  for (std::int64_t d : t.dims()) {
    if (d < 0) Fail(what + ": negative dimension");
    c.dims.push_back(d);
  }
  const std::int64_t n = Product(c.dims);
  // This must come before the data is read: it bounds the memory taken and keeps n * sizeof(T)
  // below from overflowing. n cannot be -1 here, since negative dimensions were refused above.
  if (n > kMaxValues) Fail(what + ": too large");
  const std::string& raw = t.raw_data();
  // The first argument only carries the element type; its value is not used. The byte count must
  // fit the shape exactly: a float tensor of shape [2,3] needs 6 * 4 = 24 bytes.
  auto fromRaw = [&](auto sample, auto store) {
    using T = decltype(sample);
    if (raw.size() != static_cast<std::size_t>(n) * sizeof(T))
      Fail(what + ": holds " + std::to_string(raw.size()) + " bytes for " + std::to_string(n) +
           " values");
    for (std::int64_t k = 0; k < n; ++k) {
      T v;
      // Copied byte by byte because the string's buffer need not be aligned for T.
      std::memcpy(&v, raw.data() + k * sizeof(T), sizeof(T));
      store(v);
    }
  };
  // Guards the typed lists, used when the tensor has no raw bytes: shape [2,3] needs exactly 6
  // entries, so later code may index values by the shape.
  auto check = [&](int count) {
    if (count != n)
      Fail(what + ": holds " + std::to_string(count) + " values for shape " + DimsText(c.dims));
  };
  switch (t.data_type()) {
    case onnx::TensorProto::FLOAT:
      if (t.has_raw_data()) {
        fromRaw(float{}, [&](float v) { c.values.push_back(static_cast<double>(v)); });
      } else {
        check(t.float_data_size());
        for (float v : t.float_data()) c.values.push_back(static_cast<double>(v));
      }
      break;
    case onnx::TensorProto::DOUBLE:
      if (t.has_raw_data()) {
        fromRaw(double{}, [&](double v) { c.values.push_back(v); });
      } else {
        check(t.double_data_size());
        for (double v : t.double_data()) c.values.push_back(v);
      }
      break;
    case onnx::TensorProto::INT64:
      if (t.has_raw_data()) {
        fromRaw(std::int64_t{}, [&](std::int64_t v) { c.ints.push_back(v); });
      } else {
        check(t.int64_data_size());
        for (std::int64_t v : t.int64_data()) c.ints.push_back(v);
      }
      // The doubles are exact only up to 2^53 in size; ints keeps the full value for shape
      // arithmetic.
      for (std::int64_t v : c.ints) c.values.push_back(static_cast<double>(v));
      break;
    case onnx::TensorProto::INT32:
      if (t.has_raw_data()) {
        fromRaw(std::int32_t{}, [&](std::int32_t v) { c.ints.push_back(v); });
      } else {
        check(t.int32_data_size());
        for (std::int32_t v : t.int32_data()) c.ints.push_back(v);
      }
      for (std::int64_t v : c.ints) c.values.push_back(static_cast<double>(v));
      break;
    default:
      Fail(what + ": element type " + ElementTypeName(t.data_type()) +
           " is not supported (float, double, int32, int64)");
  }
  return c;
}

void Importer::ReadConstants() {
  for (const onnx::TensorProto& t : graph_.initializer())
    constants_[t.name()] = ReadTensor(t, "initializer " + Quote(t.name()));
}

// The first graph input that no initializer provides; the rest is checked
// by ReadInput.
void Importer::FindInputName() {
  std::set<std::string> initializers;
  for (const onnx::TensorProto& t : graph_.initializer()) initializers.insert(t.name());
  // Initializers may be listed among the graph inputs too, so those are passed over. If nothing is
  // left, inputName_ stays empty and ReadInput reports the missing input.
  for (const onnx::ValueInfoProto& v : graph_.input())
    if (initializers.count(v.name()) == 0) {
      inputName_ = v.name();
      return;
    }
}

void Importer::ReadInput() {
  std::vector<const onnx::ValueInfoProto*> data;
  // Relies on constants_ holding the initializers already; an initializer that is also listed as
  // an input would otherwise count as a second data input.
  for (const onnx::ValueInfoProto& v : graph_.input())
    if (!IsConstant(v.name())) data.push_back(&v);
  if (data.size() != 1) {
    std::string names;
    for (const auto* v : data) names += (names.empty() ? "" : ", ") + Quote(v->name());
    Fail("the graph has " + std::to_string(data.size()) + " data inputs" +
         (names.empty() ? std::string() : " (" + names + ")") + "; the network takes one");
  }
  const onnx::ValueInfoProto& in = *data[0];
  inputName_ = in.name();
  if (!in.type().has_tensor_type()) Fail("input " + Quote(inputName_) + " is not a tensor");
  const onnx::TypeProto::Tensor& tensor = in.type().tensor_type();
  if (tensor.elem_type() != onnx::TensorProto::FLOAT &&
      tensor.elem_type() != onnx::TensorProto::DOUBLE)
    Fail("input " + Quote(inputName_) + " has element type " + std::to_string(tensor.elem_type()) +
         " (float32 or float64 only)");
  if (!tensor.has_shape()) Fail("input " + Quote(inputName_) + " has no shape");
  // A symbolic or missing size becomes -1. That is no error yet: the sample and batch dimensions
  // are replaced by 1 below, and only an unknown size that remains in dims_ fails.
  for (const onnx::TensorShapeProto::Dimension& d : tensor.shape().dim())
    inputDims_.push_back(d.has_dim_value() ? d.dim_value() : -1);
  for (const onnx::NodeProto& node : graph_.node()) hasRnn_ = hasRnn_ || node.op_type() == "RNN";

  // One sample: the first dimension (samples, or time steps) is 1; for a
  // recurrent model the batch dimension too, since the network runs one
  // sequence and the batch's sequences are independent.
  dims_ = inputDims_;
  // A declared [-1,8] becomes [1,8]. An input of one dimension keeps it, so [8] is one sample of
  // eight channels.
  if (dims_.size() >= 2) dims_[0] = 1;
  // A Gemm with transA=1 on the input itself reads it a column a sample.
  for (const onnx::NodeProto& node : graph_.node()) {
    if (node.input_size() == 0 || node.input(0) != inputName_) continue;
    bool transA = false;
    for (const onnx::AttributeProto& a : node.attribute())
      transA = transA || (a.name() == "transA" && a.i() != 0);
    // With transA the first dimension holds the channels: a declared [8,-1] gives {8,1}, a vector
    // of 8. The Gemm branch of Step turns it into [1,8].
    if (node.op_type() == "Gemm" && transA && dims_.size() == 2) dims_ = {inputDims_[0], 1};
    // Only the first node whose first input is the graph input is looked at.
    break;
  }
  // For [steps, batch, inputs] of [-1,-1,4] the result is [1,1,4]: one step of one sequence.
  if (hasRnn_ && dims_.size() == 3) dims_[1] = 1;
  for (std::size_t k = 0; k < dims_.size(); ++k)
    if (dims_[k] < 0)
      Fail("input " + Quote(inputName_) + " has dimension " + std::to_string(k) +
           " of unknown size " + DimsText(inputDims_));
  dataNames_ = {inputName_};
}

const Constant& Importer::ConstantOf(int index, const std::string& name) const {
  auto it = constants_.find(name);
  if (it == constants_.end())
    FailNode(index, "input " + Quote(name) + " must be a constant (an initializer)");
  return it->second;
}

std::int64_t Importer::RequireVector(int index) const {
  // Called before channels are indexed, so that one sample is known to be a single vector and its
  // length can be used as the channel count.
  const std::int64_t n = VectorLength(dims_);
  if (n < 0)
    FailNode(index, "its data is " + DimsText(dims_) +
                        " for one sample; the network takes one vector a sample");
  return n;
}

// Elementwise constants met before the first matrix operation or
// activation become the input scaling.
void Importer::ToInputScalingIfFirst() {
  // Does nothing once a layer, a full map or an earlier input scaling exists. Sub 5 and then Div 2
  // on the raw input arrive here as m = 0.5 and b = -2.5 and become the scaling.
  if (!stages_.empty() || pending_.hasFull || inputScaled_) return;
  inMult_ = pending_.m;
  inBias_ = pending_.b;
  inputScaled_ = true;
  // Back to the identity, or the following layer would apply the same factors a second time.
  pending_.ResetDiagonal(static_cast<int>(pending_.m.size()));
}

void Importer::RequireRoom(std::int64_t rows, std::int64_t cols) const {
  // Each factor is checked before the product, which is then at most 2^26 * 2^26 = 2^52 and cannot
  // overflow.
  if (rows > kMaxValues || cols > kMaxValues || rows * cols > kMaxValues)
    Fail("a layer of " + std::to_string(rows) + " x " + std::to_string(cols) +
         " weights is larger than the importer builds");
}

// pending := W * pending + bias.
void Importer::ApplyMatrix(const Matrix& W, const std::vector<double>& bias) {
  // Has to run before m and b are read: it may move them to the input scaling and leave the
  // identity behind.
  ToInputScalingIfFirst();
  const std::size_t out = W.size();
  // Each row of W must have mid columns, one for each channel of the pending map, and bias one
  // entry for each row of W.
  const std::size_t mid = pending_.m.size();
  if (pending_.hasFull)
    RequireRoom(static_cast<std::int64_t>(out),
                static_cast<std::int64_t>(pending_.A.empty() ? 0 : pending_.A[0].size()));
  Matrix A(out);
  std::vector<double> c(out, 0.0);
  for (std::size_t i = 0; i < out; ++i) {
    // W diag(m): each weight times its channel's multiplier; the channel's
    // bias goes into the constant term.
    std::vector<double> row(mid);
    double ci = 0.0;
    for (std::size_t k = 0; k < mid; ++k) {
      row[k] = W[i][k] * pending_.m[k];
      // With W = 2 on top of a full map A = 4, c = 5 followed by m = 3, b = 1: row is 6, the new A
      // is 6 * 4 = 24 and ci is 2 * (3 * 5 + 1) = 32, which is 2 * (3 * (4x + 5) + 1). Without a
      // full map pending_.c is empty, so only b is used.
      ci += W[i][k] *
            (pending_.hasFull ? pending_.m[k] * pending_.c[k] + pending_.b[k] : pending_.b[k]);
    }
    if (pending_.hasFull) {
      const std::size_t in = pending_.A.empty() ? 0 : pending_.A[0].size();
      A[i].assign(in, 0.0);
      for (std::size_t k = 0; k < mid; ++k)
        for (std::size_t j = 0; j < in; ++j) A[i][j] += row[k] * pending_.A[k][j];
    } else {
      A[i] = row;
    }
    c[i] = ci + bias[i];
  }
  pending_.hasFull = true;
  pending_.A = std::move(A);
  pending_.c = std::move(c);
  // The elementwise map starts again as the identity, now over the out channels of the new matrix.
  pending_.ResetDiagonal(static_cast<int>(out));
}

void Importer::Emit(Kind kind, double slope, const Matrix* R, std::vector<std::vector<double>> h0) {
  ToInputScalingIfFirst();
  const std::size_t n = pending_.m.size();
  Stage s;
  s.kind = kind;
  s.slope = slope;
  // The trailing elementwise map is multiplied into the matrix, so the layer needs no scaling of
  // its own. A = 24, c = 32 with m = 0.5, b = 1 becomes 12x + 17.
  if (pending_.hasFull) {
    s.A = pending_.A;
    s.c = pending_.c;
    for (std::size_t i = 0; i < n; ++i) {
      for (double& w : s.A[i]) w *= pending_.m[i];
      s.c[i] = s.c[i] * pending_.m[i] + pending_.b[i];
    }
  } else {
    // Only elementwise constants since the last layer (or none): one weight
    // a PE, a corresponding connection.
    s.diagonal = true;
    s.d = pending_.m;
    s.c = pending_.b;
  }
  if (R != nullptr) s.R = *R;
  s.h0 = std::move(h0);
  stages_.push_back(std::move(s));
  // The layer now holds the map, so collecting begins anew from its n outputs. Without this the
  // next layer would apply the same map again.
  pending_ = Pending{};
  pending_.ResetDiagonal(static_cast<int>(n));
}

void Importer::Elementwise(int index, const std::string& op, bool dataFirst, const Constant& k) {
  const std::int64_t n = RequireVector(index);
  // The constant broadcasts against the data: one value, or one value a
  // channel on the data's vector axis; anything else would change the
  // sample's shape or vary by sample.
  if (k.dims.size() > dims_.size())
    FailNode(index, "constant of shape " + DimsText(k.dims) + " has more dimensions than data " +
                        DimsText(dims_));
  const int axis = VectorAxis(dims_);
  // The constant's axes are lined up with the data's from the right, as ONNX broadcasting does.
  // For data [1,1,8] and a constant [8] the offset is 2, so the constant's axis 0 falls on axis 2,
  // where the vector lies.
  const std::size_t offset = dims_.size() - k.dims.size();
  bool perChannel = false;
  for (std::size_t a = 0; a < k.dims.size(); ++a) {
    const std::int64_t d = k.dims[a];
    if (d == 1) continue;
    if (static_cast<int>(a + offset) == axis && d == n) {
      perChannel = true;
      continue;
    }
    FailNode(index, "constant of shape " + DimsText(k.dims) +
                        " does not apply channel by channel to data " + DimsText(dims_));
  }
  if (k.values.empty()) FailNode(index, "the constant is empty");
  auto value = [&](std::int64_t ch) { return perChannel ? k.values[ch] : k.values[0]; };
  // Going into c, the constant becomes a bias weight and m and b stay the identity. This is equal
  // to adding it to b only while they are the identity, which holds straight after ApplyMatrix.
  if (op == "Add" && biasOpen_) {
    for (std::int64_t ch = 0; ch < n; ++ch) pending_.c[ch] = pending_.c[ch] + value(ch);
    biasOpen_ = false;
    return;
  }
  for (std::int64_t ch = 0; ch < n; ++ch) {
    const double v = value(ch);
    double& m = pending_.m[ch];
    double& b = pending_.b[ch];
    // Each case rewrites x * m + b so that it includes the new operation. Add 3 and then Mul 2,
    // starting from the identity, give b = 3 and then m = 2, b = 6, which is 2 * (x + 3).
    if (op == "Add") {
      b = b + v;
    } else if (op == "Mul") {
      m = m * v;
      b = b * v;
    } else if (op == "Sub" && dataFirst) {
      b = b - v;
    } else if (op == "Sub") {
      // v - (x * m + b): with m = 2, b = 1 and v = 5 the pair becomes -2 and 4. The two
      // assignments do not depend on each other.
      m = -m;
      b = v - b;
    } else if (op == "Div" && dataFirst) {
      m = m / v;
      b = b / v;
    } else {
      FailNode(index, "dividing a constant by the data is not an affine map");
    }
  }
}

void Importer::Reshaped(int index, const Dims& out) {
  const std::int64_t n = RequireVector(index);
  // Only dims_ changes; the pending map is untouched because the channels keep their order. [1,8]
  // to [1,1,8] passes, while [2,4] has no single vector axis and fails.
  if (VectorLength(out) != n || Product(out) != n)
    FailNode(index, "changes one sample's data from " + DimsText(dims_) + " to " + DimsText(out) +
                        "; only shapes that keep the sample's vector convert");
  dims_ = out;
}

// Shape arithmetic on constants: computes the node's result as a constant
// when every input is one (Shape also of the graph input). False when the
// node works on the data.
bool Importer::Fold(int index) {
  const onnx::NodeProto& node = graph_.node(index);
  const std::string& op = node.op_type();
  if (node.output_size() < 1) return false;
  auto attr = [&](const char* name) -> const onnx::AttributeProto* {
    for (const onnx::AttributeProto& a : node.attribute())
      if (a.name() == name) return &a;
    return nullptr;
  };
  auto fromInts = [](std::vector<std::int64_t> ints, Dims dims) {
    Constant c;
    c.dims = std::move(dims);
    c.ints = std::move(ints);
    for (std::int64_t v : c.ints) c.values.push_back(static_cast<double>(v));
    return c;
  };
  // Tested before the check for constants below, because the graph input is data and is not in
  // constants_. Its declared shape is known all the same.
  if (op == "Shape" && node.input_size() == 1 && dataNames_.count(node.input(0)) != 0) {
    if (node.input(0) != inputName_ || !rawInput_)
      FailNode(index, "only the shape of the graph input itself is read");
    // Symbolic sizes go into the constant as -1. They do no harm while unused; Expand and
    // ConstantOfShape refuse them.
    Dims dims = inputDims_;
    const auto rank = static_cast<std::int64_t>(dims.size());
    std::int64_t start = 0, end = rank;
    if (const auto* a = attr("start")) start = a->i() < 0 ? a->i() + rank : a->i();
    if (const auto* a = attr("end")) end = a->i() < 0 ? a->i() + rank : a->i();
    // Out-of-range bounds are cut to the rank, and end is kept at or above start so that the
    // iterator range is never reversed. With rank 3, a start of -1 has become 2 and selects the
    // last dimension.
    start = std::clamp<std::int64_t>(start, 0, rank);
    end = std::clamp<std::int64_t>(end, start, rank);
    std::vector<std::int64_t> ints(dims.begin() + start, dims.begin() + end);
    const auto n = static_cast<std::int64_t>(ints.size());
    constants_[node.output(0)] = fromInts(std::move(ints), {n});
    return true;
  }
  // A single input that is not a constant means the node works on the data, and Step goes on with
  // it.
  for (const std::string& in : node.input())
    if (!in.empty() && !IsConstant(in)) return false;
  if (op == "RNN" || op == "Gemm" || op == "MatMul") return false;  // reported as data-less

  const std::string out = node.output(0);
  auto in = [&](int k) -> const Constant& { return constants_.at(node.input(k)); };
  auto unknown = [&](const std::vector<std::int64_t>& ints) {
    for (std::int64_t v : ints)
      if (v < 0) FailNode(index, "depends on a dimension of unknown size");
  };
  if (op == "Identity" || op == "Cast") {
    Constant c = in(0);
    // Fills ints so that a float result can serve as a shape or as an index; the conversion cuts
    // toward zero, 2.7 giving 2.
    if (op == "Cast" && c.ints.empty()) {
      const auto* to = attr("to");
      const bool integer = to != nullptr && (to->i() == onnx::TensorProto::INT64 ||
                                             to->i() == onnx::TensorProto::INT32);
      if (integer)
        for (double v : c.values) c.ints.push_back(static_cast<std::int64_t>(v));
    }
    constants_[out] = std::move(c);
  } else if (op == "Shape") {
    const Dims& d = in(0).dims;
    constants_[out] = fromInts(std::vector<std::int64_t>(d.begin(), d.end()),
                               {static_cast<std::int64_t>(d.size())});
  } else if (op == "Gather") {
    const Constant& data = in(0);
    const Constant& idx = in(1);
    if ((attr("axis") != nullptr && attr("axis")->i() != 0) || data.dims.size() != 1)
      FailNode(index, "only gathering from a constant vector is folded");
    Constant c;
    // The result has the shape of the index, so a scalar index gives a scalar.
    c.dims = idx.dims;
    const auto n = static_cast<std::int64_t>(data.values.size());
    for (std::int64_t i : idx.ints) {
      // Negative indices count from the end: -1 into four values selects index 3.
      const std::int64_t k = i < 0 ? i + n : i;
      if (k < 0 || k >= n) FailNode(index, "index out of range");
      c.values.push_back(data.values[k]);
      if (!data.ints.empty()) c.ints.push_back(data.ints[k]);
    }
    constants_[out] = std::move(c);
  } else if (op == "Concat") {
    Constant c;
    for (int k = 0; k < node.input_size(); ++k) {
      const Constant& part = in(k);
      // With at most one dimension in each part there is only one axis to join along. A scalar
      // part adds its one value.
      if (part.dims.size() > 1) FailNode(index, "only vectors are concatenated");
      c.values.insert(c.values.end(), part.values.begin(), part.values.end());
      c.ints.insert(c.ints.end(), part.ints.begin(), part.ints.end());
    }
    c.dims = {static_cast<std::int64_t>(c.values.size())};
    constants_[out] = std::move(c);
  } else if (op == "Unsqueeze" || op == "Squeeze" || op == "Reshape" || op == "Flatten") {
    // The values stay; only the shape is kept for later shape arithmetic.
    Constant c = in(0);
    if (op == "Unsqueeze") {
      std::vector<std::int64_t> axes;
      if (const auto* a = attr("axes")) axes.assign(a->ints().begin(), a->ints().end());
      // The axes may come as an attribute or as a second input, depending on the opset; the input
      // wins when both are there.
      if (node.input_size() > 1) axes = in(1).ints;
      const auto rank = static_cast<std::int64_t>(c.dims.size() + axes.size());
      for (std::int64_t& a : axes) a = a < 0 ? a + rank : a;
      // An axis names a place in the result, so insertion has to go from low to high: axes 0 and 3
      // on [8,4] give [1,8,4] and then [1,8,4,1]. The other way round, 3 would be out of range.
      std::sort(axes.begin(), axes.end());
      for (std::int64_t a : axes) {
        if (a < 0 || a > static_cast<std::int64_t>(c.dims.size()))
          FailNode(index, "axis out of range");
        c.dims.insert(c.dims.begin() + a, 1);
      }
    } else if (op == "Reshape") {
      Dims dims;
      int open = -1;
      for (std::size_t a = 0; a < in(1).ints.size(); ++a) {
        std::int64_t d = in(1).ints[a];
        if (d == 0) d = a < c.dims.size() ? c.dims[a] : 0;
        if (d == -1) open = static_cast<int>(a), d = 1;
        dims.push_back(d);
      }
      // The open dimension holds 1 meanwhile, so Product gives the size of the others: 12 values
      // to [3,-1] make 12 / 3 = 4. A product of 0 is left out, as it would divide by zero.
      if (open >= 0 && Product(dims) > 0)
        dims[open] = static_cast<std::int64_t>(c.values.size()) / Product(dims);
      c.dims = dims;
    } else {
      Dims dims;
      for (std::int64_t d : c.dims)
        if (d != 1 || op == "Flatten") dims.push_back(d);
      c.dims = op == "Flatten" ? Dims{1, static_cast<std::int64_t>(c.values.size())} : dims;
    }
    constants_[out] = std::move(c);
  } else if (op == "Transpose") {
    const Constant& a = in(0);
    const auto rank = static_cast<std::int64_t>(a.dims.size());
    std::vector<std::int64_t> perm;
    if (const auto* p = attr("perm")) perm.assign(p->ints().begin(), p->ints().end());
    // Without perm the axes are reversed, the ONNX default.
    if (perm.empty())
      for (std::int64_t k = rank - 1; k >= 0; --k) perm.push_back(k);
    if (static_cast<std::int64_t>(perm.size()) != rank) FailNode(index, "perm does not fit");
    Constant c;
    for (std::int64_t k : perm) {
      if (k < 0 || k >= rank) FailNode(index, "perm out of range");
      c.dims.push_back(a.dims[k]);
    }
    // Strides of the source, then every element of the result in order.
    std::vector<std::int64_t> stride(rank, 1), at(rank, 0);
    for (std::int64_t k = rank - 2; k >= 0; --k) stride[k] = stride[k + 1] * a.dims[k + 1];
    const std::int64_t n = Product(c.dims);
    for (std::int64_t e = 0; e < n; ++e) {
      std::int64_t from = 0;
      // Axis k of the result walks along source axis perm[k]. For a [2,3] source the strides are 3
      // and 1; with perm {1,0} result element (2,1) comes from 2 * 1 + 1 * 3 = 5, the source's
      // (1,2).
      for (std::int64_t k = 0; k < rank; ++k) from += at[k] * stride[perm[k]];
      c.values.push_back(a.values[from]);
      if (!a.ints.empty()) c.ints.push_back(a.ints[from]);
      // Counts the index up like an odometer: the last axis first, going back to 0 and carrying
      // into the axis before it when it is full.
      for (std::int64_t k = rank - 1; k >= 0; --k) {
        if (++at[k] < c.dims[k]) break;
        at[k] = 0;
      }
    }
    constants_[out] = std::move(c);
  } else if (op == "Slice") {
    // One axis or more, steps of 1, on a constant: the layer slices of a
    // stored initial state.
    const Constant& a = in(0);
    const auto rank = static_cast<std::int64_t>(a.dims.size());
    std::vector<std::int64_t> starts, ends, axes, steps;
    if (node.input_size() >= 3) {
      starts = in(1).ints;
      ends = in(2).ints;
      if (node.input_size() > 3 && !node.input(3).empty()) axes = in(3).ints;
      if (node.input_size() > 4 && !node.input(4).empty()) steps = in(4).ints;
    } else {
      if (const auto* p = attr("starts")) starts.assign(p->ints().begin(), p->ints().end());
      if (const auto* p = attr("ends")) ends.assign(p->ints().begin(), p->ints().end());
      if (const auto* p = attr("axes")) axes.assign(p->ints().begin(), p->ints().end());
    }
    // Without axes the bounds belong to the first axes in order.
    if (axes.empty())
      for (std::size_t k = 0; k < starts.size(); ++k) axes.push_back(static_cast<std::int64_t>(k));
    if (starts.size() != ends.size() || axes.size() != starts.size())
      FailNode(index, "starts, ends and axes do not fit");
    std::vector<std::int64_t> lo(rank, 0), hi(a.dims.begin(), a.dims.end());
    for (std::size_t k = 0; k < axes.size(); ++k) {
      if (!steps.empty() && steps[k] != 1) FailNode(index, "only steps of 1 are folded");
      const std::int64_t ax = axes[k] < 0 ? axes[k] + rank : axes[k];
      if (ax < 0 || ax >= rank) FailNode(index, "axis out of range");
      const std::int64_t d = a.dims[ax];
      auto clampIndex = [d](std::int64_t v) {
        // Negative bounds count from the end, then the range is cut to the axis. With d = 5, -1
        // becomes 4 and a huge end, the usual way to say up to the end, becomes 5.
        if (v < 0) v += d;
        return std::clamp<std::int64_t>(v, 0, d);
      };
      lo[ax] = clampIndex(starts[k]);
      // An end before the start gives an empty axis of size 0 rather than a negative size.
      hi[ax] = std::max(lo[ax], clampIndex(ends[k]));
    }
    Constant c;
    for (std::int64_t k = 0; k < rank; ++k) c.dims.push_back(hi[k] - lo[k]);
    std::vector<std::int64_t> stride(rank, 1), at(lo);
    for (std::int64_t k = rank - 2; k >= 0; --k) stride[k] = stride[k + 1] * a.dims[k + 1];
    const std::int64_t n = Product(c.dims);
    for (std::int64_t e = 0; e < n; ++e) {
      std::int64_t from = 0;
      // Here at holds source positions and starts at lo, so the offset of the slice is already
      // included. For the same reason the carry below goes back to lo and not to 0.
      for (std::int64_t k = 0; k < rank; ++k) from += at[k] * stride[k];
      c.values.push_back(a.values[from]);
      if (!a.ints.empty()) c.ints.push_back(a.ints[from]);
      for (std::int64_t k = rank - 1; k >= 0; --k) {
        if (++at[k] < hi[k]) break;
        at[k] = lo[k];
      }
    }
    constants_[out] = std::move(c);
  } else if (op == "Expand" || op == "ConstantOfShape") {
    Constant value;
    std::vector<std::int64_t> shape;
    if (op == "Expand") {
      value = in(0);
      shape = in(1).ints;
    } else {
      shape = in(0).ints;
      value.values = {0.0};
      if (const auto* a = attr("value")) value = ReadTensor(a->t(), "node " + Label(index));
    }
    // A dimension still at -1 from the graph input's shape stops here, before it could size the
    // result.
    unknown(shape);
    // Every value of the result must be the same: the one the importer
    // needs of this (a recurrent node's zero state) and all it folds.
    for (double v : value.values)
      if (v != value.values[0]) FailNode(index, "only expanding a single value is folded");
    Dims dims(shape.begin(), shape.end());
    if (op == "Expand") {
      Dims vd = value.dims;
      while (vd.size() < dims.size()) vd.insert(vd.begin(), 1);
      while (dims.size() < vd.size()) dims.insert(dims.begin(), 1);
      // A size of 1 gives way to the other one: a value of shape [1,4] expanded to [3,1] gives
      // [3,4].
      for (std::size_t a = 0; a < dims.size(); ++a) dims[a] = std::max(dims[a], vd[a]);
    }
    const std::int64_t count = Product(dims);
    // Product gives -1 or a number above the limit for unusable shapes; both must be refused
    // before the values are allocated.
    if (count < 0 || count > kMaxValues) FailNode(index, "the result is too large");
    Constant c;
    c.dims = dims;
    c.values.assign(static_cast<std::size_t>(count), value.values.empty() ? 0.0 : value.values[0]);
    constants_[out] = std::move(c);
  } else {
    // Arithmetic such as Add on two constants ends here with an error; it is not passed on as
    // data.
    FailNode(index, "computing with constants alone is folded only for shape arithmetic");
  }
  return true;
}

void Importer::Step(int index) {
  const onnx::NodeProto& node = graph_.node(index);
  const std::string& op = node.op_type();
  auto attrInt = [&](const char* name, std::int64_t fallback) {
    for (const onnx::AttributeProto& a : node.attribute())
      if (a.name() == name) return a.i();
    return fallback;
  };
  auto attrFloat = [&](const char* name, double fallback) {
    for (const onnx::AttributeProto& a : node.attribute())
      if (a.name() == name) return static_cast<double>(a.f());
    return fallback;
  };
  auto attrInts = [&](const char* name) -> std::optional<std::vector<std::int64_t>> {
    for (const onnx::AttributeProto& a : node.attribute())
      if (a.name() == name) return std::vector<std::int64_t>(a.ints().begin(), a.ints().end());
    return std::nullopt;
  };
  // An input beyond the list and one left out by an empty name look the same to the branches
  // below: an empty string.
  auto input = [&](int k) -> std::string {
    return k < node.input_size() ? node.input(k) : std::string();
  };

  if (op == "Constant") {
    if (node.output_size() != 1) FailNode(index, "a constant has one output");
    Constant c;
    for (const onnx::AttributeProto& a : node.attribute()) {
      if (a.name() == "value") {
        c = ReadTensor(a.t(), "node " + Label(index));
      } else if (a.name() == "value_float") {
        c.values = {static_cast<double>(a.f())};
      } else if (a.name() == "value_floats") {
        for (float v : a.floats()) c.values.push_back(static_cast<double>(v));
        c.dims = {static_cast<std::int64_t>(c.values.size())};
      } else if (a.name() == "value_int") {
        // dims stays empty, which makes this a scalar; value_ints below makes a vector even for a
        // single entry.
        c.ints = {a.i()};
        c.values = {static_cast<double>(a.i())};
      } else if (a.name() == "value_ints") {
        for (std::int64_t v : a.ints()) {
          c.ints.push_back(v);
          c.values.push_back(static_cast<double>(v));
        }
        c.dims = {static_cast<std::int64_t>(c.ints.size())};
      }
    }
    constants_[node.output(0)] = std::move(c);
    return;
  }

  // A folded node returns before any state of the data is touched. So biasOpen_ and rawInput_
  // survive constant nodes standing between a MatMul and its Add, or before the first node that
  // reads the input.
  if (Fold(index)) return;

  // Which input is the data: exactly one input is the current data value.
  int dataInput = -1;
  for (int k = 0; k < node.input_size(); ++k) {
    if (node.input(k).empty() || IsConstant(node.input(k))) continue;
    if (dataNames_.count(node.input(k)) == 0)
      FailNode(index, "input " + Quote(node.input(k)) +
                          " is neither a constant nor the result of the node before; only a chain "
                          "of nodes converts");
    if (dataInput >= 0) FailNode(index, "takes the data twice");
    dataInput = k;
  }
  if (dataInput < 0)
    FailNode(index, "has no data input (only constants are folded: Constant, Identity)");
  // Taken before the names are replaced at the end of this method, where the mark is handed on to
  // the result.
  const bool finalOnly = finalNames_.count(node.input(dataInput)) != 0;
  // Saved and then cleared, so that only the first data node after the matrix operation can still
  // supply its bias. The arithmetic branch puts the flag back for itself.
  const bool biasOpen = biasOpen_;
  biasOpen_ = false;
  // True only for the first node that consumes the input; Gemm with transA depends on it.
  const bool wasRaw = rawInput_;
  rawInput_ = false;

  std::vector<std::string> outputs;  // the names that hold the result
  if (node.output_size() > 0) outputs.push_back(node.output(0));

  if (op == "Gemm") {
    if (dataInput != 0) FailNode(index, "the data must be input A (a constant A is not supported)");
    const bool transA = attrInt("transA", 0) != 0;
    const bool transB = attrInt("transB", 0) != 0;
    const double alpha = attrFloat("alpha", 1.0);
    const double beta = attrFloat("beta", 1.0);
    if (transA) {
      // A^T is the data: only a graph input read column by column converts,
      // each column one sample.
      if (!wasRaw || inputDims_.size() != 2)
        FailNode(index, "transA=1 converts only on the graph input itself (a column a sample)");
      // ReadInput left the dimensions as {channels, 1}. From here on the sample is a row like any
      // other, and the pending identity is set up again for that many channels.
      dims_ = {1, inputDims_[0]};
      inputs_ = static_cast<int>(inputDims_[0]);
      pending_.ResetDiagonal(inputs_);
    }
    if (dims_.size() != 2) FailNode(index, "A is " + DimsText(dims_) + "; Gemm takes a matrix");
    const std::int64_t K = RequireVector(index);
    const Constant& B = ConstantOf(index, input(1));
    if (B.dims.size() != 2) FailNode(index, "B is " + DimsText(B.dims) + "; Gemm takes a matrix");
    // B is N x K with transB and K x N without, where K is the data's width and N the number of
    // outputs.
    const std::int64_t bK = transB ? B.dims[1] : B.dims[0];
    const std::int64_t N = transB ? B.dims[0] : B.dims[1];
    if (bK != K)
      FailNode(index,
               "B " + DimsText(B.dims) + " does not fit data of " + std::to_string(K) + " values");
    Matrix W(N, std::vector<double>(K));
    for (std::int64_t i = 0; i < N; ++i)
      for (std::int64_t k = 0; k < K; ++k) {
        // W wants a row for each output, so a B without transB is read transposed: with K = 3 and
        // N = 2, W[1][2] is value 2 * 2 + 1 = 5.
        const double b = transB ? B.values[i * K + k] : B.values[k * N + i];
        W[i][k] = alpha == 1.0 ? b : alpha * b;
      }
    std::vector<double> bias(N, 0.0);
    if (!input(2).empty()) {
      const Constant& C = ConstantOf(index, input(2));
      const Dims& d = C.dims;
      // A scalar or a vector counts as one row. Accepted are [], [1], [N], [1,1] and [1,N]; a
      // single value is repeated for all outputs.
      const std::int64_t rows = d.size() == 2 ? d[0] : 1;
      const std::int64_t cols = d.empty() ? 1 : d.back();
      const bool fits = d.size() <= 2 && (cols == 1 || cols == N) && rows == 1;
      if (!fits) {
        if (d.size() == 2 && (cols == 1 || cols == N) && rows != 1)
          FailNode(index, "bias C " + DimsText(d) +
                              " holds a row for each sample; the network's bias is one row");
        FailNode(index,
                 "bias C " + DimsText(d) + " does not broadcast to [1," + std::to_string(N) + "]");
      }
      for (std::int64_t i = 0; i < N; ++i) {
        const double v = C.values[cols == 1 ? 0 : i];
        bias[i] = beta == 1.0 ? v : beta * v;
      }
    }
    ApplyMatrix(W, bias);
    dims_ = {1, N};
    // Without C, an Add of a constant as the next data node becomes this layer's bias.
    biasOpen_ = input(2).empty();
  } else if (op == "MatMul") {
    if (dataInput != 0) FailNode(index, "the data must be the first input (A)");
    if (dims_.empty()) FailNode(index, "the data is a scalar; MatMul takes a vector a sample");
    const std::int64_t K = RequireVector(index);
    // MatMul sums over the last axis, so the vector has to lie there: [1,8] passes and [8,1] does
    // not. With K = 1 every axis has size 1 and the question does not arise.
    if (dims_.back() != K && K != 1)
      FailNode(index, "the data's vector lies on another axis than the last " + DimsText(dims_));
    const Constant& B = ConstantOf(index, input(1));
    if (B.dims.size() > 2 || B.dims.empty())
      FailNode(index, "B is " + DimsText(B.dims) + "; only a matrix (or a vector) converts");
    if (B.dims[0] != dims_.back())
      FailNode(index, "B " + DimsText(B.dims) + " does not fit data " + DimsText(dims_));
    // A vector B gives one output for each sample.
    const std::int64_t N = B.dims.size() == 2 ? B.dims[1] : 1;
    const std::int64_t rowsK = B.dims[0];
    Matrix W(N, std::vector<double>(rowsK));
    for (std::int64_t i = 0; i < N; ++i)
      for (std::int64_t k = 0; k < rowsK; ++k) W[i][k] = B.values[k * N + i];
    ApplyMatrix(W, std::vector<double>(N, 0.0));
    biasOpen_ = true;
    // A matrix replaces the last dimension by N, a vector removes it: data [1,8] times B of [8]
    // becomes [1].
    if (B.dims.size() == 2) {
      dims_.back() = N;
    } else {
      dims_.pop_back();
    }
  } else if (op == "Add" || op == "Sub" || op == "Mul" || op == "Div") {
    const std::string other = input(1 - dataInput);
    // Put back for this one call, so Elementwise can tell a bias from scaling, and cleared again
    // so that a second Add counts as scaling.
    biasOpen_ = biasOpen;
    Elementwise(index, op, dataInput == 0, ConstantOf(index, other));
    biasOpen_ = false;
    const Constant& k = constants_.at(other);
    // The result has the rank of the larger operand.
    while (dims_.size() < k.dims.size()) dims_.insert(dims_.begin(), 1);
  } else if (op == "Tanh" || op == "Sigmoid" || op == "Relu" || op == "LeakyRelu") {
    RequireVector(index);
    const Kind kind = op == "Tanh"      ? Kind::Tanh
                      : op == "Sigmoid" ? Kind::Sigmoid
                      : op == "Relu"    ? Kind::Relu
                                        : Kind::LeakyRelu;
    // Closes the pending map into a layer with this activation. An alpha left out means 0.01, the
    // ONNX default.
    Emit(kind, kind == Kind::LeakyRelu ? attrFloat("alpha", 0.01) : 0.0, nullptr, {});
  } else if (op == "Identity") {
    RequireVector(index);
  } else if (op == "Flatten") {
    std::int64_t axis = attrInt("axis", 1);
    const auto rank = static_cast<std::int64_t>(dims_.size());
    if (axis < 0) axis += rank;
    if (axis < 0 || axis > rank) FailNode(index, "axis out of range");
    // Dimensions before axis are multiplied into the first entry and the rest into the second:
    // [1,1,8] with axis 1 gives [1,8].
    Dims out = {1, 1};
    for (std::int64_t a = 0; a < rank; ++a) out[a < axis ? 0 : 1] *= dims_[a];
    Reshaped(index, out);
  } else if (op == "Reshape") {
    const Constant& shape = ConstantOf(index, input(1));
    // A float constant has values but no ints, so the two sizes differ.
    if (shape.ints.size() != shape.values.size()) FailNode(index, "the shape must be integers");
    Dims out;
    int unknown = -1;
    for (std::size_t a = 0; a < shape.ints.size(); ++a) {
      std::int64_t d = shape.ints[a];
      // 0 copies the data's dimension at the same place, unless allowzero asks for a real 0.
      if (d == 0 && attrInt("allowzero", 0) == 0) d = a < dims_.size() ? dims_[a] : 0;
      if (d == -1) {
        if (unknown >= 0) FailNode(index, "the shape has two unknown dimensions");
        unknown = static_cast<int>(a);
        d = 1;
      }
      out.push_back(d);
    }
    if (unknown >= 0) {
      const std::int64_t rest = Product(out);
      if (rest == 0) FailNode(index, "the shape has no room for the data");
      // Data [1,8] with shape [-1,8] gives 8 / 8 = 1. A division with a remainder is caught by
      // Reshaped: [-1,3] becomes [2,3], which is not one vector.
      out[unknown] = Product(dims_) / rest;
    }
    Reshaped(index, out);
  } else if (op == "Squeeze" || op == "Unsqueeze") {
    std::vector<std::int64_t> axes;
    if (auto a = attrInts("axes")) {
      axes = *a;
    } else if (!input(1).empty()) {
      axes = ConstantOf(index, input(1)).ints;
    }
    Dims out = dims_;
    if (op == "Squeeze") {
      const auto rank = static_cast<std::int64_t>(dims_.size());
      std::vector<bool> drop(rank, false);
      if (axes.empty()) {
        for (std::int64_t a = 0; a < rank; ++a) drop[a] = dims_[a] == 1;
      }
      for (std::int64_t a : axes) {
        if (a < 0) a += rank;
        // Only axes of size 1 can go; dropping another one would lose channels.
        if (a < 0 || a >= rank || dims_[a] != 1)
          FailNode(index, "cannot squeeze an axis of " + DimsText(dims_));
        drop[a] = true;
      }
      out.clear();
      for (std::int64_t a = 0; a < rank; ++a)
        if (!drop[a]) out.push_back(dims_[a]);
    } else {
      const auto rank = static_cast<std::int64_t>(dims_.size() + axes.size());
      std::vector<std::int64_t> norm;
      for (std::int64_t a : axes) norm.push_back(a < 0 ? a + rank : a);
      // Inserted from low to high, since each axis names a place in the final shape.
      std::sort(norm.begin(), norm.end());
      for (std::int64_t a : norm) {
        if (a < 0 || a > static_cast<std::int64_t>(out.size()))
          FailNode(index, "axis out of range");
        out.insert(out.begin() + a, 1);
      }
    }
    Reshaped(index, out);
  } else if (op == "RNN") {
    if (dataInput != 0) FailNode(index, "the data must be input X");
    if (dims_.size() != 3)
      FailNode(index,
               "X is " + DimsText(dims_) + " for one step; RNN takes [steps, batch, inputs]");
    const std::int64_t I = dims_[2];
    const Constant& W = ConstantOf(index, input(1));
    const Constant& R = ConstantOf(index, input(2));
    if (W.dims.size() != 3 || W.dims[0] != 1 || W.dims[2] != I)
      FailNode(index, "W " + DimsText(W.dims) + " does not fit " + std::to_string(I) + " inputs");
    const std::int64_t H = W.dims[1];
    // A missing hidden_size takes H as the fallback and so passes; one that is given must agree
    // with W.
    if (attrInt("hidden_size", H) != H) FailNode(index, "hidden_size does not match W");
    if (R.dims != Dims{1, H, H}) FailNode(index, "R " + DimsText(R.dims) + " is not [1,H,H]");
    std::vector<double> bias(H, 0.0);
    if (!input(3).empty()) {
      const Constant& B = ConstantOf(index, input(3));
      if (B.dims != Dims{1, 2 * H}) FailNode(index, "B " + DimsText(B.dims) + " is not [1,2H]");
      // Wb + Rb: both are added to every step's net input.
      for (std::int64_t i = 0; i < H; ++i) bias[i] = B.values[i] + B.values[H + i];
    }
    if (!input(4).empty()) {
      auto it = constants_.find(input(4));
      const std::int64_t steps = inputDims_.empty() ? -1 : inputDims_[0];
      // The lengths are accepted only as a constant in which each entry equals the declared number
      // of steps. With a symbolic number of steps this cannot be shown, and the node is refused.
      bool full = it != constants_.end() && steps > 0;
      if (full)
        for (std::int64_t v : it->second.ints) full = full && v == steps;
      if (!full)
        FailNode(index, "sequence_lens other than every sequence's full length is not supported");
    }
    std::vector<std::vector<double>> h0;
    if (!input(5).empty()) {
      auto it = constants_.find(input(5));
      if (it == constants_.end())
        FailNode(index, "initial_h " + Quote(input(5)) +
                            " is a graph input; the network cannot take its state as an input");
      const Constant& h = it->second;
      if (h.dims.size() != 3 || h.dims[0] != 1 || h.dims[2] != H)
        FailNode(index, "initial_h " + DimsText(h.dims) + " is not [1,batch,H]");
      // An all-zero state leaves h0 empty, so Finish lists no initial state for this layer.
      // Otherwise each batch entry gives one row: [1,2,4] makes two rows of 4.
      bool zero = true;
      for (double v : h.values) zero = zero && v == 0.0;
      if (!zero)
        for (std::int64_t r = 0; r < h.dims[1]; ++r)
          h0.emplace_back(h.values.begin() + r * H, h.values.begin() + (r + 1) * H);
    }
    Matrix Wm(H, std::vector<double>(I)), Rm(H, std::vector<double>(H));
    for (std::int64_t i = 0; i < H; ++i) {
      for (std::int64_t k = 0; k < I; ++k) Wm[i][k] = W.values[i * I + k];
      for (std::int64_t k = 0; k < H; ++k) Rm[i][k] = R.values[i * H + k];
    }
    // W and the summed bias go into the pending map, together with any map before them, and Emit
    // closes it as a tanh layer that also feeds itself through Rm. Tanh is fixed here because
    // NodeProblem lets no other activation through.
    ApplyMatrix(Wm, bias);
    Emit(Kind::Tanh, 0.0, &Rm, std::move(h0));
    // The shape of output Y, [steps, directions, batch, H], for one step of one forward sequence.
    dims_ = {1, 1, 1, H};
    outputs.clear();
    if (node.output_size() > 0 && !node.output(0).empty()) outputs.push_back(node.output(0));
    if (node.output_size() > 1 && !node.output(1).empty()) {
      outputs.push_back(node.output(1));
      // The second output is the state after the last step. In a network that runs step by step it
      // is the same value as the first output, so both names hold the data and only this mark
      // tells them apart.
      finalNames_.insert(node.output(1));
    }
  }

  // Replaced and not extended: a later node that reads an older result finds its name gone and
  // fails, which is how the chain rule is enforced.
  dataNames_.clear();
  for (const std::string& o : outputs) {
    dataNames_.insert(o);
    // What is computed from a final state also holds for the last step only, so the mark follows
    // the data to the graph output.
    if (finalOnly) finalNames_.insert(o);
  }
}

void Importer::Walk() {
  // The input's channel count: the vector of one sample.
  const std::int64_t n = VectorLength(dims_);
  if (n < 0)
    Fail("input " + Quote(inputName_) + " is " + DimsText(inputDims_) +
         "; the network takes one vector a sample (the first dimension counts the samples)");
  if (n > kMaxValues)
    Fail("input " + Quote(inputName_) + " has " + std::to_string(n) +
         " channels, more than the importer builds");
  // n is at most 2^26 here, so it fits an int.
  inputs_ = static_cast<int>(n);
  pending_.ResetDiagonal(inputs_);
  for (int k = 0; k < graph_.node_size(); ++k) Step(k);
}

boost::shared_ptr<CQeNN> Importer::Build() const {
  auto net = boost::make_shared<CQeNN>();
  auto append = [&](CQeBaseLayer* layer) {
    CQeNN::LayerPtr p(layer);
    net->AppendLayer(p);
  };
  append(new CQeLayer(inputs_));
  // The bias layer is built only when some stage has a constant other than 0; connections to it
  // below are made under the same condition.
  bool needBias = false;
  for (const Stage& s : stages_)
    for (double v : s.c) needBias = needBias || v != 0.0;
  if (needBias) {
    auto* bias = new CQeLayer(1);
    bias->SetConstant(true);
    // The value 1.0 goes in as net input and one forward calculation carries it to the output, so
    // a stage's constants can be used directly as weights from this layer.
    bias->GetSink(0)[0] = 1.0;
    bias->ForwardCalculate(0);
    append(bias);
  }
  // Stages begin after the input layer and, when there is one, the bias layer; stage k is layer
  // first + k.
  const int first = needBias ? 2 : 1;
  for (const Stage& s : stages_) {
    const int n = static_cast<int>(s.diagonal ? s.d.size() : s.A.size());
    switch (s.kind) {
      case Kind::Tanh:
        append(new CQeTanhLayer(n));
        break;
      case Kind::Sigmoid:
        append(new CQeSigmoidLayer(n));
        break;
      case Kind::Relu:
        append(new CQeReluLayer(n));
        break;
      case Kind::LeakyRelu:
        append(new CQeLeakyReluLayer(n, s.slope));
        break;
      case Kind::Identity:
        append(new CQeLayer(n));
        break;
    }
  }
  for (std::size_t k = 0; k < stages_.size(); ++k) {
    const Stage& s = stages_[k];
    const int i = first + static_cast<int>(k);
    // The first stage reads layer 0 by name, because i - 1 would be the bias layer when there is
    // one.
    const int from = k == 0 ? 0 : i - 1;
    if (s.diagonal) {
      net->CreateConnection(i, from, kWeightDepth, CQeConnection::CorrespondingConnection);
      QeMathLA::matrix<double>& w = net->GetConnectionMatrix(i, from, 0);
      // A corresponding connection has one weight a PE, held in a single row.
      for (std::size_t k = 0; k < s.d.size(); ++k) w(0, static_cast<int>(k)) = s.d[k];
    } else {
      net->CreateConnection(i, from, kWeightDepth, CQeConnection::FullConnection);
      QeMathLA::matrix<double>& w = net->GetConnectionMatrix(i, from, 0);
      for (std::size_t r = 0; r < s.A.size(); ++r)
        for (std::size_t c = 0; c < s.A[r].size(); ++c)
          w(static_cast<int>(r), static_cast<int>(c)) = s.A[r][c];
    }
    bool hasBias = false;
    for (double v : s.c) hasBias = hasBias || v != 0.0;
    if (hasBias) {
      // Layer 1 is the bias layer here: a constant other than 0 in this stage has already made
      // needBias true.
      net->CreateConnection(i, 1, kWeightDepth, CQeConnection::FullConnection);
      QeMathLA::matrix<double>& b = net->GetConnectionMatrix(i, 1, 0);
      for (std::size_t r = 0; r < s.c.size(); ++r) b(static_cast<int>(r), 0) = s.c[r];
    }
    if (!s.R.empty()) {
      // The layer's connection to itself carries R, the recurrent part of the net input.
      net->CreateConnection(i, i, kWeightDepth, CQeConnection::FullConnection);
      QeMathLA::matrix<double>& rw = net->GetConnectionMatrix(i, i, 0);
      for (std::size_t r = 0; r < s.R.size(); ++r)
        for (std::size_t c = 0; c < s.R[r].size(); ++c)
          rw(static_cast<int>(r), static_cast<int>(c)) = s.R[r][c];
    }
  }
  return net;
}

void Importer::Finish(QeImportedModel& result) {
  // Every graph output must be the data value at the end.
  std::vector<std::string> outs, finals;
  for (const onnx::ValueInfoProto& o : graph_.output()) {
    // The names left after the walk are those of the last data node, so a graph output taken from
    // the middle of the chain or from a constant fails here.
    if (dataNames_.count(o.name()) == 0)
      Fail("graph output " + Quote(o.name()) +
           " is not the result of the last node; the network has one output");
    (finalNames_.count(o.name()) != 0 ? finals : outs).push_back(o.name());
  }
  if (graph_.output_size() == 0) Fail("the graph has no output");
  const std::int64_t n = VectorLength(dims_);
  if (n < 0) Fail("the result is " + DimsText(dims_) + " for one sample, not one vector");

  // What is left pending: a full map becomes an identity output layer; the
  // elementwise map after it (or after the last layer) the output scaling.
  std::vector<double> outM, outB;
  // The elementwise map is left out of this stage on purpose of the step below: MatMul, Mul 10,
  // Add 5 at the end of a graph give an identity layer and an output scaling of m = 10, b = 5.
  if (pending_.hasFull) {
    Stage s;
    s.A = pending_.A;
    s.c = pending_.c;
    stages_.push_back(std::move(s));
  }
  // Without any stage the graph only scales its input; the whole map becomes the input scaling and
  // the network is just its input layer.
  if (stages_.empty()) {
    ToInputScalingIfFirst();
  } else if (!pending_.DiagonalIsIdentity()) {
    outM = pending_.m;
    outB = pending_.b;
  }

  boost::shared_ptr<CQeNN> net = Build();
  if (inputScaled_) {
    // An identity scaling is not set on the network at all. Both vectors have one entry a channel.
    bool identity = true;
    for (std::size_t k = 0; k < inMult_.size(); ++k)
      identity = identity && inMult_[k] == 1.0 && inBias_[k] == 0.0;
    if (!identity) {
      QeMathLA::vector<double> m(static_cast<int>(inMult_.size())),
          b(static_cast<int>(inBias_.size()));
      for (std::size_t k = 0; k < inMult_.size(); ++k) {
        m[static_cast<int>(k)] = inMult_[k];
        b[static_cast<int>(k)] = inBias_[k];
      }
      net->SetInputScaling(m, b);
    }
  }
  if (!outM.empty()) {
    // y = s * m + b is the inverse output scaling the network applies; the
    // forward pair is stored for callers as its inverse.
    const int count = static_cast<int>(outM.size());
    QeMathLA::vector<double> m(count), b(count);
    for (int k = 0; k < count; ++k) {
      // With outM = 10 and outB = 5 the stored pair is 0.1 and -0.5, since (y - 5) / 10 = 0.1y -
      // 0.5. A multiplier of 0 has no inverse, so 0 is stored for both.
      m[k] = outM[k] != 0.0 ? 1.0 / outM[k] : 0.0;
      b[k] = outM[k] != 0.0 ? -outB[k] / outM[k] : 0.0;
    }
    net->SetOutputScaling(m, b);
    for (int k = 0; k < count; ++k) {
      // Written after SetOutputScaling and straight from the model's numbers, so the applied
      // scaling carries no rounding from inverting twice, and a channel with multiplier 0 keeps
      // its bias.
      net->GetOutInvScaleMult()[k] = outM[k];
      net->GetOutInvScaleBias()[k] = outB[k];
    }
  }

  QeTagArray tags;
  auto addNames = [&](const std::string& name, std::int64_t count) {
    // A single channel gets the bare name, several get x[0], x[1] and so on. Inputs are added
    // first, then the outputs, named after the first graph output.
    for (std::int64_t k = 0; k < count; ++k)
      tags.AddTag(count == 1 ? name : name + "[" + std::to_string(k) + "]");
  };
  addNames(inputName_, inputs_);
  addNames(graph_.output(0).name(), n);
  net->SetTagArray(tags);

  // Counted back from the end, since the stages are the last layers whether or not there is a bias
  // layer.
  const int first = net->GetNumLayers() - static_cast<int>(stages_.size());
  for (std::size_t k = 0; k < stages_.size(); ++k)
    if (!stages_[k].h0.empty())
      result.initialStates.push_back({first + static_cast<int>(k), stages_[k].h0});
  result.dynamic = net->IsDynamic();
  result.network = net;
  result.outputs = outs;
  result.finalStateOutputs = finals;
}

// The order matters. CheckNodes needs the input name to accept a Shape of the input, and it runs
// before tensors are read so that unsupported nodes are reported first. ReadInput needs the
// initializers to tell the data input from constants, and Walk needs the sample's shape that
// ReadInput sets.
QeImportedModel Importer::Run() {
  ReadOpsets();
  FindInputName();
  CheckNodes();
  ReadConstants();
  ReadInput();
  Walk();
  QeImportedModel result;
  Finish(result);
  return result;
}

}  // namespace

QeImportedModel CQeOnnxImporter::ImportFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw QeOnnxImportError(path + ": cannot open the file");
  std::ostringstream bytes;
  bytes << file.rdbuf();
  // Reports a read error only. An empty file does not set this flag; it arrives in ImportBytes as
  // an empty string and is refused there.
  if (file.bad()) throw QeOnnxImportError(path + ": cannot read the file");
  return ImportBytes(bytes.str(), path);
}

QeImportedModel CQeOnnxImporter::ImportBytes(const std::string& bytes, const std::string& name) {
  onnx::ModelProto model;
  // Empty input needs its own test, because protobuf parses zero bytes as a valid empty message.
  // The graph test refuses other bytes that happen to parse.
  if (bytes.empty() || !model.ParseFromString(bytes) || !model.has_graph())
    throw QeOnnxImportError(name + ": not an ONNX model (the file does not parse)");
  // Build creates its layers directly and does not ask the factory. The registration serves later
  // loads of archives that hold rectifier layers, and repeating it for each import changes
  // nothing.
  qennlayers::RegisterLayerTypes();
  // The importer holds references to model, which lives until this call has returned its result.
  return Importer(model, name).Run();
}
