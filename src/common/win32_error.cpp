/*
 * Turns Win32 error codes into this layer's forms. Win32Message asks the system for its
 * wide-character text and converts it to UTF-8. Win32Kind maps known codes to an IoErrorKind.
 * Win32IoError combines both into an Os-shaped IoError that keeps the raw code.
 */
#include "common/win32_error.h"

#ifdef _WIN32

#include <windows.h>

#include <algorithm>

namespace kvu {

std::string Win32Message(unsigned long code) {
  wchar_t* wide = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address in
  // wide, which is why the address of wide is passed, cast. LocalFree releases it below.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&wide), 0, nullptr);
  std::string text;
  if (length > 0) {
    // A first call with no output buffer only measures the UTF-8 size, and the second converts
    // into a string of exactly that size. The explicit length means no terminator is written into
    // the string.
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), nullptr, 0,
                                           nullptr, nullptr);
    if (size > 0) {
      text.resize(static_cast<std::size_t>(size));
      ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), text.data(), size, nullptr,
                            nullptr);
    }
  }
  ::LocalFree(wide);
  // Trailing blanks include the line break that system messages usually end with; leading blanks
  // are removed as well.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.back())) text.pop_back();
  text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), blank));
  // An unknown code or a failed conversion leaves the text empty, so code 1234 without a message
  // reads "Unknown error 1234".
  if (text.empty()) text = "Unknown error " + std::to_string(code);
  return text;
}

IoErrorKind Win32Kind(unsigned long code) {
  // Codes not listed map to Other. WAIT_TIMEOUT is a wait result rather than an ERROR_ code, but
  // it counts as a timeout too.
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return IoErrorKind::NotFound;
    case ERROR_ACCESS_DENIED:
      return IoErrorKind::PermissionDenied;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return IoErrorKind::AlreadyExists;
    case ERROR_BROKEN_PIPE:
      return IoErrorKind::BrokenPipe;
    case ERROR_SEM_TIMEOUT:
    case WAIT_TIMEOUT:
    case ERROR_TIMEOUT:
      return IoErrorKind::TimedOut;
    case ERROR_INVALID_PARAMETER:
      return IoErrorKind::InvalidInput;
    case ERROR_NOT_SUPPORTED:
      return IoErrorKind::Unsupported;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return IoErrorKind::OutOfMemory;
    default:
      return IoErrorKind::Other;
  }
}

IoError Win32IoError(unsigned long code) {
  // The unsigned Win32 code is stored as an int in the IoError.
  return IoError::Os(static_cast<int>(code), Win32Kind(code), Win32Message(code));
}

}  // namespace kvu

#endif
