/*
 * An exception that adds a kind to the message, so callers can branch.
 */
#include <ident/CQeIdentificationError.h>

CQeIdentificationError::CQeIdentificationError(Kind kind, const std::string& message)
    : std::runtime_error(message), m_kind(kind) {}

CQeIdentificationError::~CQeIdentificationError() = default;
