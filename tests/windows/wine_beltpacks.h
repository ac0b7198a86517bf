#pragma once

// The simulated beltpacks that the Windows tests talk to under Wine: one COM port each, played
// on the Linux side by wine_beltpacks (a pseudo-terminal that Wine maps as that port) and
// used by one test each, so that the tests may run at the same time. Shared by both sides:
// the simulator takes its script from here and the tests their expectations.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/beltpack_simulator.h"

namespace kvu::test {

// The environment variable that names the folder where wine_beltpacks keeps each port's
// record, as <port>.record (a Windows path in the tests, a Unix one in wine_beltpacks).
inline constexpr char kWineRecordsVariable[] = "KVU_WINE_BELTPACK_RECORDS";

inline constexpr char kIdentifiedPort[] = "COM43";  // QueryPmid
inline constexpr char kUpgradedPort[] = "COM44";    // a whole upgrade
inline constexpr char kRefusingPort[] = "COM45";    // refuses a data frame
inline constexpr char kStoppedPort[] = "COM46";     // stopped during the transfer
inline constexpr char kListedPort[] = "COM47";      // found by get_serial_ports

inline constexpr char kWineBeltpackId[] = "00123";
inline constexpr char kListedBeltpackId[] = "4711";
inline constexpr std::size_t kWineUpgradeFileSize = 64 * 1024;
// 64 KiB go in 289 data frames (17 * 17): a report after every 17th makes the last one 100.
inline constexpr unsigned kWineProgressEvery = 17;
inline constexpr unsigned kRefusedFrame = 5;
inline constexpr std::uint16_t kRefusalRequestId = 0x0103;
inline constexpr std::uint8_t kRefusalAckNack = 2;
inline constexpr std::uint16_t kRefusalReason = 0x001A;

struct WineBeltpack {
  std::string port;
  SimulatorConfig config;
};

inline std::vector<WineBeltpack> WineBeltpacks() {
  SimulatorConfig identified;
  identified.text.boardconfig_reply = BoardconfigReply(kWineBeltpackId);

  SimulatorConfig listed;
  listed.text.boardconfig_reply = BoardconfigReply(kListedBeltpackId);

  SimulatorConfig refusing = SimulatorConfig::GoodUpgrade();
  refusing.rules.push_back(
      RefuseData(kRefusedFrame, kRefusalRequestId, kRefusalAckNack, kRefusalReason));

  // A report before each acknowledgement, so the report that met the stop flag belongs to
  // the last frame sent; the pause per frame leaves the test time to set the flag.
  SimulatorConfig stopped = SimulatorConfig::GoodUpgrade(/*progress_every=*/1);
  stopped.binary.progress_before_ack = true;
  stopped.pacing.processing_delay = std::chrono::milliseconds(3);

  std::vector<WineBeltpack> all = {
      {kIdentifiedPort, identified},
      {kUpgradedPort, SimulatorConfig::GoodUpgrade(kWineProgressEvery)},
      {kRefusingPort, refusing},
      {kStoppedPort, stopped},
      {kListedPort, listed}};
  // Every other line setting passes through Wine to the pseudo-terminal and is checked.
  for (WineBeltpack& beltpack : all) beltpack.config.breaks_ignored_allowed = true;
  return all;
}

}  // namespace kvu::test
