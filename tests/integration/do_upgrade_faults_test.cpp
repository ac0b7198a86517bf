// DoUpgrade when an operation of the port layer fails in a way a pseudo-terminal cannot
// produce: each row makes one call fail and checks the text the upgrade ends with.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "dravonel_serial/frames.h"
#include "dravonel_serial/upgrade.h"
#include "support/beltpack_simulator.h"
#include "support/faulty_ports.h"
#include "support/recording_console.h"
#include "support/simulated_link.h"
#include "support/upgrade_files.h"

namespace kvu {
namespace {

using namespace std::chrono_literals;
using serial::Buffer;
using test::PortFault;
using test::PortOp;

constexpr std::size_t kFileSize = 9 * DataChunkSize;  // 9 data frames

const SerialError kSerialFault(SerialErrorKind::Unknown, "injected \"serial\" fault");
const IoError kIoFault = IoError::FromSystem(EIO);

struct FaultCase {
  const char* name;
  std::vector<PortFault> faults;
  // nullopt: the upgrade succeeds. "<port>" stands for the port name.
  std::optional<std::string> error;
  std::size_t data_frames;  // received by the beltpack before the end
};

void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

// Calls counted over both opens, ClearBuffer's first. With a silent wake reply its drain is
// one timed-out read, so DoUpgrade's calls are: Open 2; Write 2 "binarymode", Flush 1;
// SetTimeout 1 (drain), Read 2 (first drain read); SetTimeout 2, Discard(All) 2, SetDtr 2;
// Discard(Input) 2, Write 3 start frame, Flush 2, Discard(All) 3 after a failed flush; data
// frame k is Write 3 + k.
const FaultCase kCases[] = {
    {"DrainTimeout",
     {{PortOp::SetTimeout, 1, kSerialFault}},
     "failed setting timeout: " + kSerialFault.Debug(),
     0},
    {"UpgradeTimeout",
     {{PortOp::SetTimeout, 2, kSerialFault}},
     "failed setting timeout: " + kSerialFault.Debug(),
     0},
    {"DiscardBeforeFrames",
     {{PortOp::Discard, 2, kSerialFault, Buffer::All}},
     "Failed to flush <port>: " + kSerialFault.Plain(),
     0},
    {"SetDtr",
     {{PortOp::SetDtr, 2, kSerialFault}},
     "upgrade: failed to set DTR: " + kSerialFault.Plain(),
     0},
    {"WriteBinaryMode",
     {{PortOp::Write, 2, kIoFault}},
     "Error writing binary command: " + kIoFault.Debug(),
     0},
    {"FlushBinaryMode", {{PortOp::Flush, 1, kIoFault}}, "Error on flush: " + kIoFault.Debug(), 0},
    {"DrainReadFails", {{PortOp::Read, 2, kIoFault}}, "Error: " + kIoFault.Debug(), 0},
    {"DiscardInputBeforeStartFrame",
     {{PortOp::Discard, 2, kSerialFault, Buffer::Input}},
     "Failed to flush <port>: " + kSerialFault.Plain(),
     0},
    {"WriteStartFrame", {{PortOp::Write, 3, kIoFault}}, "Error: " + kIoFault.Debug(), 0},
    {"FlushStartFrameDiscardOk",
     {{PortOp::Flush, 2, kIoFault}},
     "Error flushing device: " + kIoFault.Debug(),
     0},
    {"FlushStartFrameDiscardFails",
     {{PortOp::Flush, 2, kIoFault}, {PortOp::Discard, 3, kSerialFault, Buffer::All}},
     "Error clearing buffer: " + kSerialFault.Debug(),
     0},
    {"DataFrame7WritesNothing",
     {{PortOp::Write, 10, test::AcceptNothing{}}},
     "Error: Error { kind: WriteZero, message: \"failed to write whole buffer\" } on sequence "
     "number 7",
     6},
    {"ClearBufferCannotOpen", {{PortOp::Open, 1, SerialError::Busy()}}, std::nullopt, 9},
    {"ClearBufferWakeFails", {{PortOp::Discard, 1, kSerialFault, Buffer::All}}, std::nullopt, 9},
};

class DoUpgradeFaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(DoUpgradeFaultTest, EndsWithTheFailedStepsText) {
  const FaultCase& param = GetParam();
  const test::TempFile file(test::UpgradeFileBytes(kFileSize));
  auto config = test::SimulatorConfig::GoodUpgrade();
  config.text.wake_reply = test::TextReply::Silent();
  auto sim = test::StartSimulator(config);
  ASSERT_TRUE(sim);
  const std::string port = sim->PortName();
  test::FaultyPorts ports(serial::SystemPorts(), param.faults);
  ProgressMap progress;
  StopFlags stop_flags;

  test::RecordingConsole console;
  auto result = DoUpgrade(port, file.Path(), progress, stop_flags,
                          Link{ports, test::ShortTimeouts(), console});

  if (param.error) {
    std::string expected = *param.error;
    if (auto at = expected.find("<port>"); at != std::string::npos) expected.replace(at, 6, port);
    ASSERT_FALSE(result) << "calls: " << ::testing::PrintToString(ports.Calls());
    EXPECT_EQ(result.error(), expected) << "calls: " << ::testing::PrintToString(ports.Calls());
  } else {
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(sim->Record().image, file.Contents());
  }
  // The end is immediate: no frame is sent again or after it.
  EXPECT_EQ(sim->Record().data_frames.size(), param.data_frames);
  // The port was closed on the way out.
  EXPECT_TRUE(serial::SystemPorts().Open(port, BeltpackPortSettings(), 10ms));
}

INSTANTIATE_TEST_SUITE_P(Rows, DoUpgradeFaultTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kvu
