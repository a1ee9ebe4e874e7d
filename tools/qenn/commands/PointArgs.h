// The --at point of the commands that work at one input.
#pragma once

#include <string>

#include <qennrt/mathla/QeMathLA.h>

#include "io/NetworkFile.h"

namespace qenn_tool {

// The numbers of text, one an input. Throws ToolError (usage) when an item is
// not a number or the count differs from the network's inputs.
QeMathLA::vector<double> ParsePoint(const std::string& text, const Channels& ch);

}  // namespace qenn_tool
