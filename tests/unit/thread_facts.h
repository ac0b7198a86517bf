#pragma once

// What the system reports about the running thread: its name and its stack size.

#include <cstddef>
#include <string>

#ifdef _WIN32
#include <windows.h>
// Exported by kernel32 from Windows 10 version 1607 on; mingw-w64's headers declare it only
// from version 11 on, with this same declaration.
extern "C" WINBASEAPI HRESULT WINAPI GetThreadDescription(HANDLE thread, PWSTR* description);
#else
#include <pthread.h>
#endif

namespace kvu::test {

inline std::string CurrentThreadName() {
#ifdef _WIN32
  PWSTR wide = nullptr;
  if (FAILED(GetThreadDescription(GetCurrentThread(), &wide))) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  std::string name(size > 0 ? static_cast<std::size_t>(size) : 1, '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, name.data(), size, nullptr, nullptr);
  LocalFree(wide);
  name.resize(name.size() - 1);
  return name;
#else
  char name[64] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
#endif
}

// The size the running thread's stack may grow to.
inline std::size_t CurrentThreadStackSize() {
#ifdef _WIN32
  ULONG_PTR low = 0;
  ULONG_PTR high = 0;
  GetCurrentThreadStackLimits(&low, &high);
  return static_cast<std::size_t>(high - low);
#else
  pthread_attr_t attributes;
  std::size_t size = 0;
  pthread_getattr_np(pthread_self(), &attributes);
  pthread_attr_getstacksize(&attributes, &size);
  pthread_attr_destroy(&attributes);
  return size;
#endif
}

}  // namespace kvu::test
