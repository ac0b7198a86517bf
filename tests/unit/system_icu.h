#pragma once

// ICU on Windows is the system's icu.dll, there from Windows 10 version 1903 on; Wine has
// none. A test that reaches ICU skips where it is missing, saying so, instead of ending its
// test program at the first Unicode call.

#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <string_view>

#ifdef _WIN32
#include <windows.h>
#endif

namespace kvu::test {

inline bool SystemHasIcu() {
#ifdef _WIN32
  static const bool kPresent = [] {
    const HMODULE icu = ::LoadLibraryExW(L"icu.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (icu == nullptr) return false;
    ::FreeLibrary(icu);
    return true;
  }();
  return kPresent;
#else
  return true;
#endif
}

// Whether the text holds a character beyond ASCII, which only ICU's data can judge; bytes that
// are not UTF-8 are judged without it.
inline bool HasNonAsciiCharacter(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c >= 0x80) return true;
  }
  return false;
}

}  // namespace kvu::test

// Skips the running test, with the reason, where ICU is missing.
#define KVU_SKIP_WITHOUT_ICU()                                                             \
  do {                                                                                     \
    if (!::kvu::test::SystemHasIcu()) {                                                    \
      GTEST_SKIP() << "needs ICU, and this system has no icu.dll (Windows 10 has it from " \
                      "version 1903 on; Wine has none)";                                   \
    }                                                                                      \
  } while (0)
