#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "common/shared_map.h"
#include "dravonel_serial/link.h"
#include "main/app_state.h"
#include "main/json.h"
#include "main/shell_interfaces.h"

namespace kvu {

inline constexpr std::string_view kUpgradeFailEvent = "upgrade-fail";

struct UpgradeFailPayload {
  std::string port;
};
Json ToJson(const UpgradeFailPayload& payload);

// "<port> upgrade thread"
std::string UpgradeThreadName(std::string_view port);

// Starts one detached, named upgrade thread per listed port, in order, and returns without
// waiting. A thread that cannot start is skipped without a word.
void start_upgrade(const AppState& state, const std::shared_ptr<EventEmitter>& app,
                   const std::vector<std::string>& ports, const std::string& fw_file_path,
                   const Link& link = SystemLink());

// One worker: resets the port's entries, runs the upgrade, logs the outcome and, after a
// failure, resets the progress and tells the page, unless the port was held by another.
void run_port_upgrade(const std::string& port, const std::string& fw_file_path,
                      const ProgressMap& progress, const StopFlags& stop_flags,
                      const std::shared_ptr<EventEmitter>& app, const Link& link = SystemLink());

}  // namespace kvu
