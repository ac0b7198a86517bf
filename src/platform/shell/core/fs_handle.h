#pragma once

// One file-system object held open, and the path the system says it has. The scope is checked
// on that path, so a link swapped in between the check and the read cannot lead elsewhere:
// everything that is read afterwards is read through the handle. Nothing is opened for reading
// before its type is known, so a FIFO or a device inside the scope is never opened.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tl/expected.hpp>
#include <vector>

namespace kvu::shell {

enum class FsObjectType { File, Directory, Symlink, Fifo, Device, Socket, Other };

struct FsFacts {
  FsObjectType type = FsObjectType::Other;
  std::uint64_t size = 0;             // a regular file's length in bytes
  std::optional<std::int64_t> mtime;  // milliseconds since 1970
};

struct FolderEntry {
  std::string name;
  FsObjectType type = FsObjectType::Other;  // the entry itself, links not followed
};

enum class FsOpen {
  Object,      // whatever the path leads to, links followed
  LinkItself,  // the last name itself when it is a link
  Folder,      // a folder, to list
};

template <typename T>
using FsResult = tl::expected<T, std::error_code>;

class FsHandle {
 public:
  static FsResult<FsHandle> Open(const std::filesystem::path& path, FsOpen how);

  FsHandle(FsHandle&& other) noexcept;
  FsHandle& operator=(FsHandle&&) = delete;
  FsHandle(const FsHandle&) = delete;
  FsHandle& operator=(const FsHandle&) = delete;
  ~FsHandle();

  // The absolute path of the object now, every link resolved.
  FsResult<std::filesystem::path> RealPath() const;
  FsResult<FsFacts> Facts() const;
  // What a link opened with LinkItself points to, as stored.
  FsResult<std::filesystem::path> LinkTarget() const;
  // The content of the regular file this handle holds, in pieces given to `take`, stopping
  // once more than `limit` bytes have come (the caller sees the count grow past it).
  FsResult<std::uint64_t> Read(std::uint64_t limit,
                               const std::function<void(std::string_view)>& take) const;
  // The entries of a folder opened with Folder, in no particular order.
  FsResult<std::vector<FolderEntry>> List() const;

 private:
#ifdef _WIN32
  explicit FsHandle(void* handle) : handle_(handle) {}
  void* handle_;
#else
  explicit FsHandle(int fd) : fd_(fd) {}
  int fd_;
#endif
};

}  // namespace kvu::shell
