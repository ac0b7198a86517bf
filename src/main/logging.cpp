#include "main/logging.h"

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <exception>
#include <mutex>
#include <utility>

#include "main/log_outputs.h"

namespace kvu::log {
namespace {

spdlog::level::level_enum LibraryLevel(Level level) {
  switch (level) {
    case Level::Error:
      return spdlog::level::err;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Info:
      return spdlog::level::info;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Trace:
      return spdlog::level::trace;
  }
  return spdlog::level::info;
}

// Standard error is the last resort, so a failure to write there is ignored.
void ReportLostLine(std::string_view why) noexcept {
  try {
    const std::string report = fmt::format("A log line was lost on one output: {}\n", why);
    [[maybe_unused]] const std::size_t written =
        std::fwrite(report.data(), 1, report.size(), stderr);
  } catch (...) {
  }
}

// Process-wide: what writers read without a lock. Both are trivially destructible, so a
// thread still writing while the process exits never reads a destroyed object.
constexpr int kNothingInstalled = -1;
constinit std::atomic<const Logger*> installed_logger{nullptr};
constinit std::atomic<int> installed_level{kNothingInstalled};

// Every logger ever installed, kept until the process ends: a writer may still hold the
// previous pointer when Install replaces it. Never destroyed, for the same reason as above.
struct InstalledLoggers {
  std::mutex mutex;
  std::vector<std::shared_ptr<const Logger>> loggers;
};
InstalledLoggers& KeptLoggers() {
  static InstalledLoggers* const kKept = new InstalledLoggers;
  return *kKept;
}

}  // namespace

Logger::Logger(std::vector<spdlog::sink_ptr> outputs, Level level, LogClock clock)
    : outputs_(std::move(outputs)), level_(level), clock_(std::move(clock)) {
  for (const spdlog::sink_ptr& output : outputs_) {
    output->set_formatter(std::make_unique<LineAsIs>());
  }
}

void Logger::Write(Level level, std::string_view target, std::string_view message,
                   spdlog::source_loc where) const {
  if (!Enabled(level)) return;
  std::string line;
  try {
    line = FormatLogLine(clock_(), level, target, message);
  } catch (const std::exception& failure) {
    ReportLostLine(failure.what());
    return;
  } catch (...) {
    ReportLostLine("the line could not be built");
    return;
  }
  // The time is in the line already; the record carries none so no output reads a clock.
  const spdlog::details::log_msg record(
      spdlog::log_clock::time_point{}, where, spdlog::string_view_t(target.data(), target.size()),
      LibraryLevel(level), spdlog::string_view_t(line.data(), line.size()));
  for (const spdlog::sink_ptr& output : outputs_) {
    try {
      output->log(record);
    } catch (const std::exception& failure) {
      ReportLostLine(failure.what());
    } catch (...) {
      ReportLostLine("the output failed");
    }
  }
}

void Install(std::shared_ptr<const Logger> logger) {
  InstalledLoggers& kept = KeptLoggers();
  const std::lock_guard<std::mutex> lock(kept.mutex);
  const Logger* const installed = logger.get();
  if (logger && std::find(kept.loggers.begin(), kept.loggers.end(), logger) == kept.loggers.end()) {
    kept.loggers.push_back(std::move(logger));
  }
  installed_logger.store(installed, std::memory_order_release);
  installed_level.store(installed ? static_cast<int>(installed->GetLevel()) : kNothingInstalled,
                        std::memory_order_release);
}

bool Enabled(Level level) {
  return static_cast<int>(level) <= installed_level.load(std::memory_order_relaxed);
}

void Write(Level level, std::string_view target, std::string_view message,
           spdlog::source_loc where) {
  const Logger* const logger = installed_logger.load(std::memory_order_acquire);
  if (logger != nullptr) logger->Write(level, target, message, where);
}

std::optional<Level> PageLevel(int number) {
  switch (number) {
    case 1:
      return Level::Trace;
    case 2:
      return Level::Debug;
    case 3:
      return Level::Info;
    case 4:
      return Level::Warn;
    case 5:
      return Level::Error;
    default:
      return std::nullopt;
  }
}

void WritePageRecord(Level level, std::string_view message,
                     std::optional<std::string_view> location, std::optional<std::string_view> file,
                     std::optional<std::uint32_t> line) {
  if (!Enabled(level)) return;
  try {
    std::string target = "webview";
    if (location) {
      target += ':';
      target += *location;
    }
    // The record holds the file name as a C string.
    const std::string file_name(file.value_or(std::string_view{}));
    const int line_number = line ? static_cast<int>(std::min<std::uint32_t>(*line, INT_MAX)) : 0;
    Write(level, target, message,
          spdlog::source_loc{file ? file_name.c_str() : nullptr, line_number, nullptr});
  } catch (const std::exception& failure) {
    ReportLostLine(failure.what());
  }
}

}  // namespace kvu::log
