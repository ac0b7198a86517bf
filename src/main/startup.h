#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <string_view>

#include "main/process_setup.h"
#include "main/shell_interfaces.h"
#include "main/updater_service.h"

namespace kvu {

inline constexpr std::size_t kContextThreadStackSize = 8 * 1024 * 1024;
inline constexpr int kStartupFailedExitCode = 101;
inline constexpr std::string_view kContextThreadName = "app context";

// How one process is composed: the production entry uses the shell on Qt, the system's
// ports and the standard log; the test host composes the same steps differently.
struct StartupParts {
  std::function<std::unique_ptr<AppShell>()> begin_application;
  std::function<config::AppContext()> build_context;
  std::shared_ptr<LogService> log;
  std::function<BeltpackAccess()> beltpacks = SystemBeltpackAccess;
  // Ends the process with its code, once the window has closed or the start has failed. Never
  // returns in the application; a test that only records the code gets it back from
  // RunStartup.
  std::function<void(int)> end_process = EndProcess;
};

// Creates the application state, registers the five services, hands the state to the shell,
// installs the command handler, builds the context on a thread of its own with an 8 MiB
// stack, builds the application and runs it. Then ends the process through `end_process`,
// with the shell and the service still alive: with the event loop's code once the window has
// closed, with 101 after a report on `errors` when the start fails.
int RunStartup(const StartupParts& parts, std::FILE* errors = stderr);

}  // namespace kvu
