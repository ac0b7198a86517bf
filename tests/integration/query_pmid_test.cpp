/*
 * Tests QueryPmid against a simulated beltpack on a real pseudo-terminal. Each case starts a
 * simulator with a scripted reply to the wake and to "boardconfig list", then runs one probe
 * through a Link that carries the ports, the timeouts and a recording console. It checks the Port
 * that comes back, which holds the parsed id or the port name as a fallback. It also checks how
 * long the probe took, that the port can be opened again afterwards, and how often the simulator
 * was woken and asked for its board configuration. The last tests put a FaultyPorts layer in front
 * of the system ports to fail one port call at a time, and read back the calls the probe made.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "dravonel_serial/identification.h"
#include "dravonel_serial/text_mode.h"
#include "support/beltpack_simulator.h"
#include "support/faulty_ports.h"
#include "support/recording_console.h"
#include "support/simulated_link.h"

namespace kvu {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::BeltpackSimulator;
using test::Chatter;
using test::FaultyPorts;
using test::PortFault;
using test::PortOp;
using test::SimulatorConfig;
using test::StartSimulator;
using test::TextReply;
using test::Trigger;

// Only the name and the USB kind are set; QueryPmid gets no vendor or product fields from these
// tests.
serial::SerialPortInfo Entry(const std::string& name) {
  serial::SerialPortInfo info;
  info.port_name = name;
  info.port_type = serial::PortType::Usb;
  return info;
}

// All other simulator settings keep their defaults, so only the reply to "boardconfig list"
// differs between cases.
SimulatorConfig Replying(TextReply reply) {
  SimulatorConfig config;
  config.text.boardconfig_reply = std::move(reply);
  return config;
}

// After the trigger the simulator keeps sending "x" at a 20 ms pace and never falls silent, so any
// read that waits for a pause only ends at a bound.
SimulatorConfig TalkingForever(Trigger trigger) {
  SimulatorConfig config;
  config.rules.push_back(test::KeepTalkingAt(trigger, Chatter{test::ToBytes("x"), 20ms, {}}));
  return config;
}

// Ten non-ASCII digits, each two bytes in UTF-8; the case built on them expects the probe to take
// them as the id unchanged.
constexpr std::string_view kArabicIndic =
    "\u0660\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669";

struct ProbeCase {
  const char* label;
  SimulatorConfig config;
  std::optional<std::string> id;  // none: the probe gives the port name
  // Size bound, in bytes, on the reply the probe will accept. The default is the production value;
  // the two size cases lower it to 128.
  std::size_t reply_limit = LinkTimeouts{}.probe_reply_limit;
  // False only where the wake drain never ends, so "boardconfig list" is never written and the
  // simulator counts no request.
  bool command_sent = true;
};

// Lets gtest print a failing case by its label instead of dumping the struct's bytes.
void PrintTo(const ProbeCase& c, std::ostream* os) {
  *os << c.label;
}

std::vector<ProbeCase> ProbeCases() {
  const std::string named = "uniqueId=42\r\nname=Jos\xC3\xA9\r\n> ";
  // Index of the byte after 0xC3, which splits "é" between its two bytes. "uniqueId=42\r\n" is 13
  // bytes and "name=Jos" 8 more, so 0xC3 sits at 21 and the split falls at 22.
  const std::size_t inside_e = named.find('\xC3') + 1;
  std::vector<ProbeCase> cases;
  // The id is kept as text, so its leading zeros stay.
  cases.push_back({"leading zeros", Replying(test::BoardconfigReply("00123")), "00123"});
  cases.push_back({"arabic-indic digits", Replying(test::BoardconfigReply(kArabicIndic)),
                   std::string(kArabicIndic)});
  cases.push_back({"no id", Replying(test::BoardconfigReplyWithoutId()), std::nullopt});
  // The key is matched case-sensitively, so "uniqueid" gives no id.
  cases.push_back({"lower-case key", Replying(TextReply::Of("uniqueid=12\r\n> ")), std::nullopt});
  cases.push_back({"two-byte character in one read", Replying(TextReply::Of(named)), "42"});
  // The same bytes as the case before, delivered in two reads 30 ms apart with the cut inside "é".
  // This reply yields no id, while the single read above yields "42".
  cases.push_back({"two-byte character split across reads",
                   Replying(TextReply::Split(named, {inside_e}, 30ms)), std::nullopt});
  // A lone 0xFF byte after a good id line still costs the whole reply its id.
  cases.push_back(
      {"byte 0xFF", Replying(TextReply::Of("uniqueId=42\r\n\xFF\r\n> ")), std::nullopt});
  cases.push_back({"silent beltpack", Replying(TextReply::Silent()), std::nullopt});
  cases.push_back(
      {"reply that never pauses", TalkingForever(Trigger::AfterBoardconfig), std::nullopt});
  // Once the drain has hit its bound the command is not sent.
  cases.push_back({"wake drain that never pauses", TalkingForever(Trigger::AfterWake), std::nullopt,
                   LinkTimeouts{}.probe_reply_limit, false});
  // 13 bytes of id line plus 100 dashes is 113 bytes, under the 128 bound. With 200 dashes in the
  // next case it is 213 bytes, over the bound, and the id is lost.
  cases.push_back({"reply within the size bound",
                   Replying(TextReply::Of("uniqueId=77\r\n" + std::string(100, '-'))), "77", 128});
  cases.push_back({"reply over the size bound",
                   Replying(TextReply::Of("uniqueId=77\r\n" + std::string(200, '-'))), std::nullopt,
                   128});
  return cases;
}

class ProbeTest : public testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeTest, GivesTheIdOrThePortName) {
  const ProbeCase& c = GetParam();
  auto sim = StartSimulator(c.config);
  ASSERT_TRUE(sim);
  const std::string& name = sim->PortName();
  LinkTimeouts timeouts = test::ShortTimeouts();
  // ShortTimeouts keeps every case fast; only the size bound comes from the case.
  timeouts.probe_reply_limit = c.reply_limit;
  test::RecordingConsole console;
  const Link link{serial::SystemPorts(), timeouts, console};

  const auto start = Clock::now();
  const Port port = QueryPmid(Entry(name), link);
  const auto elapsed = Clock::now() - start;

  // Port is {id, name}; value_or puts the port name in the id field when the case expects no id.
  EXPECT_EQ(port, (Port{c.id.value_or(name), name}));
  // A beltpack that never pauses is cut off by the phase bound, not waited for.
  EXPECT_LT(elapsed, 5s);
  // The port is closed on every path.
  EXPECT_TRUE(serial::SystemPorts().Open(name, BeltpackPortSettings(), 100ms));
  const auto record = sim->Record();
  // Every path wakes the beltpack exactly once, even those that never send the command.
  EXPECT_EQ(record.wake_count, 1u);
  // The recording console shows what the probe sent as a hex dump of the command text, or nothing
  // at all.
  EXPECT_EQ(console.Text(), c.command_sent ? HexDumpText(AsBytes(kBoardConfigListText)) : "");
  EXPECT_EQ(record.boardconfig_count, c.command_sent ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(QueryPmid, ProbeTest, testing::ValuesIn(ProbeCases()),
                         [](const testing::TestParamInfo<ProbeCase>& row) {
                           // Test names may hold only letters and digits, so every other character
                           // of the label is dropped: "byte 0xFF" becomes "byte0xFF".
                           std::string name;
                           for (const char ch : std::string_view(row.param.label)) {
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           }
                           return name;
                         });

TEST(QueryPmid, ASilentBeltpackTakesTheWakeDrainAndOneTimeoutOfSilence) {
  auto sim = StartSimulator(Replying(TextReply::Silent()));
  ASSERT_TRUE(sim);
  test::RecordingConsole console;
  const Link link{serial::SystemPorts(), test::ShortTimeouts(), console};

  const auto start = Clock::now();
  const Port port = QueryPmid(Entry(sim->PortName()), link);
  const auto elapsed = Clock::now() - start;

  EXPECT_EQ(port.id, sim->PortName());
  // Two probe timeouts at least: one for the wake drain to end in silence and one for the reply
  // that never comes.
  EXPECT_GE(elapsed, 2 * link.timeouts.probe);
}

TEST(QueryPmid, APortHeldByAnotherOpenGivesThePortNameAndPrintsNothing) {
  auto sim = StartSimulator({});
  ASSERT_TRUE(sim);
  // While holder lives the probe's own open is refused, so the probe never reaches the wake.
  auto holder = serial::SystemPorts().Open(sim->PortName(), BeltpackPortSettings(), 100ms);
  ASSERT_TRUE(holder);
  test::RecordingConsole console;
  const Link link{serial::SystemPorts(), test::ShortTimeouts(), console};

  const Port port = QueryPmid(Entry(sim->PortName()), link);
  EXPECT_EQ(console.Text(), "");
  EXPECT_EQ(port, (Port{sim->PortName(), sim->PortName()}));
  // No wake reached the simulator, which shows the probe stopped at the failed open.
  EXPECT_EQ(sim->Record().wake_count, 0u);
}

TEST(QueryPmid, AMissingPortGivesThePortName) {
  const Link link{serial::SystemPorts(), test::ShortTimeouts()};
  const Port port = QueryPmid(Entry("/dev/kvu-no-such-port"), link);
  EXPECT_EQ(port, (Port{"/dev/kvu-no-such-port", "/dev/kvu-no-such-port"}));
}

struct FaultCase {
  const char* label;
  // Which port call fails, on which of its occurrences (1 is the first), and with what error. The
  // two writes are the wake and then the command.
  PortFault fault;
  // The calls from the failed one on; a failed flush and a reply without an id discard both
  // buffers before the port is closed.
  std::vector<std::string> tail;
};

TEST(QueryPmid, AFailedStepEndsTheProbeWithThePortName) {
  // Port-control calls such as discard and DTR fail with a SerialError, while reads, writes and
  // flush fail with an IoError.
  const SerialError serial_failure(SerialErrorKind::Io, "Input/output error", IoErrorKind::Other);
  const IoError io_failure = IoError::FromSystem(EIO);
  const FaultCase cases[] = {
      {"discard", {PortOp::Discard, 1, serial_failure, {}}, {"Discard"}},
      {"raise dtr", {PortOp::SetDtr, 1, serial_failure, {}}, {"SetDtr"}},
      {"wake write", {PortOp::Write, 1, io_failure, {}}, {"Write"}},
      {"command write", {PortOp::Write, 2, io_failure, {}}, {"Write"}},
      {"flush", {PortOp::Flush, 1, io_failure, {}}, {"Flush", "Discard"}},
      // The wake goes unanswered, so its drain is one timed-out read and the second read
      // belongs to the reply.
      {"reply read", {PortOp::Read, 2, io_failure, {}}, {"Read"}},
  };
  for (const auto& c : cases) {
    SimulatorConfig config;
    config.text.wake_reply = TextReply::Silent();
    auto sim = StartSimulator(config);
    ASSERT_TRUE(sim) << c.label;
    // Passes calls through to the system ports, fails the one listed in c.fault, and records the
    // name of each call.
    FaultyPorts ports(serial::SystemPorts(), {c.fault});
    test::RecordingConsole console;
    const Link link{ports, test::ShortTimeouts(), console};

    const Port port = QueryPmid(Entry(sim->PortName()), link);

    EXPECT_EQ(port.id, sim->PortName()) << c.label;
    const auto calls = ports.Calls();
    ASSERT_GE(calls.size(), c.tail.size()) << c.label;
    // Compares only the last tail.size() calls. The failed call must end the list, or be followed
    // by just the Discard that a failed flush triggers, so nothing else was tried after the
    // failure.
    EXPECT_EQ(std::vector(calls.end() - static_cast<std::ptrdiff_t>(c.tail.size()), calls.end()),
              c.tail)
        << c.label;
  }
}

TEST(QueryPmid, AReplyWithoutIdDiscardsBothBuffers) {
  auto sim = StartSimulator(Replying(test::BoardconfigReplyWithoutId()));
  ASSERT_TRUE(sim);
  FaultyPorts ports(serial::SystemPorts());
  test::RecordingConsole console;
  const Link link{ports, test::ShortTimeouts(), console};

  const Port port = QueryPmid(Entry(sim->PortName()), link);

  EXPECT_EQ(port.id, sim->PortName());
  const auto calls = ports.Calls();
  ASSERT_GE(calls.size(), 2u);
  // The reply's read is followed directly by one Discard of both buffers before the port is
  // closed.
  EXPECT_EQ(calls[calls.size() - 2], "Read");
  EXPECT_EQ(calls.back(), "Discard");
}

}  // namespace
}  // namespace kvu
