// The beltpack simulator itself, driven through the raw slave side of its pty.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "dravonel_serial/frames.h"
#include "dravonel_serial/link.h"
#include "platform/serial/serial_port.h"
#include "support/beltpack_simulator.h"

namespace kvu::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes Join(const TextReply& reply) {
  Bytes out;
  for (const Bytes& chunk : reply.chunks) out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}

// The slave side opened the plain way, set as a beltpack's port is (raw 115200 8N1, RTS/CTS)
// unless the test asks for another speed.
class Slave {
 public:
  // Opens the pty slave with O_NOCTTY so that it does not become the test process's controlling
  // terminal. If open or tcgetattr fails, fd_ is left as it is and no settings are applied; Ok()
  // reports only whether the open succeeded. more_iflags is ORed in after cfmakeraw so a test can
  // deliberately spoil raw mode, for example with IGNBRK or ICRNL.
  explicit Slave(const std::string& path, speed_t speed = B115200, tcflag_t more_iflags = 0)
      : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY)) {
    termios tio{};
    if (fd_ >= 0 && ::tcgetattr(fd_, &tio) == 0) {
      ::cfmakeraw(&tio);
      // RTS/CTS matches the beltpack's port, as the class comment says; a simulator that checks
      // line settings would otherwise see a mismatch.
      tio.c_cflag |= CRTSCTS;
      tio.c_iflag |= more_iflags;
      ::cfsetispeed(&tio, speed);
      ::cfsetospeed(&tio, speed);
      ::tcsetattr(fd_, TCSANOW, &tio);
    }
  }
  ~Slave() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }

  // A short write fails through ASSERT_EQ, but that returns only from this helper, so the calling
  // test keeps running.
  void Write(const Bytes& bytes) {
    ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void Write(std::string_view text) { Write(ToBytes(text)); }

  // One read: what is there once something has arrived, or nothing after `timeout`.
  Bytes ReadSome(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    // poll returns 0 on timeout and -1 on error, and both give an empty result. Callers therefore
    // cannot tell silence from failure.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return {};
    std::uint8_t buffer[4096];
    // Takes whatever is buffered, up to 4096 bytes, so one call can return less or more than a
    // single reply.
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    return n > 0 ? Bytes(buffer, buffer + n) : Bytes{};
  }

  // Everything until the line has been quiet for `quiet`.
  Bytes ReadUntilQuiet(std::chrono::milliseconds quiet = 100ms) {
    Bytes out;
    // Stops at the first empty read, so any gap longer than `quiet` ends the collection even if
    // more bytes follow later.
    for (Bytes piece = ReadSome(quiet); !piece.empty(); piece = ReadSome(quiet)) {
      out.insert(out.end(), piece.begin(), piece.end());
    }
    return out;
  }

  // Exactly `count` bytes, or fewer when they stop coming for a second.
  Bytes Read(std::size_t count) {
    Bytes out;
    // Each read may return more than is still needed, so the result can exceed `count` when the
    // sender runs on.
    while (out.size() < count) {
      Bytes piece = ReadSome(1000ms);
      if (piece.empty()) break;
      out.insert(out.end(), piece.begin(), piece.end());
    }
    return out;
  }

 private:
  int fd_;
};

// Records a non-fatal failure with the start error and returns nullptr, so each caller follows
// with ASSERT_TRUE(sim) to stop the test.
std::unique_ptr<BeltpackSimulator> StartOrFail(SimulatorConfig config) {
  auto sim = BeltpackSimulator::Start(std::move(config));
  EXPECT_TRUE(sim) << sim.error();
  return sim ? std::move(*sim) : nullptr;
}

