// qenn import through the built executable: an archive that evaluates as
// the importer's network, and a refused model that leaves one line on
// standard error and no file.
#include <onnximport/CQeOnnxImporter.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../tools/ToolTestSupport.h"
#include "OnnxModels.h"

namespace {

// Runs import and then eval as separate processes, so the archive on disk is the only link between
// them. The results are compared with the same model imported inside the test.
TEST(QennImport, ArchiveEvaluatesAsTheImportedNetwork) {
  const tooltest::TempDir dir;
  tooltest::WriteFile(dir / "rnn.onnx", onnxtest::RecurrentModel());
  // These rows must match the rows array below, value for value and in order.
  tooltest::WriteFile(dir / "u.csv", "0.5,-1\n1,0.25\n-2,0.5\n0,0\n");

  const tooltest::RunResult imported =
      tooltest::RunTool({"import", dir / "rnn.onnx", "--out", dir / "rnn.qenn"});
  // Without an archive the eval run means nothing, so a failed import ends the test and prints the
  // tool's error text.
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.out, "imported " + (dir / "rnn.onnx") +
                              ": 2 inputs, 1 output, 4 layers, dynamic\nstored in " +
                              (dir / "rnn.qenn") + "\n");
  EXPECT_EQ(imported.err, "");

  const tooltest::RunResult eval =
      tooltest::RunTool({"eval", dir / "rnn.qenn", "--input", dir / "u.csv"});
  ASSERT_EQ(eval.status, 0) << eval.err;
  QeImportedModel m = CQeOnnxImporter::ImportBytes(onnxtest::RecurrentModel(), "rnn.onnx");
  const double rows[4][2] = {{0.5, -1.0}, {1.0, 0.25}, {-2.0, 0.5}, {0.0, 0.0}};
  const std::vector<std::string> lines = tooltest::Lines(eval.out);
  // Guards lines[t] in the loop below.
  ASSERT_EQ(lines.size(), 4u);
  // The model is dynamic, so the rows are fed in file order to one network. The comparison is
  // exact: the printed decimals must read back as the very same double.
  for (int t = 0; t < 4; ++t) {
    QeMathLA::vector<double> x(2, rows[t]);
    m.network->CalculateOutput(x);
    QeMathLA::vector<double> y;
    m.network->GetOutput(y);
    EXPECT_EQ(tooltest::Number(lines[t]), y[0]) << "row " << t;
  }
}

// The three cases fail at different stages: unsupported nodes in a readable model, a file that
// does not parse, and a file that is never created. Comparing the whole error text also proves
// that nothing else is printed there.
TEST(QennImport, RefusedModelLeavesOneLineAndNoFile) {
  const tooltest::TempDir dir;
  onnxtest::ModelBuilder b(13);
  b.Input("x", {-1, 2});
  b.Output("y");
  b.Node("Softmax", {"x"}, {"s"});
  b.Node("Erf", {"s"}, {"y"});
  tooltest::WriteFile(dir / "m.onnx", b.Bytes());
  tooltest::WriteFile(dir / "broken.onnx", "not a model");
  struct Case {
    std::string model, message;
  };
  const Case cases[] = {
      {dir / "m.onnx", "qenn: " + (dir / "m.onnx") +
                           ": 2 unsupported nodes: \"Softmax1\" (Softmax, opset 13): operator not "
                           "supported; \"Erf2\" (Erf, opset 13): operator not supported\n"},
      {dir / "broken.onnx",
       "qenn: " + (dir / "broken.onnx") + ": not an ONNX model (the file does not parse)\n"},
      {dir / "missing.onnx", "qenn: " + (dir / "missing.onnx") + ": cannot open the file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    // All cases share one output path, so a file left behind by one of them would also fail the
    // existence check of those after it.
    const tooltest::RunResult r = tooltest::RunTool({"import", c.model, "--out", dir / "out.qenn"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.message);
    EXPECT_FALSE(std::filesystem::exists(dir / "out.qenn"));
  }
}

}  // namespace
