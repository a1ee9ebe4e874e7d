/*
 * Out-of-line constructor and destructor of a std::runtime_error that carries the given message.
 */
#include <control/CQeControlError.h>

CQeControlError::CQeControlError(const std::string& message) : std::runtime_error(message) {}

CQeControlError::~CQeControlError() = default;
