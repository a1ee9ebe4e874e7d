/*
 * Prints vectors and matrices as tab-separated lines, with one shared row writer behind all the
 * overloads.
 */
#include <qennrt/persistence/QeDumpIO.h>

#include <iomanip>
#include <ostream>

namespace QeDumpIO {

namespace {

template <class T>
void WriteRow(std::ostream& os, int count, const T& element) {
  for (int j = 0; j < count; ++j) {
    // The stream drops its width to 0 after each formatted output, so it is set per element.
    os << std::setw(kElementWidth) << element(j);
    // Three elements end in tab, tab, line feed.
    os << (j + 1 < count ? '\t' : '\n');
  }
}

template <class T>
void WriteMatrixLines(std::ostream& os, const QeMathLA::matrix<T>& m) {
  const int rows = m.Rows();
  const int cols = m.Cols();
  for (int i = 0; i < rows; ++i) WriteRow(os, cols, [&](int j) { return m(i, j); });
}

}  // namespace

void WriteElementLines(std::ostream& os, const QeMathLA::vector<double>& v) {
  WriteRow(os, v.size, [&](int j) { return v[j]; });
}

void WriteElementLines(std::ostream& os, const QeMathLA::matrix<double>& m) {
  WriteMatrixLines(os, m);
}

void WriteElementLines(std::ostream& os, const QeMathLA::matrix<int>& m) {
  WriteMatrixLines(os, m);
}

}  // namespace QeDumpIO
