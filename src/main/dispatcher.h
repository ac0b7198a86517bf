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

// What every call is run with: the managed state and the application's services. Everything
// referred to outlives the tasks spawned on `runtime` and `discovery`.
struct CommandHost {
  const AppState* state;  // the managed state; null while none is managed
  std::shared_ptr<EventEmitter> app;
  TaskRuntime& runtime;    // get_progress, clear_progress, start_upgrade: any number at once
  TaskRuntime& discovery;  // get_serial_ports: one at a time, in arrival order
  serial::PortEnumerator& enumerator;
  PortMemory& port_memory;
  Link link;
};

// The shell's handler of application commands, called on the thread that delivers the call;
// it alone decides where each command runs. stop_upgrade runs at once on the calling thread;
// the other four are handed on and dispatch returns without waiting, so no probe holds the
// caller or any other command. For a name that is none of the five it returns false and
// leaves the call untouched, so the shell can reject it; otherwise it takes the call, which
// is then answered exactly once, here or later by a task. Arguments are checked before a body
// runs.
bool dispatch_command(CommandCall&& call, CommandHost& host);

}  // namespace kvu
