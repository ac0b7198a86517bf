// Whole-run figures of the upgrade procedure against simulated beltpacks on pseudo-terminals.
// Prints one "name value unit" line per figure.
//
//   upgrade_wire_efficiency        ideal time / measured time of one paced upgrade
//   upgrade_parallel8_slowdown     slowest of eight paced upgrades at once / one alone
//   upgrade_frame_rate_ratio       data frames per second of DoUpgrade / of a bare ping-pong
//   upgrade_peak_rss_per_upgrade_mib  peak memory of eight parallel 4 MiB upgrades, per upgrade
//   upgrade_unread_stdout_slowdown time of an upgrade printing to a full pipe nobody reads /
//                                  of the same upgrade printing to memory

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/figures.h"
#include "common/console.h"
#include "dravonel_serial/upgrade.h"
#include "support/beltpack_simulator.h"
#include "support/recording_console.h"
#include "support/upgrade_files.h"

extern char** environ;

namespace kvu::bench {
namespace {

using test::BeltpackSimulator;
using test::SimulatorConfig;

constexpr std::uint32_t kBaud = 115200;
constexpr unsigned kProgressEvery = 16;
constexpr int kParallel = 8;

std::unique_ptr<BeltpackSimulator> StartSimulator(std::uint32_t baud) {
  SimulatorConfig config = SimulatorConfig::GoodUpgrade(kProgressEvery);
  config.pacing.baud_rate = baud;
  auto sim = BeltpackSimulator::Start(std::move(config));
  if (!sim) Fail("simulator: " + sim.error());
  return std::move(*sim);
}

struct UpgradeRun {
  double seconds = 0;
  test::SimulatorRecord record;
};

UpgradeRun RunUpgrade(BeltpackSimulator& sim, const std::string& path, const Link& link) {
  ProgressMap progress;
  StopFlags stop_flags;
  const auto start = Clock::now();
  auto result = DoUpgrade(sim.PortName(), path, progress, stop_flags, link);
  const double seconds = Seconds(Clock::now() - start);
  if (!result) Fail("upgrade of " + sim.PortName() + " failed: " + result.error());
  return {seconds, sim.Record()};
}

// Upgrades every simulator at once, one thread each; gives each run.
std::vector<UpgradeRun> RunParallel(std::vector<std::unique_ptr<BeltpackSimulator>>& sims,
                                    const std::string& path, const Link& link) {
  std::vector<UpgradeRun> runs(sims.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < sims.size(); ++i) {
    threads.emplace_back([&, i] { runs[i] = RunUpgrade(*sims[i], path, link); });
  }
  for (auto& t : threads) t.join();
  return runs;
}

double WireSeconds(const test::SimulatorRecord& r) {
  return static_cast<double>(r.bytes_received + r.bytes_sent) * 10.0 / kBaud;
}

// The silences the procedure waits for by design: ClearBuffer's drain and the drain after
// "binarymode", one full timeout each.
double FixedSilences(const LinkTimeouts& t) {
  return Seconds(t.clear_buffer) + Seconds(t.binarymode_drain);
}

// A bare stop-and-wait exchange over a pty with the frame sizes of an upgrade of `file_size`
// bytes: the application side writes a data frame and reads an 11-byte answer. With
// `poll_waits` both sides wait in poll() on non-blocking descriptors, as any port that
// bounds its reads with a timeout must; without, they block in read().
double PingPongFramesPerSecond(std::size_t file_size, bool poll_waits) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) Fail("openpty");
  termios raw{};
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);
  if (poll_waits) {
    raw.c_cc[VMIN] = 0;
    fcntl(master, F_SETFL, O_NONBLOCK);
    fcntl(slave, F_SETFL, O_NONBLOCK);
  }
  tcsetattr(slave, TCSANOW, &raw);

  std::vector<std::size_t> sizes;
  for (std::size_t left = file_size; left > 0;) {
    const std::size_t n = std::min<std::size_t>(left, 227);
    sizes.push_back(14 + n);
    left -= n;
  }
  auto wait = [poll_waits](int fd, short events) {
    if (!poll_waits) return;
    pollfd p{fd, events, 0};
    ::poll(&p, 1, 1000);
  };
  auto read_full = [&](int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      const ssize_t got = read(fd, p, n);
      if (got > 0) {
        p += got;
        n -= static_cast<std::size_t>(got);
      } else if (got < 0 && errno != EAGAIN) {
        Fail("ping-pong read");
      } else if (poll_waits) {
        wait(fd, POLLIN);
      } else {
        Fail("ping-pong read");
      }
    }
  };
  auto write_full = [&](int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      const ssize_t put = write(fd, p, n);
      if (put > 0) {
        p += put;
        n -= static_cast<std::size_t>(put);
      } else if (put < 0 && errno == EAGAIN) {
        wait(fd, POLLOUT);
      } else {
        Fail("ping-pong write");
      }
    }
  };

  std::thread peer([&] {
    std::uint8_t buffer[256];
    const std::uint8_t answer[11] = {0x7B, 1, 1, 0, 3, 1, 1, 0, 0, 0, 0};
    for (std::size_t size : sizes) {
      read_full(master, buffer, size);
      write_full(master, answer, sizeof answer);
    }
  });
  std::vector<std::uint8_t> frame(241, 0x5A);
  std::uint8_t answer[11];
  const auto start = Clock::now();
  for (std::size_t size : sizes) {
    write_full(slave, frame.data(), size);
    read_full(slave, answer, sizeof answer);
  }
  const double seconds = Seconds(Clock::now() - start);
  peer.join();
  close(slave);
  close(master);
  return static_cast<double>(sizes.size()) / seconds;
}

