#pragma once

// The file-system service: read-only operations on paths the scope lets through. Each
// operation opens the object first and checks the scope on what it opened, then reads through
// that handle only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace kvu::shell {

enum class FsOperation { Exists, Stat, Lstat, ReadDir, ReadFile, ReadTextFile };

// The longest file that read_file and read_text_file take. A read_file answer, an array of
// byte numbers, is up to four times the file as text, and the toolkit's transport makes
// copies of its own of every answer on the window's thread; the page itself reads no file.
inline constexpr std::uint64_t kMaxReadFileBytes = 16 * 1024 * 1024;

// "exists", "stat", "lstat", "read_dir", "read_file", "read_text_file".
std::optional<FsOperation> FsOperationNamed(std::string_view operation);

struct FsFailure {
  bool refused = false;  // the scope refused what was opened; else the operation failed
  std::string text;
};

// Whether the object opened, by the path the system gives for it, is inside the scope.
using OpenedScopeCheck =
    std::function<tl::expected<void, std::string>(const std::filesystem::path& opened)>;

// The answer's value as JSON text. exists: a boolean. stat, lstat: {isFile, isDirectory,
// isSymlink, size, mtime}, the size in bytes for a file (0 for anything else, a link's target
// length for a link itself), mtime in milliseconds since 1970 or null for a link itself.
// read_dir: [{name, isFile, isDirectory, isSymlink}] by name, links not followed. read_file:
// the bytes as numbers. read_text_file: the text, which must be UTF-8. The two reads take a
// regular file of at most kMaxReadFileBytes only. Failures carry the system's message.
tl::expected<std::string, FsFailure> RunFsOperation(FsOperation operation,
                                                    const std::filesystem::path& path,
                                                    const OpenedScopeCheck& in_scope);

}  // namespace kvu::shell
