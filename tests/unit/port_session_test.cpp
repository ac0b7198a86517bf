// Record and replay of port sessions: the file format, and an upgrade recorded against the
// simulated beltpack replayed without it.

#include "support/port_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "dravonel_serial/text_mode.h"
#include "dravonel_serial/upgrade.h"
#include "support/recorded_upgrade.h"
#include "support/recording_console.h"
#include "support/upgrade_files.h"

namespace kvu::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Loads the session recorded against the simulated beltpack. If loading fails, the test is marked
// failed and goes on with an empty session instead of stopping.
PortSession RecordedUpgrade() {
  auto session = LoadSessionFile(KVU_SESSIONS_DIR "/simulated_upgrade.session");
  EXPECT_TRUE(session) << session.error();
  return session ? *std::move(session) : PortSession{};
}

// Holds what a replayed upgrade leaves behind: the upgrade result, the replay's problems, the
// console text and the last progress reported for COM7.
struct Replayed {
  tl::expected<void, std::string> result;
  std::vector<std::string> problems;
  std::string printed;
  std::optional<std::uint8_t> progress;
};

// Builds a temporary upgrade file of file_size bytes and runs DoUpgrade on COM7 with its ports
// served from the session. Any call or byte that differs from the recording then shows up in the
// problems. A size other than kRecordedFileSize changes what is written.
Replayed Replay(PortSession session, const LinkTimeouts& timeouts, std::size_t file_size) {
  const TempFile file(UpgradeFileBytes(file_size));
  ReplayPorts replay(std::move(session));
  RecordingConsole console;
  ProgressMap progress;
  StopFlags stop_flags;
  auto result =
      DoUpgrade("COM7", file.Path(), progress, stop_flags, Link{replay, timeouts, console});
  // Problems and console text are read only after DoUpgrade has returned, so they cover the whole
  // run.
  return {std::move(result), replay.Problems(), console.Text(), progress.Get("COM7")};
}

// The recording was made with the product's timeouts, so replaying it also shows that each
// phase still opens or sets the timeout it did, and the bytes on the wire are the same.
TEST(PortSessionTest, TheRecordedUpgradeReplaysWithoutTheBeltpack) {
  const Replayed replayed = Replay(RecordedUpgrade(), LinkTimeouts{}, kRecordedFileSize);
  ASSERT_TRUE(replayed.result) << replayed.result.error();
  EXPECT_THAT(replayed.problems, IsEmpty());
  EXPECT_EQ(replayed.progress, 100);
  EXPECT_THAT(replayed.printed, StartsWith(HexDumpText(AsBytes(kBinaryModeText))));
  EXPECT_THAT(replayed.printed, HasSubstr("Received ACK resp FrameGenericResponse {"));
}

struct ChangeCase {
  const char* name;
  LinkTimeouts timeouts;
  std::size_t file_size;
  std::string problem;
};

void PrintTo(const ChangeCase& c, std::ostream* os) {
  *os << c.name;
}

// Takes a pointer to one LinkTimeouts member, so each case changes a single timeout and keeps the
// others at their defaults.
LinkTimeouts With(Milliseconds LinkTimeouts::*field, Milliseconds value) {
  LinkTimeouts timeouts;
  timeouts.*field = value;
  return timeouts;
}

class ChangedConversationTest : public testing::TestWithParam<ChangeCase> {};

// The first problem names the first call that differed, giving what was made against what was
// recorded.
TEST_P(ChangedConversationTest, FailsAtTheFirstCallThatDiffers) {
  const ChangeCase& c = GetParam();
  const Replayed replayed = Replay(RecordedUpgrade(), c.timeouts, c.file_size);
  EXPECT_FALSE(replayed.result);
  ASSERT_FALSE(replayed.problems.empty());
  EXPECT_THAT(replayed.problems.front(), HasSubstr(c.problem));
}

// A 60 s drain shows as timeout 60000 where 500 was recorded. The clear-buffer and upgrade
// timeouts show up in an open call's timeout, and one more byte of file changes the first write.
INSTANTIATE_TEST_SUITE_P(
    PortSessionTest, ChangedConversationTest,
    testing::Values(
        ChangeCase{"DrainOnTheUpgradeTimeout", With(&LinkTimeouts::binarymode_drain, 60s),
                   kRecordedFileSize, "was \"timeout 60000\", recorded \"timeout 500\""},
        ChangeCase{"ClearBufferTimeout", With(&LinkTimeouts::clear_buffer, 1s), kRecordedFileSize,
                   "timeout=1000\", recorded \"open"},
        ChangeCase{"UpgradeTimeout", With(&LinkTimeouts::upgrade, 30s), kRecordedFileSize,
                   "timeout=30000\", recorded \"open"},
        ChangeCase{"AnotherFile", LinkTimeouts{}, kRecordedFileSize + 1, "was \"write 7B010201"}),
    [](const testing::TestParamInfo<ChangeCase>& row) { return std::string(row.param.name); });