long ReadStatusKib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t key_len = std::strlen(key);
  while (std::getline(status, line)) {
    if (line.compare(0, key_len, key) == 0) return std::atol(line.c_str() + key_len);
  }
  return -1;
}

// The memory figure runs in a child process that holds only the upgrades, not the
// simulators and their records: argv = --rss-child FILE PORT...
int RssChild(int argc, char** argv) {
  const std::string path = argv[2];
  const long baseline_kib = ReadStatusKib("VmRSS:");
  std::vector<std::thread> threads;
  std::vector<std::string> errors(static_cast<std::size_t>(argc - 3));
  LinkTimeouts timeouts;
  timeouts.clear_buffer = std::chrono::milliseconds(50);
  timeouts.binarymode_drain = std::chrono::milliseconds(50);
  test::RecordingConsole console;
  const Link link{serial::SystemPorts(), timeouts, console};
  for (int i = 3; i < argc; ++i) {
    threads.emplace_back([&, i] {
      ProgressMap progress;
      StopFlags stop_flags;
      auto r = DoUpgrade(argv[i], path, progress, stop_flags, link);
      if (!r) errors[static_cast<std::size_t>(i - 3)] = r.error();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& e : errors) {
    if (!e.empty()) Fail("rss child upgrade: " + e);
  }
  const long peak_kib = ReadStatusKib("VmHWM:");
  std::printf("%ld %ld\n", baseline_kib, peak_kib);
  return 0;
}

double PeakRssPerUpgradeMib(const std::string& path) {
  std::vector<std::unique_ptr<BeltpackSimulator>> sims;
  for (int i = 0; i < kParallel; ++i) sims.push_back(StartSimulator(0));

  int out[2];
  if (pipe(out) != 0) Fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // The child prints its figures last, so read everything and take the final line.
  std::vector<std::string> args = {"/proc/self/exe", "--rss-child", path};
  for (auto& s : sims) args.push_back(s->PortName());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ) != 0) {
    Fail("posix_spawn");
  }
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("rss child failed");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const std::string last = text.substr(text.find_last_of('\n') + 1);
  long baseline_kib = 0, peak_kib = 0;
  if (std::sscanf(last.c_str(), "%ld %ld", &baseline_kib, &peak_kib) != 2) Fail("rss output");
  for (auto& s : sims) {
    if (s->Record().image.size() != std::filesystem::file_size(path)) Fail("rss image mismatch");
  }
  return static_cast<double>(peak_kib - baseline_kib) / 1024.0 / kParallel;
}

// The same upgrade printing to a pipe that nobody reads, filled before it starts, as standard
// output is when the parent never drains it.
double UnreadPipeSeconds(BeltpackSimulator& sim, const std::string& path,
                         const LinkTimeouts& timeouts) {
  int ends[2];
  if (pipe(ends) != 0) Fail("pipe");
  double seconds = 0;
  {
    QueuedConsole unread(ends[1], 4096);
    const std::string filler(1024, 'x');
    while (unread.Drain(std::chrono::milliseconds(50))) {
      for (int i = 0; i < 80; ++i) unread.Write(filler);
    }
    // ...and its queue too, so the upgrade's lines meet a console that takes nothing.
    for (const std::uint64_t before = unread.Lost(); unread.Lost() == before;) {
      unread.Write(filler);
    }
    const std::uint64_t lost = unread.Lost();
    seconds = RunUpgrade(sim, path, Link{serial::SystemPorts(), timeouts, unread}).seconds;
    if (unread.Lost() == lost) Fail("the unread pipe took the upgrade's lines");
    close(ends[0]);  // the blocked write fails, so the console can end
  }
  close(ends[1]);
  return seconds;
}

