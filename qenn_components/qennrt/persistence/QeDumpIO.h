// Element lines of the text dumps. Internal to the runtime library.
//
// A vector, or one row of a matrix's logical shape, is one line: every
// element right-aligned in 10 characters, a tab between elements, a line
// feed after the last. An empty vector or matrix writes nothing. Numbers use
// the stream's own precision and format flags.
#pragma once

#include <iosfwd>

#include <qennrt/mathla/QeMathLA.h>

namespace QeDumpIO {

// The field width of every element.
inline constexpr int kElementWidth = 10;

void WriteElementLines(std::ostream& os, const QeMathLA::vector<double>& v);
void WriteElementLines(std::ostream& os, const QeMathLA::matrix<double>& m);
void WriteElementLines(std::ostream& os, const QeMathLA::matrix<int>& m);

}  // namespace QeDumpIO