// Builds one call of each kind, with the fields it carries set, plus failing variants of several.
// It checks that re-saving the loaded session gives the same text, that each failure keeps its
// Debug text, and that a name with a blank survives.
TEST(PortSessionTest, EveryCallAndFailureSurvivesSaveAndLoad) {
  const auto call = [](PortCall::Op op) {
    PortCall c;
    c.op = op;
    c.at = 17us;
    return c;
  };
  PortSession session;
  PortCall open = call(PortCall::Op::Open);
  open.name = "COM7 x";
  open.settings = serial::PortSettings{9600,
                                       serial::DataBits::Seven,
                                       serial::Parity::Even,
                                       serial::StopBits::Two,
                                       serial::FlowControl::Software,
                                       false};
  open.timeout = 1500ms;
  session.calls.push_back(open);
  // The same open again, now failing as busy, so one operation appears both with and without a
  // failure.
  open.failure = SerialError::Busy();
  session.calls.push_back(open);
  PortCall discard = call(PortCall::Op::Discard);
  discard.buffer = serial::Buffer::Output;
  discard.failure = SerialError(SerialErrorKind::Io, "Input/output error", IoErrorKind::Other);
  session.calls.push_back(discard);
  PortCall dtr = call(PortCall::Op::SetDtr);
  dtr.level = true;
  session.calls.push_back(dtr);
  PortCall timeout = call(PortCall::Op::SetTimeout);
  timeout.timeout = 500ms;
  session.calls.push_back(timeout);
  PortCall read = call(PortCall::Op::Read);
  read.asked = 128;
  read.bytes = {0x00, 0x7B, 0xFF};
  session.calls.push_back(read);
  // The bytes are cleared so the failed reads carry no data.
  read.bytes.clear();
  read.failure = IoError::TimedOut();
  session.calls.push_back(read);
  read.failure = IoError::FromSystem(5);
  session.calls.push_back(read);
  PortCall write = call(PortCall::Op::Write);
  write.bytes = ToBytes("binarymode\r");
  write.taken = 4;
  session.calls.push_back(write);
  write.failure = IoError::WriteZero();
  session.calls.push_back(write);
  PortCall flush = call(PortCall::Op::Flush);
  session.calls.push_back(flush);
  // A message containing quotes checks that its quoting in the text survives loading.
  flush.failure = IoError::Simple(IoErrorKind::InvalidInput, "a \"quoted\" text");
  session.calls.push_back(flush);
  session.calls.push_back(call(PortCall::Op::Close));

  const std::string text = SaveSession(session);
  auto loaded = LoadSession(text);
  ASSERT_TRUE(loaded) << loaded.error();
  // Comparing the re-saved text covers every field that is written; the Debug comparison below
  // covers the failure details.
  EXPECT_EQ(SaveSession(*loaded), text);
  ASSERT_EQ(loaded->calls.size(), session.calls.size());
  for (std::size_t i = 0; i < session.calls.size(); ++i) {
    const auto debug = [](const PortCall& c) -> std::string {
      if (!c.failure) return "";
      return std::visit([](const auto& failure) { return failure.Debug(); }, *c.failure);
    };
    EXPECT_EQ(debug(loaded->calls[i]), debug(session.calls[i])) << i;
  }
  EXPECT_EQ(loaded->calls[0].name, "COM7 x");
}

// A session of another version, text without the header, a call with no result, a bad result and
// an unknown operation are each refused.
TEST(PortSessionTest, RefusesAnotherVersionAndBrokenLines) {
  EXPECT_EQ(LoadSession("kvu-port-session 2\n").error(),
            "port session version 2 is not known here");
  EXPECT_EQ(LoadSession("").error(), "not a port session");
  EXPECT_EQ(LoadSession("kvu-port-session 1\n+5 read 128\n").error(),
            "bad call \"+5 read 128\": no result");
  EXPECT_FALSE(LoadSession("kvu-port-session 1\n+5 read 128 -> 0G\n"));
  EXPECT_FALSE(LoadSession("kvu-port-session 1\n+5 jump -> ok\n"));
}

TEST(PortSessionTest, CallsPastTheRecordingAndCallsNeverMadeAreProblems) {
  PortSession session;
  PortCall flush;
  flush.op = PortCall::Op::Flush;
  // Problems number calls from 1: the open is 1, the flushes are 2 and 3, and the close is 4.
  session.calls = {PortCall{}, flush, flush};  // an open, then two flushes
  ReplayPorts replay(session);
  auto port = replay.Open("COM7", serial::PortSettings{}, 0ms);
  ASSERT_TRUE(port);
  EXPECT_TRUE((*port)->Flush());
  // After one flush the second is still unmade, so the problem reflects the calls made so far.
  EXPECT_THAT(replay.Problems(), ElementsAre("1 recorded call(s) never made, the first \"flush\""));
  EXPECT_TRUE((*port)->Flush());
  port->reset();
  // The second flush used up the last recorded call, so the unmade-call problem is gone. The reset
  // closes the port, and that close is call 4, beyond the three recorded.
  EXPECT_THAT(replay.Problems(),
              ElementsAre("call 4 \"close\" comes after the end of the recording"));
}

}  // namespace
}  // namespace kvu::test
