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

static_assert(sizeof(std::size_t) >= sizeof(std::uint64_t),
              "an upgrade file of the largest size must fit in memory's size type");

IoError NotARegularFile() {
  return IoError::Simple(IoErrorKind::InvalidInput, "not a regular file");
}

IoError TooLarge() {
  return IoError::Simple(IoErrorKind::InvalidInput, "too large to be an upgrade file");
}

#ifdef _WIN32
using NativePath = std::wstring;

// The open upgrade file; closed on every path out of Read. Failures carry the system's code
// and message.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(HANDLE handle) : handle_(handle) {}

  // The size of the file now, asked of the open handle, so that what is checked is what is
  // read. Pipes, consoles, serial ports and other devices are refused before any read.
  tl::expected<std::uint64_t, IoError> RegularSize() const {
    if (::GetFileType(handle_.Get()) != FILE_TYPE_DISK) {
      const DWORD code = ::GetLastError();
      if (code != NO_ERROR) return tl::unexpected(Win32IoError(code));
      return tl::unexpected(NotARegularFile());
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle_.Get(), &info)) {
      return tl::unexpected(Win32IoError(::GetLastError()));
    }
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
      return tl::unexpected(NotARegularFile());
    }
    return std::uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
  }

  // Bytes read into buffer; 0 at the end of the file.
  tl::expected<std::size_t, IoError> Read(std::uint8_t* buffer, std::size_t count) const {
    DWORD got = 0;
    if (!::ReadFile(handle_.Get(), buffer, static_cast<DWORD>(count), &got, nullptr)) {
      return tl::unexpected(Win32IoError(::GetLastError()));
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

  // The size of the file now, asked of the open descriptor, so that what is checked is what
  // is read. Pipes, terminals and other devices are refused before any read.
  tl::expected<std::uint64_t, IoError> RegularSize() const {
    struct stat st;
    if (fstat(fd_.Get(), &st) != 0) return tl::unexpected(IoError::FromSystem(errno));
    // The system's own failure, as a read of a directory gives it.
    if (S_ISDIR(st.st_mode)) return tl::unexpected(IoError::FromSystem(EISDIR));
    if (!S_ISREG(st.st_mode)) return tl::unexpected(NotARegularFile());
    return static_cast<std::uint64_t>(st.st_size);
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
  // Non-blocking, so that a FIFO without a writer fails the size check instead of holding the
  // open for ever; without a controlling terminal, should the path name one. Reads of a
  // regular file do not heed the flag.
  const int fd = open(native->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return tl::unexpected(IoError::FromSystem(errno));
  return ReadOnlyFile(fd);
#endif
}

// Reads the file's bytes up to `size`, the size that it had when it was checked: a file that
// grows meanwhile cannot make the read longer, one that shrinks gives what it still holds.
tl::expected<std::vector<std::uint8_t>, IoError> ReadUpTo(const ReadOnlyFile& file,
                                                          std::uint64_t size) {
  try {
    std::vector<std::uint8_t> content(static_cast<std::size_t>(size));
    std::size_t filled = 0;
    while (filled < content.size()) {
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

  auto size = file->RegularSize();
  if (!size) return tl::unexpected("failed to read: " + size.error().Debug());
  // The header's 32-bit image length bounds what an upgrade file can need; nothing is set
  // aside for a file larger than that.
  if (*size > kMaxFileSize) return tl::unexpected("failed to read: " + TooLarge().Debug());

  auto content = ReadUpTo(*file, *size);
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
