// Whole-run figures of beltpack discovery. Prints one "name value unit" line per figure.
//
//   discovery_parallel8_ratio   get_serial_ports after a change with 8 beltpacks / with 1
//   ports_unchanged_call_ratio  one unchanged-list call on the system's enumeration / the
//                               bare enumeration

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bench/figures.h"
#include "main/discovery.h"
#include "platform/serial/port_enumeration.h"
#include "support/beltpack_simulator.h"
#include "support/recording_console.h"
#include "support/service_fakes.h"

namespace kvu::bench {
namespace {

// The probes' dumps are kept here, away from the figures on standard output.
Link BenchLink() {
  static test::RecordingConsole console;
  return Link{serial::SystemPorts(), LinkTimeouts{}, console};
}

using test::BeltpackSimulator;
using test::SimulatorConfig;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A beltpack at the real line rate with a reply of a real one's size.
std::unique_ptr<BeltpackSimulator> StartBeltpack(int index) {
  SimulatorConfig config;
  config.pacing.baud_rate = 115200;
  config.text.boardconfig_reply = test::BoardconfigReply(std::to_string(10000 + index));
  auto sim = BeltpackSimulator::Start(std::move(config));
  if (!sim) Fail("simulator: " + sim.error());
  return std::move(*sim);
}

// Seconds of one call that finds the list changed (fresh memory), with the product's timeouts.
double ChangedCallSeconds(test::FixedPortList& ports) {
  PortMemory memory;
  const auto start = Clock::now();
  auto answer = get_serial_ports(memory, ports, BenchLink());
  const double seconds = Seconds(Clock::now() - start);
  if (!answer) Fail("get_serial_ports: " + answer.error());
  return seconds;
}

double DiscoveryParallelRatio() {
  std::vector<std::unique_ptr<BeltpackSimulator>> sims;
  std::vector<serial::SerialPortInfo> entries;
  for (int i = 0; i < 8; ++i) {
    sims.push_back(StartBeltpack(i));
    entries.push_back(test::BeltpackEntry(sims.back()->PortName()));
  }
  test::FixedPortList one, eight;
  one.Set({entries[0]});
  eight.Set(entries);
  std::vector<double> ones, eights;
  for (int run = 0; run < 3; ++run) {
    ones.push_back(ChangedCallSeconds(one));
    eights.push_back(ChangedCallSeconds(eight));
  }
  return Median(eights) / Median(ones);
}

double UnchangedCallRatio() {
  serial::PortEnumerator& system = serial::SystemPortEnumerator();
  PortMemory memory;
  if (auto first = get_serial_ports(memory, system, BenchLink()); !first) {
    Fail("get_serial_ports: " + first.error());
  }
  constexpr int kCalls = 20;
  std::vector<double> bare, unchanged;
  // Interleaved rounds, so a slow spell of the machine hits both sides alike.
  for (int round = 0; round < 15; ++round) {
    auto start = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      if (!system.AvailablePorts()) Fail("enumeration failed");
    }
    bare.push_back(Seconds(Clock::now() - start));
    start = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      if (!get_serial_ports(memory, system, BenchLink())) Fail("get_serial_ports failed");
    }
    unchanged.push_back(Seconds(Clock::now() - start));
  }
  return Median(unchanged) / Median(bare);
}

}  // namespace
}  // namespace kvu::bench

int main() {
  kvu::bench::Figures figures;
  figures.Add("discovery_parallel8_ratio", kvu::bench::DiscoveryParallelRatio(), "ratio");
  figures.Add("ports_unchanged_call_ratio", kvu::bench::UnchangedCallRatio(), "ratio");
  return 0;
}
