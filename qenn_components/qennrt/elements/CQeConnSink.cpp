#include <qennrt/elements/CQeConnSink.h>

CQeConnSink::~CQeConnSink() = default;

int CQeConnSink::GetSinkDim() const {
  // The accessor is non-const only because it hands out a writable
  // reference; reading the length changes nothing.
  return const_cast<CQeConnSink*>(this)->GetSink(0).size;
}

void CQeConnSink::ClearSink(int d) {
  GetSink(d).Fill(0.0);
}

void CQeConnSink::IncrementSink(const QeMathLA::vector<double>& v, int d) {
  GetSink(d) += v;
}

void CQeConnSink::SetSink(const QeMathLA::vector<double>& v, int d) {
  ClearSink(d);
  IncrementSink(v, d);
}

void CQeConnSink::ClearDerivSource(int d) {
  GetDerivSource(d).Fill(0.0);
}

void CQeConnSink::IncrementDerivSource(const QeMathLA::vector<double>& v, int d) {
  GetDerivSource(d) += v;
}

void CQeConnSink::SetDerivSource(const QeMathLA::vector<double>& v, int d) {
  ClearDerivSource(d);
  IncrementDerivSource(v, d);
}
