#pragma once

#include <cstddef>

#include "support/beltpack_simulator.h"

namespace kvu::test {

// The upgrade that tests/support/sessions/simulated_upgrade.session recorded: the test
// upgrade file of this size (four data frames), on a beltpack that reports its progress after
// every second frame.
inline constexpr std::size_t kRecordedFileSize = 3 * 227 + 10;

inline SimulatorConfig RecordedSimulatorConfig() {
  return SimulatorConfig::GoodUpgrade(/*progress_every=*/2);
}

}  // namespace kvu::test
