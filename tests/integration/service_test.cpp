// The upgrade service against simulated beltpacks on real ttys: discovery with its remembered
// lists, the upgrade workers with their records and events, and the dispatcher end to end.

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/console.h"
#include "dravonel_serial/frames.h"
#include "dravonel_serial/identification.h"
#include "main/app_state.h"
#include "main/discovery.h"
#include "main/dispatcher.h"
#include "main/log_outputs.h"
#include "main/logging.h"
#include "main/named_thread.h"
#include "main/ordered_task_thread.h"
#include "main/upgrade_workers.h"
#include "support/beltpack_simulator.h"
#include "support/service_fakes.h"
#include "support/simulated_link.h"
#include "support/upgrade_files.h"

namespace kvu {
namespace {

using namespace std::chrono_literals;
using test::BeltpackEntry;
using test::BeltpackSimulator;
using test::OtherEntry;
using test::SimulatorConfig;
using test::StartSimulator;
using test::TempFile;
using test::Trigger;
using test::UpgradeFileBytes;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Upper bound on waits for background workers and log records; the tests return as soon as the
// awaited condition holds.
constexpr auto kWait = 20s;

// A simulator that completes an upgrade and answers the probe with id.
SimulatorConfig WithId(std::string_view id) {
  SimulatorConfig config = SimulatorConfig::GoodUpgrade(1);
  config.text.boardconfig_reply = test::BoardconfigReply(id);
  return config;
}

// System ports with short timeouts and the default console.
Link ShortLink() {
  return Link{serial::SystemPorts(), test::ShortTimeouts()};
}

// Names of this process's threads, as the system holds them.
std::multiset<std::string> ThreadNames() {
  std::multiset<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  closedir(dir);
  return names;
}

// --- Discovery -----------------------------------------------------------------------------

class DiscoveryTest : public ::testing::Test {
 protected:
  tl::expected<std::vector<Port>, std::string> Call() {
    return get_serial_ports(memory_, ports_, ShortLink());
  }
  // A failed call is recorded as a test failure and treated as an empty list, so the test goes on
  // to its other checks.
  std::vector<Port> CallOk() {
    auto answer = Call();
    EXPECT_TRUE(answer) << answer.error();
    return answer ? *answer : std::vector<Port>{};
  }

