// Reading training samples from a CSV file with a header row.
//
// The first row names the columns; every later row is a sample. Only the
// chosen input and output columns are read, so other columns (time stamps,
// comments) may hold anything. Every chosen field must be a finite number.
//
// Errors throw ToolError naming the file, and the line and field where
// there is one: a missing file, no header or no data rows, a column name
// the header lacks (the message lists the header's names, or says that the
// header is not separated by commas), a name chosen twice or held twice by
// the header, a row too short to reach a chosen column, a field that is not a
// finite number.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "training/Trainer.h"

namespace qenn_tool {

// "a,b , c" -> {"a", "b", "c"}. Throws ToolError (usage) naming `option`
// for an empty list or an empty name.
std::vector<std::string> ParseNameList(std::string_view text, const std::string& option);

// The samples of the file at path ("-" standard input), inputs and outputs
// in the order the names are given.
Samples ReadSamples(const std::string& path, const std::vector<std::string>& inputs,
                    const std::vector<std::string>& outputs);

// The same, and the text of the column `runColumn` in every row into *runs
// (any text: a run is told apart by its field, trimmed of blanks). The
// column must not be one of the inputs or outputs.
Samples ReadSamples(const std::string& path, const std::vector<std::string>& inputs,
                    const std::vector<std::string>& outputs, const std::string& runColumn,
                    std::vector<std::string>* runs);

}  // namespace qenn_tool
