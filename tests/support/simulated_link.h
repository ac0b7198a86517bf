#pragma once

// What the integration tests share for talking to a simulated beltpack: starting one, and
// timeouts short enough that a silent beltpack costs milliseconds, yet long enough for a
// loaded two-core machine to answer in time.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "dravonel_serial/link.h"
#include "support/beltpack_simulator.h"

namespace kvu::test {

// At the end of a test, the beltpack found nothing wrong on the wire.
struct ExpectCleanWire {
  void operator()(BeltpackSimulator* simulator) const {
    if (simulator == nullptr) return;
    EXPECT_TRUE(simulator->Record().wire_faults.empty())
        << ::testing::PrintToString(simulator->Record().wire_faults);
    delete simulator;
  }
};
using Simulator = std::unique_ptr<BeltpackSimulator, ExpectCleanWire>;

// A started simulator, or null after a failed expectation naming the failed call.
inline Simulator StartSimulator(SimulatorConfig config = {}) {
  auto started = BeltpackSimulator::Start(std::move(config));
  EXPECT_TRUE(started) << started.error();
  return Simulator(started ? started->release() : nullptr);
}

inline LinkTimeouts ShortTimeouts() {
  using namespace std::chrono_literals;
  return LinkTimeouts{.probe = 200ms,
                      .clear_buffer = 50ms,
                      .upgrade = 1000ms,
                      .binarymode_drain = 50ms,
                      .probe_phase_limit = 1000ms};
}

}  // namespace kvu::test
