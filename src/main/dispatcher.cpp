#include "main/dispatcher.h"

#include <fmt/format.h>

#include "main/call_arguments.h"

namespace kvu {
namespace {

enum class Command { GetProgress, StopUpgrade, StartUpgrade, ClearProgress, GetSerialPorts };

std::optional<Command> Recognise(std::string_view name) {
  // By length first, then the whole name byte for byte.
  switch (name.size()) {
    case 12:
      if (name == "get_progress") return Command::GetProgress;
      if (name == "stop_upgrade") return Command::StopUpgrade;
      break;
    case 13:
      if (name == "start_upgrade") return Command::StartUpgrade;
      break;
    case 14:
      if (name == "clear_progress") return Command::ClearProgress;
      break;
    case 16:
      if (name == "get_serial_ports") return Command::GetSerialPorts;
      break;
    default:
      break;
  }
  return std::nullopt;
}

std::string StateMissing(const CommandCall& call) {
  return fmt::format("command `{}` needs the application state, which is not managed", call.Name());
}

// What a spawned command needs, copied out of the host so the task holds nothing of the
// caller's.
struct TaskContext {
  const AppState* state;
  std::shared_ptr<EventEmitter> app;
  Link link;
  const PortMemory* port_memory;
};

tl::expected<Json, std::string> RunBody(const CommandCall& call, const TaskContext& context,
                                        Command command) {
  if (context.state == nullptr) return tl::make_unexpected(StateMissing(call));
  const AppState& state = *context.state;
  if (command == Command::StartUpgrade) {
    const CallArguments args(call.Name(), call.Args());
    auto ports = args.TextList("ports");
    if (!ports) return tl::make_unexpected(ports.error());
    auto path = args.Text("fwFilePath");
    if (!path) return tl::make_unexpected(path.error());
    start_upgrade(state, context.app, *context.port_memory, *ports, *path, context.link);
    return Json(nullptr);
  }
  auto port = CallArguments(call.Name(), call.Args()).Text("port");
  if (!port) return tl::make_unexpected(port.error());
  if (command == Command::GetProgress) return Json(get_progress(state, *port));
  return Json(clear_progress(state, *port));
}

void Answer(CommandCall& call, const tl::expected<Json, std::string>& result) {
  if (result) {
    std::move(call).Resolve(*result);
  } else {
    std::move(call).Reject(result.error());
  }
}

// A body that throws (out of memory, most likely) still gives the page its one answer.
template <typename Body>
tl::expected<Json, std::string> Guarded(const CommandCall& call, Body&& body) {
  try {
    return body();
  } catch (const std::exception& failure) {
    return tl::make_unexpected(fmt::format("command `{}` failed: {}", call.Name(), failure.what()));
  } catch (...) {
    return tl::make_unexpected(fmt::format("command `{}` failed", call.Name()));
  }
}

// The three commands that run as tasks take what they need inside the task.
void RunTask(CommandCall& call, const TaskContext& context, Command command) {
  Answer(call, Guarded(call, [&] { return RunBody(call, context, command); }));
}

tl::expected<Json, std::string> StopUpgradeCall(const CommandCall& call, const CommandHost& host) {
  if (host.state == nullptr) return tl::make_unexpected(StateMissing(call));
  auto port = CallArguments(call.Name(), call.Args()).Text("port");
  if (!port) return tl::make_unexpected(port.error());
  auto stopped = stop_upgrade(host.state->stop_flags, *port);
  if (!stopped) return tl::make_unexpected(stopped.error());
  return Json(nullptr);
}

}  // namespace

void CommandCall::Resolve(const Json& value) && {
  auto responder = std::move(responder_);
  if (responder) responder->Resolve(value);
}

void CommandCall::Reject(const std::string& error) && {
  auto responder = std::move(responder_);
  if (responder) responder->Reject(error);
}

bool dispatch_command(CommandCall&& call, CommandHost& host) {
  std::optional<Command> command = Recognise(call.Name());
  if (!command) return false;

  if (*command == Command::StopUpgrade) {
    // Only a flag under a lock: answered before dispatch returns.
    CommandCall taken = std::move(call);
    Answer(taken, Guarded(taken, [&] { return StopUpgradeCall(taken, host); }));
    return true;
  }

  // The task owns the call; std::function needs a copyable callable.
  auto shared_call = std::make_shared<CommandCall>(std::move(call));
  if (*command == Command::GetSerialPorts) {
    // A probe can take seconds: it runs on the discovery thread, behind earlier calls only.
    host.discovery.Spawn(
        [shared_call, &memory = host.port_memory, &enumerator = host.enumerator, link = host.link] {
          CommandCall& taken = *shared_call;
          Answer(taken, Guarded(taken, [&]() -> tl::expected<Json, std::string> {
                   auto ports = get_serial_ports(memory, enumerator, link);
                   if (!ports) return tl::make_unexpected(ports.error());
                   return PortsToJson(*ports);
                 }));
        });
    return true;
  }
  host.runtime.Spawn([shared_call,
                      context = TaskContext{host.state, host.app, host.link, &host.port_memory},
                      which = *command] { RunTask(*shared_call, context, which); });
  return true;
}

}  // namespace kvu
