// The far end of the Windows protocol tests under Wine, run on the Linux side:
//
//   wine_beltpacks DOSDEVICES RECORDS
//
// plays each beltpack of wine_beltpacks.h on a pseudo-terminal of its own, links it into
// Wine's DOSDEVICES folder under its port's name (com43 and so on), keeps each one's record
// in RECORDS/<port>.record (written at the start and again after every close of the port),
// prints "ready" once all of that stands, and runs until SIGINT or SIGTERM, or until its
// parent ends. On the way out it removes its links.
//
// The Windows build makes it with the build machine's compiler (tests/windows/CMakeLists.txt).

#include "windows/wine_beltpacks.h"

#include <signal.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "support/beltpack_simulator.h"
#include "support/simulator_record_text.h"

namespace {

namespace fs = std::filesystem;
using kvu::test::BeltpackSimulator;

struct Played {
  std::string port;
  std::unique_ptr<BeltpackSimulator> simulator;
  fs::path link;
  fs::path record;
  unsigned saved_hangups = 0;
};

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool Save(Played& played) {
  const kvu::test::SimulatorRecord record = played.simulator->Record();
  if (auto saved = kvu::test::SaveRecordFile(record, played.record.string()); !saved) {
    std::fprintf(stderr, "%s\n", saved.error().c_str());
    return false;
  }
  played.saved_hangups = record.hangups;
  return true;
}

void RemoveLinks(const std::vector<Played>& all) {
  for (const Played& played : all) {
    std::error_code ignored;
    fs::remove(played.link, ignored);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DOSDEVICES RECORDS\n", argv[0]);
    return 2;
  }
  const fs::path dosdevices = argv[1];
  const fs::path records = argv[2];

  // Blocked before the simulators' threads start, so that only sigtimedwait sees them; a
  // parent that ends without a word ends this too.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() == 1) return 1;

  std::error_code error;
  fs::create_directories(records, error);
  if (error) {
    std::fprintf(stderr, "cannot create %s: %s\n", records.c_str(), error.message().c_str());
    return 1;
  }

  std::vector<Played> all;
  const auto fail = [&all](const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    RemoveLinks(all);
    return 1;
  };
  for (kvu::test::WineBeltpack& beltpack : kvu::test::WineBeltpacks()) {
    auto started = BeltpackSimulator::Start(std::move(beltpack.config));
    if (!started) return fail(beltpack.port + ": " + started.error());
    Played played{beltpack.port, std::move(*started), dosdevices / Lower(beltpack.port),
                  records / (beltpack.port + ".record")};
    fs::remove(played.link, error);
    fs::create_symlink(played.simulator->PortName(), played.link, error);
    if (error) return fail("cannot link " + played.link.string() + ": " + error.message());
    all.push_back(std::move(played));
    if (!Save(all.back())) return fail("cannot keep the record of " + beltpack.port);
  }
  std::printf("ready\n");
  std::fflush(stdout);

  // A record is written whenever its port has been closed again, which every test does
  // before it reads the record.
  const timespec pass{0, 20'000'000};
  while (sigtimedwait(&signals, nullptr, &pass) < 0) {
    for (Played& played : all) {
      // Looked at in place: the record holds the whole image.
      const bool closed = played.simulator->WaitUntil(
          [&](const kvu::test::SimulatorRecord& r) { return r.hangups != played.saved_hangups; },
          std::chrono::milliseconds(0));
      if (closed && !Save(played)) {
        return fail("cannot keep the record of " + played.port);
      }
    }
  }
  RemoveLinks(all);
  return 0;
}
