// Archive records of vector<double>, matrix<double> and matrix<int>.
//
// A vector is its length and its elements; a matrix its logical shape and its
// logical elements row by row, so a transposed view is stored in the shape it
// shows and loads as an ordinary matrix of that shape. Loading replaces the
// container by new storage that it shares with nothing; a matrix of no
// elements (0 rows, or 0 columns) loads as the empty 0 x 0 matrix.
#include <cstdint>

#include <qennrt/mathla/QeMathLA.h>
#include <qennrt/persistence/QeRTArchive.h>
#include <qennrt/persistence/QeRecordIO.h>

namespace QeMathLA {

namespace {

constexpr const char* kStartVector = "<StartVector>";
constexpr const char* kEndVector = "<EndVector>";
constexpr const char* kStartMatrix = "<StartMatrix>";
constexpr const char* kEndMatrix = "<EndMatrix>";
constexpr int kVersion = 1;

template <class T>
void SerializeMatrix(matrix<T>& m, QeRTArchive& ar) {
  using namespace QeRecordIO;
  Guarded(ar, [&] {
    const int maxElements = ar.GetLimits().maxElements;
    if (ar.IsStoring()) {
      const int rows = m.Rows();
      const int cols = m.Cols();
      CheckCount(ar, rows, maxElements, "matrix rows");
      CheckCount(ar, cols, maxElements, "matrix columns");
      CheckCount(ar, std::int64_t{rows} * cols, maxElements, "matrix elements");
      WriteTag(ar, kStartMatrix);
      ar << kVersion;
      ar << rows;
      ar << cols;
      for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) ar << m(i, j);
      WriteTag(ar, kEndMatrix);
      return;
    }
    ExpectTag(ar, kStartMatrix);
    ReadVersion(ar, "matrix");
    const int rows = ReadCount(ar, maxElements, "matrix rows");
    const int cols = ReadCount(ar, maxElements, "matrix columns");
    const std::int64_t count = static_cast<std::int64_t>(rows) * cols;
    CheckCount(ar, count, maxElements, "matrix elements");
    const std::vector<T> values = ReadValues<T>(ar, static_cast<int>(count));
    m = count > 0 ? matrix<T>(rows, cols, values.data()) : matrix<T>();
    ExpectTag(ar, kEndMatrix);
  });
}

}  // namespace

template <>
QENN_API void vector<double>::Serialize(QeRTArchive& ar) {
  using namespace QeRecordIO;
  Guarded(ar, [&] {
    const int maxElements = ar.GetLimits().maxElements;
    if (ar.IsStoring()) {
      CheckCount(ar, size, maxElements, "vector length");
      WriteTag(ar, kStartVector);
      ar << kVersion;
      ar << size;
      for (int i = 0; i < size; ++i) ar << data[i];
      WriteTag(ar, kEndVector);
      return;
    }
    ExpectTag(ar, kStartVector);
    ReadVersion(ar, "vector");
    const int n = ReadCount(ar, maxElements, "vector length");
    const std::vector<double> values = ReadValues<double>(ar, n);
    *this = vector<double>(n, values.data());
    ExpectTag(ar, kEndVector);
  });
}

template <>
QENN_API void matrix<double>::Serialize(QeRTArchive& ar) {
  SerializeMatrix(*this, ar);
}

template <>
QENN_API void matrix<int>::Serialize(QeRTArchive& ar) {
  SerializeMatrix(*this, ar);
}

}  // namespace QeMathLA
