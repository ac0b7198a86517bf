#include "main/dispatcher.h"

#include <fmt/format.h>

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

std::string ArgumentError(const CommandCall& call, std::string_view key, std::string_view why) {
  return fmt::format("invalid argument `{}` of command `{}`: {}", key, call.name(), why);
}

const Json* FindArgument(const CommandCall& call, std::string_view key) {
  if (!call.args().is_object()) return nullptr;
  auto it = call.args().find(key);
  return it == call.args().end() ? nullptr : &*it;
}

tl::expected<const AppState*, std::string> ManagedState(const CommandCall& call,
                                                        const CommandHost& host) {
  if (host.state == nullptr) {
    return tl::make_unexpected(
        fmt::format("command `{}` needs the application state, which is not managed", call.name()));
  }
  return host.state;
}

// The three commands that run as tasks take what they need inside the task.
void RunTask(CommandCall& call, const CommandHost& host, Command command) {
  auto state = ManagedState(call, host);
  if (!state) return std::move(call).Reject(state.error());
  switch (command) {
    case Command::GetProgress: {
      auto port = TextArgument(call, "port");
      if (!port) return std::move(call).Reject(port.error());
      return std::move(call).Resolve(get_progress(**state, *port));
    }
    case Command::ClearProgress: {
      auto port = TextArgument(call, "port");
      if (!port) return std::move(call).Reject(port.error());
      return std::move(call).Resolve(clear_progress(**state, *port));
    }
    case Command::StartUpgrade: {
      auto ports = TextListArgument(call, "ports");
      if (!ports) return std::move(call).Reject(ports.error());
      auto path = TextArgument(call, "fwFilePath");
      if (!path) return std::move(call).Reject(path.error());
      start_upgrade(**state, host.app, *ports, *path, host.link);
      return std::move(call).Resolve(nullptr);
    }
    default:
      break;
  }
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

tl::expected<std::string, std::string> TextArgument(const CommandCall& call, std::string_view key) {
  const Json* value = FindArgument(call, key);
  if (value == nullptr) return tl::make_unexpected(ArgumentError(call, key, "missing"));
  if (!value->is_string()) {
    return tl::make_unexpected(
        ArgumentError(call, key, fmt::format("expected a string, found {}", value->type_name())));
  }
  return value->get<std::string>();
}

tl::expected<std::vector<std::string>, std::string> TextListArgument(const CommandCall& call,
                                                                     std::string_view key) {
  const Json* value = FindArgument(call, key);
  if (value == nullptr) return tl::make_unexpected(ArgumentError(call, key, "missing"));
  if (!value->is_array()) {
    return tl::make_unexpected(ArgumentError(
        call, key, fmt::format("expected a list of strings, found {}", value->type_name())));
  }
  std::vector<std::string> texts;
  texts.reserve(value->size());
  for (std::size_t i = 0; i < value->size(); ++i) {
    const Json& item = (*value)[i];
    if (!item.is_string()) {
      return tl::make_unexpected(ArgumentError(
          call, key,
          fmt::format("expected a list of strings, found {} at index {}", item.type_name(), i)));
    }
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

bool dispatch_command(CommandCall call, CommandHost& host) {
  std::optional<Command> command = Recognise(call.name());
  if (!command) return false;

  switch (*command) {
    case Command::GetSerialPorts: {
      auto ports = get_serial_ports(host.port_memory, host.enumerator, host.link);
      if (ports) {
        std::move(call).Resolve(PortsToJson(*ports));
      } else {
        std::move(call).Reject(ports.error());
      }
      return true;
    }
    case Command::StopUpgrade: {
      auto state = ManagedState(call, host);
      if (!state) {
        std::move(call).Reject(state.error());
        return true;
      }
      auto port = TextArgument(call, "port");
      if (!port) {
        std::move(call).Reject(port.error());
        return true;
      }
      auto stopped = stop_upgrade((*state)->stop_flags, *port);
      if (stopped) {
        std::move(call).Resolve(nullptr);
      } else {
        std::move(call).Reject(stopped.error());
      }
      return true;
    }
    case Command::GetProgress:
    case Command::ClearProgress:
    case Command::StartUpgrade:
      break;
  }

  // The task owns the call; std::function needs a copyable callable.
  auto shared_call = std::make_shared<CommandCall>(std::move(call));
  host.runtime.Spawn(
      [shared_call, &host, which = *command] { RunTask(*shared_call, host, which); });
  return true;
}

}  // namespace kvu
