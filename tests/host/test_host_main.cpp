// The application composed for tests: the same start-up, shell and service, with beltpacks
// listed in a file, a scripted file dialog, a recorded opener and a log folder of the test's.
//
//   kvu_test_host [--ports-file F] [--dialog-file F] [--opened-file F] [--log-dir D]
//                 [--resource-dir D] [--fail-context] [--echo-object] [--window NAME=VALUE]...
//
// --window changes one setting of the window: a yes/no setting by "true" or "false", a size
// or place by a number, the title by its text.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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
  std::vector<std::string> window_settings;
};

using kvu::config::WindowConfig;

// Sets one "name=value" setting of `window`; false for a name or value it does not know.
bool SetWindowSetting(WindowConfig& window, const std::string& setting) {
  static const std::map<std::string_view, bool WindowConfig::*> kSwitches = {
      {"centered", &WindowConfig::centered},
      {"create_at_start", &WindowConfig::create_at_start},
      {"visible", &WindowConfig::visible},
      {"focused", &WindowConfig::focused},
      {"resizable", &WindowConfig::resizable},
      {"maximizable", &WindowConfig::maximizable},
      {"minimizable", &WindowConfig::minimizable},
      {"closable", &WindowConfig::closable},
      {"decorations", &WindowConfig::decorations},
      {"shadow", &WindowConfig::shadow},
      {"fullscreen", &WindowConfig::fullscreen},
      {"maximized", &WindowConfig::maximized},
      {"transparent", &WindowConfig::transparent},
      {"always_on_top", &WindowConfig::always_on_top},
      {"always_on_bottom", &WindowConfig::always_on_bottom},
      {"skip_taskbar", &WindowConfig::skip_taskbar},
      {"zoom_hotkeys_enabled", &WindowConfig::zoom_hotkeys_enabled},
      {"incognito", &WindowConfig::incognito},
  };
  static const std::map<std::string_view, double WindowConfig::*> kSizes = {
      {"inner_width", &WindowConfig::inner_width},
      {"inner_height", &WindowConfig::inner_height},
  };
  static const std::map<std::string_view, std::optional<double> WindowConfig::*> kLimits = {
      {"x", &WindowConfig::x},
      {"y", &WindowConfig::y},
      {"min_width", &WindowConfig::min_width},
      {"min_height", &WindowConfig::min_height},
      {"max_width", &WindowConfig::max_width},
      {"max_height", &WindowConfig::max_height},
  };
  const std::size_t equals = setting.find('=');
  if (equals == std::string::npos) return false;
  const std::string_view name = std::string_view(setting).substr(0, equals);
  const std::string value = setting.substr(equals + 1);
  if (name == "title") {
    window.title = value;
    return true;
  }
  if (auto found = kSwitches.find(name); found != kSwitches.end()) {
    if (value != "true" && value != "false") return false;
    window.*(found->second) = value == "true";
    return true;
  }
  char* end = nullptr;
  const double number = std::strtod(value.c_str(), &end);
  if (value.empty() || *end != '\0') return false;
  if (auto found = kSizes.find(name); found != kSizes.end()) {
    window.*(found->second) = number;
    return true;
  }
  if (auto found = kLimits.find(name); found != kLimits.end()) {
    window.*(found->second) = number;
    return true;
  }
  return false;
}

std::optional<HostOptions> ParseOptions(int argc, char** argv) {
  HostOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--fail-context" || option == "--echo-object") {
      (option == "--fail-context" ? options.fail_context : options.echo_object) = true;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    if (option == "--window") {
      options.window_settings.emplace_back(argv[++i]);
      continue;
    }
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
                 "[--resource-dir D] [--fail-context] [--echo-object] [--window NAME=VALUE]...\n",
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
    kvu::config::AppContext context = kvu::config::build_app_context();
    for (const std::string& setting : options->window_settings) {
      if (!SetWindowSetting(context.windows.front(), setting)) {
        throw std::runtime_error("unknown window setting " + setting);
      }
    }
    return context;
  };
  parts.log = std::make_shared<kvu::ApplicationLog>(options->log_dir);
  // Lives to the end of the process, as the system's port list does.
  auto* beltpacks = new kvu::test::ListedBeltpacks(
      options->ports_file.value_or(std::filesystem::path("/nonexistent")));
  parts.beltpacks = [beltpacks] { return kvu::BeltpackAccess{*beltpacks, kvu::SystemLink()}; };
  kvu::EndProcess(kvu::RunStartup(parts));
}
