#pragma once

// The file-system service: read-only operations on paths the scope has let through.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "main/json.h"

namespace kvu::shell {

enum class FsOperation { Exists, Stat, Lstat, ReadDir, ReadFile, ReadTextFile };

// "exists", "stat", "lstat", "read_dir", "read_file", "read_text_file".
std::optional<FsOperation> FsOperationNamed(std::string_view operation);

// exists: a boolean. stat, lstat: {isFile, isDirectory, isSymlink, size, mtime}, the size in
// bytes for a file (0 for anything else, a link's target length for a link itself), mtime in
// milliseconds since 1970 or null where the system gives none (a link itself). read_dir:
// [{name, isFile, isDirectory, isSymlink}] by name, links not followed. read_file: the bytes
// as numbers. read_text_file: the text, which must be UTF-8. Failures carry the system's
// message.
tl::expected<Json, std::string> RunFsOperation(FsOperation operation,
                                               const std::filesystem::path& path);

}  // namespace kvu::shell
