#include "firmware_image/firmware_image.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "common/io_error.h"

#ifdef _WIN32
#include <windows.h>

#include <filesystem>

#include "common/unique_handle.h"
#include "common/win32_error.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.h"
#endif

namespace kvu {
namespace {

// One read call never asks for more than this, which keeps the count inside every
// platform's read argument type.
constexpr std::size_t kMaxReadChunk = std::size_t{1} << 30;
// The first buffer for a file whose size the system does not tell.
constexpr std::size_t kFirstChunk = 8192;

#ifdef _WIN32
using NativePath = std::wstring;

// The open upgrade file; closed on every path out of Read. Failures carry the system's code
// and message.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(HANDLE handle) : handle_(handle) {}

  // The size a file on disk has now; 0 when there is no such figure (pipes, devices).
  std::size_t SizeHint() const {
    LARGE_INTEGER size{};
    if (::GetFileType(handle_.Get()) != FILE_TYPE_DISK || !::GetFileSizeEx(handle_.Get(), &size) ||
        size.QuadPart <= 0) {
      return 0;
    }
    return static_cast<std::size_t>(size.QuadPart);
  }

  // Bytes read into buffer; 0 at the end of the file.
  tl::expected<std::size_t, IoError> Read(std::uint8_t* buffer, std::size_t count) const {
    DWORD got = 0;
    if (!::ReadFile(handle_.Get(), buffer, static_cast<DWORD>(count), &got, nullptr)) {
      const DWORD code = ::GetLastError();
      // The writer of a pipe has closed its end: that is the end of the content.
      if (code == ERROR_BROKEN_PIPE) return 0;
      return tl::unexpected(Win32IoError(code));
    }
    return got;
  }

 private:
  UniqueHandle handle_;
};
#else
using NativePath = std::string;

// The open upgrade file; closed on every path out of Read.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(int fd) : fd_(fd) {}

  // The size a regular file has now; 0 when there is no such figure (pipes, devices).
  std::size_t SizeHint() const {
    struct stat st;
    if (fstat(fd_.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return 0;
    return static_cast<std::size_t>(st.st_size);
  }

  // Bytes read into buffer; 0 at the end of the file.
  tl::expected<std::size_t, IoError> Read(std::uint8_t* buffer, std::size_t count) const {
    for (;;) {
      const ssize_t n = read(fd_.Get(), buffer, count);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return tl::unexpected(IoError::FromSystem(errno));
    }
  }

 private:
  UniqueFd fd_;
};
#endif

// The path as the system calls take it. Paths are UTF-8 text; on Windows the wide calls take
// every name the user can choose.
tl::expected<NativePath, IoError> ToNativePath(const std::string& path) {
  // The system would read the path only up to the NUL and so reach another file.
  if (path.find('\0') != std::string::npos) {
    return tl::unexpected(
        IoError::Simple(IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte"));
  }
#ifdef _WIN32
  try {
    return std::filesystem::path(std::u8string(path.begin(), path.end())).wstring();
  } catch (const std::exception&) {
    return tl::unexpected(IoError::Simple(IoErrorKind::InvalidInput, "file name is not UTF-8"));
  }
#else
  return path;
#endif
}

// No lock is taken: other programs may go on reading, changing or deleting the file.
tl::expected<ReadOnlyFile, IoError> OpenForReading(const std::string& path) {
  auto native = ToNativePath(path);
  if (!native) return tl::unexpected(native.error());
#ifdef _WIN32
  const HANDLE handle = ::CreateFileW(native->c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return tl::unexpected(Win32IoError(::GetLastError()));
  return ReadOnlyFile(handle);
#else
  const int fd = open(native->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(IoError::FromSystem(errno));
  return ReadOnlyFile(fd);
#endif
}

// Reads until the end of the file. The system's size is only a first guess for the buffer:
// the file may grow or shrink while it is read.
tl::expected<std::vector<std::uint8_t>, IoError> ReadToEnd(const ReadOnlyFile& file) {
  try {
    std::vector<std::uint8_t> content;
    const std::size_t hint = file.SizeHint();
    content.resize(hint);
    std::size_t filled = 0;
    for (;;) {
      if (filled == content.size()) {
        if (filled != 0 && filled == hint) {
          // The file is probably at its end; ask with a small buffer before growing a big one.
          std::uint8_t probe[512];
          const auto n = file.Read(probe, sizeof probe);
          if (!n) return tl::unexpected(n.error());
          if (*n == 0) break;
          content.insert(content.end(), probe, probe + *n);
          filled = content.size();
          continue;
        }
        content.resize(std::max(content.size() * 2, kFirstChunk));
      }
      const std::size_t want = std::min(content.size() - filled, kMaxReadChunk);
      const auto n = file.Read(content.data() + filled, want);
      if (!n) return tl::unexpected(n.error());
      if (*n == 0) break;
      filled += *n;
    }
    content.resize(filled);
    return content;
  } catch (const std::bad_alloc&) {
    return tl::unexpected(IoError::Simple(IoErrorKind::OutOfMemory, "out of memory"));
  } catch (const std::length_error&) {
    return tl::unexpected(IoError::Simple(IoErrorKind::OutOfMemory, "out of memory"));
  }
}

std::uint32_t LittleEndian32(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

std::string ShortFileText() {
  return "read upgrade file failed: " + IoError::UnexpectedEof().Debug();
}

}  // namespace

tl::expected<std::uint64_t, IoError> FileSize(const std::string& path) {
  auto native = ToNativePath(path);
  if (!native) return tl::unexpected(native.error());
#ifdef _WIN32
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(native->c_str(), GetFileExInfoStandard, &data)) {
    return tl::unexpected(Win32IoError(::GetLastError()));
  }
  return std::uint64_t{data.nFileSizeHigh} << 32 | data.nFileSizeLow;
#else
  struct stat st;
  if (stat(native->c_str(), &st) != 0) return tl::unexpected(IoError::FromSystem(errno));
  return static_cast<std::uint64_t>(st.st_size);
#endif
}

tl::expected<FirmwareImage, std::string> FirmwareImage::Read(const std::string& path) {
  auto file = OpenForReading(path);
  if (!file) return tl::unexpected("open upgrade file failed: " + file.error().Debug());

  auto content = ReadToEnd(*file);
  if (!content) return tl::unexpected("failed to read: " + content.error().Debug());

  // Lengths only, in 64 bits so that 36 + 0xFFFFFFFF cannot wrap.
  if (content->size() < kHeaderSize) return tl::unexpected(ShortFileText());
  const std::uint32_t image_length = LittleEndian32(content->data() + 8);
  if (static_cast<std::uint64_t>(content->size()) <
      std::uint64_t{kHeaderSize} + std::uint64_t{image_length}) {
    return tl::unexpected(ShortFileText());
  }

  FirmwareImage image;
  image.version_info = VersionInfo::FromBytes(content->data() + 12);
  image.image_length = image_length;
  image.content = std::move(*content);
  return image;
}

}  // namespace kvu
