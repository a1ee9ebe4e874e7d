// qenn import: convert an ONNX model into a stored network.
//
// The model converts as CQeOnnxImporter describes; the archive is written
// only when the whole model converts. A recurrent model whose initial state
// is not zero is refused: an archive holds weights and scaling, never
// activations, so the stored network could not start where the model does.
// A build without the ONNX importer refuses every model, saying so.
#pragma once

#include <string>

namespace qenn_tool {

struct ImportOptions {
  std::string model;  // the .onnx file
  std::string out;    // the archive to write; "-" standard output
};

// Writes the archive, then a two-line summary on standard output (none when
// the archive itself goes there). Throws ToolError.
void RunImport(const ImportOptions& options);

}  // namespace qenn_tool
