#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace kvu::log {

// For the application `identifier` ("com.kelvantor.zup"): on Windows the local application
// data folder\<identifier>\logs; macOS ~/Library/Logs/<identifier>; elsewhere $XDG_DATA_HOME
// (default ~/.local/share)/<identifier>/logs. Fails when that folder cannot be determined.
tl::expected<std::filesystem::path, std::string> ApplicationLogDirectory(
    std::string_view identifier);

}  // namespace kvu::log
