/*
 * Turns errno-style codes into IoError values and writes them in their plain and debug forms.
 * KindFromErrno maps a code to its kind and SystemMessage fetches the system's text for it.
 * FromSystem combines the two, while the other factories fix the shape and message themselves.
 * Plain adds the code only for the Os shape. Debug writes one DebugRecord per shape, each with its
 * own record name and field names.
 */
#include "common/io_error.h"

#include <cerrno>
#include <cstring>

#include "common/debug_text.h"
#include "common/quoted.h"

namespace kvu {
namespace {

// strerror_r comes in two flavours: XSI returns a status and fills the buffer, GNU returns
// the message (which may or may not be the buffer). Overloading picks the right reading.
[[maybe_unused]] const char* StrerrorResult(int status, const char* buffer) {
  // The XSI form returns 0 on success. Any other status is taken as no message, and the caller
  // falls back to its own text.
  return status == 0 ? buffer : nullptr;
}
// The GNU form returns the message pointer itself, which may point into the buffer or elsewhere.
[[maybe_unused]] const char* StrerrorResult(const char* message, const char*) {
  return message;
}

// The six C-locale white-space characters, tested directly rather than through the locale.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

// Every kind has a case. Other, and any value outside the enum, reach the trailing return, so a
// name is always returned.
std::string_view KindName(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound:
      return "NotFound";
    case IoErrorKind::PermissionDenied:
      return "PermissionDenied";
    case IoErrorKind::ConnectionRefused:
      return "ConnectionRefused";
    case IoErrorKind::ConnectionReset:
      return "ConnectionReset";
    case IoErrorKind::BrokenPipe:
      return "BrokenPipe";
    case IoErrorKind::AlreadyExists:
      return "AlreadyExists";
    case IoErrorKind::WouldBlock:
      return "WouldBlock";
    case IoErrorKind::InvalidInput:
      return "InvalidInput";
    case IoErrorKind::InvalidData:
      return "InvalidData";
    case IoErrorKind::TimedOut:
      return "TimedOut";
    case IoErrorKind::WriteZero:
      return "WriteZero";
    case IoErrorKind::Interrupted:
      return "Interrupted";
    case IoErrorKind::Unsupported:
      return "Unsupported";
    case IoErrorKind::UnexpectedEof:
      return "UnexpectedEof";
    case IoErrorKind::OutOfMemory:
      return "OutOfMemory";
    case IoErrorKind::Other:
      break;
  }
  return "Other";
}

IoErrorKind KindFromErrno(int code) {
  // An if-chain rather than a switch: several of these codes share a value on some systems
  // (EAGAIN and EWOULDBLOCK, EOPNOTSUPP and ENOTSUP).
  if (code == ENOENT) return IoErrorKind::NotFound;
  if (code == EACCES || code == EPERM) return IoErrorKind::PermissionDenied;
  if (code == ETIMEDOUT) return IoErrorKind::TimedOut;
  if (code == EINTR) return IoErrorKind::Interrupted;
  // Where EAGAIN equals EWOULDBLOCK this is one test twice; where they differ, both still give
  // WouldBlock.
  if (code == EAGAIN || code == EWOULDBLOCK) return IoErrorKind::WouldBlock;
  if (code == EEXIST) return IoErrorKind::AlreadyExists;
  if (code == EINVAL) return IoErrorKind::InvalidInput;
  if (code == EPIPE) return IoErrorKind::BrokenPipe;
  if (code == ECONNREFUSED) return IoErrorKind::ConnectionRefused;
  if (code == ECONNRESET) return IoErrorKind::ConnectionReset;
  if (code == ENOMEM) return IoErrorKind::OutOfMemory;
  if (code == ENOSYS || code == EOPNOTSUPP) return IoErrorKind::Unsupported;
  // The tests do not overlap, so their order changes no result; any code not listed above gives
  // Other.
  return IoErrorKind::Other;
}

std::string SystemMessage(int code) {
  // Zero-initialised, so the buffer reads as an empty string even if the call leaves it untouched.
  char buffer[256] = {};
#ifdef _WIN32
  // strerror_s returns 0 when it filled the buffer; any other result leaves message null.
  const char* message = strerror_s(buffer, sizeof buffer, code) == 0 ? buffer : nullptr;
#else
  // Overload resolution on strerror_r's return type, int or char pointer, picks the matching
  // StrerrorResult above.
  const char* message = StrerrorResult(strerror_r(code, buffer, sizeof buffer), buffer);
#endif
  // Without a message the text is built from the code, so a code of 9999 with no system text reads
  // "Unknown error 9999".
  std::string text = message != nullptr ? message : "Unknown error " + std::to_string(code);
  while (!text.empty() && IsSpace(text.back())) text.pop_back();
  return text;
}

IoError IoError::FromSystem(int code) {
  // Keeps the raw code alongside the derived kind and message, since Plain and Debug both show it.
  return IoError(Shape::Os, KindFromErrno(code), code, SystemMessage(code));
}

IoError IoError::Os(int code, IoErrorKind kind, std::string message) {
  return IoError(Shape::Os, kind, code, std::move(message));
}

IoError IoError::Simple(IoErrorKind kind, std::string message) {
  return IoError(Shape::Simple, kind, 0, std::move(message));
}

IoError IoError::UnexpectedEof() {
  return Simple(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
}

IoError IoError::WriteZero() {
  return Simple(IoErrorKind::WriteZero, "failed to write whole buffer");
}

// The only factory with the Custom shape, which Debug shows under the field name "error" rather
// than "message".
IoError IoError::TimedOut() {
  return IoError(Shape::Custom, IoErrorKind::TimedOut, 0, "Operation timed out");
}

std::string IoError::Plain() const {
  // Only the Os shape shows its code: message M with code 5 reads "M (os error 5)".
  if (shape_ == Shape::Os) return message_ + " (os error " + std::to_string(code_) + ")";
  return message_;
}

std::string IoError::Debug() const {
  // Custom leaves the switch and is written after it, so every path returns a text.
  switch (shape_) {
    case Shape::Os:
      return DebugRecord("Os")
          .Field("code", code_)
          .Raw("kind", KindName(kind_))
          .Text("message", message_)
          .Done();
    case Shape::Simple:
      return DebugRecord("Error").Raw("kind", KindName(kind_)).Text("message", message_).Done();
    case Shape::Custom:
      break;
  }
  return DebugRecord("Custom").Raw("kind", KindName(kind_)).Text("error", message_).Done();
}

}  // namespace kvu
