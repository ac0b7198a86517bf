// Whole-run figures of many upgrades at once against paced simulated beltpacks. Prints one
// "name value unit" line per figure.
//
//   upgrade_parallel32_slowdown        slowest of 32 paced upgrades at once / the faster of
//                                      one alone before and after
//   upgrade_parallel32_slowdown_2cores the same with the updater held to CPUs 0 and 1
//
// The upgrades run in a child process, the updater's side, through the product's worker
// body, link and standard output (to /dev/null); only that process is held to CPUs. The
// simulators, the beltpacks' side, stay in this process and keep off the updater's CPUs when
// it is held to two: real beltpacks bring processors of their own. Each run of the child
// reports, on descriptor 3, the seconds each port's upgrade took and the CPU time of the
// whole updater; the times and the CPU per upgrade go to standard error, to tell a cost that
// grows with the number of upgrades from a wire that is late.

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/figures.h"
#include "dravonel_serial/link.h"
#include "main/app_state.h"
#include "main/upgrade_workers.h"
#include "support/beltpack_simulator.h"
#include "support/service_fakes.h"
#include "support/upgrade_files.h"

extern char** environ;

namespace kvu::bench {
namespace {

using test::BeltpackSimulator;
using test::SimulatorConfig;

constexpr std::uint32_t kBaud = 115200;
constexpr unsigned kProgressEvery = 16;
constexpr int kParallel = 32;
constexpr int kResultFd = 3;
constexpr std::size_t kFileSize = 256 * 1024;

// The child's arguments: --upgrade-child CPUS FILE PORT..., CPUS "all" or a list like "0,1".
constexpr std::string_view kChildFlag = "--upgrade-child";
constexpr std::string_view kAllCpus = "all";

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

cpu_set_t Allowed() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) Fail("sched_getaffinity");
  return set;
}

cpu_set_t Parse(const std::string& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::stringstream list(cpus);
  for (std::string cpu; std::getline(list, cpu, ',');) CPU_SET(std::stoul(cpu), &set);
  return set;
}

// Of the calling thread; threads started afterwards inherit it.
void SetAffinity(const cpu_set_t& set) {
  if (sched_setaffinity(0, sizeof set, &set) != 0) Fail("sched_setaffinity");
}

// The beltpacks' side keeps off the updater's CPUs while the updater is held to them, so that
// the two compete only as they would on one computer with real beltpacks attached.
class SimulatorsAway {
 public:
  explicit SimulatorsAway(const std::string& updater_cpus) : before_(Allowed()) {
    if (updater_cpus == kAllCpus) return;
    const cpu_set_t updater = Parse(updater_cpus);
    cpu_set_t rest;
    CPU_XOR(&rest, &before_, &updater);
    CPU_AND(&rest, &rest, &before_);
    if (CPU_COUNT(&rest) > 0) SetAffinity(rest);
  }
  ~SimulatorsAway() { SetAffinity(before_); }
  SimulatorsAway(const SimulatorsAway&) = delete;
  SimulatorsAway& operator=(const SimulatorsAway&) = delete;

 private:
  const cpu_set_t before_;
};

// The updater's side: one worker per port, as start_upgrade starts them, all sharing one
// AppState; each is joined here only to time it.
int UpgradeChild(int argc, char** argv) {
  // Before any thread starts, so that every thread of the updater inherits the set.
  if (argv[2] != kAllCpus) SetAffinity(Parse(argv[2]));
  const std::string path = argv[3];
  AppState state;
  auto emitter = std::make_shared<test::RecordingEmitter>();
  const Link link = SystemLink();
  const double cpu_before = CpuSeconds();
  std::vector<double> seconds(static_cast<std::size_t>(argc - 4));
  std::vector<std::thread> workers;
  for (int i = 4; i < argc; ++i) {
    workers.emplace_back([&, i] {
      const auto start = Clock::now();
      run_port_upgrade(argv[i], path, state.progress, state.stop_flags, emitter,
                       PortCheck::DetectedBeltpack, link);
      seconds[static_cast<std::size_t>(i - 4)] = Seconds(Clock::now() - start);
    });
  }
  for (auto& worker : workers) worker.join();
  // A failed upgrade is the one outcome that sends the event.
  if (!emitter->Events().empty()) Fail("upgrade failed on " + emitter->Events()[0].payload);
  const double cpu = CpuSeconds() - cpu_before;
  std::string report;
  for (double s : seconds) report += std::to_string(s) + "\n";
  report += "cpu " + std::to_string(cpu) + "\n";
  if (write(kResultFd, report.data(), report.size()) != static_cast<ssize_t>(report.size())) {
    Fail("child report");
  }
  return 0;
}

