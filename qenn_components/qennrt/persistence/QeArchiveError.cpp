#include <qennrt/persistence/QeArchiveError.h>

QeArchiveError::QeArchiveError(Reason reason, const std::string& what)
    : std::runtime_error(what), m_reason(reason) {}

// Out of line, so the type's identity lives in the library alone and a host
// catches it by type across the library boundary.
QeArchiveError::~QeArchiveError() = default;
