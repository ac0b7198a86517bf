#include "platform/shell/core/fs_service.h"

#include <unicode/ustring.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include "common/io_error.h"
#include "platform/shell/core/path_scope.h"
#include "platform/shell/core/system_failure.h"

namespace kvu::shell {
namespace fs = std::filesystem;
namespace {

struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using OpenFile = std::unique_ptr<std::FILE, CloseFile>;

tl::expected<std::string, std::string> ReadWholeFile(const fs::path& path) {
  errno = 0;
#ifdef _WIN32
  OpenFile file(_wfopen(path.c_str(), L"rb"));
#else
  OpenFile file(std::fopen(path.c_str(), "rb"));
#endif
  if (!file) return tl::make_unexpected(IoError::FromSystem(errno).Plain());
  std::string content;
  char buffer[64 * 1024];
  for (;;) {
    const std::size_t count = std::fread(buffer, 1, sizeof buffer, file.get());
    content.append(buffer, count);
    if (count < sizeof buffer) break;
  }
  if (std::ferror(file.get()) != 0) return tl::make_unexpected(IoError::FromSystem(errno).Plain());
  return content;
}

bool IsUtf8(const std::string& text) {
  // ICU counts in 32 bits; a text file this large is not read as text.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  // Counting only; every ill-formed sequence (overlong forms, surrogates, bytes past
  // U+10FFFF) fails it.
  u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
  return status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING ||
         U_SUCCESS(status);
}

Json ModifiedMs(const fs::path& path) {
  std::error_code error;
  const fs::file_time_type modified = fs::last_write_time(path, error);
  if (error) return nullptr;
  const auto since_epoch = std::chrono::file_clock::to_sys(modified).time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

tl::expected<Json, std::string> FileInfo(const fs::path& path, bool follow) {
  std::error_code error;
  const fs::file_status status = follow ? fs::status(path, error) : fs::symlink_status(path, error);
  if (!error && status.type() == fs::file_type::not_found) {
    error = std::make_error_code(std::errc::no_such_file_or_directory);
  }
  if (error) return tl::make_unexpected(SystemFailureText(error));

  Json info = Json::object();
  info["isFile"] = fs::is_regular_file(status);
  info["isDirectory"] = fs::is_directory(status);
  info["isSymlink"] = fs::is_symlink(status);
  std::uintmax_t size = 0;
  if (fs::is_regular_file(status)) {
    size = fs::file_size(path, error);
    if (error) return tl::make_unexpected(SystemFailureText(error));
  } else if (fs::is_symlink(status)) {
    const fs::path target = fs::read_symlink(path, error);
    if (error) return tl::make_unexpected(SystemFailureText(error));
    size = target.native().size();
  }
  info["size"] = size;
  // The standard library reads the times of a link's target only.
  info["mtime"] = fs::is_symlink(status) ? Json(nullptr) : ModifiedMs(path);
  return info;
}

tl::expected<Json, std::string> ReadDir(const fs::path& path) {
  std::error_code error;
  std::vector<Json> entries;
  for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
    std::error_code entry_error;
    const fs::file_status status = it->symlink_status(entry_error);
    Json entry = Json::object();
    entry["name"] = PathText(it->path().filename());
    entry["isFile"] = fs::is_regular_file(status);
    entry["isDirectory"] = fs::is_directory(status);
    entry["isSymlink"] = fs::is_symlink(status);
    entries.push_back(std::move(entry));
  }
  if (error) return tl::make_unexpected(SystemFailureText(error));
  std::sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) {
    return a["name"].get_ref<const std::string&>() < b["name"].get_ref<const std::string&>();
  });
  return Json(std::move(entries));
}

}  // namespace

std::optional<FsOperation> FsOperationNamed(std::string_view operation) {
  if (operation == "exists") return FsOperation::Exists;
  if (operation == "stat") return FsOperation::Stat;
  if (operation == "lstat") return FsOperation::Lstat;
  if (operation == "read_dir") return FsOperation::ReadDir;
  if (operation == "read_file") return FsOperation::ReadFile;
  if (operation == "read_text_file") return FsOperation::ReadTextFile;
  return std::nullopt;
}

tl::expected<Json, std::string> RunFsOperation(FsOperation operation, const fs::path& path) {
  switch (operation) {
    case FsOperation::Exists: {
      std::error_code error;
      const bool exists = fs::exists(path, error);
      if (error) return tl::make_unexpected(SystemFailureText(error));
      return Json(exists);
    }
    case FsOperation::Stat:
      return FileInfo(path, true);
    case FsOperation::Lstat:
      return FileInfo(path, false);
    case FsOperation::ReadDir:
      return ReadDir(path);
    case FsOperation::ReadFile:
      return ReadWholeFile(path).map([](const std::string& content) {
        Json bytes = Json::array();
        for (char c : content) bytes.push_back(static_cast<unsigned char>(c));
        return bytes;
      });
    case FsOperation::ReadTextFile: {
      auto content = ReadWholeFile(path);
      if (!content) return tl::make_unexpected(content.error());
      if (!IsUtf8(*content)) {
        return tl::make_unexpected(
            IoError::Simple(IoErrorKind::InvalidData, "stream did not contain valid UTF-8")
                .Plain());
      }
      return Json(std::move(*content));
    }
  }
  return tl::make_unexpected(std::string("unknown file-system operation"));
}

}  // namespace kvu::shell
