// DoUpgrade against the simulated beltpack on a pseudo-terminal: the whole conversation, the
// texts of each way it can end, progress and stop requests.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "dravonel_serial/frames.h"
#include "dravonel_serial/text_mode.h"
#include "dravonel_serial/upgrade.h"
#include "support/beltpack_simulator.h"
#include "support/faulty_ports.h"
#include "support/recording_console.h"
#include "support/simulated_link.h"
#include "support/upgrade_files.h"

namespace kvu {
namespace {

using namespace std::chrono_literals;
using test::BeltpackSimulator;
using test::Bytes;
using test::Placement;
using test::SimulatorConfig;
using test::StartSimulator;
using test::TempFile;
using test::Trigger;
using test::UpgradeFileBytes;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The error an upgrade ends with when the beltpack stops answering while a frame is being read.
const std::string kTimedOutLater = "Error: \"Error reading in frame: Operation timed out\"";

struct Outcome {
  tl::expected<void, std::string> result;
  std::string out;  // printed meanwhile
};

// Console output goes to a RecordingConsole so tests can check printed lines. A FaultyPorts opener
// can be passed in to record the port calls.
Outcome RunUpgrade(const std::string& port, const std::string& path, const ProgressMap& progress,
                   const StopFlags& stop_flags, serial::PortOpener& ports = serial::SystemPorts()) {
  test::RecordingConsole console;
  auto result =
      DoUpgrade(port, path, progress, stop_flags, Link{ports, test::ShortTimeouts(), console});
  return {std::move(result), console.Text()};
}

std::size_t FrameCount(std::size_t size) {
  // Ceiling division: for example, 2 * DataChunkSize + 1 bytes gives 3 frames, while an exact
  // multiple adds no extra frame.
  return (size + DataChunkSize - 1) / DataChunkSize;
}

// --- A beltpack that does everything right -------------------------------------------------

struct GoodCase {
  std::size_t size;
  // Written into the file header; the size of the upgrade file itself is `size`.
  std::uint32_t image_length;
};

void PrintTo(const GoodCase& c, std::ostream* os) {
  *os << c.size << " bytes";
}

class GoodUpgradeTest : public ::testing::TestWithParam<GoodCase> {};

TEST_P(GoodUpgradeTest, SendsTheWholeFileInNumberedChunks) {
  const auto [size, image_length] = GetParam();
  const Bytes file = UpgradeFileBytes(size, image_length);
  TempFile temp(file);
  // GoodUpgrade scripts a beltpack that answers every step as expected.
  auto sim = StartSimulator(SimulatorConfig::GoodUpgrade());
  ASSERT_TRUE(sim);
  ProgressMap progress;
  StopFlags stop_flags;

  const Outcome outcome = RunUpgrade(sim->PortName(), temp.Path(), progress, stop_flags);

  ASSERT_TRUE(outcome.result) << outcome.result.error();
  const auto record = sim->Record();
  EXPECT_EQ(record.wake_count, 1u);  // ClearBuffer's, on its own open
  EXPECT_TRUE(record.binary_mode_entered);
  ASSERT_EQ(record.start_frames.size(), 1u);
  const auto& start = record.start_frames[0];
  EXPECT_TRUE(start.crc_ok);
  // The file's size, header and surplus included, not image_length.
  EXPECT_EQ(start.image_size, size);
  // The version info sent is the file's bytes from offset 12 on.
  EXPECT_TRUE(std::equal(start.version_info.begin(), start.version_info.end(), file.begin() + 12));

  ASSERT_EQ(record.data_frames.size(), FrameCount(size));
  for (std::size_t i = 0; i < record.data_frames.size(); ++i) {
    const auto& frame = record.data_frames[i];
    EXPECT_EQ(frame.sequence, i + 1);
    EXPECT_TRUE(frame.crc_ok) << "frame " << i + 1;
    // Every frame carries a full chunk except the last, which carries what remains.
    const std::size_t expected_length =
        i + 1 < record.data_frames.size() ? DataChunkSize : size - i * DataChunkSize;
    EXPECT_EQ(frame.data.size(), expected_length) << "frame " << i + 1;
  }
  // The beltpack's reassembled image is the whole file, header included.
  EXPECT_EQ(record.image, file);

  // The command is sent with a trailing carriage return and printed as a hex dump.
  EXPECT_THAT(outcome.out, HasSubstr(HexDumpText(AsBytes("binarymode\r"))));
  EXPECT_THAT(outcome.out, HasSubstr("Received ACK resp FrameGenericResponse { header: FrameHeader "
                                     "{ sync: 123, version: 1, id: 1 }, request_id: 258, "
                                     "ack_nack: 1, reason: 0, checksum: "));
  // Without progress reports nothing is recorded: no 0 at the start, no 100 at the end.
  EXPECT_FALSE(progress.Get(sim->PortName()));
  // The port is free again.
  EXPECT_TRUE(serial::SystemPorts().Open(sim->PortName(), BeltpackPortSettings(), 10ms));
}

// Each image_length is below its file size.
INSTANTIATE_TEST_SUITE_P(Sizes, GoodUpgradeTest,
                         ::testing::Values(GoodCase{36, 0}, GoodCase{227, 100}, GoodCase{228, 192},
                                           GoodCase{10 * 1024 + 5, 9000}));

// --- Progress ------------------------------------------------------------------------------

struct ProgressCase {
  const char* name;
  std::function<void(SimulatorConfig&)> script;
  // The value expected in ProgressMap after the run; nullopt means nothing was recorded.
  std::optional<std::uint8_t> stored;
};

void PrintTo(const ProgressCase& c, std::ostream* os) {
  *os << c.name;
}

class ProgressTest : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(ProgressTest, StoresTheLastReportExactly) {
  const Bytes file = UpgradeFileBytes(5 * DataChunkSize);
  TempFile temp(file);
  SimulatorConfig config = SimulatorConfig::GoodUpgrade();
  // The case's script edits the good configuration before the simulator starts.
  GetParam().script(config);
  auto sim = StartSimulator(config);
  ASSERT_TRUE(sim);
  ProgressMap progress;
  StopFlags stop_flags;

