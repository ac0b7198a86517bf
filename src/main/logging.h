#pragma once

#include <fmt/format.h>
#include <spdlog/common.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "common/console.h"

namespace kvu::log {

// Most to least severe.
enum class Level { Error, Warn, Info, Debug, Trace };

// The one target of every record the service's own code writes.
inline constexpr std::string_view kServiceTarget = "Kelvantor_Firmware_Updater";

// The application log file; the product log file is named after the product.
inline constexpr std::string_view kApplicationLogFile = "Kelvantor-Firmware-Updater.log";

// Compiled-in settings of the process's log.
struct LogSettings {
  Level log_level = Level::Info;
  // log_outputs: standard output, then these files of the log directory in this order (the
  // product log file, then the application log file).
  std::vector<std::string> log_files = {"Kelvantor Firmware Updater.log",
                                        std::string(kApplicationLogFile)};
  // Decimal, not 10 MiB: a file larger than this at start is begun afresh.
  std::uintmax_t log_file_size_limit = 10'000'000;
  // log_time_zone is local time, UTC when the offset is unknown: see ReadLocalClock.
};

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view LevelName(Level level);

// "[2025-05-02][14:03:07][INFO][target] message" and a line feed.
std::string FormatLogLine(const std::tm& when, Level level, std::string_view target,
                          std::string_view message);

// One clock reading as broken-down time: local, or UTC when the local offset is unknown.
using LogClock = std::function<std::tm()>;
std::tm ReadLocalClock();

// The log outputs of the process, in the order they get each line. Each output has its own
// lock, held while one line is written and pushed through; a failing output is reported on
// standard error and the others still get the line. The outputs are given a formatter that
// writes the prebuilt line as it is.
class Logger {
 public:
  Logger(std::vector<spdlog::sink_ptr> outputs, Level level, LogClock clock = ReadLocalClock);

  Level level() const { return level_; }
  bool Enabled(Level level) const { return level <= level_; }
  // Drops a record below the level before anything else; otherwise reads the clock once and
  // builds the line once, whatever the number of outputs. Never throws.
  void Write(Level level, std::string_view target, std::string_view message,
             spdlog::source_loc where = {}) const;

 private:
  std::vector<spdlog::sink_ptr> outputs_;
  Level level_;
  LogClock clock_;
};

// An output writing each line to `stream` and flushing it there; `name` is what a failure
// report calls it. The stream is not owned and must outlive the output.
spdlog::sink_ptr StreamOutput(std::FILE* stream, std::string name = "standard output");

// An output appending each line to the file at `path`, opened now (created when missing).
// Fails with the system's description of the failure.
tl::expected<spdlog::sink_ptr, std::string> OpenAppendFile(const std::filesystem::path& path);

// For the application `identifier` ("com.kelvantor.zup"): on Windows the local application
// data folder\<identifier>\logs; macOS ~/Library/Logs/<identifier>; elsewhere $XDG_DATA_HOME
// (default ~/.local/share)/<identifier>/logs. Fails when that folder cannot be determined.
tl::expected<std::filesystem::path, std::string> ApplicationLogDirectory(
    std::string_view identifier);

// Standard output (through `standard_output`), then each file of `settings` in `directory`:
// the directory is created when missing, a file over the size limit is deleted, and each file
// is opened for appending. Fails with the system's description of the first failure.
tl::expected<std::shared_ptr<Logger>, std::string> StartLogOutputs(
    const LogSettings& settings, const std::filesystem::path& directory,
    LogClock clock = ReadLocalClock, Console& standard_output = StandardOutput());

// The process's logger. Until one is installed, every record is dropped; installing nullptr
// drops every record again. A logger once installed lives until the process ends, so threads
// that are never joined can write up to the very end. Reading the installed level takes no
// lock.
void Install(std::shared_ptr<const Logger> logger);
bool Enabled(Level level);
void Write(Level level, std::string_view target, std::string_view message,
           spdlog::source_loc where = {});

// Level numbers as the page sends them: 1 Trace, 2 Debug, 3 Info, 4 Warn, 5 Error.
std::optional<Level> PageLevel(int number);
// A record forwarded from the page: target "webview", or "webview:" + location. The source
// file and line go into the record only.
void WritePageRecord(Level level, std::string_view message,
                     std::optional<std::string_view> location,
                     std::optional<std::string_view> file = std::nullopt,
                     std::optional<std::uint32_t> line = std::nullopt);

}  // namespace kvu::log

// Service records: the level is checked before the message is built.
#define KVU_LOG(level, ...)                                                              \
  do {                                                                                   \
    if (::kvu::log::Enabled(level)) {                                                    \
      ::kvu::log::Write(                                                                 \
          level, ::kvu::log::kServiceTarget, ::fmt::format(__VA_ARGS__),                 \
          ::spdlog::source_loc{__FILE__, __LINE__, static_cast<const char*>(__func__)}); \
    }                                                                                    \
  } while (0)
#define KVU_LOG_INFO(...) KVU_LOG(::kvu::log::Level::Info, __VA_ARGS__)
#define KVU_LOG_ERROR(...) KVU_LOG(::kvu::log::Level::Error, __VA_ARGS__)
