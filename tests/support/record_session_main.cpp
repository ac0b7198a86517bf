// kvu_record_session PORT UPGRADE_FILE OUT
// kvu_record_session --simulated OUT
// Runs one upgrade with the product's timeouts through a recording port layer and writes the
// session to OUT, for a replay test: on PORT with UPGRADE_FILE (a real beltpack), or on a
// simulated beltpack with the test upgrade file of kRecordedFileSize bytes.

#include <cstdio>
#include <fstream>
#include <string>

#include "dravonel_serial/upgrade.h"
#include "support/beltpack_simulator.h"
#include "support/port_session.h"
#include "support/recorded_upgrade.h"
#include "support/upgrade_files.h"

namespace {

int Record(const std::string& port, const std::string& path, const std::string& out) {
  kvu::test::RecordingPorts recording(kvu::serial::SystemPorts());
  kvu::ProgressMap progress;
  kvu::StopFlags stop_flags;
  const auto result =
      kvu::DoUpgrade(port, path, progress, stop_flags, kvu::Link{recording, kvu::LinkTimeouts{}});
  std::printf("upgrade: %s\n", result ? "complete" : result.error().c_str());
  std::ofstream file(out, std::ios::binary);
  file << kvu::test::SaveSession(recording.Session());
  if (!file) {
    std::fprintf(stderr, "cannot write %s\n", out.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--simulated") {
    auto sim = kvu::test::BeltpackSimulator::Start(kvu::test::RecordedSimulatorConfig());
    if (!sim) {
      std::fprintf(stderr, "%s\n", sim.error().c_str());
      return 1;
    }
    const kvu::test::TempFile file(kvu::test::UpgradeFileBytes(kvu::test::kRecordedFileSize));
    return Record((*sim)->PortName(), file.Path(), argv[2]);
  }
  if (argc == 4) return Record(argv[1], argv[2], argv[3]);
  std::fprintf(stderr,
               "usage: kvu_record_session PORT UPGRADE_FILE OUT\n"
               "       kvu_record_session --simulated OUT\n");
  return 2;
}
