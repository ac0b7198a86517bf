/*
 * Starts the process's log outputs for an application identity and passes the page's records on to
 * the log, dropping levels the log does not know.
 */
#include "main/application_log.h"

#include "main/log_directory.h"
#include "main/logging.h"

namespace kvu {

log::LogSettings ApplicationLogSettings(std::string_view product_name) {
  log::LogSettings settings;
  settings.log_files = {std::string(product_name) + ".log", std::string(log::kApplicationLogFile)};
  return settings;
}

ApplicationLog::ApplicationLog(std::optional<std::filesystem::path> directory)
    : directory_(std::move(directory)) {}

tl::expected<void, std::string> ApplicationLog::Start(const config::Identity& identity) {
  std::filesystem::path directory;
  // A directory given to the constructor wins; only otherwise is the per-identifier application
  // log directory looked up, and its failure text is returned unchanged.
  if (directory_) {
    directory = *directory_;
  } else {
    auto found = log::ApplicationLogDirectory(identity.identifier);
    if (!found) return tl::make_unexpected(found.error());
    directory = *std::move(found);
  }
  auto logger = log::StartLogOutputs(ApplicationLogSettings(identity.product_name), directory);
  // A failed start returns before Install, so no logger from it is installed.
  if (!logger) return tl::make_unexpected(logger.error());
  log::Install(*std::move(logger));
  return {};
}

void ApplicationLog::Forward(int level, std::string_view message,
                             std::optional<std::string_view> location,
                             std::optional<std::string_view> file,
                             std::optional<std::uint32_t> line) {
  const std::optional<log::Level> known = log::PageLevel(level);
  // Levels that PageLevel cannot map are dropped, with no record and no error.
  if (!known) return;
  log::WritePageRecord(*known, message, location, file, line);
}

}  // namespace kvu
