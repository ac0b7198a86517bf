#pragma once

#include <functional>
#include <memory>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "dravonel_serial/link.h"
#include "main/app_state.h"
#include "main/discovery.h"
#include "main/json.h"
#include "main/shell_interfaces.h"
#include "main/upgrade_workers.h"
#include "platform/serial/port_enumeration.h"

namespace kvu {

// What the shell gives every call: the managed state and the application's services. The
// shell keeps it for the life of the process.
struct CommandHost {
  const AppState* state;  // the managed state; null while none is managed
  std::shared_ptr<EventEmitter> app;
  TaskRuntime& runtime;
  serial::PortEnumerator& enumerator;
  PortMemory& port_memory;
  Link link;
};

// The shell's handler of application commands. For a name that is none of the five it returns
// false and leaves the call untouched, so the shell can reject it; otherwise it takes the
// call, which is then answered exactly once, here or later by a task. Arguments are checked
// before a body runs.
bool dispatch_command(CommandCall&& call, CommandHost& host);

// The argument `key` of the call as a text, or the rejection naming command and key.
tl::expected<std::string, std::string> TextArgument(const CommandCall& call, std::string_view key);
tl::expected<std::vector<std::string>, std::string> TextListArgument(const CommandCall& call,
                                                                     std::string_view key);

}  // namespace kvu
