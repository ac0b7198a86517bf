#pragma once

#include <string>
#include <tl/expected.hpp>

#include "common/shared_map.h"
#include "dravonel_serial/link.h"

namespace kvu {

// Installs the upgrade file at `path` into the beltpack on `port_name`: binary mode, start
// frame, flash-ready wait, stop-and-wait data transfer, completion. Records each progress
// report in `progress`; obeys the port's entry in `stop_flags` at progress reports during the
// data transfer. Blocks until the upgrade ends; gives success or the first failure's text.
tl::expected<void, std::string> DoUpgrade(const std::string& port_name, const std::string& path,
                                          const ProgressMap& progress, const StopFlags& stop_flags,
                                          const Link& link = SystemLink());

}  // namespace kvu
