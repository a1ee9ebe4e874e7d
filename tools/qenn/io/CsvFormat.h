// Writing CSV fields: names quoted only when they must be, numbers in their
// shortest round-trip form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qenn_tool {

// Appends name as one CSV field: as it is, or quoted with '"' doubled when
// it holds a comma, a quote, a line break or surrounding blanks.
void AppendField(std::string& out, std::string_view name);

// Appends the names as one CSV line, ended by '\n'.
void AppendHeader(std::string& out, const std::vector<std::string>& names);

}  // namespace qenn_tool
