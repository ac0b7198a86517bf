#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace kvu::log {

// Most to least severe.
enum class Level { Error, Warn, Info, Debug, Trace };

// The one target of every record the service's own code writes.
inline constexpr std::string_view kServiceTarget = "Kelvantor_Firmware_Updater";

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view LevelName(Level level);

// "[2025-05-02][14:03:07][INFO][target] message" and a line feed.
std::string FormatLogLine(const std::tm& when, Level level, std::string_view target,
                          std::string_view message);

// One clock reading as broken-down time: local, or UTC when the local offset is unknown.
using LogClock = std::function<std::tm()>;
std::tm ReadLocalClock();

}  // namespace kvu::log
