// The frame reader over a real pseudo-terminal: the simulated beltpack sends a scripted run
// of frames right after "binarymode", and ReadFrame takes them off the system port one by one.

#include <gtest/gtest.h>

#include <chrono>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "dravonel_serial/read_frame.h"
#include "dravonel_serial/text_mode.h"
#include "platform/serial/serial_port.h"
#include "support/beltpack_simulator.h"

namespace kvu {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
namespace sim = test::sim;

// A port on a simulator that answers "binarymode" with `bytes`.
struct Session {
  // Owns the simulator, which must outlive the port that talks to it.
  std::unique_ptr<test::BeltpackSimulator> simulator;
  std::unique_ptr<serial::SerialPort> port;
};

// Starts a simulator that sends bytes right after it receives "binarymode", opens its port with
// beltpack settings and writes "binarymode". After this call every ReadFrame on the port sees
// exactly bytes and then silence.
Session Start(const Bytes& bytes) {
  test::SimulatorConfig config;
  config.rules.push_back(
      test::SendAt(test::Trigger::AfterBinarymode, 0, test::Placement::After, bytes));
  auto simulator = test::BeltpackSimulator::Start(std::move(config));
  EXPECT_TRUE(simulator) << simulator.error();
  // 300 ms is the timeout the port is opened with; once the scripted bytes run out, ReadFrame ends
  // in "Operation timed out".
  auto port = serial::SystemPorts().Open((*simulator)->PortName(), BeltpackPortSettings(), 300ms);
  EXPECT_TRUE(port) << port.error().Plain();
  EXPECT_TRUE((*port)->WriteAll(AsBytes(kBinaryModeText)));
  return {std::move(*simulator), std::move(*port)};
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  // Joins the frames into one stream, so the simulator sends them back to back in a single burst.
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The checksum a frame carries in its last two bytes, in decimal.
std::string Checksum(const Bytes& frame) {
  // The checksum is little-endian: the low byte comes first. For the last two bytes 0x34 and 0x12
  // the result is 0x1234, or 4660.
  return std::to_string(frame[frame.size() - 2] | frame[frame.size() - 1] << 8);
}

// Maps each frame kind to a line the tests can compare. Frames whose fields matter give their full
// DebugText; the others give a short label, and an error gives its message after "error: ".
std::string Describe(const tl::expected<ReceivedFrame, std::string>& frame) {
  if (!frame) return "error: " + frame.error();
  return std::visit(
      [](const auto& f) -> std::string {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, FrameGenericResponse>) return f.DebugText();
        if constexpr (std::is_same_v<F, FrameProgressUpdate>) return f.DebugText();
        if constexpr (std::is_same_v<F, FrameVersionRequestResponse>) return "version response";
        if constexpr (std::is_same_v<F, FrameFlashReady>) return "flash ready";
        if constexpr (std::is_same_v<F, FrameUpgradeComplete>) {
          return "upgrade complete " + std::to_string(f.status);
        }
        if constexpr (std::is_same_v<F, HeaderOnly>) return "header only";
        if constexpr (std::is_same_v<F, UpgradeEnded>) return "upgrade ended";
        if constexpr (std::is_same_v<F, OtherId>) return "other id " + std::to_string(f.id);
      },
      *frame);
}

TEST(ReadFramePty, ReadsEveryKindInTurnAndUnlistedIdsTakeFourBytes) {
  // The same five version bytes serve for both banks of the version response.
  const sim::VersionBytes bank{1, 2, 3, 4, 5};
  // An unlisted id is followed by the rest of "its" frame: those bytes start the next read,
  // so the generic response after 0x0106's header must still be found intact.
  Session s = Start(Concat({
      sim::GenericResponse(0x0102, 1, 0),
      sim::ProgressUpdate(2, 42, 1),
      sim::FlashReady(),
      sim::UpgradeComplete(7),
      sim::VersionResponse(1, bank, bank),
      sim::HeaderOnly(sim::kIdHeaderOnly),
      sim::UpgradeEnded(),
      sim::HeaderOnly(0x0106),
      sim::HeaderOnly(0x0102),
      sim::HeaderOnly(0x0000),
      sim::GenericResponse(0x0103, 2, 0x001A),
  }));
  // In order: the ids 0x0102 and 0x0103 show as request_id 258 and 259, 0x001A as reason 26, and
  // 0x0106 as other id 262. A header with id 0x0102 is not a listed frame kind, so it reads as
  // other id 258. Once the stream is empty, the last read times out.
  const std::vector<std::string> expected = {
      "FrameGenericResponse { header: FrameHeader { sync: 123, version: 1, id: 1 }, request_id: "
      "258, ack_nack: 1, reason: 0, checksum: " +
          Checksum(sim::GenericResponse(0x0102, 1, 0)) + " }",
      "FrameProgressUpdate { header: FrameHeader { sync: 123, version: 1, id: 261 }, stage: 2, "
      "percent_complete: 42, success: true, checksum: " +
          Checksum(sim::ProgressUpdate(2, 42, 1)) + " }",
      "flash ready",
      "upgrade complete 7",
      "version response",
      "header only",
      "upgrade ended",
      "other id 262",
      "other id 258",
      "other id 0",
      "FrameGenericResponse { header: FrameHeader { sync: 123, version: 1, id: 1 }, request_id: "
      "259, ack_nack: 2, reason: 26, checksum: " +
          Checksum(sim::GenericResponse(0x0103, 2, 0x001A)) + " }",
      "error: Error reading in frame: Operation timed out",
  };
  // One ReadFrame per expected line, in order, so a frame misread at any point shifts all the
  // lines after it.
  for (const std::string& want : expected) EXPECT_EQ(Describe(ReadFrame(*s.port)), want);
}

TEST(ReadFramePty, VersionResponseWithAWrongChecksumFailsWithBothValues) {
  const Bytes good = sim::VersionResponse(1, {}, {});
  Session s = Start(sim::WithBadCrc(good));
  // The correct CRC, computed over the first 53 bytes of the good frame.
  const std::uint16_t crc = sim::Crc16(std::span(good).first(53));
  const auto frame = ReadFrame(*s.port);
  ASSERT_FALSE(frame);
  EXPECT_TRUE(frame.error().starts_with(
      "Error version checksum received FrameVersionRequestResponse { header: FrameHeader { "
      "sync: 123, version: 1, id: 257 }, active_bank: 1, bank1: VersionInfo {"))
      << frame.error();
  // The test expects the received checksum to be the bitwise complement of the correct one: 0x1234
  // would arrive as 0xEDCB. The error must quote both values in decimal.
  const auto inverted = static_cast<std::uint16_t>(~crc);
  EXPECT_TRUE(frame.error().ends_with("checksum: " + std::to_string(inverted) +
                                      " } differs from expected " + std::to_string(crc)))
      << frame.error();
}

// A beltpack that stops in the middle of a frame: the reader names the part it missed.
struct CutCase {
  const char* name;
  Bytes frame;
  // How many leading bytes of frame the simulator sends before it falls silent.
  std::size_t sent;
  const char* text;
};

void PrintTo(const CutCase& c, std::ostream* os) {
  *os << c.name;
}

class FrameCutShortTest : public testing::TestWithParam<CutCase> {};

TEST_P(FrameCutShortTest, FailsWithThePartsText) {
  const CutCase& c = GetParam();
  // Sends only the first sent bytes, so ReadFrame runs out partway through the frame.
  Session s = Start(Bytes(c.frame.begin(), c.frame.begin() + static_cast<long>(c.sent)));
  EXPECT_EQ(Describe(ReadFrame(*s.port)), std::string("error: ") + c.text);
}

// Each cut stops inside a different part. In the Header case only two bytes arrive, which is not
// enough for the frame header, so the error names the frame read itself rather than a frame kind.
INSTANTIATE_TEST_SUITE_P(
    ReadFramePty, FrameCutShortTest,
    testing::Values(CutCase{"GenericResponse", sim::GenericResponse(1, 1, 0), 6,
                            "Error reading generic response header: Operation timed out"},
                    CutCase{"ProgressUpdate", sim::ProgressUpdate(2, 42, 1), 4,
                            "Error reading progress update: Operation timed out"},
                    CutCase{"FlashReady", sim::FlashReady(), 5,
                            "Error reading flash ready: Operation timed out"},
                    CutCase{"UpgradeComplete", sim::UpgradeComplete(0), 4,
                            "Error reading upgrade complete: Operation timed out"},
                    CutCase{"VersionResponse", sim::VersionResponse(1, {}, {}), 30,
                            "Error reading version response: Operation timed out"},
                    CutCase{"Header", sim::ProgressUpdate(2, 42, 1), 2,
                            "Error reading in frame: Operation timed out"}),
    [](const testing::TestParamInfo<CutCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace kvu
