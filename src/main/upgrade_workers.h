#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "common/shared_map.h"
#include "dravonel_serial/link.h"
#include "main/app_state.h"
#include "main/discovery.h"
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

// Whether a port was among the beltpacks of the last get_serial_ports answer when its upgrade
// was asked for. The port names come from the page, so only those it was offered are opened.
enum class PortCheck { DetectedBeltpack, NotDetected };

// Starts one detached, named upgrade thread per listed port, in order, and returns without
// waiting; each is told whether `detected` holds its port now. A thread that cannot start is
// skipped without a word.
void start_upgrade(const AppState& state, const std::shared_ptr<EventEmitter>& app,
                   const PortMemory& detected, const std::vector<std::string>& ports,
                   const std::string& fw_file_path, const Link& link = SystemLink());

// One worker: resets the port's entries, runs the upgrade (or, for a port that is not a
// detected beltpack, fails without opening it), logs the outcome and, after a failure, resets
// the progress and tells the page, unless the port was held by another.
void run_port_upgrade(const std::string& port, const std::string& fw_file_path,
                      const ProgressMap& progress, const StopFlags& stop_flags,
                      const std::shared_ptr<EventEmitter>& app, PortCheck check,
                      const Link& link = SystemLink());

}  // namespace kvu
