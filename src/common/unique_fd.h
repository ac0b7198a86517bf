#pragma once

#include <cstddef>
#include <utility>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace kvu {

// Owns one file descriptor and closes it on destruction; -1 owns nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }

  void Reset() noexcept {
    if (fd_ < 0) return;
#ifdef _WIN32
    ::_close(fd_);
#else
    ::close(fd_);
#endif
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// One write call: the count written, or -1 with errno set. Windows takes at most 1 GiB a call.
inline long long WriteSome(int fd, const char* data, std::size_t count) {
#ifdef _WIN32
  constexpr std::size_t kMaxChunk = std::size_t{1} << 30;
  return _write(fd, data, static_cast<unsigned>(count < kMaxChunk ? count : kMaxChunk));
#else
  return ::write(fd, data, count);
#endif
}

}  // namespace kvu
