// The one exception the ONNX importer throws. Its message is complete and
// fit to show a user as it stands: it names the file, and for a model with
// unsupported nodes it lists every one of them (name, operator, opset).
#pragma once

#include <stdexcept>
#include <string>

#include <onnximport/QeOnnxExport.h>

class QENN_ONNX_API QeOnnxImportError : public std::runtime_error {
 public:
  explicit QeOnnxImportError(const std::string& what);
  ~QeOnnxImportError() override;
};
