/*
 * Wraps one open file-system object, a descriptor on Linux and a handle on Windows, so that its
 * path, facts, content and folder entries all come from the opened object rather than from its
 * name. Open turns FsOpen into open flags, RealPath asks the system for the object's current path,
 * and Facts reads its type, size and modification time. Read opens the same object again for
 * reading and streams fixed-size chunks to a callback until end of file or until the limit is
 * passed. List enumerates a folder's entries without following links. Errors come back as
 * std::error_code: generic category on Linux, system category on Windows.
 */
#include "platform/shell/core/fs_handle.h"

#include <cerrno>
#include <utility>

#include "common/unique_fd.h"
#include "common/utf8_path.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <memory>
#endif

#if !defined(_WIN32) && !defined(__linux__)
#error "open objects are named through /proc/self/fd (Linux) or GetFinalPathNameByHandleW"
#endif

namespace kvu::shell {
namespace fs = std::filesystem;
namespace {

// Read hands at most this much to each callback; for a 200000-byte file and a limit of 100000, two
// chunks (131072 bytes) arrive and then the loop stops.
constexpr std::size_t kReadChunk = 64 * 1024;

// errno values belong to the generic category and GetLastError codes to the system category, so
// each code keeps the meaning of the call that produced it.
template <typename T>
FsResult<T> SystemError(int code) {
#ifdef _WIN32
  return tl::make_unexpected(std::error_code(code, std::system_category()));
#else
  return tl::make_unexpected(std::error_code(code, std::generic_category()));
#endif
}

}  // namespace

#ifndef _WIN32

namespace {

// Anything the mode bits do not name becomes Other.
FsObjectType TypeOf(mode_t mode) {
  if (S_ISREG(mode)) return FsObjectType::File;
  if (S_ISDIR(mode)) return FsObjectType::Directory;
  if (S_ISLNK(mode)) return FsObjectType::Symlink;
  if (S_ISFIFO(mode)) return FsObjectType::Fifo;
  if (S_ISCHR(mode) || S_ISBLK(mode)) return FsObjectType::Device;
  if (S_ISSOCK(mode)) return FsObjectType::Socket;
  return FsObjectType::Other;
}

// Reading this link gives the object's current path, and opening it reaches the same object
// whatever its name now leads to.
std::string DescriptorPath(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

// Closes the folder stream on every return out of List, error returns included.
struct CloseFolder {
  void operator()(DIR* folder) const { ::closedir(folder); }
};

}  // namespace

FsResult<FsHandle> FsHandle::Open(const fs::path& path, FsOpen how) {
  // O_CLOEXEC keeps the descriptor out of any program this process starts.
  int flags = O_CLOEXEC;
  switch (how) {
    case FsOpen::Object:
      // O_PATH opens nothing for I/O: a FIFO does not wait for a writer, a device is not
      // started.
      flags |= O_PATH;
      break;
    case FsOpen::LinkItself:
      // With O_PATH, O_NOFOLLOW opens the link itself instead of failing on it.
      flags |= O_PATH | O_NOFOLLOW;
      break;
    case FsOpen::Folder:
      // O_DIRECTORY makes open fail with ENOTDIR on anything but a folder; O_NONBLOCK keeps the
      // open from waiting.
      flags |= O_RDONLY | O_DIRECTORY | O_NONBLOCK;
      break;
  }
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return SystemError<FsHandle>(errno);
  return FsHandle(fd);
}

FsHandle::FsHandle(FsHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FsHandle::~FsHandle() {
  if (fd_ >= 0) ::close(fd_);
}

FsResult<fs::path> FsHandle::RealPath() const {
  std::string target(PATH_MAX, '\0');
  const ssize_t length = ::readlink(DescriptorPath(fd_).c_str(), target.data(), target.size());
  if (length < 0) return SystemError<fs::path>(errno);
  // readlink truncates without saying so and adds no terminator, so a result that fills the whole
  // buffer is refused as too long.
  if (static_cast<std::size_t>(length) >= target.size()) return SystemError<fs::path>(ENAMETOOLONG);
  target.resize(static_cast<std::size_t>(length));
  // What the system gives for an object it no longer reaches by name ("... (deleted)", a
  // pipe, a socket) is not an absolute path and so matches no scope entry.
  return fs::path(std::move(target));
}

FsResult<FsFacts> FsHandle::Facts() const {
  struct stat facts {};
  if (::fstat(fd_, &facts) != 0) return SystemError<FsFacts>(errno);
  FsFacts result;
  result.type = TypeOf(facts.st_mode);
  result.size = static_cast<std::uint64_t>(facts.st_size);
  // Seconds and nanoseconds become milliseconds: 12 s and 345678901 ns give 12345.
  result.mtime = static_cast<std::int64_t>(facts.st_mtim.tv_sec) * 1000 +
                 static_cast<std::int64_t>(facts.st_mtim.tv_nsec / 1'000'000);
  return result;
}

FsResult<fs::path> FsHandle::LinkTarget() const {
  std::string target(PATH_MAX, '\0');
  // An empty name makes readlinkat read the link that the O_PATH descriptor itself holds.
  const ssize_t length = ::readlinkat(fd_, "", target.data(), target.size());
  if (length < 0) return SystemError<fs::path>(errno);
  target.resize(static_cast<std::size_t>(length));
  return fs::path(std::move(target));
}

FsResult<std::uint64_t> FsHandle::Read(std::uint64_t limit,
                                       const std::function<void(std::string_view)>& take) const {
  // Opened again through the descriptor, which reaches the same file whatever its name leads
  // to by now.
  const int fd = ::open(DescriptorPath(fd_).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return SystemError<std::uint64_t>(errno);
  const UniqueFd owned(fd);
  struct stat held {
  }, reopened{};
  if (::fstat(fd_, &held) != 0 || ::fstat(fd, &reopened) != 0) {
    return SystemError<std::uint64_t>(errno);
  }
  // The reopened file must be the held one (same device and inode) and a regular file; otherwise
  // EINVAL, so a folder or an object swapped in is never read.
  if (held.st_dev != reopened.st_dev || held.st_ino != reopened.st_ino ||
      !S_ISREG(reopened.st_mode)) {
    return SystemError<std::uint64_t>(EINVAL);
  }
  std::uint64_t total = 0;
  std::string buffer(kReadChunk, '\0');
  // The limit is checked before each read, so reading ends only once the count has gone past it,
  // not when it reaches it.
  while (total <= limit) {
    const ssize_t count = ::read(fd, buffer.data(), buffer.size());
    if (count < 0) {
      // A read interrupted by a signal is retried instead of reported.
      if (errno == EINTR) continue;
      return SystemError<std::uint64_t>(errno);
    }
    if (count == 0) break;
    total += static_cast<std::uint64_t>(count);
    take(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
  }
  return total;
}

FsResult<std::vector<FolderEntry>> FsHandle::List() const {
  // The folder stream takes a descriptor of its own, so that this handle keeps its one.
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return SystemError<std::vector<FolderEntry>>(errno);
  // On success the folder stream owns the duplicate and closedir closes it.
  std::unique_ptr<DIR, CloseFolder> folder(::fdopendir(fd));
  if (!folder) {
    // fdopendir took nothing when it failed, so the duplicate is closed here, after errno has been
    // saved.
    const int code = errno;
    ::close(fd);
    return SystemError<std::vector<FolderEntry>>(code);
  }
  std::vector<FolderEntry> entries;
  for (;;) {
    // A null readdir result means either the end or an error; only an errno cleared beforehand
    // tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(folder.get());
    if (entry == nullptr) {
      if (errno != 0) return SystemError<std::vector<FolderEntry>>(errno);
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    FolderEntry listed{std::string(name), FsObjectType::Other};
    struct stat facts {};
    // The type comes from the entry itself, relative to the open folder; when that lookup fails,
    // the entry stays Other instead of failing the listing.
    if (::fstatat(::dirfd(folder.get()), entry->d_name, &facts, AT_SYMLINK_NOFOLLOW) == 0) {
      listed.type = TypeOf(facts.st_mode);
    }
    entries.push_back(std::move(listed));
  }
  return entries;
}

#else  // _WIN32

namespace {

HANDLE Held(void* handle) {
  return static_cast<HANDLE>(handle);
}

std::int64_t MillisecondsSince1970(FILETIME time) {
  // FILETIME counts 100 ns steps since 1601.
  constexpr std::int64_t kSteps1601To1970 = 116444736000000000LL;
  const std::int64_t steps =
      (static_cast<std::int64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  // Subtracting the constant moves the count from 1601 to 1970, and dividing by 10000 turns 100 ns
  // steps into milliseconds.
  return (steps - kSteps1601To1970) / 10000;
}

}  // namespace

FsResult<FsHandle> FsHandle::Open(const fs::path& path, FsOpen how) {
  // Without FILE_SHARE_DELETE the object and the folders above it cannot be renamed or
  // removed while it is held, so its path stays what was checked.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (how == FsOpen::LinkItself) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  // Only attributes are requested, so the open reads no content; FILE_FLAG_BACKUP_SEMANTICS is
  // needed to open a folder at all.
  HANDLE handle =
      ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return SystemError<FsHandle>(static_cast<int>(::GetLastError()));
  FsHandle opened(handle);
  // Windows has no open flag that refuses a non-folder, so Folder is checked afterwards from Facts
  // and refused with ERROR_DIRECTORY.
  if (how == FsOpen::Folder) {
    auto facts = opened.Facts();
    if (!facts) return tl::make_unexpected(facts.error());
    if (facts->type != FsObjectType::Directory) return SystemError<FsHandle>(ERROR_DIRECTORY);
  }
  return opened;
}

FsHandle::FsHandle(FsHandle&& other) noexcept
    : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}

FsHandle::~FsHandle() {
  if (Held(handle_) != INVALID_HANDLE_VALUE) ::CloseHandle(Held(handle_));
}

FsResult<fs::path> FsHandle::RealPath() const {
  std::wstring path(MAX_PATH, L'\0');
  // A buffer that is too small gets back the size needed including the terminator, and success
  // returns the length without it; so the loop grows the buffer and retries until the length fits.
  for (;;) {
    const DWORD length =
        ::GetFinalPathNameByHandleW(Held(handle_), path.data(), static_cast<DWORD>(path.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return SystemError<fs::path>(static_cast<int>(::GetLastError()));
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(length);
  }
  // "\\?\C:\..." and "\\?\UNC\server\share\..." as the paths the scope is written in.
  if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    // substr(8) drops the eight-character long UNC prefix, and the two leading backslashes are put
    // back.
    path = L"\\\\" + path.substr(8);
  } else if (path.rfind(L"\\\\?\\", 0) == 0) {
    path = path.substr(4);
  }
  return fs::path(std::move(path));
}

FsResult<FsFacts> FsHandle::Facts() const {
  FsFacts result;
  const DWORD kind = ::GetFileType(Held(handle_));
  // Character devices and pipes are answered from GetFileType alone, with no size or time.
  if (kind == FILE_TYPE_CHAR) {
    result.type = FsObjectType::Device;
    return result;
  }
  if (kind == FILE_TYPE_PIPE) {
    result.type = FsObjectType::Fifo;
    return result;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(Held(handle_), &info)) {
    return SystemError<FsFacts>(static_cast<int>(::GetLastError()));
  }
  // A reparse point is reported as Symlink before the folder bit is looked at, so a linked folder
  // opened with LinkItself counts as a link.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    result.type = FsObjectType::Symlink;
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    result.type = FsObjectType::Directory;
  } else {
    result.type = FsObjectType::File;
  }
  // The two halves are joined: high 1 and low 0 give 4294967296 bytes.
  result.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  result.mtime = MillisecondsSince1970(info.ftLastWriteTime);
  return result;
}

FsResult<fs::path> FsHandle::LinkTarget() const {
  // The link's own path comes from the held handle, and the stored target is read from that path.
  auto path = RealPath();
  if (!path) return path;
  std::error_code error;
  fs::path target = fs::read_symlink(*path, error);
  if (error) return tl::make_unexpected(error);
  return target;
}

FsResult<std::uint64_t> FsHandle::Read(std::uint64_t limit,
                                       const std::function<void(std::string_view)>& take) const {
  // ReOpenFile gives a second handle with read access to the object already held, so no name is
  // looked up again.
  HANDLE reading = ::ReOpenFile(Held(handle_), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                FILE_FLAG_SEQUENTIAL_SCAN);
  if (reading == INVALID_HANDLE_VALUE) {
    return SystemError<std::uint64_t>(static_cast<int>(::GetLastError()));
  }
  FsHandle owned(reading);
  std::uint64_t total = 0;
  std::string buffer(kReadChunk, '\0');
  while (total <= limit) {
    DWORD count = 0;
    if (!::ReadFile(reading, buffer.data(), static_cast<DWORD>(buffer.size()), &count, nullptr)) {
      return SystemError<std::uint64_t>(static_cast<int>(::GetLastError()));
    }
    if (count == 0) break;
    total += count;
    take(std::string_view(buffer.data(), count));
  }
  return total;
}

FsResult<std::vector<FolderEntry>> FsHandle::List() const {
  // The held folder cannot be renamed or removed meanwhile, so its path leads to it.
  auto path = RealPath();
  if (!path) return tl::make_unexpected(path.error());
  std::error_code error;
  std::vector<FolderEntry> entries;
  // Iteration stops at the first error, and that error fails the whole listing.
  for (fs::directory_iterator it(*path, error), end; !error && it != end; it.increment(error)) {
    std::error_code entry_error;
    // Links are not followed, and an entry whose status cannot be read stays Other.
    const fs::file_status status = it->symlink_status(entry_error);
    FsObjectType type = FsObjectType::Other;
    if (fs::is_symlink(status)) {
      type = FsObjectType::Symlink;
    } else if (fs::is_directory(status)) {
      type = FsObjectType::Directory;
    } else if (fs::is_regular_file(status)) {
      type = FsObjectType::File;
    }
    entries.push_back({PathText(it->path().filename()), type});
  }
  if (error) return tl::make_unexpected(error);
  return entries;
}

#endif

}  // namespace kvu::shell
