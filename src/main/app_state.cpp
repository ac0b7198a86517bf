#include "main/app_state.h"

#include "main/logging.h"

namespace kvu {

std::uint8_t get_progress(const AppState& state, const std::string& port) {
  // The record for a missing port is written while the lock is held.
  std::optional<std::uint8_t> value = state.progress.Get(
      port, [&] { KVU_LOG_INFO("No progress for port {}, upgrade hasn't started", port); });
  return value.value_or(0);
}

bool clear_progress(const AppState& state, const std::string& port) {
  return state.progress.SetIfPresent(port, 0);
}

tl::expected<void, std::string> stop_upgrade(const StopFlags& stop_flags, const std::string& port) {
  if (!stop_flags.SetIfPresent(port, true)) {
    return tl::make_unexpected("Unable to set stop bit for port " + port);
  }
  return {};
}

}  // namespace kvu
