#include "main/log_outputs.h"

#include <fcntl.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "common/io_error.h"
#include "common/unique_fd.h"
#include "common/utf8_path.h"
#include "main/console_output.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <io.h>

#include "common/win32_error.h"
#else
#include <unistd.h>
#endif

namespace kvu::log {
namespace {

// Flushes after every line, which the standard output sink of the library also does, but
// unlike that sink tells a failed write so it can be reported.
class StreamSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  StreamSink(std::FILE* stream, std::string name)
      : spdlog::sinks::base_sink<std::mutex>(std::make_unique<LineAsIs>()),
        stream_(stream),
        name_(std::move(name)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    int failure = 0;
    if (std::fwrite(line.data(), 1, line.size(), stream_) != line.size()) failure = errno;
    if (std::fflush(stream_) != 0 && failure == 0) failure = errno;
    if (failure != 0) {
      std::clearerr(stream_);
      throw spdlog::spdlog_ex(name_, failure);
    }
  }
  void flush_() override { std::fflush(stream_); }

 private:
  std::FILE* stream_;
  std::string name_;
};

#ifdef _WIN32
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
#endif

// Keeps no buffer of its own: each line has reached the file when sink_it_ returns, under the
// sink's lock, so there is nothing for a flush to do and a failed line is never retried.
class AppendFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  AppendFileSink(UniqueFd fd, std::string path)
      : spdlog::sinks::base_sink<std::mutex>(std::make_unique<LineAsIs>()),
        fd_(std::move(fd)),
        path_(std::move(path)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      const long long written = WriteSome(fd_.Get(), data, left);
      if (written < 0) {
        if (errno == EINTR) continue;
        throw spdlog::spdlog_ex(path_, errno);
      }
      if (written == 0) throw spdlog::spdlog_ex(path_ + ": the file took no bytes");
      data += written;
      left -= static_cast<std::size_t>(written);
    }
  }
  void flush_() override {}

 private:
  UniqueFd fd_;
  std::string path_;
};

#ifndef _WIN32
// A process started with standard output closed would give that number to a log file, which
// would then get every line twice.
int AboveStandardStreams(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int failure = errno;
  ::close(fd);
  errno = failure;
  return moved;
}
#endif

// The size of what exists at `path`, or nullopt when nothing does.
tl::expected<std::optional<std::uintmax_t>, std::string> ExistingFileSize(
    const std::filesystem::path& path) {
#ifdef _WIN32
  // Shared as the log files are, so a copy of the application that has them open is no
  // obstacle.
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return std::nullopt;
    return tl::unexpected(Win32Message(code));
  }
  LARGE_INTEGER size{};
  const bool sized = ::GetFileSizeEx(file, &size);
  const DWORD code = ::GetLastError();
  ::CloseHandle(file);
  if (!sized) return tl::unexpected(Win32Message(code));
  return static_cast<std::uintmax_t>(size.QuadPart);
#else
  // Not blocking: a FIFO put at the path must not stop the start.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return tl::unexpected(SystemMessage(errno));
  }
  const UniqueFd file(fd);
  struct stat st;
  if (::fstat(file.Get(), &st) != 0) return tl::unexpected(SystemMessage(errno));
  return static_cast<std::uintmax_t>(st.st_size);
#endif
}

}  // namespace

void LineAsIs::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
}

std::unique_ptr<spdlog::formatter> LineAsIs::clone() const {
  return std::make_unique<LineAsIs>();
}

spdlog::sink_ptr StreamOutput(std::FILE* stream, std::string name) {
  return std::make_shared<StreamSink>(stream, std::move(name));
}

tl::expected<spdlog::sink_ptr, std::string> OpenAppendFile(const std::filesystem::path& path) {
#ifdef _WIN32
  // Append-only access: the system puts every write at the end of the file, whatever other
  // writers do. Other processes may read, write and delete the file meanwhile.
  const HANDLE handle = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, kShareAll, nullptr,
                                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return tl::unexpected(Win32Message(::GetLastError()));
  // The descriptor owns the handle from here; binary, so lines keep their line feed alone.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), 0);
  if (fd < 0) {
    ::CloseHandle(handle);
    return tl::unexpected(SystemMessage(errno));
  }
  UniqueFd file(fd);
#else
  // Not blocking only while opening, so a FIFO without a reader fails instead of hanging.
  const int fd = AboveStandardStreams(
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666));
  if (fd < 0) return tl::unexpected(SystemMessage(errno));
  UniqueFd file(fd);
  const int flags = ::fcntl(file.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.Get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return tl::unexpected(SystemMessage(errno));
  }
#endif
  return std::make_shared<AppendFileSink>(std::move(file), PathText(path));
}

tl::expected<std::shared_ptr<Logger>, std::string> StartLogOutputs(
    const LogSettings& settings, const std::filesystem::path& directory, LogClock clock,
    Console& standard_output) {
  std::vector<spdlog::sink_ptr> outputs;
  outputs.push_back(ConsoleOutput(standard_output));
  for (const std::string& name : settings.log_files) {
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (error) return tl::unexpected(error.message());
    const std::filesystem::path path = directory / PathFromUtf8(name);
    const auto size = ExistingFileSize(path);
    if (!size) return tl::unexpected(size.error());
    // Begun afresh: nothing of the old content is kept.
    if (*size && **size > settings.log_file_size_limit) {
      std::filesystem::remove(path, error);
      if (error) return tl::unexpected(error.message());
    }
    auto file = OpenAppendFile(path);
    if (!file) return tl::unexpected(file.error());
    outputs.push_back(*std::move(file));
  }
  return std::make_shared<Logger>(std::move(outputs), settings.log_level, std::move(clock));
}

}  // namespace kvu::log
