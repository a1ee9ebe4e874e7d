// Visibility of the ONNX importer's public interface (the project builds
// with hidden visibility by default).
#pragma once

#define QENN_ONNX_API __attribute__((visibility("default")))
