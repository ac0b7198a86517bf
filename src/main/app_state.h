#pragma once

#include <cstdint>
#include <string>
#include <tl/expected.hpp>

#include "common/shared_map.h"

namespace kvu {

// The one application state, shared by the commands and every upgrade thread. Each map has
// its own lock, held for one lookup or update; entries are created by a port's first upgrade
// and then only overwritten.
struct AppState {
  ProgressMap progress;
  StopFlags stop_flags;
};

// The port's progress, 0 (and an Info record) when its upgrade never started.
std::uint8_t get_progress(const AppState& state, const std::string& port);

// Sets an existing entry to 0; false when the port has none.
bool clear_progress(const AppState& state, const std::string& port);

// Requests a stop of the port's running upgrade; an error text when the port has no entry.
tl::expected<void, std::string> stop_upgrade(const StopFlags& stop_flags, const std::string& port);

}  // namespace kvu
