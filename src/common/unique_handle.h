#pragma once

#ifdef _WIN32

#include <windows.h>

#include <utility>

namespace kvu {

// Owns one Win32 handle and closes it on destruction; INVALID_HANDLE_VALUE owns nothing.
class UniqueHandle {
 public:
  explicit UniqueHandle(HANDLE handle) noexcept : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept
      : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
  UniqueHandle& operator=(UniqueHandle&&) = delete;
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }

  HANDLE Get() const { return handle_; }

 private:
  HANDLE handle_;
};

}  // namespace kvu

#endif