  // Collects the log records, which the tests count and compare.
  test::LogCapture log_;
  test::FixedPortList ports_;
  // Carries the remembered port list and answer from one get_serial_ports call to the next. An
  // unchanged list is answered from here without probing.
  PortMemory memory_;
};

TEST_F(DiscoveryTest, NoPortsFromTheStartAnswersEmptyWithoutRecords) {
  EXPECT_THAT(CallOk(), IsEmpty());
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

TEST_F(DiscoveryTest, FirstCallLogsAndProbesEveryBeltpackThenAnswersFromMemory) {
  auto a = StartSimulator(WithId("00123"));
  auto b = StartSimulator(WithId("4567"));
  ASSERT_TRUE(a && b);
  // /dev/ttyS0 is not a USB entry and is left out of the answer. b has no serial number and is
  // still probed as a beltpack.
  ports_.Set({BeltpackEntry(a->PortName()), OtherEntry("/dev/ttyS0"),
              BeltpackEntry(b->PortName(), std::nullopt)});

  const std::vector<Port> expected = {{"00123", a->PortName()}, {"4567", b->PortName()}};
  EXPECT_EQ(CallOk(), expected);
  // BeltpackEntry lists the maker's own vendor id, as the filter requires.
  const std::string vid = std::to_string(BeltpackVendorId);
  EXPECT_THAT(
      log_.Messages(),
      ElementsAre(
          "found ports: [SerialPortInfo { port_name: \"" + a->PortName() +
              "\", port_type: UsbPort(UsbPortInfo { vid: " + vid +
              ", pid: 2, serial_number: "
              "Some(\"KV0001\"), manufacturer: Some(\"Kelvantor\"), product: Some(\"Console\") "
              "}) }, SerialPortInfo { port_name: \"/dev/ttyS0\", port_type: Unknown }, "
              "SerialPortInfo { port_name: \"" +
              b->PortName() + "\", port_type: UsbPort(UsbPortInfo { vid: " + vid +
              ", pid: 2, serial_number: None, "
              "manufacturer: Some(\"Kelvantor\"), product: Some(\"Console\") }) }]",
          "new ports: [Port { id: \"00123\", name: \"" + a->PortName() +
              "\" }, Port { id: \"4567\", name: \"" + b->PortName() + "\" }]"));
  // One probe per beltpack on the first call.
  EXPECT_EQ(a->Record().boardconfig_count, 1u);
  EXPECT_EQ(b->Record().boardconfig_count, 1u);

  // Unchanged: the remembered answer, no record, no port opened.
  EXPECT_EQ(CallOk(), expected);
  EXPECT_EQ(CallOk(), expected);
  // Still only the two records of the first call: the repeated calls logged nothing.
  EXPECT_EQ(log_.Lines().size(), 2u);
  EXPECT_EQ(a->Record().wake_count, 1u);
  EXPECT_EQ(b->Record().wake_count, 1u);
  // The JSON form keeps list order and has id before name for each port.
  EXPECT_EQ(JsonText(PortsToJson(expected)), "[{\"id\":\"00123\",\"name\":\"" + a->PortName() +
                                                 "\"},{\"id\":\"4567\",\"name\":\"" +
                                                 b->PortName() + "\"}]");
}

TEST_F(DiscoveryTest, ReorderedGrownAndShrunkListsAreChangesThatProbeAgain) {
  auto a = StartSimulator(WithId("1"));
  auto b = StartSimulator(WithId("2"));
  ASSERT_TRUE(a && b);
  const auto ea = BeltpackEntry(a->PortName());
  const auto eb = BeltpackEntry(b->PortName());

  struct Step {
    std::vector<serial::SerialPortInfo> list;
    std::vector<Port> answer;
  };
  const Step steps[] = {
      {{ea, eb}, {{"1", a->PortName()}, {"2", b->PortName()}}},
      {{eb, ea}, {{"2", b->PortName()}, {"1", a->PortName()}}},  // reordered
      {{eb, ea, OtherEntry("/dev/ttyS0")}, {{"2", b->PortName()}, {"1", a->PortName()}}},  // grown
      {{ea}, {{"1", a->PortName()}}},                                                      // shrunk
  };
  // Each step probes every beltpack it lists again, so the expected counts add one per listed
  // entry. After the four steps a has 4 probes, b has 3, and /dev/ttyS0 adds to neither.
  unsigned a_probes = 0, b_probes = 0;
  for (const auto& step : steps) {
    ports_.Set(step.list);
    EXPECT_EQ(CallOk(), step.answer);
    for (const auto& entry : step.list) {
      a_probes += entry.port_name == a->PortName();
      b_probes += entry.port_name == b->PortName();
    }
    EXPECT_EQ(a->Record().boardconfig_count, a_probes);
    EXPECT_EQ(b->Record().boardconfig_count, b_probes);
  }
  // All four steps count as changes, each logging a "found ports" and a "new ports" record.
  EXPECT_EQ(log_.CountStartingWith("found ports: "), 4u);
  EXPECT_EQ(log_.CountStartingWith("new ports: "), 4u);

  // A USB field that differs is a change too.
  auto renamed = ea;
  // Only the serial number differs from ea, and that alone makes a fifth "found ports" record.
  renamed.usb.serial_number = "KV0002";
  ports_.Set({renamed});
  CallOk();
  EXPECT_EQ(log_.CountStartingWith("found ports: "), 5u);
}

TEST_F(DiscoveryTest, HeldPortAndSilentBeltpackKeepTheirNameAsIdUntilTheNextChange) {
  auto held = StartSimulator(WithId("77"));
  SimulatorConfig quiet;
  quiet.text.boardconfig_reply = test::TextReply::Silent();
  auto silent = StartSimulator(quiet);
  ASSERT_TRUE(held && silent);
  auto holder = serial::SystemPorts().Open(held->PortName(), BeltpackPortSettings(), 100ms);
  ASSERT_TRUE(holder);
  ports_.Set({BeltpackEntry(held->PortName()), BeltpackEntry(silent->PortName())});

  // The held port cannot be opened and the silent one never answers, so both fall back to the port
  // name as id.
  const std::vector<Port> by_name = {{held->PortName(), held->PortName()},
                                     {silent->PortName(), silent->PortName()}};
  EXPECT_EQ(CallOk(), by_name);
  // The port is free again, but with the list unchanged the remembered answer stands and nothing
  // is probed.
  holder->reset();  // free again, but the list has not changed
  EXPECT_EQ(CallOk(), by_name);
  EXPECT_EQ(held->Record().wake_count, 0u);

  // The list changes, so every listed beltpack is probed again, and the now-free port gives its
  // real id.
  ports_.Set({BeltpackEntry(held->PortName())});
  EXPECT_EQ(CallOk(), (std::vector<Port>{{"77", held->PortName()}}));
}

TEST_F(DiscoveryTest, NoBeltpackAmongThePortsIsRememberedAsEmpty) {
  ports_.Set({OtherEntry("/dev/ttyS0"), OtherEntry("/dev/ttyS1")});
  EXPECT_THAT(CallOk(), IsEmpty());
  // A list with no beltpack still records "new ports: []" and is remembered like any answer.
  EXPECT_EQ(log_.Messages().back(), "new ports: []");
  EXPECT_THAT(CallOk(), IsEmpty());
  // The second call is answered from memory and adds no records.
  EXPECT_EQ(log_.Lines().size(), 2u);

  // Only USB entries compare their USB fields; a PCI entry is its name and kind.
  auto pci = OtherEntry("/dev/ttyS0");
  // The kind of the first entry changes from the default to PCI, which is a change: two more
  // records.
  pci.port_type = serial::PortType::Pci;
  ports_.Set({pci, OtherEntry("/dev/ttyS1")});
  CallOk();
  EXPECT_EQ(log_.Lines().size(), 4u);
  // USB fields on a PCI entry are not compared, so this list matches the one before and adds no
  // records.
  pci.usb.vid = 1;
  pci.usb.product = "Console";
  ports_.Set({pci, OtherEntry("/dev/ttyS1")});
  CallOk();
  EXPECT_EQ(log_.Lines().size(), 4u);
}

TEST_F(DiscoveryTest, FailedEnumerationRejectsAndKeepsTheLists) {
  auto a = StartSimulator(WithId("5"));
  ASSERT_TRUE(a);
  ports_.Set({BeltpackEntry(a->PortName())});
  CallOk();
  const auto lines = log_.Lines().size();

  ports_.FailWith(SerialError(SerialErrorKind::Unknown, "enumeration failed"));
  auto answer = Call();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "enumeration failed");
  // A failed enumeration adds no records and leaves the remembered lists as they were.
  EXPECT_EQ(log_.Lines().size(), lines);

  // Compared with the last successful enumeration: unchanged, answered from memory.
  ports_.Set({BeltpackEntry(a->PortName())});
  EXPECT_EQ(CallOk(), (std::vector<Port>{{"5", a->PortName()}}));
  EXPECT_EQ(log_.Lines().size(), lines);
  // Still the one probe of the first call.
  EXPECT_EQ(a->Record().boardconfig_count, 1u);
}

TEST_F(DiscoveryTest, ProbesThatEndInAnotherOrderAnswerInListOrder) {
  std::vector<test::Simulator> sims;
  std::vector<serial::SerialPortInfo> list;
  for (int i = 0; i < 8; ++i) {
    SimulatorConfig config = WithId(std::to_string(100 + i));
    // The later a beltpack stands in the list, the sooner its probe ends.
    config.pacing.processing_delay = std::chrono::milliseconds(10 * (8 - i));
    sims.push_back(StartSimulator(config));
    ASSERT_TRUE(sims.back());
    list.push_back(BeltpackEntry(sims.back()->PortName()));
  }
  ports_.Set(list);
  auto answer = CallOk();
  ASSERT_EQ(answer.size(), 8u);
  // The answer follows list order regardless of which probe finished first.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(answer[i].id, std::to_string(100 + i));
}

TEST_F(DiscoveryTest, EveryProbeOfOneCallTalksToItsBeltpackAtTheSameTime) {
  // No beltpack answers "boardconfig list" before all eight have been asked, so probes taken
  // one after another would each end in silence with the port name as id.
  constexpr int kBeltpacks = 8;
  // Shared by all eight simulators. HoldUntilAll keeps each reply back until all eight have
  // received "boardconfig list".
  auto latch = std::make_shared<test::ArrivalLatch>(kBeltpacks);
  std::vector<test::Simulator> sims;
  std::vector<serial::SerialPortInfo> list;
  for (int i = 0; i < kBeltpacks; ++i) {
    SimulatorConfig config = WithId(std::to_string(200 + i));
    config.rules.push_back(test::Rule{.trigger = Trigger::AfterBoardconfig,
                                      .placement = test::Placement::Before,
                                      .actions = {test::HoldUntilAll{latch}}});
    sims.push_back(StartSimulator(config));
    ASSERT_TRUE(sims.back());
    list.push_back(BeltpackEntry(sims.back()->PortName()));
  }
  ports_.Set(list);
  LinkTimeouts patient = test::ShortTimeouts();
  // The probe timeout must outlast the wait for the latest of the eight requests to arrive.
  patient.probe = 500ms;  // room for the slowest thread to start under a sanitizer
  patient.probe_phase_limit = 5s;

  auto answer = get_serial_ports(memory_, ports_, Link{serial::SystemPorts(), patient});
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_EQ(answer->size(), 8u);
  for (int i = 0; i < kBeltpacks; ++i) EXPECT_EQ((*answer)[i].id, std::to_string(200 + i));
}

// --- Upgrade workers -------------------------------------------------------------------------

class WorkersTest : public ::testing::Test {
 protected:
  // Lists the ports as beltpacks and runs get_serial_ports, as the page does before it offers
  // them; gives the answer.
  std::vector<Port> Detect(const std::vector<std::string>& names) {
    std::vector<serial::SerialPortInfo> entries;
    for (const auto& name : names) entries.push_back(BeltpackEntry(name));
    ports_.Set(entries);
    auto answer = get_serial_ports(memory_, ports_, ShortLink());
    EXPECT_TRUE(answer) << answer.error();
    return answer ? *answer : std::vector<Port>{};
  }
  void Start(const std::vector<std::string>& names, const std::string& path) {
    start_upgrade(state_, emitter_, memory_, names, path, ShortLink());
  }

