// The application composed for tests: the same start-up, shell and service, with beltpacks
// listed in a file, a scripted file dialog, a recorded opener and a log folder of the test's.
//
//   kvu_test_host [--ports-file F] [--dialog-file F] [--opened-file F] [--log-dir D]
//                 [--resource-dir D] [--fail-context] [--echo-object]

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "config/app_context.h"
#include "main/application_log.h"
#include "main/process_setup.h"
#include "main/startup.h"
#include "platform/shell/qt_shell.h"
#include "scripted_desktop.h"

namespace {

struct HostOptions {
  std::optional<std::filesystem::path> ports_file;
  std::optional<std::filesystem::path> dialog_file;
  std::optional<std::filesystem::path> opened_file;
  std::optional<std::filesystem::path> log_dir;
  std::optional<std::filesystem::path> resource_dir;
  bool fail_context = false;
  bool echo_object = false;
};

std::optional<HostOptions> ParseOptions(int argc, char** argv) {
  HostOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--fail-context" || option == "--echo-object") {
      (option == "--fail-context" ? options.fail_context : options.echo_object) = true;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    const std::filesystem::path value = argv[++i];
    if (option == "--ports-file") {
      options.ports_file = value;
    } else if (option == "--dialog-file") {
      options.dialog_file = value;
    } else if (option == "--opened-file") {
      options.opened_file = value;
    } else if (option == "--log-dir") {
      options.log_dir = value;
    } else if (option == "--resource-dir") {
      options.resource_dir = value;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// Closing the window must end the process without running its exit-time destructors or
// handlers, which would pull objects from under upgrade threads that are still going: each of
// these says so on standard error when it runs.
struct ExitTimeMarker {
  ~ExitTimeMarker() { std::fputs("kvu_test_host: exit-time destructors ran\n", stderr); }
};
const ExitTimeMarker kExitTimeMarker;

void ExitHandlerMarker() {
  std::fputs("kvu_test_host: exit handlers ran\n", stderr);
}

}  // namespace

int main(int argc, char** argv) {
  kvu::PrepareProcess();
  std::atexit(ExitHandlerMarker);
  std::at_quick_exit(ExitHandlerMarker);
  const std::optional<HostOptions> options = ParseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: %s [--ports-file F] [--dialog-file F] [--opened-file F] [--log-dir D] "
                 "[--resource-dir D] [--fail-context] [--echo-object]\n",
                 argv[0]);
    kvu::EndProcess(2);
  }

  kvu::StartupParts parts;
  parts.begin_application = [&] {
    kvu::shell::QtShellOptions shell;
    shell.desktop =
        std::make_unique<kvu::test::ScriptedDesktop>(options->dialog_file, options->opened_file);
    shell.resource_dir = options->resource_dir;
    shell.echo_object = options->echo_object;
    return kvu::shell::MakeQtShell(std::move(shell));
  };
  parts.build_context = [&]() -> kvu::config::AppContext {
    if (options->fail_context) throw std::runtime_error("context refused by the test");
    return kvu::config::build_app_context();
  };
  parts.log = std::make_shared<kvu::ApplicationLog>(options->log_dir);
  // Lives to the end of the process, as the system's port list does.
  auto* beltpacks = new kvu::test::ListedBeltpacks(
      options->ports_file.value_or(std::filesystem::path("/nonexistent")));
  parts.beltpacks = [beltpacks] { return kvu::BeltpackAccess{*beltpacks, kvu::SystemLink()}; };
  kvu::EndProcess(kvu::RunStartup(parts));
}
