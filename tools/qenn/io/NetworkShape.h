// How the tool and the Python module print a network's shape: the PE counts
// of its layers in list order joined by '-', constant layers (the bias layer
// of a trained network) left out, so a network trained with --hidden 8 on
// two inputs and one output reads "2-8-1". A nested network counts as its
// output PEs; one that cannot be evaluated (no layers, at any depth of its
// ends) as "?".
#pragma once

#include <string>

class CQeNN;

namespace qenn_tool {

std::string NetworkShape(CQeNN& net);

// Layers of net that are constant.
int ConstantLayers(CQeNN& net);

}  // namespace qenn_tool
