/*
 * Builds one log line from a broken-down time, level, target and message, and reads the clock as
 * local time or UTC.
 */
#include "main/log_line.h"

#include <fmt/format.h>

namespace kvu::log {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  // Reached only by a value outside the five enumerators; such a level is named INFO.
  return "INFO";
}

std::string FormatLogLine(const std::tm& when, Level level, std::string_view target,
                          std::string_view message) {
  // tm_year counts from 1900 and tm_mon from zero, so tm_mon 0 prints as 01.
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", when.tm_year + 1900,
                     when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec,
                     LevelName(level), target, message);
}

std::tm ReadLocalClock() {
  const std::time_t now = std::time(nullptr);
  std::tm when{};
#ifdef _WIN32
  if (localtime_s(&when, &now) != 0) gmtime_s(&when, &now);
#else
  // A failed local conversion falls back to UTC.
  if (localtime_r(&now, &when) == nullptr) gmtime_r(&now, &when);
#endif
  return when;
}

}  // namespace kvu::log
