// The one exception type of the state-space library.
//
// Thrown where a result cannot be given: a network this library cannot
// represent (a layer kind without a transfer function, a layer object used
// twice), buffers of the wrong size, a steady state that Newton's method does
// not reach, a singular steady-state system. The message is one line,
// meant for the end user.
#pragma once

#include <control/QeControlExport.h>

#include <stdexcept>
#include <string>

class QENN_CONTROL_API CQeControlError : public std::runtime_error {
 public:
  explicit CQeControlError(const std::string& message);
  ~CQeControlError() override;
};
