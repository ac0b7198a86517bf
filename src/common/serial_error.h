#pragma once

#include <string>

#include "common/io_error.h"

namespace kvu {

// The description every platform gives for a port that another handle holds.
inline constexpr std::string_view kAccessDenied = "Access is denied.";

enum class SerialErrorKind {
  NoDevice,      // the port is busy or gone
  InvalidInput,  // a name or setting the layer refuses
  Unknown,
  Io,  // a system failure of the given I/O kind
};

// A failure of open, discard, set DTR or set timeout.
//   plain: the description
//   debug: Error { kind: NoDevice, description: "..." }
//          Error { kind: Io(NotFound), description: "..." }
class SerialError {
 public:
  SerialError(SerialErrorKind kind, std::string description,
              IoErrorKind io_kind = IoErrorKind::Other)
      : kind_(kind), io_kind_(io_kind), description_(std::move(description)) {}

  // A system failure: kind Io with the errno's kind, description the system's message.
  static SerialError FromSystem(int code);
  // A port that another handle holds: kind NoDevice, description "Access is denied.".
  static SerialError Busy();

  SerialErrorKind Kind() const { return kind_; }
  IoErrorKind IoKind() const { return io_kind_; }
  const std::string& Description() const { return description_; }

  std::string Plain() const { return description_; }
  std::string Debug() const;

  friend bool operator==(const SerialError&, const SerialError&) = default;

 private:
  SerialErrorKind kind_;
  IoErrorKind io_kind_;
  std::string description_;
};

}  // namespace kvu
