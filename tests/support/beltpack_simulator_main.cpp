// kvu_beltpack_sim [--id ID] [--progress-every K] [--baud B]
// Plays one beltpack on a pseudo-terminal, prints its path and runs until Ctrl-C.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/beltpack_simulator.h"

int main(int argc, char** argv) {
  std::string id = "00123";
  unsigned progress_every = 1;
  unsigned long baud = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view option = argv[i];
    if (option == "--id") {
      id = argv[i + 1];
    } else if (option == "--progress-every") {
      progress_every = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    } else if (option == "--baud") {
      baud = std::strtoul(argv[i + 1], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: %s [--id ID] [--progress-every K] [--baud B]\n", argv[0]);
      return 2;
    }
  }

  // Blocked before the simulator's thread starts, so that only sigwait sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  kvu::test::SimulatorConfig config = kvu::test::SimulatorConfig::GoodUpgrade(progress_every);
  config.text.boardconfig_reply = kvu::test::BoardconfigReply(id);
  config.pacing.baud_rate = static_cast<std::uint32_t>(baud);
  auto simulator = kvu::test::BeltpackSimulator::Start(std::move(config));
  if (!simulator) {
    std::fprintf(stderr, "%s\n", simulator.error().c_str());
    return 1;
  }
  std::printf("%s\n", (*simulator)->port_name().c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&signals, &signal);

  kvu::test::SimulatorRecord record = (*simulator)->record();
  std::printf("wakes %u, start frames %zu, data frames %zu, image bytes %zu, complete %s\n",
              record.wake_count, record.start_frames.size(), record.data_frames.size(),
              record.image.size(), record.upgrade_complete_sent ? "yes" : "no");
  return 0;
}
