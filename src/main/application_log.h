#pragma once

#include <filesystem>
#include <optional>

#include "main/log_outputs.h"
#include "main/shell_interfaces.h"

namespace kvu {

// The application side of the shell's logging service: starts the process's log outputs for
// the application's identity and writes the records the page forwards.
class ApplicationLog : public LogService {
 public:
  // `directory` replaces the application log directory (the test host's log folder).
  explicit ApplicationLog(std::optional<std::filesystem::path> directory = std::nullopt);

  // Standard output, "<product name>.log" and the application log file in the application
  // log directory of `identity.identifier`; installs them as the process's logger.
  tl::expected<void, std::string> Start(const config::Identity& identity) override;
  void Forward(int level, std::string_view message, std::optional<std::string_view> location,
               std::optional<std::string_view> file, std::optional<std::uint32_t> line) override;

 private:
  std::optional<std::filesystem::path> directory_;
};

// The settings of the application named `product_name`.
log::LogSettings ApplicationLogSettings(std::string_view product_name);

}  // namespace kvu
