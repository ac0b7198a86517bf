// Identification, discovery and the upgrade through the Win32 serial backend, against
// simulated beltpacks on COM ports, with the product's timeouts. Under Wine (scripts/test)
// wine_beltpacks plays them on the Linux side and keeps what each one received in a record
// file in the folder named by KVU_WINE_BELTPACK_RECORDS; without it these tests skip. The
// ports are opened through a recording layer that only notes the calls, so that a test can
// tell when the beltpack's record holds everything it wrote.
//
// The simulator checks the line settings of every open from its side (115200, 8N1, RTS/CTS,
// raw), so these tests also show that the Win32 code sets each of them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "dravonel_serial/frames.h"
#include "dravonel_serial/identification.h"
#include "dravonel_serial/text_mode.h"
#include "dravonel_serial/upgrade.h"
#include "firmware_image/firmware_image.h"
#include "main/discovery.h"
#include "support/port_session.h"
#include "support/recording_console.h"
#include "support/service_fakes.h"
#include "support/simulator_record_text.h"
#include "support/upgrade_files.h"
#include "windows/wine_beltpacks.h"

namespace kvu {

void PrintTo(const Port& port, std::ostream* os) {
  *os << format_port(port);
}

namespace test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::optional<std::string> RecordsFolder() {
  const char* folder = std::getenv(kWineRecordsVariable);
  if (folder == nullptr || *folder == '\0') return std::nullopt;
  return std::string(folder);
}

#define KVU_SKIP_WITHOUT_SIMULATED_BELTPACKS()                                              \
  do {                                                                                      \
    if (!RecordsFolder()) {                                                                 \
      GTEST_SKIP() << "needs the simulated beltpacks of wine_beltpacks, whose records are " \
                      "named by "                                                           \
                   << kWineRecordsVariable << " (scripts/test sets them up under Wine)";    \
    }                                                                                       \
  } while (0)

std::string RecordPath(const std::string& port) {
  return *RecordsFolder() + "\\" + port + ".record";
}

SimulatorRecord ReadRecord(const std::string& port) {
  auto record = LoadRecordFile(RecordPath(port));
  EXPECT_TRUE(record) << record.error();
  return record ? *std::move(record) : SimulatorRecord{};
}

// The product's ports and timeouts, with every call noted on the way, so that a test knows
// how many bytes it wrote.
class ProductLink {
 public:
  Link Get() { return Link{ports_, LinkTimeouts{}, console_}; }
  std::string Printed() const { return console_.Text(); }
  std::uint64_t Written() const {
    std::uint64_t written = 0;
    for (const PortCall& call : ports_.Session().calls) {
      if (call.op == PortCall::Op::Write && !call.failure) written += call.taken;
    }
    return written;
  }

 private:
  RecordingPorts ports_{serial::SystemPorts()};
  RecordingConsole console_;
};

// What a beltpack received since `before`, once it has noticed a close of its port after
// every byte that `link` wrote (each close is written to its record by wine_beltpacks).
struct Since {
  SimulatorRecord all;
  std::vector<std::string> text_lines;
  std::vector<StartFrameRecord> start_frames;
  std::vector<DataFrameRecord> data_frames;
  std::vector<std::uint8_t> progress_sent;
  unsigned boardconfigs = 0;
};

template <typename T>
std::vector<T> After(const std::vector<T>& now, const std::vector<T>& before) {
  return {now.begin() + static_cast<std::ptrdiff_t>(std::min(before.size(), now.size())),
          now.end()};
}

Since RecordSince(const std::string& port, const SimulatorRecord& before, const ProductLink& link) {
  const std::uint64_t all_bytes = before.bytes_received + link.Written();
  const auto complete = [&](const SimulatorRecord& r) {
    return r.hangups > before.hangups && r.bytes_received_at_hangup >= all_bytes;
  };
  SimulatorRecord now = ReadRecord(port);
  // The beltpack notices a close within milliseconds; the bound only keeps a broken run from
  // hanging.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!complete(now) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    now = ReadRecord(port);
  }
  EXPECT_TRUE(complete(now)) << port << " noticed no close after all " << link.Written()
                             << " bytes written";
  EXPECT_EQ(now.bytes_received, all_bytes) << port;
  Since since;
  since.text_lines = After(now.text_lines, before.text_lines);
  since.start_frames = After(now.start_frames, before.start_frames);
  since.data_frames = After(now.data_frames, before.data_frames);
  since.progress_sent = After(now.progress_sent, before.progress_sent);
  since.boardconfigs = now.boardconfig_count - before.boardconfig_count;
  since.all = std::move(now);
  return since;
}

serial::SerialPortInfo Entry(const std::string& port) {
  serial::SerialPortInfo info;
  info.port_name = port;
  return info;
}

TEST(QueryPmid, ReadsTheIdFromTheBeltpacksReply) {
  KVU_SKIP_WITHOUT_SIMULATED_BELTPACKS();
  const SimulatorRecord before = ReadRecord(kIdentifiedPort);
  ProductLink link;

  const Port port = QueryPmid(Entry(kIdentifiedPort), link.Get());

  EXPECT_EQ(port, (Port{kWineBeltpackId, kIdentifiedPort}));
  EXPECT_EQ(link.Printed(), HexDumpText(AsBytes(kBoardConfigListText)));
  const Since since = RecordSince(kIdentifiedPort, before, link);
  EXPECT_THAT(since.text_lines, ElementsAre("NOT_A_COMMAND", "", "boardconfig list"));
  EXPECT_THAT(since.all.wire_faults, IsEmpty());
}

TEST(QueryPmid, APortThatIsNotThereGivesItsNameAsTheId) {
  const Port port = QueryPmid(Entry("COM49"), SystemLink());
  EXPECT_EQ(port, (Port{"COM49", "COM49"}));
}

