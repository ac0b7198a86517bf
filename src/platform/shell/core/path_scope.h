#pragma once

// The file-system scope: which paths the page may read.

#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "common/utf8_path.h"
#include "config/app_context.h"

namespace kvu::shell {

// Whether the last name of the path is resolved when it is a link (stat) or kept (lstat).
enum class LastLink { Follow, Keep };

// The path to read for `requested`, with every link resolved (but the last one when `last`
// keeps it), when the scope holds it. Scope entries are path patterns: "$RESOURCE" stands
// for `resource_dir`; after it come names with `*`, or "**" for any number of names ("**"
// at the end: at least one, so "$RESOURCE/**" is everything inside the folder). Deny entries
// win over allow entries; no scope means nothing is allowed.
//
// The requested path must be absolute. It must lie inside both as written (made normal
// without looking at the disk, so "..") cannot step out) and with its links resolved (so a
// link inside cannot lead out); the folder counts both as given and with its links resolved.
tl::expected<std::filesystem::path, std::string> CheckPathScope(
    const config::ServiceScope* scope, const std::filesystem::path& resource_dir,
    std::string_view requested, LastLink last = LastLink::Follow);

// Whether `opened`, the path the system gives for an object once it is open, lies inside the
// scope, by the same entries; `requested` names it in the error. The check that counts, as the
// path checked before the open may lead elsewhere by the time it is opened.
tl::expected<void, std::string> CheckOpenedPathScope(const config::ServiceScope* scope,
                                                     const std::filesystem::path& resource_dir,
                                                     const std::filesystem::path& opened,
                                                     std::string_view requested);

}  // namespace kvu::shell
