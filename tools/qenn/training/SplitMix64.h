// The tool's own draws use the generator of the identification library, so
// that the same seed gives the same numbers in both.
#pragma once

#include <ident/CQeSplitMix64.h>

namespace qenn_tool {

using SplitMix64 = CQeSplitMix64;

}  // namespace qenn_tool
