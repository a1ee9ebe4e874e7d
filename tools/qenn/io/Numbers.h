// Numbers as the tool reads and writes them.
//
// Written numbers use the shortest form that reads back to the same double
// (std::to_chars without a precision), so a value printed by one command and
// fed to another loses nothing: "0.1", "1e+300", "-0", "inf". Every NaN is
// "nan", whatever its sign bit.
// Read numbers accept what std::from_chars accepts in its general format,
// with an optional leading '+', and nothing else: no surrounding spaces (the
// CSV reader trims them), no hexadecimal, no thousands separators.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qenn_tool {

// Appends the shortest round-trip form of x.
void AppendNumber(std::string& out, double x);

enum class ParseResult { Ok, NotANumber, OutOfRange };

// Reads all of text as one number into x; x is unchanged unless Ok.
// OutOfRange: a finite decimal whose magnitude does not fit a double.
ParseResult ParseNumber(std::string_view text, double& x);

// A comma-separated list of numbers such as "1.5,-2,0" (spaces around an
// item allowed). Throws ToolError (usage) naming `what` and the item's
// position on an item that is not a number.
std::vector<double> ParseNumberList(std::string_view text, const std::string& what);

// The value of a command-line option: one finite number, or one whole number
// from lo to hi. Throws ToolError (usage) naming the option otherwise, so
// every option's mistake reads alike: `--seed: "x" is not a whole number`,
// `--seed: -1 is out of range (0 to 4294967295)`.
double ParseRealOption(std::string_view text, const std::string& option);
long long ParseWholeOption(std::string_view text, const std::string& option, long long lo,
                           long long hi);

}  // namespace qenn_tool