TEST(SimulatorFrames, EncodesWithTheProtocolsChecksum) {
  // 0x29B1 is the standard CRC-16/CCITT-FALSE check value for "123456789".
  EXPECT_EQ(sim::Crc16(ToBytes("123456789")), 0x29B1);
  // Pins the complete byte sequence for sequence number 1 carrying the 3-byte payload "abc"; this
  // frame is 17 bytes, 14 more than its payload.
  EXPECT_EQ(sim::UpgradeData(1, ToBytes("abc")),
            (Bytes{0x7B, 0x01, 0x03, 0x01, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x61,
                   0x62, 0x63, 0x98, 0x59}));
  sim::VersionBytes version{1, 2, 3, 4, 5};
  Bytes start = sim::UpgradeStart(version, 1000);
  ASSERT_EQ(start.size(), sim::kStartFrameSize);
  // The image size 1000 is 0x03E8, which shows up little-endian as E8 03 00 00 just before the
  // last two bytes.
  EXPECT_EQ(Bytes(start.end() - 6, start.end()), (Bytes{0xE8, 0x03, 0x00, 0x00, 0x41, 0xBD}));
}

struct TextCase {
  const char* name;
  // Adjusts the default text settings for one case before the simulator starts.
  std::function<void(TextConfig&)> configure;
  std::string sent;
  // The bytes expected on the slave, joined without regard to chunk timing.
  Bytes reply;
  // The lines the simulator is expected to record, without their CRs.
  std::vector<std::string> lines;
  // With wire checking on, an unknown line counts as a wire fault (see the "unknown command" wire
  // case), so the unknown-command cases turn it off.
  bool check_wire = true;  // off for lines the product never sends
};

TEST(SimulatorText, AnswersEachCommandWithItsReply) {
  // Three two-byte UTF-8 characters, so the reply carries multi-byte text.
  const std::string arabic_id = "\u0661\u0662\u0663";
  const TextCase cases[] = {
      {"wake",
       [](TextConfig&) {},
       "NOT_A_COMMAND\r\r",
       ToBytes(kDefaultWakeReply),
       {"NOT_A_COMMAND", ""}},
      {"wake with prompt",
       [](TextConfig& t) { t.empty_line_reply = TextReply::Of(kDefaultPrompt); },
       "NOT_A_COMMAND\r\r",
       Concat({ToBytes(kDefaultWakeReply), ToBytes(kDefaultPrompt)}),
       {"NOT_A_COMMAND", ""}},
      {"boardconfig",
       [&](TextConfig& t) { t.boardconfig_reply = BoardconfigReply(arabic_id); },
       "boardconfig list\r",
       Join(BoardconfigReply(arabic_id)),
       {"boardconfig list"}},
      {"unknown ignored", [](TextConfig&) {}, "reboot\r", {}, {"reboot"}, false},
      {"unknown answered",
       [](TextConfig& t) { t.unknown_reply = TextReply::Of("ERR\r\n"); },
       "reboot\r",
       ToBytes("ERR\r\n"),
       {"reboot"},
       false},
      {"binarymode",
       [](TextConfig& t) { t.binarymode_reply = TextReply::Of("OK\r\n"); },
       "binarymode\r",
       ToBytes("OK\r\n"),
       {"binarymode"}},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatorConfig config;
    // Each case starts a fresh simulator, so counters and recorded lines never carry over from one
    // case to the next.
    c.configure(config.text);
    config.check_wire = c.check_wire;
    auto sim = StartOrFail(config);
    ASSERT_TRUE(sim);
    Slave slave(sim->PortName());
    ASSERT_TRUE(slave.Ok());
    slave.Write(c.sent);
    EXPECT_EQ(slave.ReadUntilQuiet(), c.reply);
    SimulatorRecord record = sim->Record();
    EXPECT_EQ(record.text_lines, c.lines);
    // Only the wake text should be counted as a wake, and only "binarymode\r" should switch to
    // binary mode.
    EXPECT_EQ(record.wake_count, c.sent.starts_with("NOT_A_COMMAND") ? 1u : 0u);
    EXPECT_EQ(record.binary_mode_entered, c.sent == "binarymode\r");
    EXPECT_TRUE(record.wire_faults.empty());
  }
}

struct WireCase {
  const char* name;
  speed_t speed;
  std::string sent;
  std::string fault;
};