  test::LogCapture log_;
  AppState state_;
  // Records the events the workers emit; the tests wait on them and compare them.
  std::shared_ptr<test::RecordingEmitter> emitter_ = std::make_shared<test::RecordingEmitter>();
  test::FixedPortList ports_;
  PortMemory memory_;
};

TEST_F(WorkersTest, TwoPortsUpgradeSideBySideOnNamedThreads) {
  TempFile file(UpgradeFileBytes(4000));
  // Each beltpack holds back its answer to the second data frame, so both workers are alive
  // while the test looks at their threads.
  SimulatorConfig config = SimulatorConfig::GoodUpgrade(1);
  // The 1500 ms pause before answering the second data frame keeps both worker threads alive long
  // enough for the sampler to see them together.
  config.rules.push_back(test::Rule{.trigger = Trigger::OnDataFrame,
                                    .data_frame = 2,
                                    .placement = test::Placement::Before,
                                    .actions = {test::Pause{1500ms}}});
  auto a = StartSimulator(config);
  auto b = StartSimulator(config);
  ASSERT_TRUE(a && b);
  // A stop request from before the worker started is overwritten by its start.
  state_.stop_flags.Set(a->PortName(), true);
  LinkTimeouts patient = test::ShortTimeouts();
  patient.upgrade = 5s;

  // Looks at the process's threads until both upgrades have ended.
  const std::string a_thread = SystemThreadName(a->PortName() + " upgrade thread");
  const std::string b_thread = SystemThreadName(b->PortName() + " upgrade thread");
  std::atomic<bool> done{false};
  bool seen_together = false;
  std::multiset<std::string> last_seen;
  // Samples the thread list every 2 ms until both worker names are present at once or both
  // upgrades have ended.
  std::thread sampler([&] {
    while (!done && !seen_together) {
      last_seen = ThreadNames();
      seen_together = last_seen.count(a_thread) == 1 && last_seen.count(b_thread) == 1;
      std::this_thread::sleep_for(2ms);
    }
  });

  Detect({a->PortName(), b->PortName()});
  start_upgrade(state_, emitter_, memory_, {a->PortName(), b->PortName()}, file.Path(),
                Link{serial::SystemPorts(), patient});
  EXPECT_EQ(log_.Count("start_upgrade called with fw file: [" + file.Path() + "]"), 1u);

  // Waits for two completion records, one per port.
  const bool completed = log_.WaitForStartingWith("Upgrade Complete for ", kWait, 2);
  done = true;
  sampler.join();
  EXPECT_TRUE(seen_together) << "last seen: " << ::testing::PrintToString(last_seen);
  ASSERT_TRUE(completed);
  EXPECT_EQ(log_.Count("Upgrade Complete for " + a->PortName()), 1u);
  EXPECT_EQ(log_.Count("Upgrade Complete for " + b->PortName()), 1u);
  // The last progress report stays at 100 after the worker ends.
  EXPECT_EQ(state_.progress.Get(a->PortName()), 100);  // the last report stays
  EXPECT_EQ(state_.progress.Get(b->PortName()), 100);
  EXPECT_EQ(state_.stop_flags.Get(a->PortName()), false);
  EXPECT_EQ(a->Record().image, file.Contents());
  EXPECT_EQ(b->Record().image, file.Contents());
  // A successful upgrade emits no event; only failures do.
  EXPECT_TRUE(emitter_->Events().empty());
}

TEST_F(WorkersTest, SamePortTwiceGivesOneQuietAccessDeniedWorkerAndOneSuccess) {
  TempFile file(UpgradeFileBytes(3000));
  SimulatorConfig config = SimulatorConfig::GoodUpgrade(1);
  // Slow enough that the second worker starts long before the first's last report.
  config.pacing.processing_delay = 10ms;
  auto sim = StartSimulator(config);
  ASSERT_TRUE(sim);
  const std::string port = sim->PortName();
  Detect({port});

  Start({port, port}, file.Path());
  ASSERT_TRUE(log_.WaitFor("Upgrade Complete for " + port, kWait));
  ASSERT_TRUE(log_.WaitForStartingWith("Error performing upgrade on " + port + ": ", kWait));
  const auto messages = log_.Messages();
  std::vector<std::string> errors;
  for (const auto& m : messages) {
    if (m.starts_with("Error performing upgrade on ")) errors.push_back(m);
  }
  ASSERT_EQ(errors.size(), 1u);
  // The error text is quoted after the port name and carries the access-denied message.
  EXPECT_THAT(errors[0], StartsWith("Error performing upgrade on " + port + ": \""));
  EXPECT_THAT(errors[0], HasSubstr("Access is denied."));
  // The failed worker did not reset the progress of the worker that succeeded.
  EXPECT_EQ(state_.progress.Get(port), 100);
  EXPECT_TRUE(emitter_->Events().empty());
  EXPECT_EQ(sim->Record().image, file.Contents());
}

TEST_F(WorkersTest, MissingUpgradeFileFailsEveryWorkerWithRecordResetAndEvent) {
  auto a = StartSimulator();
  auto b = StartSimulator();
  ASSERT_TRUE(a && b);
  // A stale value that a failing worker must reset to 0.
  state_.progress.Set(a->PortName(), 40);
  const std::string missing = "/nonexistent/dir/fw.bxf";
  Detect({a->PortName(), b->PortName()});
  // The probes woke each beltpack; the workers must not.
  const std::map<std::string, unsigned> probe_wakes = {{a->PortName(), a->Record().wake_count},
                                                       {b->PortName(), b->Record().wake_count}};

  Start({a->PortName(), b->PortName()}, missing);
  ASSERT_TRUE(log_.WaitForStartingWith("Error performing upgrade on ", kWait, 2));
  for (const auto* sim : {a.get(), b.get()}) {
    const std::string port = sim->PortName();
    EXPECT_EQ(log_.Count("Error performing upgrade on " + port +
                         ": \"open upgrade file failed: Os { code: 2, kind: NotFound, message: "
                         "\\\"No such file or directory\\\" }\""),
              1u)
        << ::testing::PrintToString(log_.Messages());
    EXPECT_EQ(state_.progress.Get(port), 0);
    EXPECT_EQ(sim->Record().wake_count, probe_wakes.at(port));
  }
  ASSERT_TRUE(emitter_->WaitForEvents(2, kWait));
  std::multiset<std::string> payloads;
  for (const auto& event : emitter_->Events()) {
    EXPECT_EQ(event.name, "upgrade-fail");
    payloads.insert(event.payload);
  }
  // One "upgrade-fail" event per port, its payload naming that port, in whichever order the
  // workers finished.
  EXPECT_EQ(payloads, (std::multiset<std::string>{"{\"port\":\"" + a->PortName() + "\"}",
                                                  "{\"port\":\"" + b->PortName() + "\"}"}));
}

TEST_F(WorkersTest, StopRequestDuringTransferFailsTheUpgradeLikeAnyFailure) {
  TempFile file(UpgradeFileBytes(227 * 200));
  SimulatorConfig config = SimulatorConfig::GoodUpgrade(1);
  config.pacing.processing_delay = 2ms;
  // Every one of the 200 progress reports says 50, so the progress holds at 50 until the stop.
  config.binary.progress_percents.assign(200, 50);
  auto sim = StartSimulator(config);
  ASSERT_TRUE(sim);
  const std::string port = sim->PortName();
  std::optional<std::uint8_t> progress_at_event;
  // Captures the progress at the moment the event is emitted, which shows whether it was reset
  // before or after.
  emitter_->OnEmit(
      [&](const test::EmittedEvent&) { progress_at_event = state_.progress.Get(port); });
  Detect({port});

  Start({port}, file.Path());
  // Waits for the fourth data frame, so the stop arrives in the middle of the transfer.
  ASSERT_TRUE(sim->WaitUntil([](const auto& r) { return r.data_frames.size() >= 4; }, kWait));
  EXPECT_EQ(state_.progress.Get(port), 50);
  // The stop request is accepted for a running upgrade.
  ASSERT_TRUE(stop_upgrade(state_.stop_flags, port));

  ASSERT_TRUE(log_.WaitForStartingWith("Error performing upgrade on " + port + ": ", kWait));
  EXPECT_EQ(log_.Count("Error performing upgrade on " + port + ": \"Upgrade stopped for port " +
                       port + "\""),
            1u)
      << ::testing::PrintToString(log_.Messages());
  ASSERT_TRUE(emitter_->WaitForEvents(1, kWait));
  ASSERT_EQ(emitter_->Events().size(), 1u);
  EXPECT_EQ(emitter_->Events()[0].payload, "{\"port\":\"" + port + "\"}");
  EXPECT_EQ(progress_at_event, 0);  // reset before the event went out
  EXPECT_EQ(state_.progress.Get(port), 0);
  // The stop ended the transfer before all 200 frames were sent.
  EXPECT_LT(sim->Record().data_frames.size(), 200u);
}

// Another program's pseudo-terminal, which no port list names: the test holds both ends, as
// that program would, and looks at what reached it.
class OtherProgramsTerminal {
 public:
  // Opens a pseudo-terminal pair the way another program would. If any step fails, slave_ stays -1
  // and Ready reports false.
  OtherProgramsTerminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    name_ = ::ptsname(master_);
    slave_ = ::open(name_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  }
  ~OtherProgramsTerminal() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  OtherProgramsTerminal(const OtherProgramsTerminal&) = delete;
  OtherProgramsTerminal& operator=(const OtherProgramsTerminal&) = delete;

