// The one exception type of the identification library.
//
// The message is one line, meant for the end user, and names the setting or
// the row it concerns. The kind tells a caller's mistake in the settings
// (a lag of 0, a fraction out of range) from data that cannot be used (too
// few rows, a value that is not finite) and from a network that has no
// steady state where a simulation was to start.
#pragma once

#include <ident/QeIdentExport.h>

#include <stdexcept>
#include <string>

class QENN_IDENT_API CQeIdentificationError : public std::runtime_error {
 public:
  enum Kind { BadOptions = 1, BadData = 2, NoSteadyState = 3 };

  CQeIdentificationError(Kind kind, const std::string& message);
  ~CQeIdentificationError() override;

  Kind GetKind() const noexcept { return m_kind; }

 private:
  Kind m_kind;
};