// Every case writes "boardconfig list\r" after its own text. For the one-CR wake, that line is
// what the simulator sees in place of the second CR, and it appears in the expected fault.
TEST(SimulatorWire, AWrongLineOrLineSettingFailsTheSession) {
  const WireCase cases[] = {
      {"wake with one CR", B115200, "NOT_A_COMMAND\r",
       "the wake text \"NOT_A_COMMAND\\r\" was followed by \"boardconfig list\\r\" instead of "
       "its second \\r"},
      {"line feed after binarymode", B115200, "binarymode\r\n",
       "a frame that does not begin with 7B 01: \"\\nboa\""},
      {"unknown command", B115200, "reboot\r", "unexpected text line \"reboot\\r\""},
      {"9600 baud", B9600, "NOT_A_COMMAND\r\r", "line settings at open: speed"},
  };
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto sim = StartOrFail(SimulatorConfig{});
    ASSERT_TRUE(sim);
    {
      // The slave lives in this block so that closing it produces the hangup waited for below.
      Slave slave(sim->PortName(), c.speed);
      ASSERT_TRUE(slave.Ok());
      slave.Write(c.sent);
      slave.Write("boardconfig list\r");
      ASSERT_TRUE(sim->WaitUntil([](const auto& r) { return !r.wire_faults.empty(); }, 5s));
    }
    ASSERT_TRUE(sim->WaitUntil([](const auto& r) { return r.hangups == 1; }, 5s));
    // A failed session answers nothing more, "boardconfig list" included.
    EXPECT_EQ(sim->Record().boardconfig_count, 0u);
    // Exactly one fault is expected per case, because the session stops judging the wire once it
    // has failed.
    EXPECT_EQ(sim->Record().wire_faults, std::vector<std::string>{c.fault});

    // The next session starts afresh.
    Slave again(sim->PortName());
    again.Write("boardconfig list\r");
    EXPECT_FALSE(again.ReadUntilQuiet().empty());
    EXPECT_EQ(sim->Record().wire_faults.size(), 1u);
  }
}

// Wine sets IGNBRK on every serial port; a simulator told so lets it pass, and only it.
TEST(SimulatorWire, IgnoredBreaksPassOnlyWhereAllowed) {
  const struct {
    bool allowed;
    tcflag_t iflags;
    std::vector<std::string> faults;
  } cases[] = {
      {false, IGNBRK, {"line settings at open: not raw"}},
      {true, IGNBRK, {}},
      {true, IGNBRK | ICRNL, {"line settings at open: not raw"}},
  };
  for (const auto& c : cases) {
    // Each case starts its own simulator so that the allowance is set before the slave opens.
    SCOPED_TRACE(testing::Message() << "allowed " << c.allowed << ", iflags " << c.iflags);
    SimulatorConfig config;
    config.breaks_ignored_allowed = c.allowed;
    auto sim = StartOrFail(config);
    ASSERT_TRUE(sim);
    Slave slave(sim->PortName(), B115200, c.iflags);
    ASSERT_TRUE(slave.Ok());
    slave.Write("boardconfig list\r");
    // Waits until the line has reached the simulator, so the reply check below does not race the
    // simulator's first read.
    ASSERT_TRUE(sim->WaitUntil([](const auto& r) { return r.bytes_received > 0; }, 5s));
    // A faulted session sends nothing, so an empty reply is expected exactly when a fault is
    // expected.
    EXPECT_EQ(slave.ReadUntilQuiet().empty(), !c.faults.empty());
    EXPECT_EQ(sim->Record().wire_faults, c.faults);
  }
}

TEST(SimulatorText, SendsReplyChunksApart) {
  // "uniqueId=١٢" cut inside the two-byte character ١ (D9 A1).
  const std::string text = "uniqueId=\u0661\u0662\r\n";
  SimulatorConfig config;
  // The second chunk follows 200 ms later. One ReadSome with a 1000 ms timeout returns as soon as
  // the first chunk arrives, so it sees only those 10 bytes.
  config.text.boardconfig_reply = TextReply::Split(text, {10}, 200ms);
  auto sim = StartOrFail(config);
  ASSERT_TRUE(sim);
  Slave slave(sim->PortName());
  slave.Write("boardconfig list\r");
  EXPECT_EQ(slave.ReadSome(1000ms), ToBytes(text.substr(0, 10)));
  EXPECT_EQ(slave.Read(text.size() - 10), ToBytes(text.substr(10)));
}

