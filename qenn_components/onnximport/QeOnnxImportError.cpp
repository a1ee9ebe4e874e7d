/*
 * Defines the importer's exception members out of line, in one translation unit.
 */
#include <onnximport/QeOnnxImportError.h>

QeOnnxImportError::QeOnnxImportError(const std::string& what) : std::runtime_error(what) {}

QeOnnxImportError::~QeOnnxImportError() = default;
