#pragma once

// The system's own message for a Win32 code, read apart from the code under test, so that a
// test can expect the exact text in whatever language the system speaks.

#ifdef _WIN32
#include <windows.h>

#include <string>

namespace kvu::test {

inline std::string SystemText(DWORD code) {
  char text[512] = {};
  const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, code, 0, text, sizeof text, nullptr);
  std::string message(text, length);
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return message;
}

}  // namespace kvu::test
#endif
