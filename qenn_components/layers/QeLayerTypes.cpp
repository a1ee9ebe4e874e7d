/*
 * Gives the layer factory one creator function for each of the two rectifier types, so that it can
 * make them by type id.
 */
#include <layers/QeLayerTypes.h>

#include <layers/CQeLeakyReluLayer.h>
#include <layers/CQeReluLayer.h>
#include <qennrt/factory/CQeNNLayerFactory.h>

namespace qennlayers {

CQeBaseLayer* CreateReluLayer() {
  return new CQeReluLayer(1);
}

CQeBaseLayer* CreateLeakyReluLayer() {
  return new CQeLeakyReluLayer(1);
}

void RegisterLayerTypes() {
  theLayerFactory.RegisterLayerType(&CreateReluLayer);
  theLayerFactory.RegisterLayerType(&CreateLeakyReluLayer);
}

}  // namespace qennlayers