TEST(get_serial_ports, ProbesTheBeltpackPortsOfTheList) {
  KVU_SKIP_WITHOUT_SIMULATED_BELTPACKS();
  const SimulatorRecord before = ReadRecord(kListedPort);
  FixedPortList list;
  list.Set({OtherEntry("COM1"), BeltpackEntry(kListedPort), BeltpackEntry("COM49")});
  PortMemory memory;
  ProductLink link;

  const auto ports = get_serial_ports(memory, list, link.Get());

  ASSERT_TRUE(ports) << ports.error();
  EXPECT_THAT(*ports, ElementsAre(Port{kListedBeltpackId, kListedPort}, Port{"COM49", "COM49"}));
  const Since since = RecordSince(kListedPort, before, link);
  EXPECT_EQ(since.boardconfigs, 1u);
  EXPECT_THAT(since.all.wire_faults, IsEmpty());
}

TEST(DoUpgrade, SendsTheWholeFileAndStoresTheLastReport) {
  KVU_SKIP_WITHOUT_SIMULATED_BELTPACKS();
  const SimulatorRecord before = ReadRecord(kUpgradedPort);
  const TempFile file(UpgradeFileBytes(kWineUpgradeFileSize));
  ProgressMap progress;
  StopFlags stop_flags;
  ProductLink link;

  const auto result = DoUpgrade(kUpgradedPort, file.Path(), progress, stop_flags, link.Get());

  ASSERT_TRUE(result) << result.error();
  const Since since = RecordSince(kUpgradedPort, before, link);
  EXPECT_THAT(since.all.wire_faults, IsEmpty());
  EXPECT_THAT(since.text_lines, ElementsAre("NOT_A_COMMAND", "", "binarymode"));

  ASSERT_EQ(since.start_frames.size(), 1u);
  const StartFrameRecord& start = since.start_frames[0];
  EXPECT_TRUE(start.crc_ok);
  EXPECT_EQ(start.image_size, kWineUpgradeFileSize);
  EXPECT_TRUE(std::equal(start.version_info.begin(), start.version_info.end(),
                         file.Contents().begin() + 12));

  const std::size_t frames = (kWineUpgradeFileSize + DataChunkSize - 1) / DataChunkSize;
  ASSERT_EQ(since.data_frames.size(), frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const DataFrameRecord& data = since.data_frames[i];
    EXPECT_EQ(data.sequence, i + 1);
    EXPECT_TRUE(data.crc_ok) << "frame " << i + 1;
    EXPECT_EQ(data.data.size(), std::min(DataChunkSize, kWineUpgradeFileSize - i * DataChunkSize))
        << "frame " << i + 1;
  }
  EXPECT_EQ(since.all.image, file.Contents());
  EXPECT_TRUE(since.all.upgrade_complete_sent);

  ASSERT_EQ(since.progress_sent.size(), frames / kWineProgressEvery);
  EXPECT_EQ(since.progress_sent.back(), 100);
  EXPECT_EQ(progress.Get(kUpgradedPort), since.progress_sent.back());
  EXPECT_THAT(link.Printed(), HasSubstr("Received ACK resp FrameGenericResponse {"));
}

TEST(DoUpgrade, ARefusedDataFrameEndsWithItsReason) {
  KVU_SKIP_WITHOUT_SIMULATED_BELTPACKS();
  const SimulatorRecord before = ReadRecord(kRefusingPort);
  const TempFile file(UpgradeFileBytes(kWineUpgradeFileSize));
  ProgressMap progress;
  StopFlags stop_flags;
  ProductLink link;

  const auto result = DoUpgrade(kRefusingPort, file.Path(), progress, stop_flags, link.Get());

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "ReqID: 0103 Ack: 02 reason: 001A");
  const Since since = RecordSince(kRefusingPort, before, link);
  EXPECT_THAT(since.all.wire_faults, IsEmpty());
  // Nothing is sent after the refused frame, and that frame is what was dumped.
  ASSERT_EQ(since.data_frames.size(), kRefusedFrame);
  const DataFrameRecord& refused = since.data_frames.back();
  const Bytes refused_frame = sim::UpgradeData(refused.sequence, refused.data);
  EXPECT_THAT(link.Printed(), HasSubstr(HexDumpText(refused_frame)));
}

TEST(DoUpgrade, AStopRequestEndsTheTransfer) {
  KVU_SKIP_WITHOUT_SIMULATED_BELTPACKS();
  const SimulatorRecord before = ReadRecord(kStoppedPort);
  const TempFile file(UpgradeFileBytes(kWineUpgradeFileSize));
  ProgressMap progress;
  StopFlags stop_flags;
  ProductLink link;

  // The stop request comes from another thread once the transfer has begun reporting.
  std::jthread stopper([&] {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!progress.Get(kStoppedPort) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    stop_flags.Set(kStoppedPort, true);
  });
  const auto result = DoUpgrade(kStoppedPort, file.Path(), progress, stop_flags, link.Get());
  stopper.join();

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::string("Upgrade stopped for port ") + kStoppedPort);
  const Since since = RecordSince(kStoppedPort, before, link);
  EXPECT_THAT(since.all.wire_faults, IsEmpty());
  ASSERT_GE(since.data_frames.size(), 2u);
  EXPECT_LT(since.data_frames.size(), kWineUpgradeFileSize / DataChunkSize);
  // The report of the last frame sent met the flag and was not stored; the one before was.
  ASSERT_EQ(since.progress_sent.size(), since.data_frames.size());
  EXPECT_EQ(progress.Get(kStoppedPort), since.progress_sent[since.progress_sent.size() - 2]);
}

}  // namespace
}  // namespace test
}  // namespace kvu
