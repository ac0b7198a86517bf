#pragma once

#include <spdlog/common.h>
#include <spdlog/formatter.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "common/console.h"
#include "main/log_line.h"
#include "main/logging.h"

namespace kvu::log {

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

// The line is built once by Logger; every output writes it unchanged.
class LineAsIs final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;
};

// An output writing each line to `stream` and flushing it there; `name` is what a failure
// report calls it. The stream is not owned and must outlive the output.
spdlog::sink_ptr StreamOutput(std::FILE* stream, std::string name = "standard output");

// An output appending each line to the file at `path`, opened now (created when missing).
// Fails with the system's description of the failure.
tl::expected<spdlog::sink_ptr, std::string> OpenAppendFile(const std::filesystem::path& path);

// Standard output (through `standard_output`), then each file of `settings` in `directory`:
// the directory is created when missing, a file over the size limit is deleted, and each file
// is opened for appending. Fails with the system's description of the first failure.
tl::expected<std::shared_ptr<Logger>, std::string> StartLogOutputs(
    const LogSettings& settings, const std::filesystem::path& directory,
    LogClock clock = ReadLocalClock, Console& standard_output = StandardOutput());

}  // namespace kvu::log
