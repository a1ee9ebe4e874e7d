#include "io/NetworkShape.h"

#include <qennrt/network/CQeNN.h>

namespace qenn_tool {

namespace {

// Whether the layer's ends can be reached: a network needs layers, and so
// does every network at its ends.
bool HasEnds(CQeBaseLayer& layer) {
  auto* net = dynamic_cast<CQeNN*>(&layer);
  if (net == nullptr) return true;
  if (net->GetNumLayers() == 0) return false;
  return HasEnds(*net->GetInputLayer()) && HasEnds(*net->GetOutputLayer());
}

}  // namespace

std::string NetworkShape(CQeNN& net) {
  std::string shape;
  for (int i = 0; i < net.GetNumLayers(); ++i) {
    CQeBaseLayer* layer = net.GetLayer(i);
    if (layer->IsConstant()) continue;
    if (!shape.empty()) shape.push_back('-');
    shape += HasEnds(*layer) ? std::to_string(layer->GetSourceDim()) : std::string("?");
  }
  return shape;
}

int ConstantLayers(CQeNN& net) {
  int n = 0;
  for (int i = 0; i < net.GetNumLayers(); ++i) n += net.GetLayer(i)->IsConstant() ? 1 : 0;
  return n;
}

}  // namespace qenn_tool