std::unique_ptr<BeltpackSimulator> StartBeltpack() {
  SimulatorConfig config = SimulatorConfig::GoodUpgrade(kProgressEvery);
  config.pacing.baud_rate = kBaud;
  auto sim = BeltpackSimulator::Start(std::move(config));
  if (!sim) Fail("simulator: " + sim.error());
  return std::move(*sim);
}

struct ChildRun {
  std::vector<double> seconds;  // per port
  double cpu_seconds = 0;       // of the whole updater
};

// Upgrades every simulator at once in a child held to `cpus`; its standard output, where the
// link prints, goes to /dev/null.
ChildRun RunChild(const std::vector<std::unique_ptr<BeltpackSimulator>>& sims,
                  const std::string& path, const std::string& cpus) {
  int results[2];
  if (pipe2(results, O_CLOEXEC) != 0) Fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, results[1], kResultFd);
  std::vector<std::string> args = {"/proc/self/exe", std::string(kChildFlag), cpus, path};
  for (const auto& s : sims) args.push_back(s->PortName());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(results[1]);
  if (spawned != 0) {
    close(results[0]);
    Fail("posix_spawn");
  }
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(results[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(results[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("upgrade child failed");

  ChildRun run;
  std::stringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("cpu ", 0) == 0) {
      run.cpu_seconds = std::stod(line.substr(4));
    } else {
      run.seconds.push_back(std::stod(line));
    }
  }
  if (run.seconds.size() != sims.size()) Fail("upgrade child report");
  const auto size = std::filesystem::file_size(path);
  for (const auto& s : sims) {
    const test::SimulatorRecord record = s->Record();
    if (record.image.size() != size || !record.upgrade_complete_sent) {
      Fail("incomplete upgrade on " + s->PortName());
    }
  }
  return run;
}

// Slowest of kParallel upgrades at once against one alone, both with the updater on `cpus`.
// The one alone runs before and after, and the faster counts: a slow spell of the shared
// machine during the reference must not hide a slowdown.
double ParallelSlowdown(const std::string& path, const std::string& cpus) {
  const SimulatorsAway away(cpus);
  std::vector<std::unique_ptr<BeltpackSimulator>> one;
  one.push_back(StartBeltpack());
  std::vector<std::unique_ptr<BeltpackSimulator>> many;
  for (int i = 0; i < kParallel; ++i) many.push_back(StartBeltpack());

  const ChildRun before = RunChild(one, path, cpus);
  const ChildRun together = RunChild(many, path, cpus);
  const ChildRun after = RunChild(one, path, cpus);

  const double alone = std::min(before.seconds[0], after.seconds[0]);
  std::vector<double> times = together.seconds;
  std::sort(times.begin(), times.end());
  const double slowest = times.back();
  // A median close to the slowest says the whole machine was slow, not one upgrade.
  std::fprintf(stderr,
               "bench: updater on CPUs %s: alone %.3f s and %.3f s, %.3f s CPU; %d at once: "
               "median %.3f s, slowest %.3f s, %.3f s CPU each\n",
               cpus.c_str(), before.seconds[0], after.seconds[0], before.cpu_seconds, kParallel,
               times[times.size() / 2], slowest, together.cpu_seconds / kParallel);
  return slowest / alone;
}

int Main() {
  Figures figures;
  const test::TempFile file(test::UpgradeFileBytes(kFileSize));
  figures.Add("upgrade_parallel32_slowdown", ParallelSlowdown(file.Path(), std::string(kAllCpus)),
              "ratio");
  figures.Add("upgrade_parallel32_slowdown_2cores", ParallelSlowdown(file.Path(), "0,1"), "ratio");
  return 0;
}

}  // namespace
}  // namespace kvu::bench

int main(int argc, char** argv) {
  if (argc >= 5 && std::string_view(argv[1]) == kvu::bench::kChildFlag) {
    return kvu::bench::UpgradeChild(argc, argv);
  }
  return kvu::bench::Main();
}
