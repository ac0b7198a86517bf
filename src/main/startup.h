#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <string_view>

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
};

// Creates the application state, registers the five services, hands the state to the shell,
// installs the command handler, builds the context on a thread of its own with an 8 MiB
// stack, builds the application and runs it. Gives the exit code: the event loop's once the
// window has closed, 101 after a report on `errors` when the start fails.
int RunStartup(const StartupParts& parts, std::FILE* errors = stderr);

}  // namespace kvu
