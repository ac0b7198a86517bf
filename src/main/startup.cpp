#include "main/startup.h"

#include <fmt/format.h>

#include <exception>
#include <optional>

#include "main/app_state.h"
#include "main/named_thread.h"
#include "main/process_setup.h"

namespace kvu {
namespace {

// Standard error is all there is before the log exists; a failed report changes nothing.
int Fail(const StartupParts& parts, std::FILE* errors, std::string_view report) {
  fmt::print(errors, "{}\n", report);
  std::fflush(errors);
  parts.end_process(kStartupFailedExitCode);
  return kStartupFailedExitCode;
}

}  // namespace

int RunStartup(const StartupParts& parts, std::FILE* errors) {
  // Before anything else, while this is the only thread.
  auto state = std::make_shared<AppState>();

  std::unique_ptr<AppShell> shell = parts.begin_application();
  shell->RegisterService(ShellService::Opener);
  shell->RegisterService(ShellService::Dialog);
  shell->RegisterService(ShellService::FileSystem);
  shell->RegisterService(ShellService::Shell);
  shell->RegisterService(ShellService::Log, parts.log);
  shell->Manage(std::move(state));
  shell->InstallCommandHandler(MakeCommandHandler(
      std::make_shared<UpdaterService>(shell->Emitter(), shell->Runtime(), parts.beltpacks())));

  std::optional<config::AppContext> context;
  bool context_failed = false;
  auto started = RunOnThreadAndJoin(std::string(kContextThreadName), kContextThreadStackSize, [&] {
    try {
      context.emplace(parts.build_context());
    } catch (...) {
      context_failed = true;
    }
  });
  if (!started) {
    return Fail(parts, errors,
                fmt::format("unable to create thread with 8MiB stack: {}", started.error()));
  }
  if (context_failed || !context) {
    return Fail(parts, errors, "The application context failed during its creation.");
  }

  const auto run_failed = [&parts, errors](std::string_view description) {
    return Fail(parts, errors, fmt::format("error while running the application: {}", description));
  };
  const FatalFailure fatal = [&](std::string_view description) {
    EndProcess(run_failed(description));
  };
  if (auto built = shell->Build(*std::move(context), fatal); !built) {
    return run_failed(built.error());
  }
  const int code = shell->Run();
  // Upgrade threads, a probe on the discovery thread and tasks of the runtime may still be at
  // work, using the shell, the service and the state: the process ends here with all of them
  // alive, and waits for none.
  parts.end_process(code);
  return code;
}

}  // namespace kvu
