/*
 * Builds SerialError values from system codes and for a port that another handle holds, and writes
 * their debug form. FromSystem reuses KindFromErrno and SystemMessage from the I/O error code and
 * trims the message at both ends.
 */
#include "common/serial_error.h"

#include <string_view>

#include "common/debug_text.h"

namespace kvu {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// SystemMessage already drops trailing white space, so trimming here adds the leading side.
std::string Trimmed(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

SerialError SerialError::FromSystem(int code) {
  return SerialError(SerialErrorKind::Io, Trimmed(SystemMessage(code)), KindFromErrno(code));
}

SerialError SerialError::Busy() {
  return SerialError(SerialErrorKind::NoDevice, std::string(kAccessDenied));
}

std::string SerialError::Debug() const {
  std::string kind;
  switch (kind_) {
    case SerialErrorKind::NoDevice:
      kind = "NoDevice";
      break;
    case SerialErrorKind::InvalidInput:
      kind = "InvalidInput";
      break;
    case SerialErrorKind::Unknown:
      kind = "Unknown";
      break;
    case SerialErrorKind::Io:
      // An Io error names its I/O kind inside the kind field, so NotFound gives "Io(NotFound)".
      kind = "Io(" + std::string(KindName(io_kind_)) + ")";
      break;
  }
  return DebugRecord("Error").Raw("kind", kind).Text("description", description_).Done();
}

}  // namespace kvu
