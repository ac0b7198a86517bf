#pragma once

#include <fmt/format.h>
#include <spdlog/common.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "main/log_line.h"

namespace kvu::log {

// The log outputs of the process, in the order they get each line. Each output has its own
// lock, held while one line is written and pushed through; a failing output is reported on
// standard error and the others still get the line. The outputs are given a formatter that
// writes the prebuilt line as it is.
class Logger {
 public:
  Logger(std::vector<spdlog::sink_ptr> outputs, Level level, LogClock clock = ReadLocalClock);

  Level GetLevel() const { return level_; }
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
