#pragma once

#include <spdlog/common.h>

#include "common/console.h"

namespace kvu::log {

// The log's copy for standard output: each prebuilt line goes to `console` as one piece, so
// writing a record never waits for the reader of standard output. The console must outlive
// the output.
spdlog::sink_ptr ConsoleOutput(Console& console);

}  // namespace kvu::log
