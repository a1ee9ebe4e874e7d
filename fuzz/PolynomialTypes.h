// The polynomial layer types, registered with the layer factory from the
// objects linked in: the fuzz build links the library statically and opens
// no plug-in, so networks with polynomial layers load only this way.
#pragma once

#include <polnet/CQePolyLayer.h>
#include <qennrt/factory/CQeNNLayerFactory.h>

namespace qenn_fuzz {

inline void RegisterPolynomialTypes() {
  for (LayerCreator creator : {&PolyType1Creator, &PolyType2Creator, &PolyType3Creator,
                               &PolyType4Creator, &PolyType5Creator, &PolyType6Creator,
                               &PolyType7Creator, &PolyType8Creator, &PolyType9Creator})
    theLayerFactory.RegisterLayerType(creator);
}

}  // namespace qenn_fuzz
