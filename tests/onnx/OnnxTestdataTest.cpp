// The importer against ONNX's own conformance cases (Debian's
// libonnx-testdata): every case built only of operators the importer
// converts either matches the stored expected outputs within 1e-6
// (relative to the largest expected value of the array) or is refused with
// the message listed below. A case's extra graph inputs (weights, biases)
// are bound as initializers, its first dimension counts the samples, and a
// recurrent case runs each sequence of its batch from the stored state.
#include <onnximport/CQeOnnxImporter.h>
#include <onnximport/QeOnnxImportError.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

#include <qennrt/qennrt.h>

namespace fs = std::filesystem;

namespace {

// Every folder of cases: node, simple, pytorch-converted, pytorch-operator, real.
const fs::path kCases = "/usr/share/libonnx-testdata/data";

// Cases the importer refuses, with the reason it gives (after "case: ").
struct RefusedCase {
  // Written as "folder/case", the form Candidates() builds, because the test looks cases up by
  // this text.
  const char* name;
  // Compared in full, so any change to the importer's wording, shapes or node numbers in a message
  // must be repeated here.
  const char* message;
};
// The order of the entries does not matter, since the test copies them into a map. A name must
// appear once, as a second entry would replace the message of the first. An entry is also checked
// in the other direction: it must still name a candidate case.
const RefusedCase kRefused[] = {
    {"node/test_add",
     "input \"x\" is [3,4,5]; the network takes one vector a sample (the first dimension counts "
     "the samples)"},
    {"node/test_add_bcast",
     "input \"x\" is [3,4,5]; the network takes one vector a sample (the first dimension counts "
     "the samples)"},
    {"node/test_add_uint8",
     "initializer \"y\": element type UINT8 is not supported (float, double, int32, int64)"},
    {"node/test_constant", "the graph has 0 data inputs; the network takes one"},
    {"node/test_div",
     "input \"x\" is [3,4,5]; the network takes one vector a sample (the first dimension counts "
     "the samples)"},
    {"node/test_div_bcast",
     "input \"x\" is [3,4,5]; the network takes one vector a sample (the first dimension counts "
     "the samples)"},
    {"node/test_div_uint8",
     "initializer \"y\": element type UINT8 is not supported (float, double, int32, int64)"},
    {"node/test_flatten_axis0",
     "input \"a\" is [2,3,4,5]; the network takes one vector a sample (the first dimension counts "
     "the samples)"},
    {"node/test_flatten_axis1",
     "input \"a\" is [2,3,4,5]; the network takes one vector a sample (the first dimension counts "
     "the samples)"},
    {"node/test_flatten_axis2",
     "input \"a\" is [2,3,4,5]; the network takes one vector a sample (the first dimension counts "
     "the samples)"},
    {"node/test_flatten_axis3",
     "input \"a\" is [2,3,4,5]; the network takes one vector a sample (the first dimension counts "
     "the samples)"},
    {"node/test_flatten_default_axis",
     "input \"a\" is [5,4,3,2]; the network takes one vector a sample (the first dimension counts "
     "the samples)"},
    {"node/test_flatten_negative_axis1",
     "input \"a\" is [2,3,4,5]; the network takes one vector a sample (the first dimension counts "
     "the samples)"},
    {"node/test_flatten_negative_axis2",
     "input \"a\" is [2,3,4,5]; the network takes one vector a sample (the first dimension counts "
     "the samples)"},
    {"node/test_flatten_negative_axis3",
     "input \"a\" is [2,3,4,5]; the network takes one vector a sample (the first dimension counts "
     "the samples)"},
    {"node/test_flatten_negative_axis4",
     "input \"a\" is [2,3,4,5]; the network takes one vector a sample (the first dimension counts "
     "the samples)"},
    {"node/test_gemm_default_matrix_bias",
     "node #0 (Gemm, opset 13): bias C [3,4] holds a row for each sample; the network's bias is "
     "one row"},
    {"node/test_identity",
     "input \"x\" is [1,1,2,2]; the network takes one vector a sample (the first dimension counts "
     "the samples)"},
    {"node/test_identity_opt", "input \"opt_in\" is not a tensor"},
    {"node/test_identity_sequence", "input \"x\" is not a tensor"},
    {"node/test_leakyrelu",
     "input \"x\" is [3,4,5]; the network takes one vector a sample (the first dimension counts "
     "the samples)"},
    {"node/test_leakyrelu_default",
     "input \"x\" is [3,4,5]; the network takes one vector a sample (the first dimension counts "
     "the samples)"},
    {"node/test_matmul_3d",
     "input \"a\" is [2,3,4]; the network takes one vector a sample (the first dimension counts "
     "the samples)"},
    {"node/test_matmul_4d",
     "input \"a\" is [1,2,3,4]; the network takes one vector a sample (the first dimension counts "
     "the samples)"},
    {"node/test_mul",
     "input \"x\" is [3,4,5]; the network takes one vector a sample (the first dimension counts "
     "the samples)"},
    {"node/test_mul_bcast",
     "input \"x\" is [3,4,5]; the network takes one vector a sample (the first dimension counts "
     "the samples)"},
    {"node/test_mul_uint8",
     "initializer \"y\": element type UINT8 is not supported (float, double, int32, int64)"},
    {"node/test_relu",
     "input \"x\" is [3,4,5]; the network takes one vector a sample (the first dimension counts "
     "the samples)"},
    {"node/test_reshape_allowzero_reordered",
     "input \"data\" is [0,3,4]; the network takes one vector a sample (the first dimension counts "
     "the samples)"},
    {"node/test_reshape_extended_dims",
     "input \"data\" is [2,3,4]; the network takes one vector a sample (the first dimension counts "
     "the samples)"},
    {"node/test_reshape_negative_dim",
     "input \"data\" is [2,3,4]; the network takes one vector a sample (the first dimension counts "
     "the samples)"},
    {"node/test_reshape_negative_extended_dims",
     "input \"data\" is [2,3,4]; the network takes one vector a sample (the first dimension counts "
     "the samples)"},
    {"node/test_reshape_one_dim",
     "input \"data\" is [2,3,4]; the network takes one vector a sample (the first dimension counts "
     "the samples)"},
    {"node/test_reshape_reduced_dims",
     "input \"data\" is [2,3,4]; the network takes one vector a sample (the first dimension counts "
     "the samples)"},
    {"node/test_reshape_reordered_all_dims",
     "input \"data\" is [2,3,4]; the network takes one vector a sample (the first dimension counts "
     "the samples)"},
    {"node/test_reshape_reordered_last_dims",
     "input \"data\" is [2,3,4]; the network takes one vector a sample (the first dimension counts "
     "the samples)"},
    {"node/test_reshape_zero_and_negative_dim",
     "input \"data\" is [2,3,4]; the network takes one vector a sample (the first dimension counts "
     "the samples)"},
    {"node/test_reshape_zero_dim",
     "input \"data\" is [2,3,4]; the network takes one vector a sample (the first dimension counts "
     "the samples)"},
    {"node/test_sigmoid",
     "input \"x\" is [3,4,5]; the network takes one vector a sample (the first dimension counts "
     "the samples)"},
    {"node/test_simple_rnn_batchwise",
     "1 unsupported node: #0 (RNN, opset 14): layout 1 is not supported (layout 0 only)"},
    {"node/test_squeeze",
     "input \"x\" is [1,3,4,5]; the network takes one vector a sample (the first dimension counts "
     "the samples)"},
    {"node/test_squeeze_negative_axes",
     "input \"x\" is [1,3,1,5]; the network takes one vector a sample (the first dimension counts "
     "the samples)"},
    {"node/test_sub",
     "input \"x\" is [3,4,5]; the network takes one vector a sample (the first dimension counts "
     "the samples)"},
    {"node/test_sub_bcast",
     "input \"x\" is [3,4,5]; the network takes one vector a sample (the first dimension counts "
     "the samples)"},
    {"node/test_sub_uint8",
     "initializer \"y\": element type UINT8 is not supported (float, double, int32, int64)"},
    {"node/test_tanh",
     "input \"x\" is [3,4,5]; the network takes one vector a sample (the first dimension counts "
     "the samples)"},
    {"node/test_unsqueeze_axis_0",
     "input \"x\" is [3,4,5]; the network takes one vector a sample (the first dimension counts "
     "the samples)"},
    {"node/test_unsqueeze_axis_1",
     "input \"x\" is [3,4,5]; the network takes one vector a sample (the first dimension counts "
     "the samples)"},
    {"node/test_unsqueeze_axis_2",
     "input \"x\" is [3,4,5]; the network takes one vector a sample (the first dimension counts "
     "the samples)"},
    {"node/test_unsqueeze_axis_3",
     "input \"x\" is [3,4,5]; the network takes one vector a sample (the first dimension counts "
     "the samples)"},
    {"node/test_unsqueeze_negative_axes",
     "input \"x\" is [1,3,1,5]; the network takes one vector a sample (the first dimension counts "
     "the samples)"},
    {"node/test_unsqueeze_three_axes",
     "input \"x\" is [3,4,5]; the network takes one vector a sample (the first dimension counts "
     "the samples)"},
    {"node/test_unsqueeze_two_axes",
     "input \"x\" is [3,4,5]; the network takes one vector a sample (the first dimension counts "
     "the samples)"},
    {"node/test_unsqueeze_unsorted_axes",
     "input \"x\" is [3,4,5]; the network takes one vector a sample (the first dimension counts "
     "the samples)"},
    {"pytorch-converted/test_LeakyReLU",
     "opset 6 of the default domain is not supported (7 to 17)"},
    {"pytorch-converted/test_LeakyReLU_with_negval",
     "opset 6 of the default domain is not supported (7 to 17)"},
    {"pytorch-converted/test_Linear", "opset 6 of the default domain is not supported (7 to 17)"},
    {"pytorch-converted/test_ReLU", "opset 6 of the default domain is not supported (7 to 17)"},
    {"pytorch-converted/test_Sigmoid", "opset 6 of the default domain is not supported (7 to 17)"},
    {"pytorch-converted/test_Tanh", "opset 6 of the default domain is not supported (7 to 17)"},
    {"pytorch-operator/test_operator_add_broadcast",
     "opset 6 of the default domain is not supported (7 to 17)"},
    {"pytorch-operator/test_operator_add_size1_broadcast",
     "opset 6 of the default domain is not supported (7 to 17)"},
    {"pytorch-operator/test_operator_add_size1_right_broadcast",
     "opset 6 of the default domain is not supported (7 to 17)"},
    {"pytorch-operator/test_operator_add_size1_singleton_broadcast",
     "opset 6 of the default domain is not supported (7 to 17)"},
    {"pytorch-operator/test_operator_addconstant",
     "opset 6 of the default domain is not supported (7 to 17)"},
    {"pytorch-operator/test_operator_addmm",
     "opset 6 of the default domain is not supported (7 to 17)"},
    {"pytorch-operator/test_operator_flatten",
     "opset 6 of the default domain is not supported (7 to 17)"},
    {"pytorch-operator/test_operator_mm",
     "opset 6 of the default domain is not supported (7 to 17)"},
    {"pytorch-operator/test_operator_non_float_params",
     "opset 6 of the default domain is not supported (7 to 17)"},
    {"pytorch-operator/test_operator_view",
     "opset 6 of the default domain is not supported (7 to 17)"},
};

// This set decides which cases are tested at all. A case with a single node outside it is left out
// without a message, so adding an operator here brings new cases in, and each of them must then
// match or be listed in kRefused.
const std::set<std::string> kConverted = {"Gemm",     "MatMul",  "Add",     "Sub",     "Mul",
                                          "Div",      "Tanh",    "Sigmoid", "Relu",    "LeakyRelu",
                                          "Identity", "Flatten", "Reshape", "Squeeze", "Unsqueeze",
                                          "RNN",      "Constant"};

// A file that cannot be opened gives an empty result, not an error. Protobuf accepts empty input
// as a message with nothing set, so callers notice a missing file by its lack of content:
// Candidates() by the node count, ToArray() by the element type.
std::string ReadBytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// A parse failure is recorded but does not stop the caller, which goes on with whatever was read.
onnx::TensorProto ReadTensor(const fs::path& p) {
  onnx::TensorProto t;
  EXPECT_TRUE(t.ParseFromString(ReadBytes(p))) << p;
  return t;
}

// A float or double tensor's values as doubles, and its shape.
struct Array {
  std::vector<std::int64_t> dims;
  // Row-major, with the last dimension varying fastest; RunCase computes its offsets from this.
  std::vector<double> v;
};

// Checks the element type and the number of stored values before reading anything. When either
// check fails, the test is marked failed and the result has its shape but no values.
Array ToArray(const onnx::TensorProto& t) {
  Array a;
  a.dims.assign(t.dims().begin(), t.dims().end());
  // Starting at 1 makes a tensor without dimensions hold one value, while a dimension of 0 makes
  // the count 0.
  std::int64_t n = 1;
  for (auto d : a.dims) n *= d;
  const std::string& raw = t.raw_data();
  const bool isFloat = t.data_type() == onnx::TensorProto::FLOAT;
  if (!isFloat && t.data_type() != onnx::TensorProto::DOUBLE) {
    ADD_FAILURE() << "tensor of element type " << t.data_type();
    return a;
  }
  // ONNX stores values either as packed bytes or in a typed list. A FLOAT tensor of shape [3,4]
  // needs 48 raw bytes, 48 / 4 = 12 values, or 12 entries in float_data. The comparison below
  // keeps the reading loop within whichever store is used.
  const std::size_t have = t.has_raw_data() ? raw.size() / (isFloat ? 4 : 8)
                           : isFloat        ? t.float_data_size()
                                            : t.double_data_size();
  if (have != static_cast<std::size_t>(n)) {
    ADD_FAILURE() << "tensor holds " << have << " values for " << n;
    return a;
  }
  for (std::int64_t k = 0; k < n; ++k) {
    if (t.data_type() == onnx::TensorProto::FLOAT) {
      float f = 0;
      if (t.has_raw_data()) {
        // Copied byte by byte because the string's buffer holds no float objects and need not be
        // aligned for them.
        std::memcpy(&f, raw.data() + 4 * k, 4);
      } else {
        f = t.float_data(static_cast<int>(k));
      }
      // Widening a float to double is exact, so this step adds nothing to the error measured
      // later.
      a.v.push_back(f);
    } else {
      double d = 0;
      if (t.has_raw_data()) {
        std::memcpy(&d, raw.data() + 8 * k, 8);
      } else {
        d = t.double_data(static_cast<int>(k));
      }
      a.v.push_back(d);
    }
  }
  return a;
}

// The candidates, as "folder/case": models whose every node is of a
// converted operator.
std::vector<std::string> Candidates() {
  std::vector<std::string> names;
  // Iterating over a directory that does not exist would throw, so an absent data set gives an
  // empty list.
  if (!fs::is_directory(kCases)) return names;
  for (const auto& folder : fs::directory_iterator(kCases)) {
    if (!folder.is_directory()) continue;
    for (const auto& entry : fs::directory_iterator(folder.path())) {
      onnx::ModelProto m;
      // Entries whose model cannot be parsed are passed over and do not fail the test.
      if (!m.ParseFromString(ReadBytes(entry.path() / "model.onnx"))) continue;
      // A graph without nodes must not count: the loop below would find nothing to object to, and
      // RunCase reads node 0.
      bool all = m.graph().node_size() > 0;
      for (const auto& n : m.graph().node())
        all = all && n.domain().empty() && kConverted.count(n.op_type()) != 0;
      if (all)
        names.push_back(folder.path().filename().string() + "/" + entry.path().filename().string());
    }
  }
  // Directory iteration has no defined order; sorting keeps the order of the printed results the
  // same from run to run.
  std::sort(names.begin(), names.end());
  return names;
}

// The model with every data input after the first (the graph inputs that
// no initializer provides) bound as an initializer from the case's stored
// inputs.
std::string BindWeights(const std::string& name, onnx::ModelProto& model) {
  onnx::GraphProto* g = model.mutable_graph();
  std::set<std::string> initializers;
  // Collected before the loop below adds any, because a graph may list an initializer among its
  // inputs as well, and such an input has no stored file of its own.
  for (const auto& t : g->initializer()) initializers.insert(t.name());
  // Counts data inputs only, to follow the numbering of the input files. With inputs a, b, c and
  // no initializers, a is left as the network's input, b is read from input_1.pb and c from
  // input_2.pb.
  int k = 0;
  for (const auto& in : g->input()) {
    // Skipped without advancing k, so the file numbers stay in step.
    if (initializers.count(in.name()) != 0) continue;
    if (k > 0) {
      onnx::TensorProto t =
          ReadTensor(kCases / name / "test_data_set_0" / ("input_" + std::to_string(k) + ".pb"));
      // Initializers are matched to node inputs by name, so the stored tensor has to carry the
      // name of the graph input it replaces.
      t.set_name(in.name());
      *g->add_initializer() = t;
    }
    ++k;
  }
  std::string bytes;
  // The caller's model has been changed too, so it and the returned bytes describe the same graph.
  model.SerializeToString(&bytes);
  return bytes;
}

// Returns 0 for an empty array, which RelativeError treats like an array of zeros.
double MaxAbs(const std::vector<double>& v) {
  double m = 0.0;
  for (double x : v) m = std::max(m, std::fabs(x));
  return m;
}

// max |ours - theirs| / max |theirs| (absolute when theirs are all 0).
double RelativeError(const std::vector<double>& ours, const std::vector<double>& theirs) {
  // Both arrays must have the same length, which the test asserts first. For ours {1, 2.000001}
  // and theirs {1, 2} the largest difference is 1e-6 and the scale 2, giving 5e-7.
  double e = 0.0;
  for (std::size_t k = 0; k < ours.size(); ++k) e = std::max(e, std::fabs(ours[k] - theirs[k]));
  const double scale = MaxAbs(theirs);
  return scale > 0.0 ? e / scale : e;
}

// Computes one sample, or one time step of a recurrent network: RunCase calls it repeatedly on the
// same network, which carries its state from one call to the next. x must point to at least n
// values.
std::vector<double> Evaluate(CQeNN& net, const double* x, int n) {
  QeMathLA::vector<double> in(n);
  for (int k = 0; k < n; ++k) in[k] = x[k];
  net.CalculateOutput(in);
  QeMathLA::vector<double> y;
  net.GetOutput(y);
  // The values are copied out, so the result does not depend on the local y.
  return std::vector<double>(&y[0], &y[0] + y.size);
}

// Runs the case's stored input through the imported network: the outputs in
// the layout of the stored output.
std::vector<double> RunCase(const std::string& bytes, const std::string& name,
                            const onnx::ModelProto& model) {
  QeImportedModel m = CQeOnnxImporter::ImportBytes(bytes, name);
  const Array x = ToArray(ReadTensor(kCases / name / "test_data_set_0" / "input_0.pb"));
  // The first node alone decides how the stored input is cut into samples: by sequence for RNN, by
  // column when transA is set, by row otherwise.
  const onnx::NodeProto& first = model.graph().node(0);
  std::vector<double> out;
  if (first.op_type() == "RNN") {
    // X is [steps, batch, inputs]; the output Y_h [1, batch, hidden] or
    // Y [steps, 1, batch, hidden]: each sequence from a fresh network.
    const int steps = static_cast<int>(x.dims[0]), batch = static_cast<int>(x.dims[1]);
    const int inputs = static_cast<int>(x.dims[2]);
    // Indexed by sequence, then step. The outputs are buffered because the network runs one
    // sequence to its end before the next, while the stored output goes step by step.
    std::vector<std::vector<std::vector<double>>> y(batch);
    for (int b = 0; b < batch; ++b) {
      // The first sequence uses the network imported above; later ones import it again so that no
      // state is left over from the sequence before.
      if (b > 0) m = CQeOnnxImporter::ImportBytes(bytes, name);
      // Row b of each stored state belongs to sequence b. It is written into the layer's source
      // before the first step, since that step already reads it as the previous activation.
      for (const QeImportedModel::InitialState& s : m.initialStates) {
        QeMathLA::vector<double>& act = m.network->GetLayer(s.layer)->GetSource(0);
        for (int k = 0; k < act.size; ++k) act[k] = s.rows[b][k];
      }
      // With batch 3 and 2 inputs, step 1 of sequence 2 starts at (1 * 3 + 2) * 2 = 10 and reads
      // values 10 and 11.
      for (int s = 0; s < steps; ++s)
        y[b].push_back(Evaluate(*m.network, &x.v[(s * batch + b) * inputs], inputs));
    }
    // Tells Y_h from Y by comparing the graph's output name with the node's second output, so the
    // node must list two outputs.
    const bool finalOnly = model.graph().output(0).name() == first.output(1);
    // For Y_h only the last step is written. For Y with 2 steps and 2 sequences the order is step
    // 0 of both sequences, then step 1 of both, as in [steps, 1, batch, hidden].
    for (int s = finalOnly ? steps - 1 : 0; s < steps; ++s)
      for (int b = 0; b < batch; ++b) out.insert(out.end(), y[b][s].begin(), y[b][s].end());
    return out;
  }
  bool transA = false;
  // An absent transA means 0 in ONNX, so only a nonzero value selects the column layout.
  for (const auto& a : first.attribute()) transA = transA || (a.name() == "transA" && a.i() != 0);
  if (transA) {
    // A is [features, samples]: each column one sample.
    const int f = static_cast<int>(x.dims[0]), n = static_cast<int>(x.dims[1]);
    for (int s = 0; s < n; ++s) {
      std::vector<double> col(f);
      // For A of shape [2,3], sample 1 is made of values 1 and 1 * 3 + 1 = 4. The results are
      // still appended one sample after another, since Gemm's output has a row for each sample.
      for (int k = 0; k < f; ++k) col[k] = x.v[k * n + s];
      const auto y = Evaluate(*m.network, col.data(), f);
      out.insert(out.end(), y.begin(), y.end());
    }
    return out;
  }
  // An input of rank 1 or 0 is a single sample; otherwise the first dimension counts them.
  const int samples = x.dims.size() >= 2 ? static_cast<int>(x.dims[0]) : 1;
  // 12 values in 3 samples give a width of 4. The max avoids a division by zero when the first
  // dimension is 0, in which case the loop does not run.
  const int width = static_cast<int>(x.v.size()) / std::max(samples, 1);
  for (int s = 0; s < samples; ++s) {
    const auto y = Evaluate(*m.network, &x.v[s * width], width);
    out.insert(out.end(), y.begin(), y.end());
  }
  return out;
}

class OnnxTestdata : public ::testing::Test {
 protected:
  // Skipping here keeps the test body from running. Without the data there would be no candidates,
  // and every entry of kRefused would be reported as stale.
  void SetUp() override {
    if (!fs::is_directory(kCases)) GTEST_SKIP() << "libonnx-testdata is not installed";
  }
};

// Each candidate gets its weights bound first and then takes one of two paths: a listed case must
// throw with exactly its message, any other must import, run and come close to the stored output.
// At the end the list itself is checked against the candidates seen.
TEST_F(OnnxTestdata, ConvertibleCasesMatchTheStoredOutputsOrAreRefusedWithTheirReason) {
  std::map<std::string, std::string> refused;
  for (const RefusedCase& r : kRefused) refused[r.name] = r.message;
  int matched = 0, declined = 0;
  std::set<std::string> seen;
  for (const std::string& name : Candidates()) {
    // Puts the case name on every failure below, including those raised inside ReadTensor and
    // ToArray, which do not know the full case.
    SCOPED_TRACE(name);
    seen.insert(name);
    onnx::ModelProto model;
    // An ASSERT ends the whole test, not just this case, so the cases after it are not tried.
    ASSERT_TRUE(model.ParseFromString(ReadBytes(kCases / name / "model.onnx")));
    const std::string bytes = BindWeights(name, model);
    auto it = refused.find(name);
    if (it != refused.end()) {
      // Only QeOnnxImportError counts as a refusal; another exception type leaves the test body
      // and fails the test.
      try {
        CQeOnnxImporter::ImportBytes(bytes, name);
        ADD_FAILURE() << "imported, but listed as refused";
      } catch (const QeOnnxImportError& e) {
        // The importer puts the name it was given in front of its reason, and the table leaves
        // that prefix out.
        EXPECT_EQ(std::string(e.what()), name + ": " + it->second);
      }
      ++declined;
      continue;
    }
    std::vector<double> ours;
    try {
      ours = RunCase(bytes, name, model);
    } catch (const QeOnnxImportError& e) {
      // Printed in the shape of a kRefused entry, to be copied there if the refusal is intended.
      // The text from what() still has the "case: " prefix, which must be removed first.
      ADD_FAILURE() << "refused: {\"" << name << "\", \"" << e.what() << "\"}";
      continue;
    }
    const Array theirs = ToArray(ReadTensor(kCases / name / "test_data_set_0" / "output_0.pb"));
    // Must come before RelativeError, which indexes both arrays by the length of ours.
    ASSERT_EQ(ours.size(), theirs.v.size());
    const double error = RelativeError(ours, theirs.v);
    EXPECT_LE(error, 1e-6);
    std::cout << name << ": relative error " << error << "\n";
    ++matched;
  }
  // Finds entries that no longer apply, for instance after an operator leaves kConverted or a case
  // disappears from the installed data.
  for (const RefusedCase& r : kRefused)
    EXPECT_TRUE(seen.count(r.name) != 0) << r.name << " is listed as refused but is no candidate";
  // The two counts are only printed; no expected totals are asserted, so a data set with more or
  // fewer unlisted cases does not fail by itself.
  std::cout << matched << " cases matched, " << declined << " refused\n";
}

}  // namespace
