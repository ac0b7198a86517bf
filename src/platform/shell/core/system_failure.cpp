/*
 * Turns an error code into the page's failure text. Generic codes, and system codes off Windows,
 * go through IoError by value; any other keeps its category's message.
 */
#include "platform/shell/core/system_failure.h"

#include "common/io_error.h"

namespace kvu::shell {

std::string SystemFailureText(const std::error_code& error) {
  if (error.category() == std::generic_category())
    return IoError::FromSystem(error.value()).Plain();
#ifndef _WIN32
  // The system category holds errno values here too.
  if (error.category() == std::system_category()) return IoError::FromSystem(error.value()).Plain();
#endif
  std::string message = error.message();
  // Trailing CR, LF and spaces are dropped, so "Denied.\r\n" ends at the full stop.
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return IoError::Os(error.value(), IoErrorKind::Other, message).Plain();
}

}  // namespace kvu::shell