// `only`, when given, picks one group: wire (efficiency and parallel slowdown), rate, stdout or
// rss.
int Main(std::string_view only) {
  auto wanted = [&](std::string_view group) { return only.empty() || only == group; };
  Figures figures;
  const test::TempFile small_file(test::UpgradeFileBytes(256 * 1024));
  const test::TempFile large_file(test::UpgradeFileBytes(4 * 1024 * 1024));
  const std::string& small = small_file.Path();
  const std::string& large = large_file.Path();
  test::RecordingConsole console;
  const Link real_link{serial::SystemPorts(), LinkTimeouts{}, console};

  if (wanted("wire")) {
    auto sim = StartSimulator(kBaud);
    const UpgradeRun alone = RunUpgrade(*sim, small, real_link);
    const double ideal = WireSeconds(alone.record) + FixedSilences(real_link.timeouts);
    figures.Add("upgrade_wire_efficiency", ideal / alone.seconds, "ratio");

    std::vector<std::unique_ptr<BeltpackSimulator>> sims;
    for (int i = 0; i < kParallel; ++i) sims.push_back(StartSimulator(kBaud));
    double slowest = 0;
    for (const auto& run : RunParallel(sims, small, real_link)) {
      slowest = std::max(slowest, run.seconds);
    }
    figures.Add("upgrade_parallel8_slowdown", slowest / alone.seconds, "ratio");
  }

  if (wanted("rate")) {
    LinkTimeouts fast;
    fast.clear_buffer = std::chrono::milliseconds(20);
    fast.binarymode_drain = std::chrono::milliseconds(20);
    const Link fast_link{serial::SystemPorts(), fast, console};
    auto sim = StartSimulator(0);
    const UpgradeRun run = RunUpgrade(*sim, large, fast_link);
    if (console.Text().find("Received ACK resp FrameGenericResponse {") == std::string::npos) {
      Fail("the upgrade printed no acknowledgement");
    }
    const double frames = static_cast<double>(run.record.data_frames.size());
    const double upgrade_fps = frames / (run.seconds - FixedSilences(fast));
    const auto size = std::filesystem::file_size(large);
    const double ping_pong_fps = PingPongFramesPerSecond(size, false);
    const double polled_ping_pong_fps = PingPongFramesPerSecond(size, true);
    figures.Add("upgrade_frame_rate_ratio", upgrade_fps / ping_pong_fps, "ratio");
    figures.Add("upgrade_frame_rate_ratio_to_polled", upgrade_fps / polled_ping_pong_fps, "ratio");
    figures.Add("upgrade_frames_per_second", upgrade_fps, "frames/s");
    figures.Add("pty_ping_pong_frames_per_second", ping_pong_fps, "frames/s");
    figures.Add("pty_polled_ping_pong_frames_per_second", polled_ping_pong_fps, "frames/s");
  }

  if (wanted("stdout")) {
    LinkTimeouts fast;
    fast.clear_buffer = std::chrono::milliseconds(20);
    fast.binarymode_drain = std::chrono::milliseconds(20);
    auto sim = StartSimulator(0);
    const Link to_memory{serial::SystemPorts(), fast, console};
    // Runs to memory before and after, so that a warm-up favours neither side.
    const double before = RunUpgrade(*sim, small, to_memory).seconds;
    const double unread = UnreadPipeSeconds(*sim, small, fast);
    const double after = RunUpgrade(*sim, small, to_memory).seconds;
    figures.Add("upgrade_unread_stdout_slowdown", unread / std::min(before, after), "ratio");
  }

  if (wanted("rss")) {
    figures.Add("upgrade_peak_rss_per_upgrade_mib", PeakRssPerUpgradeMib(large), "MiB");
  }
  return 0;
}

}  // namespace
}  // namespace kvu::bench

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "--rss-child") {
    return kvu::bench::RssChild(argc, argv);
  }
  return kvu::bench::Main(argc >= 2 ? argv[1] : "");
}