  bool Ready() const { return slave_ >= 0; }
  const std::string& Name() const { return name_; }
  std::optional<termios> Settings() const {
    termios settings{};
    if (::tcgetattr(slave_, &settings) != 0) return std::nullopt;
    return settings;
  }
  // Whatever was written to the terminal.
  std::string Received() const {
    std::string bytes;
    char buffer[256];
    for (ssize_t n; (n = ::read(master_, buffer, sizeof buffer)) > 0;) bytes.append(buffer, n);
    return bytes;
  }
  // Counts the terminal as held if exclusive mode is set on it, if a second open fails, or if an
  // exclusive flock on that second descriptor is refused.
  bool HeldExclusive() const {
    int exclusive = 0;
    if (::ioctl(slave_, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) return true;
    const int other = ::open(name_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (other < 0) return true;
    const bool locked = ::flock(other, LOCK_EX | LOCK_NB) != 0;
    ::close(other);
    return locked;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string name_;
};

// Compares the flags, both speeds and every control character, field by field.
bool SameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && ::cfgetispeed(&a) == ::cfgetispeed(&b) &&
         ::cfgetospeed(&a) == ::cfgetospeed(&b) &&
         std::equal(std::begin(a.c_cc), std::end(a.c_cc), std::begin(b.c_cc));
}

// Port names come from the page: one that the last port list did not offer as a beltpack is
// never opened, and its worker fails as any upgrade does; the beltpacks of the list, one whose
// probe failed included, upgrade as before.
TEST_F(WorkersTest, OnlyABeltpackOfTheLastPortListIsOpened) {
  OtherProgramsTerminal other;
  ASSERT_TRUE(other.Ready());
  const auto settings_before = other.Settings();
  ASSERT_TRUE(settings_before);
  SimulatorConfig unidentified = SimulatorConfig::GoodUpgrade(1);
  // The probe gets no answer, so the port is listed with its name as id and must still be
  // upgraded.
  unidentified.text.boardconfig_reply = test::TextReply::Silent();
  auto listed = StartSimulator(unidentified);
  ASSERT_TRUE(listed);
  ASSERT_EQ(Detect({listed->PortName()}),
            (std::vector<Port>{{listed->PortName(), listed->PortName()}}));
  const TempFile file(UpgradeFileBytes(1000));

  // Watches the terminal until its worker has ended.
  const std::string failed = "Error performing upgrade on " + other.Name() + ": ";
  bool held = false;
  // Samples every 1 ms, until the other terminal's worker has logged its failure or kWait has
  // passed, whether anything holds the terminal.
  std::thread watcher([&] {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (log_.CountStartingWith(failed) == 0 && std::chrono::steady_clock::now() < deadline) {
      held = held || other.HeldExclusive();
      std::this_thread::sleep_for(1ms);
    }
  });
  Start({other.Name(), listed->PortName()}, file.Path());
  watcher.join();
  ASSERT_TRUE(log_.WaitFor("Upgrade Complete for " + listed->PortName(), kWait));
  ASSERT_TRUE(emitter_->WaitForEvents(1, kWait));

  // The terminal is refused by name before any open, so nothing is written to it, its settings are
  // unchanged and it is never held.
  EXPECT_EQ(log_.Count(failed + "\"port " + other.Name() + " is not a detected beltpack\""), 1u)
      << ::testing::PrintToString(log_.Messages());
  EXPECT_EQ(state_.progress.Get(other.Name()), 0);
  ASSERT_EQ(emitter_->Events().size(), 1u);
  EXPECT_EQ(emitter_->Events()[0].name, "upgrade-fail");
  EXPECT_EQ(emitter_->Events()[0].payload, "{\"port\":\"" + other.Name() + "\"}");
  EXPECT_EQ(other.Received(), "");
  const auto settings_after = other.Settings();
  ASSERT_TRUE(settings_after);
  EXPECT_TRUE(SameSettings(*settings_before, *settings_after));
  EXPECT_FALSE(held);

  EXPECT_EQ(listed->Record().image, file.Contents());
  // The listed port upgraded with no error record.
  EXPECT_EQ(log_.CountStartingWith("Error performing upgrade on " + listed->PortName() + ":"), 0u);
}

TEST_F(WorkersTest, EventThatCannotBeSentGetsASecondErrorRecord) {
  // Every emit fails with this text, which must reach the second error record unchanged.
  emitter_->FailWith("EventError { window: \"main\" }");
  Start({"/dev/kvu-no-such-port"}, "/nonexistent/fw.bxf");
  ASSERT_TRUE(log_.WaitForStartingWith("Failed to emit", kWait));
  const auto messages = log_.Messages();
  // Three records: the start record, the upgrade error, then the failed emit. The first is not
  // checked here.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_THAT(messages[1], StartsWith("Error performing upgrade on /dev/kvu-no-such-port: \""));
  EXPECT_EQ(messages[2],
            "Failed to emit 'upgrade-fail' event for port /dev/kvu-no-such-port: EventError { "
            "window: \"main\" }");
  EXPECT_EQ(state_.progress.Get("/dev/kvu-no-such-port"), 0);
  // The failed emit is logged at error level under the product name.
  EXPECT_THAT(log_.Lines()[2], HasSubstr("[ERROR][Kelvantor_Firmware_Updater] "));
}

// --- Through the dispatcher ------------------------------------------------------------------

std::string ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Standard output a pipe that nobody reads, as a parent that never drains it leaves it: the
// log's copy of each record and the link's lines are dropped once the pipe and the queue are
// full, and neither the upgrade nor the page's polls wait for them. (Each poll of a port
// without progress writes its record while it holds the progress lock, so a blocked write
// there would stall every progress update of the upgrade too.)
TEST(ServiceTest, StandardOutputThatNobodyReadsHoldsUpNoUpgradeAndNoPoll) {
  // Nothing ever reads ends[0], so writes to ends[1] block once the pipe is full.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // mkdtemp replaces the trailing X's in place, so folder names the new directory afterwards.
  std::string folder = (std::filesystem::temp_directory_path() / "kvu_unread.XXXXXX").string();
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  const std::filesystem::path logs = folder;
  {
    QueuedConsole standard_output(ends[1], 4096);
    // Filled until the writer can no longer empty the queue: the pipe is full.
    const std::string filler(1024, 'x');
    // Keeps writing 80 KB batches for as long as the queue still drains within 50 ms. Once a drain
    // fails, the pipe is full and the writer is stuck.
    while (standard_output.Drain(50ms)) {
      for (int i = 0; i < 80; ++i) standard_output.Write(filler);
    }
    // Fills the queue behind the blocked writer, so later writes are counted as lost instead of
    // waiting.
    for (int i = 0; i < 8; ++i) standard_output.Write(filler);
    const std::uint64_t lost_before = standard_output.Lost();
    // Log records go to files under logs and are also copied to standard_output.
    auto logger =
        log::StartLogOutputs(log::LogSettings{}, logs, log::ReadLocalClock, standard_output);
    ASSERT_TRUE(logger) << logger.error();
    // Installs the logger globally; it is uninstalled before the locals it uses are destroyed.
    log::Install(*logger);

    AppState state;
    auto emitter = std::make_shared<test::RecordingEmitter>();
    auto sim = StartSimulator(SimulatorConfig::GoodUpgrade(1));
    ASSERT_TRUE(sim);
    const TempFile file(UpgradeFileBytes(40 * DataChunkSize));
    test::FixedPortList ports;
    ports.Set({BeltpackEntry(sim->PortName())});
    PortMemory memory;
    ASSERT_TRUE(get_serial_ports(memory, ports, ShortLink()));
    start_upgrade(state, emitter, memory, {sim->PortName()}, file.Path(),
                  Link{serial::SystemPorts(), test::ShortTimeouts(), standard_output});
    // The "] " prefix anchors the match to the end of a record header in the log file.
    const std::string complete = "] Upgrade Complete for " + sim->PortName() + "\n";
    const std::filesystem::path product_log = logs / log::LogSettings{}.log_files.front();
    unsigned polls = 0;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (ReadWhole(product_log).find(complete) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      // A port with no progress makes each poll write a record. With the output blocked, these
      // polls would hang if records waited for it.
      EXPECT_EQ(get_progress(state, "COM99"), 0);
      ++polls;
      std::this_thread::sleep_for(1ms);
    }
    log::Install(nullptr);

    EXPECT_THAT(ReadWhole(product_log), HasSubstr(complete));
    EXPECT_EQ(sim->Record().image, file.Contents());
    EXPECT_EQ(state.progress.Get(sim->PortName()), 100);
    EXPECT_GT(polls, 0u);
    // More than half the polls' records were dropped on top of the earlier losses, which shows the
    // copies were discarded rather than waited for.
    EXPECT_GT(standard_output.Lost(), lost_before + polls / 2);
    EXPECT_TRUE(emitter->Events().empty());
    ::close(ends[0]);  // the blocked write fails now, so the console can end
  }
  ::close(ends[1]);
  // Removes the temporary log folder and the files the logger wrote into it.
  std::filesystem::remove_all(logs);
}

TEST(ServiceTest, PageRoundTripDiscoversUpgradesPollsAndClears) {
  test::LogCapture log;
  AppState state;
  test::FixedPortList ports;
  test::ThreadRuntime runtime;
  auto emitter = std::make_shared<test::RecordingEmitter>();
  PortMemory memory;
  // Runs the get_serial_ports command the host dispatches; it is passed to the host next to the
  // runtime.
  OrderedTaskThread discovery;
  CommandHost host{&state, emitter, runtime, discovery, ports, memory, ShortLink()};
  // Dispatches one command, waits up to kWait for its answer, and returns the answer as JSON text,
  // or an empty string if none came.
  auto call = [&](std::string name, Json args) {
    test::AnswerBox box;
    EXPECT_TRUE(dispatch_command(CommandCall(name, std::move(args), box.MakeResponder()), host));
    auto answer = box.Wait(kWait);
    EXPECT_TRUE(answer && answer->resolved) << name << ": " << (answer ? answer->error : "none");
    return answer ? JsonText(answer->value) : std::string();
  };

  auto sim = StartSimulator(WithId("31337"));
  ASSERT_TRUE(sim);
  const std::string port = sim->PortName();
  ports.Set({BeltpackEntry(port)});
  EXPECT_EQ(call("get_serial_ports", Json::object()),
            "[{\"id\":\"31337\",\"name\":\"" + port + "\"}]");

  TempFile file(UpgradeFileBytes(2000));
  // start_upgrade answers null as soon as the workers start; completion is awaited through the
  // log.
  EXPECT_EQ(call("start_upgrade", {{"ports", {port}}, {"fwFilePath", file.Path()}}), "null");
  ASSERT_TRUE(log.WaitFor("Upgrade Complete for " + port, kWait));
  EXPECT_EQ(call("get_progress", {{"port", port}}), "100");
  // Clearing answers true, and the next poll reads 0.
  EXPECT_EQ(call("clear_progress", {{"port", port}}), "true");
  EXPECT_EQ(call("get_progress", {{"port", port}}), "0");
  // Stopping a port whose upgrade has already finished still answers null.
  EXPECT_EQ(call("stop_upgrade", {{"port", port}}), "null");
  // None of the polls logged a "No progress for port" record.
  EXPECT_EQ(log.CountStartingWith("No progress for port"), 0u);
  EXPECT_EQ(sim->Record().image, file.Contents());
}

}  // namespace
}  // namespace kvu
