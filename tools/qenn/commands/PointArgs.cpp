/*
 * Turns the text of --at into a vector with one value for each network input; a wrong count, such
 * as 3 values for 2 inputs, is a usage error and is not padded or cut.
 */
#include "commands/PointArgs.h"

#include <vector>

#include "ToolError.h"
#include "io/Numbers.h"

namespace qenn_tool {

QeMathLA::vector<double> ParsePoint(const std::string& text, const Channels& ch) {
  const std::vector<double> values = ParseNumberList(text, "--at");
  if (values.size() != static_cast<std::size_t>(ch.inputs))
    throw ToolError("--at: " + Counted(values.size(), "value") + " given, the network takes " +
                        Counted(ch.inputs, "input"),
                    ToolError::Usage);
  return QeMathLA::vector<double>(ch.inputs, values.data());
}

}  // namespace qenn_tool