  const Outcome outcome = RunUpgrade(sim->PortName(), temp.Path(), progress, stop_flags);

  ASSERT_TRUE(outcome.result) << outcome.result.error();
  EXPECT_EQ(progress.Get(sim->PortName()), GetParam().stored);
  EXPECT_EQ(sim->Record().image, file);
}

INSTANTIATE_TEST_SUITE_P(
    Reports, ProgressTest,
    ::testing::Values(
        ProgressCase{"DuringTransferUnclamped",
                     [](SimulatorConfig& c) {
                       // A report follows every second data frame. The last one, 150, is stored
                       // unclamped.
                       c.binary.progress_every = 2;
                       c.binary.progress_percents = {10, 150};
                     },
                     150},
        ProgressCase{"BeforeEachAck",
                     [](SimulatorConfig& c) {
                       c.binary.progress_every = 1;
                       // Each data frame gets its report before its acknowledgement; the last
                       // report, 5, is stored.
                       c.binary.progress_before_ack = true;
                       c.binary.progress_percents = {1, 2, 3, 4, 5};
                     },
                     5},
        ProgressCase{"WhileWaitingForFlashReady",
                     [](SimulatorConfig& c) {
                       // The default flash-ready is withheld, so a report of 33 arrives while
                       // DoUpgrade waits for the flash-ready the rule sends next.
                       c.binary.send_flash_ready = false;
                       c.rules.push_back(test::SendAt(Trigger::OnStartFrame, 0, Placement::After,
                                                      test::sim::ProgressUpdate(1, 33, 1)));
                       c.rules.push_back(test::SendAt(Trigger::OnStartFrame, 0, Placement::After,
                                                      test::sim::FlashReady()));
                     },
                     33},
        ProgressCase{"WhileWaitingForCompletion",
                     [](SimulatorConfig& c) {
                       c.binary.progress_every = 1;
                       // A report of 255 arrives just before the completion frame and is stored as
                       // is.
                       c.rules.push_back(test::SendAt(Trigger::BeforeComplete, 0, Placement::Before,
                                                      test::sim::ProgressUpdate(3, 255, 0)));
                     },
                     255}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Scripted beltpacks: each way a phase can end or carry on -----------------------------

struct ScriptCase {
  const char* name;
  std::function<void(SimulatorConfig&)> script;
  std::optional<std::string> error;  // nullopt: success
  // Set for errors that end in a checksum, which is left out of the expected text.
  bool error_is_prefix = false;
  // Data frames the simulator received, which shows nothing was resent after the end.
  std::size_t data_frames;  // sent before the end
  std::vector<std::string> printed;
};

void PrintTo(const ScriptCase& c, std::ostream* os) {
  *os << c.name;
}

class ScriptedBeltpackTest : public ::testing::TestWithParam<ScriptCase> {};

// Used both by the test and by ScriptFileDataFrame, so their files match.
constexpr std::size_t kScriptFileSize = 8 * DataChunkSize;  // 8 data frames

TEST_P(ScriptedBeltpackTest, EndsAsScripted) {
  const ScriptCase& param = GetParam();
  const Bytes file = UpgradeFileBytes(kScriptFileSize);
  TempFile temp(file);
  SimulatorConfig config = SimulatorConfig::GoodUpgrade();
  param.script(config);
  auto sim = StartSimulator(config);
  ASSERT_TRUE(sim);
  ProgressMap progress;
  StopFlags stop_flags;

  const Outcome outcome = RunUpgrade(sim->PortName(), temp.Path(), progress, stop_flags);

  if (param.error) {
    ASSERT_FALSE(outcome.result);
    if (param.error_is_prefix) {
      EXPECT_THAT(outcome.result.error(), StartsWith(*param.error));
    } else {
      EXPECT_EQ(outcome.result.error(), *param.error);
    }
  } else {
    ASSERT_TRUE(outcome.result) << outcome.result.error();
    EXPECT_EQ(sim->Record().image, file);
  }
  // Nothing is retried or sent after the end.
  EXPECT_EQ(sim->Record().data_frames.size(), param.data_frames);
  // None of these scripts has a report that is to be recorded.
  EXPECT_FALSE(progress.Get(sim->PortName()));
  // Each expected line only has to appear somewhere in the console output.
  for (const auto& line : param.printed) EXPECT_THAT(outcome.out, HasSubstr(line));
  // The port must be free again however the upgrade ended.
  EXPECT_TRUE(serial::SystemPorts().Open(sim->PortName(), BeltpackPortSettings(), 10ms));
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Every kind but the given generic response and progress report: frames a phase may ignore.
Bytes IgnorableFrames(Bytes generic) {
  namespace sim = test::sim;
  // An empty `generic` adds nothing before the flash-ready.
  return Concat({std::move(generic), sim::FlashReady(), sim::UpgradeComplete(0),
                 sim::VersionResponse(1, {}, {}), sim::HeaderOnly(sim::kIdHeaderOnly),
                 sim::HeaderOnly(0x0106), sim::HeaderOnly(0x0102)});
}

// Data frame `sequence` of the scripted cases' file, as the simulator encodes it.
Bytes ScriptFileDataFrame(std::uint32_t sequence) {
  // Matches the frames sent only because the test builds its file from the same call with the same
  // size.
  const Bytes file = UpgradeFileBytes(kScriptFileSize);
  // Sequences start at 1, so frame k covers the chunk at (k - 1) * DataChunkSize.
  const auto chunk = std::span(file).subspan((sequence - 1) * DataChunkSize, DataChunkSize);
  return test::sim::UpgradeData(sequence, chunk);
}

// The part of a generic response's debug text that is the same in every expected line.
const std::string kGenericDebugStart =
    "FrameGenericResponse { header: FrameHeader { sync: 123, version: 1, id: 1 }, ";

// Covers the wait for the start frame's acknowledgement. Generic responses with request id 0 are
// printed and skipped, a refusal or progress report ends the upgrade, and other kinds are passed
// over.
INSTANTIATE_TEST_SUITE_P(
    AckWait, ScriptedBeltpackTest,
    ::testing::Values(
        ScriptCase{
            "ZeroRequestIdAckIsSkipped",
            [](SimulatorConfig& c) { c.rules.push_back(test::ZeroRequestIdBeforeStartAck(1)); },
            std::nullopt,
            false,
            8,
            {"DoUpgrade: unexpected generic resp " + kGenericDebugStart +
                 "request_id: 0, ack_nack: 1, reason: 0, checksum: ",
             "Received ACK resp " + kGenericDebugStart + "request_id: 258, ack_nack: 1"}},
        ScriptCase{
            "ZeroRequestIdNackIsSkipped",
            [](SimulatorConfig& c) { c.rules.push_back(test::ZeroRequestIdBeforeStartAck(0)); },
            std::nullopt,
            false,
            8,
            {"DoUpgrade: unexpected generic resp " + kGenericDebugStart +
             "request_id: 0, ack_nack: 0, reason: 0, checksum: "}},
        ScriptCase{"RefusedStartFrame",
                   [](SimulatorConfig& c) { c.rules.push_back(test::RefuseStart(0, 5, 258)); },
                   "expected ACK, received: " + kGenericDebugStart +
                       "request_id: 258, ack_nack: 0, reason: 5, checksum: ",
                   true,
                   0,
                   {}},
        ScriptCase{"ProgressBeforeAck",
                   [](SimulatorConfig& c) { c.rules.push_back(test::ProgressBeforeStartAck(42)); },
                   "DoUpgrade: Upgrade in progress",
                   false,
                   0,
                   {"DoUpgrade: upgrade already in progress FrameProgressUpdate { header: "
                    "FrameHeader { sync: 123, version: 1, id: 261 }, stage: ",
                    "percent_complete: 42, "}},
        ScriptCase{"EarlyFlashReadyDoesNotCount",
                   [](SimulatorConfig& c) {
                     // The only flash-ready is the early one before the acknowledgement, so the
                     // later wait for flash-ready times out.
                     c.binary.send_flash_ready = false;
                     c.rules.push_back(test::FlashReadyBeforeStartAck());
                   },
                   kTimedOutLater,
                   false,
                   0,
                   // The acknowledgement wait went on past the flash-ready to the real one.
                   {"Received ACK resp FrameGenericResponse { header: FrameHeader { sync: 123, "
                    "version: 1, id: 1 }, request_id: 258, ack_nack: 1, reason: 0, checksum: "}},
        ScriptCase{"IgnoredKindsBeforeAck",
                   [](SimulatorConfig& c) {
                     // All ignorable kinds come before the acknowledgement; each is skipped and
                     // all 8 frames go through.
                     c.rules.push_back(test::SendAt(Trigger::OnStartFrame, 0, Placement::Before,
                                                    IgnorableFrames({})));
                   },
                   std::nullopt,
                   false,
                   8,
                   {}},
        ScriptCase{"EndedBeforeAck",
                   [](SimulatorConfig& c) {
                     // The beltpack answers the start frame with upgrade-ended, so no data frame
                     // is sent.
                     c.rules.push_back(test::EndUpgradeAt(Trigger::OnStartFrame));
                   },
                   "Beltpack ended upgrade",
                   false,
                   0,
                   {}},
        ScriptCase{"SilentBeforeAck",
                   [](SimulatorConfig& c) {
                     // No answer after the start frame, so the error names the acknowledgement
                     // wait.
                     c.rules.push_back(test::FallSilentAt(Trigger::OnStartFrame));
                   },
                   "Error waiting for ACK, received: Error reading in frame: Operation timed out",
                   false,
                   0,
                   {}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    FlashReadyWait, ScriptedBeltpackTest,
    ::testing::Values(
        ScriptCase{"IgnoredKinds",
                   [](SimulatorConfig& c) {
                     c.binary.send_flash_ready = false;
                     // A generic response and every other ignorable kind come ahead of the
                     // flash-ready, and the wait skips them all.
                     c.rules.push_back(test::SendAt(
                         Trigger::OnStartFrame, 0, Placement::After,
                         Concat({IgnorableFrames(test::sim::GenericResponse(0x0102, 0, 9)),
                                 test::sim::FlashReady()})));
                   },
                   std::nullopt,
                   false,
                   8,
                   {}},
        ScriptCase{"Ended",
                   [](SimulatorConfig& c) {
                     c.binary.send_flash_ready = false;
                     // Upgrade-ended comes in place of the flash-ready.
                     c.rules.push_back(test::SendAt(Trigger::OnStartFrame, 0, Placement::After,
                                                    test::sim::UpgradeEnded()));
                   },
                   "Beltpack ended upgrade",
                   false,
                   0,
                   {}},
        ScriptCase{"Silent",
                   [](SimulatorConfig& c) { c.binary.send_flash_ready = false; },
                   kTimedOutLater,
                   false,
                   0,
                   {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The data acknowledgement is accepted whatever its request id; here it is 0.
INSTANTIATE_TEST_SUITE_P(
    DataTransfer, ScriptedBeltpackTest,
    ::testing::Values(ScriptCase{"AckWithAnyRequestId",
                                 [](SimulatorConfig& c) { c.binary.data_ack_request_id = 0; },
                                 std::nullopt,
                                 false,
                                 8,
                                 {}},
                      ScriptCase{"IgnoredKinds",
                                 [](SimulatorConfig& c) {
                                   // Ignorable frames arrive before the acknowledgement of data
                                   // frame 2 and are skipped.
                                   c.rules.push_back(test::SendAt(Trigger::OnDataFrame, 2,
                                                                  Placement::Before,
                                                                  IgnorableFrames({})));
                                 },
                                 std::nullopt,
                                 false,
                                 8,
                                 {}},
                      ScriptCase{"RefusedFrame5",
                                 [](SimulatorConfig& c) {
                                   // Frame 5 is refused. The error shows the request id, ack value
                                   // and reason in hex, and frame 5's hex dump was printed before
                                   // it.
                                   c.rules.push_back(test::RefuseData(5, 0x0103, 2, 0x001A));
                                 },
                                 "ReqID: 0103 Ack: 02 reason: 001A",
                                 false,
                                 5,
                                 {HexDumpText(ScriptFileDataFrame(5))}},
                      ScriptCase{"Ended",
                                 [](SimulatorConfig& c) {
                                   // Upgrade-ended after data frame 3: three frames arrived and
                                   // none was resent.
                                   c.rules.push_back(test::EndUpgradeAt(Trigger::OnDataFrame, 3));
                                 },
                                 "Beltpack ended upgrade",
                                 false,
                                 3,
                                 {}},
                      ScriptCase{"Silent",
                                 [](SimulatorConfig& c) {
                                   // The beltpack stops answering after frame 3, so the next frame
                                   // read times out.
                                   c.rules.push_back(test::FallSilentAt(Trigger::OnDataFrame, 3));
                                 },
                                 kTimedOutLater,
                                 false,
                                 3,
                                 {}},
                      ScriptCase{"StopsMidFrame",
                                 [](SimulatorConfig& c) {
                                   // A progress report is cut off after frame 2. The reader times
                                   // out inside it, so the error names the progress update.
                                   c.rules.push_back(test::StopMidFrameAt(
                                       Trigger::OnDataFrame, 2, test::sim::ProgressUpdate(2, 50, 1),
                                       4));
                                 },
                                 "Error: \"Error reading progress update: Operation timed out\"",
                                 false,
                                 2,
                                 {}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    CompletionWait, ScriptedBeltpackTest,
    ::testing::Values(ScriptCase{"IgnoredKinds",
                                 [](SimulatorConfig& c) {
                                   // These kinds reach the completion wait, which skips them
                                   // before the real completion frame.
                                   c.rules.push_back(test::SendAt(
                                       Trigger::BeforeComplete, 0, Placement::Before,
                                       Concat({test::sim::GenericResponse(0x0103, 2, 1),
                                               test::sim::FlashReady(),
                                               test::sim::VersionResponse(1, {}, {}),
                                               test::sim::HeaderOnly(test::sim::kIdHeaderOnly),
                                               test::sim::HeaderOnly(0x0106)})));
                                 },
                                 std::nullopt,
                                 false,
                                 8,
                                 {}},
                      ScriptCase{"Ended",
                                 [](SimulatorConfig& c) {
                                   // Upgrade-ended comes after all 8 frames but before completion.
                                   c.rules.push_back(test::EndUpgradeAt(Trigger::BeforeComplete));
                                 },
                                 "Beltpack ended upgrade",
                                 false,
                                 8,
                                 {}},
                      ScriptCase{"Silent",
                                 [](SimulatorConfig& c) { c.binary.send_complete = false; },
                                 kTimedOutLater,
                                 false,
                                 8,
                                 {}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Text after "binarymode" ---------------------------------------------------------------

TEST(DoUpgradeDrainTest, TextAfterBinaryModeIsDrainedUntilSilence) {
  // The chatter would read as an upgrade-ended frame if the drain let any of it through.
  constexpr auto kChatterFor = 250ms;
  const Bytes file = UpgradeFileBytes(300);
  TempFile temp(file);
  SimulatorConfig config = SimulatorConfig::GoodUpgrade();
  config.text.binarymode_reply = test::TextReply::Of("binary mode on\r\n> ");
  // Upgrade-ended bytes are sent every 10 ms for 250 ms after the binary-mode reply. Only a drain
  // that reads until silence keeps them out of the frame reader.
  config.rules.push_back(test::KeepTalkingAt(
      Trigger::AfterBinarymode,
      test::Chatter{
          .bytes = test::sim::UpgradeEnded(), .interval = 10ms, .duration = kChatterFor}));
  auto sim = StartSimulator(config);
  ASSERT_TRUE(sim);
  ProgressMap progress;
  StopFlags stop_flags;

  const auto started = std::chrono::steady_clock::now();
  const Outcome outcome = RunUpgrade(sim->PortName(), temp.Path(), progress, stop_flags);

  ASSERT_TRUE(outcome.result) << outcome.result.error();
  // The drain cannot end before the chatter does.
  EXPECT_GE(std::chrono::steady_clock::now() - started, kChatterFor);
  EXPECT_EQ(sim->Record().image, file);
}

// --- Stop requests -------------------------------------------------------------------------

struct StopCase {
  const char* name;
  std::function<void(SimulatorConfig&)> script;
  // Sets the stop flags before the run.
  std::function<void(StopFlags&, const std::string& port)> flags;
  // Expects the run to end with the stop error.
  bool stopped;
  std::optional<std::uint8_t> stored;
};

void PrintTo(const StopCase& c, std::ostream* os) {
  *os << c.name;
}

class StopFlagTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopFlagTest, TakesEffectOnlyAtProgressReportsOfTheTransfer) {
  const StopCase& param = GetParam();
  const Bytes file = UpgradeFileBytes(6 * DataChunkSize);
  TempFile temp(file);
  SimulatorConfig config = SimulatorConfig::GoodUpgrade();
  param.script(config);
  auto sim = StartSimulator(config);
  ASSERT_TRUE(sim);
  ProgressMap progress;
  StopFlags stop_flags;
  param.flags(stop_flags, sim->PortName());
  // Compared after the run to show DoUpgrade only reads the flags.
  const auto flags_before = stop_flags.Snapshot();

  const Outcome outcome = RunUpgrade(sim->PortName(), temp.Path(), progress, stop_flags);

  if (param.stopped) {
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error(), "Upgrade stopped for port " + sim->PortName());
    // The report that came before the first acknowledgement ended it.
    EXPECT_EQ(sim->Record().data_frames.size(), 1u);
  } else {
    ASSERT_TRUE(outcome.result) << outcome.result.error();
    EXPECT_EQ(sim->Record().image, file);
  }
  EXPECT_EQ(progress.Get(sim->PortName()), param.stored);
  EXPECT_EQ(stop_flags.Snapshot(), flags_before);  // only read
}

// A report comes before each of the 6 acknowledgements. When the upgrade is not stopped, the last
// report, 66, is stored.
void ReportBeforeEachAck(SimulatorConfig& c) {
  c.binary.progress_every = 1;
  c.binary.progress_before_ack = true;
  c.binary.progress_percents = {11, 22, 33, 44, 55, 66};
}

// A flag for this port stops the upgrade only when a transfer report meets it, and that report is
// not stored. Cleared flags, flags for other ports, no entry, or reports outside the transfer let
// the upgrade finish.
INSTANTIATE_TEST_SUITE_P(
    Flags, StopFlagTest,
    ::testing::Values(
        StopCase{"SetBeforeTransfer", ReportBeforeEachAck,
                 [](StopFlags& f, const std::string& port) { f.Set(port, true); }, true,
                 std::nullopt},
        StopCase{"SetWithoutReports", [](SimulatorConfig&) {},
                 [](StopFlags& f, const std::string& port) { f.Set(port, true); }, false,
                 std::nullopt},
        StopCase{"Cleared", ReportBeforeEachAck,
                 [](StopFlags& f, const std::string& port) { f.Set(port, false); }, false, 66},
        StopCase{"OtherPortOnly", ReportBeforeEachAck,
                 [](StopFlags& f, const std::string&) { f.Set("other", true); }, false, 66},
        StopCase{"NoEntry", ReportBeforeEachAck, [](StopFlags&, const std::string&) {}, false, 66},
        StopCase{"OnlyReportsOutsideTheTransfer",
                 [](SimulatorConfig& c) {
                   c.binary.send_flash_ready = false;
                   // Reports of 5, during the flash-ready wait, and 99, before completion, do not
                   // check the flag; 99 is stored.
                   c.rules.push_back(test::SendAt(
                       Trigger::OnStartFrame, 0, Placement::After,
                       Concat({test::sim::ProgressUpdate(1, 5, 1), test::sim::FlashReady()})));
                   c.rules.push_back(test::SendAt(Trigger::BeforeComplete, 0, Placement::Before,
                                                  test::sim::ProgressUpdate(3, 99, 1)));
                 },
                 [](StopFlags& f, const std::string& port) { f.Set(port, true); }, false, 99}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DoUpgradeStopTest, StopFromAnotherThreadEndsTheTransfer) {
  const Bytes file = UpgradeFileBytes(40 * DataChunkSize);
  TempFile temp(file);
  SimulatorConfig config = SimulatorConfig::GoodUpgrade();
  // Reports before each acknowledgement, so the last one sent is the one that met the flag.
  config.binary.progress_every = 1;
  config.binary.progress_before_ack = true;
  // One report per frame, percent k before frame k's acknowledgement.
  for (std::uint8_t percent = 1; percent <= 40; ++percent) {
    config.binary.progress_percents.push_back(percent);
  }
  // Slows the beltpack so the stopper can set the flag mid-transfer.
  config.pacing.processing_delay = 3ms;
  auto sim = StartSimulator(config);
  ASSERT_TRUE(sim);
  ProgressMap progress;
  StopFlags stop_flags;
  const std::string port = sim->PortName();

  // Sets the flag once three data frames have arrived.
  std::thread stopper([&] {
    sim->WaitUntil([](const auto& r) { return r.data_frames.size() >= 3; }, 5s);
    stop_flags.Set(port, true);
  });
  auto result = DoUpgrade(port, temp.Path(), progress, stop_flags,
                          Link{serial::SystemPorts(), test::ShortTimeouts()});
  stopper.join();

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Upgrade stopped for port " + port);
  // The simulator notes a report just after sending it.
  sim->WaitUntil([](const auto& r) { return r.progress_sent.size() >= r.data_frames.size(); }, 1s);
  const auto record = sim->Record();
  // A failure before the third frame ends the test here rather than at the index below.
  ASSERT_GE(record.data_frames.size(), 3u);
  // Fewer than 40 frames shows the stop ended the transfer early.
  EXPECT_LT(record.data_frames.size(), 40u);
  // The frame whose report met the flag was the last one sent.
  ASSERT_EQ(record.progress_sent.size(), record.data_frames.size());
  // Every report before it was stored as sent; the one that met the flag was not.
  EXPECT_EQ(progress.Get(port), record.progress_sent[record.progress_sent.size() - 2]);
}

// --- The port and the file -----------------------------------------------------------------

TEST(DoUpgradeHeldPortTest, SecondUpgradeOfAHeldPortFailsAndLeavesTheFirstAlone) {
  const Bytes file = UpgradeFileBytes(20 * DataChunkSize);
  TempFile temp(file);
  SimulatorConfig config = SimulatorConfig::GoodUpgrade();
  // Keeps the first upgrade on the port while the second one tries it.
  config.pacing.processing_delay = 5ms;
  auto sim = StartSimulator(config);
  ASSERT_TRUE(sim);
  ProgressMap progress;
  StopFlags stop_flags;
  const std::string port = sim->PortName();

  tl::expected<void, std::string> first;
  std::thread first_upgrade([&] {
    first = DoUpgrade(port, temp.Path(), progress, stop_flags,
                      Link{serial::SystemPorts(), test::ShortTimeouts()});
  });
  // Waits for the first data frame, so the port is surely held.
  ASSERT_TRUE(sim->WaitUntil([](const auto& r) { return !r.data_frames.empty(); }, 5s));

  // FaultyPorts with no faults only records the calls.
  test::FaultyPorts ports(serial::SystemPorts());
  const Outcome second = RunUpgrade(port, temp.Path(), progress, stop_flags, ports);
  first_upgrade.join();

  ASSERT_FALSE(second.result);
  EXPECT_EQ(second.result.error(), "Failed to open port: Access is denied.");
  // ClearBuffer tried first, silently.
  EXPECT_EQ(ports.Calls(), (std::vector<std::string>{"Open", "Open"}));
  EXPECT_EQ(second.out, "");
  ASSERT_TRUE(first) << first.error();
  // Only the first upgrade's wake reached the beltpack; the second ClearBuffer never opened the
  // port.
  EXPECT_EQ(sim->Record().wake_count, 1u);
  EXPECT_EQ(sim->Record().image, file);
}

struct FileCase {
  const char* name;
  // With neither content nor path, the test uses a name in the temporary folder that is never
  // created.
  std::optional<Bytes> content;  // nullopt: no file at all, or `path`
  std::string error;
  const char* path = nullptr;
};

void PrintTo(const FileCase& c, std::ostream* os) {
  *os << c.name;
}

class UpgradeFileTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(UpgradeFileTest, FailsBeforeAnyPortIsOpened) {
  std::optional<TempFile> temp;
  // The default path for the "Missing" case.
  std::string path = (std::filesystem::path(::testing::TempDir()) / "no_such_upgrade.bxf").string();
  if (GetParam().content) {
    temp.emplace(*GetParam().content);
    path = temp->Path();
  }
  // Overrides the path; for example, /dev/zero for the "Device" case.
  if (GetParam().path != nullptr) path = GetParam().path;
  test::FaultyPorts ports(serial::SystemPorts());
  ProgressMap progress;
  StopFlags stop_flags;

  // The port name is never opened, and an empty call list shows the file was checked first.
  const Outcome outcome = RunUpgrade("/dev/null-port", path, progress, stop_flags, ports);

  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error(), GetParam().error);
  EXPECT_TRUE(ports.Calls().empty());
}

// "ShorterThanItsImage" is a 100-byte file whose header claims a 65-byte image that does not fit
// after the header.
INSTANTIATE_TEST_SUITE_P(
    Files, UpgradeFileTest,
    ::testing::Values(
        FileCase{"Missing", std::nullopt,
                 "open upgrade file failed: Os { code: 2, kind: NotFound, message: \"No such file "
                 "or directory\" }"},
        FileCase{"ShorterThanItsImage", UpgradeFileBytes(100, 65),
                 "read upgrade file failed: Error { kind: UnexpectedEof, message: \"failed to "
                 "fill whole buffer\" }"},
        FileCase{"Device", std::nullopt,
                 "failed to read: Error { kind: InvalidInput, message: \"not a regular file\" }",
                 "/dev/zero"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DoUpgradeMetadataTest, FileGoneBeforeItsSizeIsAskedFails) {
  const Bytes file = UpgradeFileBytes(300);
  // Held by pointer so the remover thread can delete the file mid-run.
  auto temp = std::make_unique<TempFile>(file);
  const std::string path = temp->Path();
  SimulatorConfig config = SimulatorConfig::GoodUpgrade();
  // Keeps the drain going long enough to remove the file meanwhile.
  config.rules.push_back(test::KeepTalkingAt(Trigger::AfterBinarymode,
                                             test::Chatter{.interval = 10ms, .duration = 250ms}));
  auto sim = StartSimulator(config);
  ASSERT_TRUE(sim);
  ProgressMap progress;
  StopFlags stop_flags;
  const std::string port = sim->PortName();

  // Deletes the file once binary mode is entered, while the drain still runs and before DoUpgrade
  // asks for the file's size.
  std::thread remover([&] {
    sim->WaitUntil([](const auto& r) { return r.binary_mode_entered; }, 5s);
    temp.reset();
  });
  auto result = DoUpgrade(port, path, progress, stop_flags,
                          Link{serial::SystemPorts(), test::ShortTimeouts()});
  remover.join();

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "failed to read metadata: No such file or directory (os error 2)");
  // The failure comes before any start frame is sent.
  EXPECT_TRUE(sim->Record().start_frames.empty());
}

}  // namespace
}  // namespace kvu
