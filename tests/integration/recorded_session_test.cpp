// What each phase of the link asks of the port, read from a recording of a session against
// the simulated beltpack, and the replay of such a recording.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "dravonel_serial/frames.h"
#include "dravonel_serial/identification.h"
#include "dravonel_serial/upgrade.h"
#include "support/port_session.h"
#include "support/recording_console.h"
#include "support/simulated_link.h"
#include "support/upgrade_files.h"

namespace kvu {
namespace {

using namespace std::chrono_literals;
using test::PortCall;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Distinct values, so that each one names the phase that used it.
constexpr LinkTimeouts kDistinct{.probe = 71ms,
                                 .clear_buffer = 83ms,
                                 .upgrade = 997ms,
                                 .binarymode_drain = 59ms,
                                 .probe_phase_limit = 2s};

std::vector<Milliseconds> Timeouts(const test::PortSession& session, PortCall::Op op) {
  std::vector<Milliseconds> timeouts;
  for (const PortCall& call : session.calls) {
    if (call.op == op) timeouts.push_back(call.timeout);
  }
  return timeouts;
}

// Every open of a beltpack port, whoever makes it: 115200 baud, 8N1, RTS/CTS, DTR raised.
void ExpectBeltpackSettings(const test::PortSession& session) {
  for (const PortCall& call : session.calls) {
    if (call.op != PortCall::Op::Open) continue;
    EXPECT_EQ(call.settings.baud_rate, 115200u);
    EXPECT_EQ(call.settings.data_bits, serial::DataBits::Eight);
    EXPECT_EQ(call.settings.parity, serial::Parity::None);
    EXPECT_EQ(call.settings.stop_bits, serial::StopBits::One);
    EXPECT_EQ(call.settings.flow_control, serial::FlowControl::Hardware);
    EXPECT_TRUE(call.settings.dtr_on_open);
  }
}

struct Recorded {
  tl::expected<void, std::string> result;
  test::PortSession session;
  std::string printed;
};

// An upgrade of `file` on a beltpack that reports its progress after every third frame,
// through a recording port layer.
Recorded RecordUpgrade(const test::TempFile& file, const LinkTimeouts& timeouts) {
  auto sim = test::StartSimulator(test::SimulatorConfig::GoodUpgrade(3));
  if (!sim) return {tl::unexpected(std::string("no simulator")), {}, {}};
  test::RecordingPorts recording(serial::SystemPorts());
  test::RecordingConsole console;
  ProgressMap progress;
  StopFlags stop_flags;
  auto result = DoUpgrade(sim->PortName(), file.Path(), progress, stop_flags,
                          Link{recording, timeouts, console});
  return {std::move(result), recording.Session(), console.Text()};
}

TEST(RecordedSessionTest, EachPhaseOfAnUpgradeUsesItsOwnTimeout) {
  const test::TempFile file(test::UpgradeFileBytes(3 * DataChunkSize));
  const Recorded recorded = RecordUpgrade(file, kDistinct);
  ASSERT_TRUE(recorded.result) << recorded.result.error();

  const test::PortSession& session = recorded.session;
  // ClearBuffer's open, then the upgrade's.
  EXPECT_THAT(Timeouts(session, PortCall::Op::Open), ElementsAre(83ms, 997ms));
  // The drain after "binarymode", then the upgrade's own again for the frames.
  EXPECT_THAT(Timeouts(session, PortCall::Op::SetTimeout), ElementsAre(59ms, 997ms));
  ExpectBeltpackSettings(session);
}

TEST(RecordedSessionTest, AProbeOpensWithTheProbeTimeout) {
  auto sim = test::StartSimulator();
  ASSERT_TRUE(sim);
  test::RecordingPorts recording(serial::SystemPorts());
  test::RecordingConsole console;
  serial::SerialPortInfo entry;
  entry.port_name = sim->PortName();
  const Port port = QueryPmid(entry, Link{recording, kDistinct, console});
  EXPECT_EQ(port.id, "00123");

  const test::PortSession session = recording.Session();
  EXPECT_THAT(Timeouts(session, PortCall::Op::Open), ElementsAre(71ms));
  EXPECT_THAT(Timeouts(session, PortCall::Op::SetTimeout), IsEmpty());
  ExpectBeltpackSettings(session);
}

TEST(RecordedSessionTest, ASessionRecordedAgainstTheBeltpackReplaysWithoutIt) {
  const test::TempFile file(test::UpgradeFileBytes(5 * DataChunkSize + 1));
  const LinkTimeouts timeouts = test::ShortTimeouts();
  const Recorded recorded = RecordUpgrade(file, timeouts);
  ASSERT_TRUE(recorded.result) << recorded.result.error();
  auto loaded = test::LoadSession(test::SaveSession(recorded.session));
  ASSERT_TRUE(loaded) << loaded.error();

  test::ReplayPorts replay(*std::move(loaded));
  test::RecordingConsole console;
  ProgressMap progress;
  StopFlags stop_flags;
  auto result =
      DoUpgrade("COM7", file.Path(), progress, stop_flags, Link{replay, timeouts, console});
  ASSERT_TRUE(result) << result.error();
  EXPECT_THAT(replay.Problems(), IsEmpty());
  EXPECT_EQ(console.Text(), recorded.printed);
  EXPECT_EQ(progress.Get("COM7"), 100);
}

}  // namespace
}  // namespace kvu
