/*
 * Integration tests for the text-mode helpers, run against a beltpack simulator on a
 * pseudo-terminal. Each test starts a simulator and opens its port, either directly or through
 * FaultyPorts. FaultyPorts makes the nth call of one port operation fail and logs the name of
 * every call. The tests then check the returned value, the logged call order, what a
 * RecordingConsole captured and what the simulator's record counted. The fault tables start a
 * fresh simulator for each case.
 */
#include "dravonel_serial/text_mode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "support/beltpack_simulator.h"
#include "support/faulty_ports.h"
#include "support/recording_console.h"
#include "support/simulated_link.h"

namespace kvu {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::BeltpackSimulator;
using test::FaultyPorts;
using test::PortFault;
using test::PortOp;
using test::StartSimulator;
using testing::ElementsAre;
using testing::ElementsAreArray;

// The read timeout OpenPort gives a port by default, and the clear_buffer timeout of ShortLink, so
// a drain ends after this much silence.
constexpr Milliseconds kTimeout = 100ms;

// Where the timeout is not what a test is about, it is long enough for a loaded machine.
constexpr Milliseconds kPatient = 2000ms;

// On failure it adds a non-fatal failure with the error's debug text and returns null, so callers
// still ASSERT on the pointer before using it.
std::unique_ptr<serial::SerialPort> OpenPort(serial::PortOpener& ports, const std::string& name,
                                             Milliseconds timeout = kTimeout) {
  auto port = ports.Open(name, BeltpackPortSettings(), timeout);
  EXPECT_TRUE(port) << (port ? "" : port.error().Debug());
  return port ? std::move(*port) : nullptr;
}

// A beltpack that answers the wake text with a dot every 20 ms, for `duration` or for ever.
test::SimulatorConfig TalkingAfterWake(std::optional<test::Micros> duration) {
  test::SimulatorConfig config;
  // The rule fires only once the simulator has parsed the wake line, so nothing is sent before the
  // wake text arrives.
  config.rules.push_back(test::KeepTalkingAt(test::Trigger::AfterWake,
                                             test::Chatter{test::ToBytes("."), 20ms, duration}));
  return config;
}

// Only the clear_buffer timeout is shortened; the other LinkTimeouts keep their defaults. This
// keeps ClearBuffer's drain to about 100 ms of silence.
Link ShortLink(serial::PortOpener& ports, Console& console) {
  LinkTimeouts timeouts;
  timeouts.clear_buffer = kTimeout;
  return Link{ports, timeouts, console};
}

TEST(WakeCommandInterpreter, DrainsUntilOneFullTimeoutOfSilence) {
  // Dots every 20 ms for 400 ms, then silence, so the drain cannot end before 400 + 100 = 500 ms;
  // the check allows 470 ms.
  constexpr auto kTalking = 400ms;
  auto sim = StartSimulator(TalkingAfterWake(kTalking));
  ASSERT_TRUE(sim);
  auto port = OpenPort(serial::SystemPorts(), sim->PortName());
  ASSERT_TRUE(port);

  const auto start = Clock::now();
  const auto woken = WakeCommandInterpreter(*port);
  const auto elapsed = Clock::now() - start;

  EXPECT_TRUE(woken);
  // The chatter starts only once the wake text has arrived, so allow a little slack.
  EXPECT_GE(elapsed, kTalking + kTimeout - 30ms);
  // Nothing of the chatter is left for whatever comes next.
  std::array<std::uint8_t, ReadBufferSize> buffer;
  // The chatter has stopped and the drain took all of it, so a further read must time out rather
  // than return dots.
  const auto rest = port->Read(buffer);
  ASSERT_FALSE(rest);
  EXPECT_EQ(rest.error().Kind(), IoErrorKind::TimedOut);
  EXPECT_EQ(sim->Record().wake_count, 1u);
}

TEST(WakeCommandInterpreter, BoundedDrainTellsABeltpackThatNeverPauses) {
  auto sim = StartSimulator(TalkingAfterWake(std::nullopt));
  ASSERT_TRUE(sim);
  auto port = OpenPort(serial::SystemPorts(), sim->PortName());
  ASSERT_TRUE(port);

  // The chatter never pauses for a full 100 ms, so only the 300 ms deadline can end the drain, and
  // it reports Bound.
  const auto woken = WakeCommandInterpreterUntil(*port, Clock::now() + 300ms);
  ASSERT_TRUE(woken);
  EXPECT_EQ(*woken, DrainEnd::Bound);
}

TEST(WakeCommandInterpreter, BoundedDrainOfAQuietBeltpackEndsInSilence) {
  auto sim = StartSimulator();
  ASSERT_TRUE(sim);
  auto port = OpenPort(serial::SystemPorts(), sim->PortName());
  ASSERT_TRUE(port);

  // With no chatter, the first read times out, and that timeout ends the drain as FailedRead long
  // before the 5 s bound.
  const auto woken = WakeCommandInterpreterUntil(*port, Clock::now() + 5s);
  ASSERT_TRUE(woken);
  EXPECT_EQ(*woken, DrainEnd::FailedRead);
}

TEST(WakeCommandInterpreter, ADrainEndedByAnotherReadFailureCountsAsDone) {
  auto sim = StartSimulator(TalkingAfterWake(std::nullopt));
  ASSERT_TRUE(sim);
  // The first read returns a dot and the second fails with EIO. The drain stops there without
  // retrying, and reports the same FailedRead as silence.
  FaultyPorts ports(serial::SystemPorts(),
                    {PortFault{PortOp::Read, 2, IoError::FromSystem(EIO), std::nullopt}});
  auto port = OpenPort(ports, sim->PortName());
  ASSERT_TRUE(port);

  const auto woken = WakeCommandInterpreterUntil(*port, Clock::now() + 5s);
  ASSERT_TRUE(woken);
  EXPECT_EQ(*woken, DrainEnd::FailedRead);
  // The wake sequence: discard both buffers, raise DTR, discard input, write the wake text, then
  // read until the drain ends.
  EXPECT_THAT(ports.Calls(),
              ElementsAre("Open", "Discard", "SetDtr", "Discard", "Write", "Read", "Read"));
}

// One injected fault, the WakeError it must produce, and the expected calls up to and including
// the failing one.
struct WakeFaultCase {
  const char* label;
  PortFault fault;
  WakeError error;
  std::vector<std::string> calls;
};

TEST(WakeCommandInterpreter, AFailedStepEndsTheWakeWithItsFailure) {
  const SerialError serial_failure(SerialErrorKind::Io, "Input/output error", IoErrorKind::Other);
  const IoError io_failure = IoError::FromSystem(EIO);
  // Each call list ends at the faulted step, so the wake stops at its first failure. A write that
  // accepts no bytes surfaces as IoError::WriteZero.
  const WakeFaultCase cases[] = {
      {"discard both",
       {PortOp::Discard, 1, serial_failure, serial::Buffer::All},
       serial_failure,
       {"Open", "Discard"}},
      {"raise dtr",
       {PortOp::SetDtr, 1, serial_failure, {}},
       serial_failure,
       {"Open", "Discard", "SetDtr"}},
      {"discard input",
       {PortOp::Discard, 1, serial_failure, serial::Buffer::Input},
       serial_failure,
       {"Open", "Discard", "SetDtr", "Discard"}},
      {"write fails",
       {PortOp::Write, 1, io_failure, {}},
       io_failure,
       {"Open", "Discard", "SetDtr", "Discard", "Write"}},
      {"write takes nothing",
       {PortOp::Write, 1, test::AcceptNothing{}, {}},
       IoError::WriteZero(),
       {"Open", "Discard", "SetDtr", "Discard", "Write"}},
  };
  for (const auto& c : cases) {
    // A simulator of its own: a close and a reopen quicker than the simulator's thread would
    // run two cases into one session.
    auto sim = StartSimulator();
    ASSERT_TRUE(sim) << c.label;
    FaultyPorts ports(serial::SystemPorts(), {c.fault});
    auto port = OpenPort(ports, sim->PortName(), kPatient);
    ASSERT_TRUE(port) << c.label;
    const auto woken = WakeCommandInterpreter(*port);
    ASSERT_FALSE(woken) << c.label;
    EXPECT_EQ(woken.error(), c.error) << c.label;
    EXPECT_THAT(ports.Calls(), ElementsAreArray(c.calls)) << c.label;
  }
}

// failed_step is empty when the send should succeed; otherwise it names the step whose error is
// returned.
struct SendCase {
  const char* label;
  std::vector<PortFault> faults;
  std::optional<SendTextError::Step> failed_step;
  std::vector<std::string> calls;
};

TEST(SendTextCommand, DumpsWritesOnceAndFlushes) {
  const IoError failure = IoError::FromSystem(EIO);
  // One Write in every case: a short count is not retried. A failed Write skips the Flush.
  const SendCase cases[] = {
      {"sent", {}, std::nullopt, {"Open", "Write", "Flush"}},
      // A short count is neither repeated nor reported.
      {"write takes nothing",
       {{PortOp::Write, 1, test::AcceptNothing{}, {}}},
       std::nullopt,
       {"Open", "Write", "Flush"}},
      {"write fails",
       {{PortOp::Write, 1, failure, {}}},
       SendTextError::Step::Write,
       {"Open", "Write"}},
      {"flush fails",
       {{PortOp::Flush, 1, failure, {}}},
       SendTextError::Step::Flush,
       {"Open", "Write", "Flush"}},
  };
  for (const auto& c : cases) {
    // A simulator of its own: a close and a reopen quicker than the simulator's thread would
    // run two cases into one session.
    auto sim = StartSimulator();
    ASSERT_TRUE(sim) << c.label;
    FaultyPorts ports(serial::SystemPorts(), c.faults);
    auto port = OpenPort(ports, sim->PortName(), kPatient);
    ASSERT_TRUE(port) << c.label;
    test::RecordingConsole console;
    const auto sent = SendTextCommand(*port, kBinaryModeText, console);
    // The hex dump of the command is printed in every case, including the failing ones, so it
    // comes before the write.
    EXPECT_EQ(console.Text(), HexDumpText(AsBytes(kBinaryModeText))) << c.label;
    EXPECT_EQ(sent.has_value(), !c.failed_step) << c.label;
    // The port's error is passed on unchanged, tagged with the step that failed.
    if (!sent && c.failed_step) {
      EXPECT_EQ(sent.error().step, *c.failed_step) << c.label;
      EXPECT_EQ(sent.error().error, failure) << c.label;
    }
    EXPECT_THAT(ports.Calls(), ElementsAreArray(c.calls)) << c.label;
  }
}

TEST(SendTextCommand, TheBeltpackReceivesTheCommand) {
  auto sim = StartSimulator();
  ASSERT_TRUE(sim);
  auto port = OpenPort(serial::SystemPorts(), sim->PortName(), kPatient);
  ASSERT_TRUE(port);
  test::RecordingConsole console;
  EXPECT_TRUE(SendTextCommand(*port, kBoardConfigListText, console));
  // The simulator's thread parses input on its own schedule, so the test waits for the count
  // rather than reading it at once.
  EXPECT_TRUE(sim->WaitUntil([](const auto& r) { return r.boardconfig_count == 1; }, 2s));
}

// printed is the exact console text expected; wakes is how many wake texts the simulator must have
// counted.
struct ClearCase {
  const char* label;
  std::vector<PortFault> faults;
  std::string printed;
  unsigned wakes;
};

TEST(ClearBuffer, WakesAndClosesSilentlyButForAFailedWakeWrite) {
  const SerialError serial_failure(SerialErrorKind::Io, "Input/output error", IoErrorKind::Other);
  // Only a failed or zero-byte wake write prints a message. A failed open, DTR or drain read stays
  // silent. A failed drain read still counts one wake, because the write had already reached the
  // simulator.
  const ClearCase cases[] = {
      {"woken", {}, "", 1},
      {"open fails", {{PortOp::Open, 1, serial_failure, {}}}, "", 0},
      {"dtr fails", {{PortOp::SetDtr, 1, serial_failure, {}}}, "", 0},
      {"wake write takes nothing",
       {{PortOp::Write, 1, test::AcceptNothing{}, {}}},
       "ClearBuffer: write_all failed!\n",
       0},
      {"wake write fails",
       {{PortOp::Write, 1, IoError::FromSystem(EIO), {}}},
       "ClearBuffer: write_all failed!\n",
       0},
      {"drain read fails", {{PortOp::Read, 1, IoError::FromSystem(EIO), {}}}, "", 1},
  };
  for (const auto& c : cases) {
    auto sim = StartSimulator();
    ASSERT_TRUE(sim) << c.label;
    FaultyPorts ports(serial::SystemPorts(), c.faults);
    test::RecordingConsole console;
    ClearBuffer(ShortLink(ports, console), sim->PortName());
    EXPECT_EQ(console.Text(), c.printed) << c.label;
    // A positive count is awaited because the simulator records it asynchronously.
    if (c.wakes > 0) {
      EXPECT_TRUE(sim->WaitUntil([&](const auto& r) { return r.wake_count == c.wakes; }, 2s))
          << c.label;
    } else {
      EXPECT_EQ(sim->Record().wake_count, 0u) << c.label;
    }
    // Closed again, so that the upgrade's own open succeeds.
    EXPECT_TRUE(OpenPort(serial::SystemPorts(), sim->PortName())) << c.label;
  }
}

// The simulator's slave stays closed so that the port can be opened exclusively. While another
// handle holds it, ClearBuffer's own Open fails: only Open is logged, nothing is printed and no
// wake is sent.
TEST(ClearBuffer, APortHeldByAnotherOpenPrintsNothing) {
  auto sim = StartSimulator();
  ASSERT_TRUE(sim);
  auto holder = OpenPort(serial::SystemPorts(), sim->PortName());
  ASSERT_TRUE(holder);
  FaultyPorts ports(serial::SystemPorts());
  test::RecordingConsole console;
  ClearBuffer(ShortLink(ports, console), sim->PortName());
  EXPECT_EQ(console.Text(), "");
  EXPECT_THAT(ports.Calls(), ElementsAre("Open"));
  EXPECT_EQ(sim->Record().wake_count, 0u);
}

}  // namespace
}  // namespace kvu