TEST(SimulatorText, KeepsTalkingAfterTheWakeReply) {
  SimulatorConfig config;
  // Chatter of "." every 10 ms for 100 ms gives pieces at 0, 10, ... 90 ms, which makes ten dots
  // in all.
  config.rules.push_back(KeepTalkingAt(Trigger::AfterWake, Chatter{ToBytes("."), 10ms, 100ms}));
  auto sim = StartOrFail(config);
  ASSERT_TRUE(sim);
  Slave slave(sim->PortName());
  slave.Write("NOT_A_COMMAND\r\r");
  // Pieces at 0, 10, ... 90 ms after the reply.
  EXPECT_EQ(slave.ReadUntilQuiet(300ms),
            Concat({ToBytes(kDefaultWakeReply), ToBytes("..........")}));
}

TEST(SimulatorText, PacesBothDirectionsAtTheBaudRate) {
  SimulatorConfig config;
  config.pacing.baud_rate = 9600;
  config.text.wake_reply = TextReply::Of(std::string(40, 'x'));
  auto sim = StartOrFail(config);
  ASSERT_TRUE(sim);
  Slave slave(sim->PortName());
  auto sent = Clock::now();
  slave.Write("NOT_A_COMMAND\r\r");
  EXPECT_EQ(slave.Read(40).size(), 40u);
  // "NOT_A_COMMAND\r" has to arrive (14 bytes) before the 40 reply bytes can leave.
  EXPECT_GE(Clock::now() - sent, std::chrono::nanoseconds(54LL * 10 * 1'000'000'000 / 9600));
  EXPECT_TRUE(sim->WaitUntil(
      [](const SimulatorRecord& r) { return r.bytes_sent == 40 && r.bytes_received == 15; },
      1000ms));
}

Bytes StartFrameOf(const Bytes& image, const VersionInfo& version) {
  // Built with the production frame class rather than the sim:: helpers, so the two encoders are
  // checked against each other.
  return FrameUpgradeStart::New(version, static_cast<std::uint32_t>(image.size())).ToBytes();
}

TEST(SimulatorBinary, RunsAGoodUpgradeAndRecordsTheImage) {
  Bytes image(500);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);
  VersionInfo version{1, 2, 3, 4, 5, {9, 8, 7}};
  // With progress reported every second frame, the ack for data frame 2 is followed by a progress
  // update.
  auto sim = StartOrFail(SimulatorConfig::GoodUpgrade(/*progress_every=*/2));
  ASSERT_TRUE(sim);
  Slave slave(sim->PortName());
  slave.Write("binarymode\r");
  slave.Write(StartFrameOf(image, version));
  // The 17 bytes are the start-frame ack followed by FlashReady.
  EXPECT_EQ(slave.Read(17), Concat({sim::GenericResponse(0x0102, 1, 0), sim::FlashReady()}));

  const std::vector<Bytes> answers = {
      sim::GenericResponse(0x0103, 1, 0),
      Concat({sim::GenericResponse(0x0103, 1, 0), sim::ProgressUpdate(2, 90, 1)}),
      Concat({sim::GenericResponse(0x0103, 1, 0), sim::UpgradeComplete(0)}),
  };
  // 500 bytes in 227-byte pieces give frames of 227, 227 and 46 bytes with sequences 1 to 3. Each
  // sequence selects its expected answer from the answers table.
  for (std::uint32_t sequence = 1, at = 0; at < image.size(); ++sequence, at += 227) {
    std::size_t n = std::min<std::size_t>(227, image.size() - at);
    slave.Write(FrameUpgradeData::New(sequence, std::span(image).subspan(at, n)).ToBytes());
    const Bytes& expected = answers[sequence - 1];
    EXPECT_EQ(slave.Read(expected.size()), expected) << "data frame " << sequence;
  }
  ASSERT_TRUE(sim->WaitForUpgradeDone(1000ms));
  // Once the upgrade is done, nothing more may be sent.
  EXPECT_TRUE(slave.ReadUntilQuiet(100ms).empty());

  SimulatorRecord record = sim->Record();
  EXPECT_TRUE(record.binary_mode_entered);
  ASSERT_EQ(record.start_frames.size(), 1u);
  EXPECT_TRUE(record.start_frames[0].crc_ok);
  EXPECT_EQ(record.start_frames[0].image_size, 500u);
  EXPECT_EQ(record.start_frames[0].version_info, (sim::VersionBytes{1, 2, 3, 4, 5, 9, 8, 7}));
  ASSERT_EQ(record.data_frames.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(record.data_frames[i].sequence, i + 1);
    EXPECT_TRUE(record.data_frames[i].crc_ok);
  }
  EXPECT_EQ(record.image, image);
  EXPECT_EQ(record.progress_sent, (std::vector<std::uint8_t>{90}));
  EXPECT_EQ(record.frames_received, 4u);
  // 2 after the start frame, then 1 + 2 + 2 after the three data frames, gives 7.
  EXPECT_EQ(record.frames_sent, 7u);
  // 11 bytes of "binarymode\r", 34 for the start frame, 14 bytes of overhead per data frame, and
  // the 500 image bytes.
  EXPECT_EQ(record.bytes_received, 11u + 34u + 3 * 14u + 500u);
  // 17 after the start frame, then 11 for the plain ack, 20 for ack plus progress, and 18 for ack
  // plus completion.
  EXPECT_EQ(record.bytes_sent, 17u + 11u + 20u + 18u);
}

struct FaultCase {
  const char* name;
  std::vector<Rule> rules;
  Bytes after_start;              // answer to the start frame
  std::vector<Bytes> after_data;  // answer to each of the two data frames
};

// Lets gtest print a failing parameter by its case name instead of by its raw bytes.
void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

// Every case is played against the same script: a 10-byte image sent as two 5-byte data frames
// with sequences 1 and 2.
std::vector<FaultCase> ScriptedFaults() {
  const Bytes start_ack = sim::GenericResponse(0x0102, 1, 0);
  const Bytes data_ack = sim::GenericResponse(0x0103, 1, 0);
  const Bytes ready = sim::FlashReady();
  const Bytes complete = sim::UpgradeComplete(0);
  const Bytes progress = sim::ProgressUpdate(2, 50, 1);
  const FaultCase cases[] = {
      {"start refused",
       {RefuseStart(0, 5)},
       sim::GenericResponse(0x0102, 0, 5),
       {data_ack, Concat({data_ack, complete})}},
      {"before the start ack",
       {ProgressBeforeStartAck(10), ZeroRequestIdBeforeStartAck(), FlashReadyBeforeStartAck()},
       Concat(
           {sim::ProgressUpdate(2, 10, 1), sim::GenericResponse(0, 1, 0), ready, start_ack, ready}),
       {data_ack, Concat({data_ack, complete})}},
      {"second data frame refused",
       {RefuseData(2, 0x0103, 2, 0x001A)},
       Concat({start_ack, ready}),
       {data_ack, Concat({sim::GenericResponse(0x0103, 2, 0x001A), complete})}},
      {"stops mid-frame",
       {StopMidFrameAt(Trigger::OnDataFrame, 1, progress, 5)},
       Concat({start_ack, ready}),
       {Bytes(progress.begin(), progress.begin() + 5), {}}},
      {"ends the upgrade",
       {EndUpgradeAt(Trigger::BeforeComplete)},
       Concat({start_ack, ready}),
       {data_ack, Concat({data_ack, sim::UpgradeEnded()})}},
      {"bad checksum after every ack",
       {SendAt(Trigger::OnEveryDataFrame, 0, Placement::After, sim::WithBadCrc(ready))},
       Concat({start_ack, ready}),
       {Concat({data_ack, sim::WithBadCrc(ready)}),
        Concat({data_ack, sim::WithBadCrc(ready), complete})}},
  };
  return std::vector<FaultCase>(std::begin(cases), std::end(cases));
}

class ScriptedFaultTest : public testing::TestWithParam<FaultCase> {};

TEST_P(ScriptedFaultTest, PlaysItsScript) {
  const FaultCase& c = GetParam();
  const Bytes image = ToBytes("0123456789");
  SimulatorConfig config;
  config.rules = c.rules;
  auto sim = StartOrFail(config);
  ASSERT_TRUE(sim);
  Slave slave(sim->PortName());
  slave.Write("binarymode\r");
  slave.Write(StartFrameOf(image, VersionInfo{}));
  EXPECT_EQ(slave.Read(c.after_start.size()), c.after_start);
  for (std::uint32_t i = 0; i < 2; ++i) {
    // Frames are built with sim::UpgradeData, so the expected replies do not depend on the
    // production encoder.
    slave.Write(sim::UpgradeData(i + 1, std::span(image).subspan(i * 5, 5)));
    EXPECT_EQ(slave.Read(c.after_data[i].size()), c.after_data[i]) << "data frame " << i + 1;
  }
  // Checks that no reply bytes come beyond what the script expects.
  EXPECT_TRUE(slave.ReadUntilQuiet().empty());
}

INSTANTIATE_TEST_SUITE_P(SimulatorBinary, ScriptedFaultTest, testing::ValuesIn(ScriptedFaults()),
                         [](const testing::TestParamInfo<FaultCase>& row) {
                           std::string name;
                           // gtest parameter names may contain only letters, digits and
                           // underscores, so spaces and other characters are dropped; for example,
                           // "start refused" becomes "startrefused".
                           for (const char ch : std::string_view(row.param.name)) {
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           }
                           return name;
                         });

TEST(Simulator, KeepsItsRecordsAcrossReopensAndLeavesBinaryModeOnHangup) {
  auto sim = StartOrFail({});
  ASSERT_TRUE(sim);
  {
    Slave slave(sim->PortName());
    slave.Write("NOT_A_COMMAND\r\r");
    EXPECT_EQ(slave.ReadUntilQuiet(), ToBytes(kDefaultWakeReply));
    slave.Write("binarymode\r");
    ASSERT_TRUE(
        sim->WaitUntil([](const SimulatorRecord& r) { return r.binary_mode_entered; }, 1000ms));
  }
  // Closing the slave at the end of the block above is what the simulator notices as the hangup.
  ASSERT_TRUE(sim->WaitUntil([](const SimulatorRecord& r) { return r.hangups == 1; }, 1000ms));
  // Everything the closed session wrote had arrived when its close was noticed.
  EXPECT_EQ(sim->Record().bytes_received_at_hangup, 26u);
  Slave slave(sim->PortName());
  slave.Write("NOT_A_COMMAND\r\r");
  // The wake is answered as text, which shows that the hangup left binary mode.
  EXPECT_EQ(slave.ReadUntilQuiet(), ToBytes(kDefaultWakeReply));
  EXPECT_EQ(sim->Record().wake_count, 2u);
  // The new session must not change the byte count saved at the first hangup.
  EXPECT_EQ(sim->Record().bytes_received_at_hangup, 26u);
}

TEST(Simulator, LeavesTheAccessLayersExclusiveOpenWorking) {
  auto sim = StartOrFail({});
  ASSERT_TRUE(sim);
  serial::PortOpener& ports = serial::SystemPorts();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto first = ports.Open(sim->PortName(), BeltpackPortSettings(), 500ms);
    ASSERT_TRUE(first) << first.error().Debug();
    auto second = ports.Open(sim->PortName(), BeltpackPortSettings(), 500ms);
    // While first is open, a second open through the same layer has to be refused.
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Description(), kAccessDenied);
    // Runs a wake round trip through the open port to show the simulator still talks through it.
    ASSERT_TRUE((*first)->WriteAll(ToBytes("NOT_A_COMMAND\r\r")));
    Bytes reply(kDefaultWakeReply.size());
    ASSERT_TRUE((*first)->ReadExact(reply));
    EXPECT_EQ(reply, ToBytes(kDefaultWakeReply));
  }
  // One wake per round, both recorded by the same simulator.
  EXPECT_EQ(sim->Record().wake_count, 2u);
}

}  // namespace
}  // namespace kvu::test
