#include <qennrt/elements/CQeConnSource.h>

CQeConnSource::~CQeConnSource() = default;

int CQeConnSource::GetSourceDim() const {
  // The accessor is non-const only because it hands out a writable
  // reference; reading the length changes nothing.
  return const_cast<CQeConnSource*>(this)->GetSource(0).size;
}

void CQeConnSource::ClearSource(int d) {
  GetSource(d).Fill(0.0);
}

void CQeConnSource::IncrementSource(const QeMathLA::vector<double>& v, int d) {
  GetSource(d) += v;
}

void CQeConnSource::SetSource(const QeMathLA::vector<double>& v, int d) {
  ClearSource(d);
  IncrementSource(v, d);
}

void CQeConnSource::ClearDerivSink(int d) {
  GetDerivSink(d).Fill(0.0);
}

void CQeConnSource::IncrementDerivSink(const QeMathLA::vector<double>& v, int d) {
  GetDerivSink(d) += v;
}

void CQeConnSource::SetDerivSink(const QeMathLA::vector<double>& v, int d) {
  ClearDerivSink(d);
  IncrementDerivSink(v, d);
}
