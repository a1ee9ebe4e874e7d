// Visibility of the layer library's public interface: the project builds
// with hidden visibility by default, so every exported class and function
// carries this mark.
#pragma once

#define QENN_LAYERS_API __attribute__((visibility("default")))
