#include <ident/CQeNarxIdentification.h>

#include <qennrt/network/CQeNN.h>

void CQeNarxIdentification::Check(const CQeNarxData&, const CQeNarxOptions&) {}

CQeNarxResult CQeNarxIdentification::Train(const CQeNarxData&, const CQeNarxOptions&) {
  throw CQeIdentificationError(CQeIdentificationError::BadOptions, "not implemented yet");
}

std::vector<double> CQeNarxIdentification::Simulate(CQeNN&, std::span<const double>) {
  throw CQeIdentificationError(CQeIdentificationError::BadOptions, "not implemented yet");
}
