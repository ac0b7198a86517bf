#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace kvu {

// Kinds of I/O failures; the names are what the debug forms show.
enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
};

std::string_view KindName(IoErrorKind kind);
IoErrorKind KindFromErrno(int code);

// An I/O failure in one of three shapes:
//   system failure   plain "M (os error C)"          debug Os { code: C, kind: K, message: "M" }
//   fixed message    plain "M"                        debug Error { kind: K, message: "M" }
//   timed-out read   plain "Operation timed out"      debug Custom { kind: TimedOut, error: "..." }
class IoError {
 public:
  enum class Shape { Os, Simple, Custom };

  // A system failure from errno-style code C with the system's message for it.
  static IoError FromSystem(int code);
  // The same with a message given by the caller (the Win32 backend, tests).
  static IoError Os(int code, IoErrorKind kind, std::string message);
  // A failure with a fixed message of the caller's, such as a path the system cannot take.
  static IoError Simple(IoErrorKind kind, std::string message);
  // "failed to fill whole buffer": a read-exact that ran out of data.
  static IoError UnexpectedEof();
  // "failed to write whole buffer": a write-all whose write accepted no byte.
  static IoError WriteZero();
  // The access layer's own failure of a read that timed out.
  static IoError TimedOut();

  Shape GetShape() const { return shape_; }
  IoErrorKind Kind() const { return kind_; }
  int Code() const { return code_; }
  const std::string& Message() const { return message_; }

  std::string Plain() const;
  std::string Debug() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(Shape shape, IoErrorKind kind, int code, std::string message)
      : shape_(shape), kind_(kind), code_(code), message_(std::move(message)) {}

  Shape shape_;
  IoErrorKind kind_;
  int code_;
  std::string message_;
};

// The system's message for an errno-style code, trailing white space removed.
std::string SystemMessage(int code);

}  // namespace kvu
