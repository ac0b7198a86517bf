/*
 * Runs the page's read-only file operations. RunFsOperation sends each operation to a helper that
 * opens the object through FsHandle, asks the handle for the path it really has, and passes that
 * path to the caller's scope check before reading anything through the same handle. Failures from
 * opening or reading carry refused=false; only a refusal by the scope check carries refused=true.
 * Answers are JSON text: Info and ReadDir build them through Json, ReadTextFile makes one Json
 * string, and ReadFile writes its byte array by hand. Both file reads share ReadRegularFile, which
 * reports the size first and then passes the bytes in pieces.
 */
#include "platform/shell/core/fs_service.h"

#include <fmt/format.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <system_error>
#include <vector>

#include "common/io_error.h"
#include "main/json.h"
#include "platform/shell/core/fs_handle.h"
#include "platform/shell/core/system_failure.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kvu::shell {
namespace fs = std::filesystem;
namespace {

using Answer = tl::expected<std::string, FsFailure>;

// A plain failure, not a scope refusal. The error_code overload first turns the system error into
// its message.
tl::unexpected<FsFailure> Failure(std::string text) {
  return tl::make_unexpected(FsFailure{false, std::move(text)});
}
tl::unexpected<FsFailure> Failure(const std::error_code& error) {
  return Failure(SystemFailureText(error));
}

// Two cases count as missing: no such object, or a path in which one of the names along the way is
// a file rather than a folder. On Windows the system's own file-not-found and path-not-found codes
// are compared directly. Exists answers false for these instead of failing.
bool IsMissing(const std::error_code& error) {
#ifdef _WIN32
  if (error.category() == std::system_category()) {
    return error.value() == ERROR_FILE_NOT_FOUND || error.value() == ERROR_PATH_NOT_FOUND;
  }
#endif
  return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

// Fills the message "the path is {}, not a regular file", for example "the path is a folder, not a
// regular file". Other, and any value outside the enumerators, give "of an unknown kind".
std::string_view KindText(FsObjectType type) {
  switch (type) {
    case FsObjectType::File:
      return "a regular file";
    case FsObjectType::Directory:
      return "a folder";
    case FsObjectType::Symlink:
      return "a link";
    case FsObjectType::Fifo:
      return "a FIFO";
    case FsObjectType::Device:
      return "a device";
    case FsObjectType::Socket:
      return "a socket";
    case FsObjectType::Other:
      break;
  }
  return "of an unknown kind";
}

// Opens the object and checks the scope on the path it really has.
tl::expected<FsHandle, FsFailure> OpenInScope(const fs::path& path, FsOpen how,
                                              const OpenedScopeCheck& in_scope) {
  auto handle = FsHandle::Open(path, how);
  if (!handle) return Failure(handle.error());
  auto real = handle->RealPath();
  if (!real) return Failure(real.error());
  // The check sees the path the open handle reports, so it judges the object actually opened. Its
  // refusal is the only failure marked as refused.
  if (auto inside = in_scope(*real); !inside) {
    return tl::make_unexpected(FsFailure{true, inside.error()});
  }
  return std::move(*handle);
}

bool IsUtf8(const std::string& text) {
  // ICU counts in 32 bits; a text file this large is not read as text.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  // Counting only; every ill-formed sequence (overlong forms, surrogates, bytes past
  // U+10FFFF) fails it.
  u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
  // With no buffer given, these statuses are the outcomes for well-formed input. Any other error
  // status means the text is not valid UTF-8.
  return status == U_BUFFER_OVERFLOW_ERROR || status == U_STRING_NOT_TERMINATED_WARNING ||
         U_SUCCESS(status);
}

Answer Info(const fs::path& path, FsOpen how, const OpenedScopeCheck& in_scope) {
  auto handle = OpenInScope(path, how, in_scope);
  if (!handle) return tl::make_unexpected(handle.error());
  auto facts = handle->Facts();
  if (!facts) return Failure(facts.error());
  Json info = Json::object();
  info["isFile"] = facts->type == FsObjectType::File;
  info["isDirectory"] = facts->type == FsObjectType::Directory;
  info["isSymlink"] = facts->type == FsObjectType::Symlink;
  // Size stays 0 for folders and other kinds. For a link it is the length of its target in native
  // path characters: a target reading "/data/a.wav" gives 11 on POSIX.
  std::uint64_t size = 0;
  if (facts->type == FsObjectType::File) {
    size = facts->size;
  } else if (facts->type == FsObjectType::Symlink) {
    auto target = handle->LinkTarget();
    if (!target) return Failure(target.error());
    size = target->native().size();
  }
  info["size"] = size;
  // A link itself has no time of its own here, as the page has always been told.
  info["mtime"] =
      facts->type == FsObjectType::Symlink || !facts->mtime ? Json(nullptr) : Json(*facts->mtime);
  return JsonText(info);
}

Answer ReadDir(const fs::path& path, const OpenedScopeCheck& in_scope) {
  auto handle = OpenInScope(path, FsOpen::Folder, in_scope);
  if (!handle) return tl::make_unexpected(handle.error());
  auto listed = handle->List();
  if (!listed) return Failure(listed.error());
  // Sorting here keeps the listing in name order, whatever order the system returned.
  std::sort(listed->begin(), listed->end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  Json entries = Json::array();
  for (FolderEntry& found : *listed) {
    Json entry = Json::object();
    entry["name"] = std::move(found.name);
    entry["isFile"] = found.type == FsObjectType::File;
    entry["isDirectory"] = found.type == FsObjectType::Directory;
    entry["isSymlink"] = found.type == FsObjectType::Symlink;
    entries.push_back(std::move(entry));
  }
  return JsonText(entries);
}

// Reads a regular file of at most kMaxReadFileBytes through the handle, in pieces.
tl::expected<void, FsFailure> ReadRegularFile(const fs::path& path,
                                              const OpenedScopeCheck& in_scope,
                                              const std::function<void(std::uint64_t)>& expect,
                                              const std::function<void(std::string_view)>& take) {
  auto handle = OpenInScope(path, FsOpen::Object, in_scope);
  if (!handle) return tl::make_unexpected(handle.error());
  auto facts = handle->Facts();
  if (!facts) return Failure(facts.error());
  if (facts->type != FsObjectType::File) {
    return Failure(fmt::format("the path is {}, not a regular file", KindText(facts->type)));
  }
  // Shared, so that the size from Facts and the count the read returns fail with the same message.
  auto too_large = [](std::uint64_t size) {
    return Failure(fmt::format("the file is {} bytes long, more than the {} bytes a read takes",
                               size, kMaxReadFileBytes));
  };
  if (facts->size > kMaxReadFileBytes) return too_large(facts->size);
  // Called once, before any bytes arrive, so that callers can reserve room for the whole answer.
  expect(facts->size);
  // The limit is also given to the read. The count the read returns is checked again below,
  // because the file may have changed since Facts.
  auto read = handle->Read(kMaxReadFileBytes, take);
  if (!read) return Failure(read.error());
  // It grew while it was read.
  if (*read > kMaxReadFileBytes) return too_large(*read);
  return {};
}

// "0,1,...,255," as pieces to append, so that no number is formatted per byte.
const std::array<std::string, 256>& ByteNumbers() {
  // Built once, on first use, and shared by every later call.
  static const std::array<std::string, 256> kNumbers = [] {
    std::array<std::string, 256> made;
    for (std::size_t i = 0; i < made.size(); ++i) made[i] = std::to_string(i) + ",";
    return made;
  }();
  return kNumbers;
}

Answer ReadFile(const fs::path& path, const OpenedScopeCheck& in_scope) {
  // Written as text straight away: a JSON array of numbers takes some 16 bytes a byte.
  const std::array<std::string, 256>& numbers = ByteNumbers();
  std::string text = "[";
  auto read = ReadRegularFile(
      path, in_scope,
      [&](std::uint64_t size) { text.reserve(static_cast<std::size_t>(size) * 4 + 2); },
      [&](std::string_view bytes) {
        for (const char c : bytes) text += numbers[static_cast<unsigned char>(c)];
      });
  if (!read) return tl::make_unexpected(read.error());
  // An empty file leaves "[" and so gives "[]". Bytes 10 and 255 give "[10,255,", which loses its
  // last comma and becomes "[10,255]".
  if (text.back() == ',') text.pop_back();
  text += ']';
  return text;
}

Answer ReadTextFile(const fs::path& path, const OpenedScopeCheck& in_scope) {
  std::string content;
  auto read = ReadRegularFile(
      path, in_scope, [&](std::uint64_t size) { content.reserve(static_cast<std::size_t>(size)); },
      [&](std::string_view bytes) { content.append(bytes); });
  if (!read) return tl::make_unexpected(read.error());
  // The whole file is checked after it is read, so a file is never answered in part.
  if (!IsUtf8(content)) {
    return Failure(
        IoError::Simple(IoErrorKind::InvalidData, "stream did not contain valid UTF-8").Plain());
  }
  return JsonText(Json(std::move(content)));
}

Answer Exists(const fs::path& path, const OpenedScopeCheck& in_scope) {
  // Opened here rather than through OpenInScope, so that a missing object answers false instead of
  // failing. Any other open failure still fails.
  auto handle = FsHandle::Open(path, FsOpen::Object);
  if (!handle) {
    if (IsMissing(handle.error())) return std::string("false");
    return Failure(handle.error());
  }
  auto real = handle->RealPath();
  if (!real) return Failure(real.error());
  // A present object outside the scope is refused; it is not answered true or false.
  if (auto inside = in_scope(*real); !inside) {
    return tl::make_unexpected(FsFailure{true, inside.error()});
  }
  return std::string("true");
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

tl::expected<std::string, FsFailure> RunFsOperation(FsOperation operation, const fs::path& path,
                                                    const OpenedScopeCheck& in_scope) {
  switch (operation) {
    case FsOperation::Exists:
      return Exists(path, in_scope);
    case FsOperation::Stat:
      // Object follows a final link, while LinkItself reports the link itself; this is what
      // separates stat from lstat.
      return Info(path, FsOpen::Object, in_scope);
    case FsOperation::Lstat:
      return Info(path, FsOpen::LinkItself, in_scope);
    case FsOperation::ReadDir:
      return ReadDir(path, in_scope);
    case FsOperation::ReadFile:
      return ReadFile(path, in_scope);
    case FsOperation::ReadTextFile:
      return ReadTextFile(path, in_scope);
  }
  // Reached only with a value outside the enumerators.
  return Failure(std::string("unknown file-system operation"));
}

}  // namespace kvu::shell
