// kvu_beltpack_sim [--id ID] [--progress-every K] [--baud B] [--refuse-frame N]
//                  [--fall-silent-after-frame N] [--hang-up-after-frame N]
//                  [--text-mode silent|chatter]
// Plays one beltpack on a pseudo-terminal, prints its path and runs until Ctrl-C.
//
//   --refuse-frame N              data frame N is refused (ack_nack 2, reason 0x001A)
//   --fall-silent-after-frame N   data frame N and everything after it go unanswered; the
//                                 line stays open
//   --hang-up-after-frame N       once data frame N has arrived the line is closed, as an
//                                 unplugged cable does; "hung up" is printed then
//   --text-mode silent            nothing is answered in text mode, as a beltpack that is
//                                 switched off: a probe waits out its timeouts
//   --text-mode chatter           after the wake text, a dot every 20 ms until the line
//                                 closes: a probe reads until its bounds end it

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/beltpack_simulator.h"

namespace {

void PrintSummary(const kvu::test::SimulatorRecord& record) {
  std::printf("wakes %u, start frames %zu, data frames %zu, image bytes %zu, complete %s\n",
              record.wake_count, record.start_frames.size(), record.data_frames.size(),
              record.image.size(), record.upgrade_complete_sent ? "yes" : "no");
  std::fflush(stdout);
}

unsigned FrameNumber(const char* text) {
  return static_cast<unsigned>(std::strtoul(text, nullptr, 10));
}

}  // namespace

int main(int argc, char** argv) {
  std::string id = "00123";
  unsigned progress_every = 1;
  unsigned long baud = 0;
  std::optional<unsigned> refuse_frame;
  std::optional<unsigned> silent_frame;
  std::optional<unsigned> hang_up_frame;
  std::string_view text_mode = "answer";
  bool usage = (argc % 2) == 0;
  for (int i = 1; i + 1 < argc && !usage; i += 2) {
    std::string_view option = argv[i];
    if (option == "--id") {
      id = argv[i + 1];
    } else if (option == "--progress-every") {
      progress_every = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    } else if (option == "--baud") {
      baud = std::strtoul(argv[i + 1], nullptr, 10);
    } else if (option == "--refuse-frame") {
      refuse_frame = FrameNumber(argv[i + 1]);
    } else if (option == "--fall-silent-after-frame") {
      silent_frame = FrameNumber(argv[i + 1]);
    } else if (option == "--hang-up-after-frame") {
      hang_up_frame = FrameNumber(argv[i + 1]);
    } else if (option == "--text-mode") {
      text_mode = argv[i + 1];
      usage = text_mode != "silent" && text_mode != "chatter";
    } else {
      usage = true;
    }
  }
  if (usage) {
    std::fprintf(stderr,
                 "usage: %s [--id ID] [--progress-every K] [--baud B] [--refuse-frame N] "
                 "[--fall-silent-after-frame N] [--hang-up-after-frame N] "
                 "[--text-mode silent|chatter]\n",
                 argv[0]);
    return 2;
  }

  // Blocked before the simulator's thread starts, so that only sigwait sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  namespace sim = kvu::test::sim;
  kvu::test::SimulatorConfig config = kvu::test::SimulatorConfig::GoodUpgrade(progress_every);
  config.text.boardconfig_reply = kvu::test::BoardconfigReply(id);
  config.pacing.baud_rate = static_cast<std::uint32_t>(baud);
  if (refuse_frame) {
    config.rules.push_back(kvu::test::RefuseData(*refuse_frame, sim::kIdUpgradeData, 2, 0x001A));
  }
  if (silent_frame) {
    config.rules.push_back(kvu::test::FallSilentAt(kvu::test::Trigger::OnDataFrame, *silent_frame));
  }
  if (text_mode == "silent") {
    config.text.wake_reply = kvu::test::TextReply::Silent();
    config.text.boardconfig_reply = kvu::test::TextReply::Silent();
  } else if (text_mode == "chatter") {
    config.rules.push_back(kvu::test::KeepTalkingAt(kvu::test::Trigger::AfterWake, {}));
  }
  auto simulator = kvu::test::BeltpackSimulator::Start(std::move(config));
  if (!simulator) {
    std::fprintf(stderr, "%s\n", simulator.error().c_str());
    return 1;
  }
  std::printf("%s\n", (*simulator)->PortName().c_str());
  std::fflush(stdout);

  std::unique_ptr<kvu::test::BeltpackSimulator> running = std::move(*simulator);
  std::optional<kvu::test::SimulatorRecord> at_hang_up;
  const auto hang_up_due = [&](const kvu::test::SimulatorRecord& record) {
    return hang_up_frame && record.data_frames.size() >= *hang_up_frame;
  };
  int received = 0;
  while (hang_up_frame && running) {
    // Wakes at every change of the record; the signals are looked at between waits.
    if (running->WaitUntil(hang_up_due, std::chrono::milliseconds(20))) {
      at_hang_up = running->Record();
      running.reset();  // closes the master: the slave side sees the hang-up
      std::printf("hung up\n");
      std::fflush(stdout);
      break;
    }
    const timespec now{0, 0};
    received = sigtimedwait(&signals, nullptr, &now);
    if (received > 0) break;
  }
  if (received <= 0) sigwait(&signals, &received);

  PrintSummary(running ? running->Record() : *at_hang_up);
  return 0;
}
