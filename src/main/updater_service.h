#pragma once

#include <memory>

#include "dravonel_serial/link.h"
#include "main/discovery.h"
#include "main/ordered_task_thread.h"
#include "main/shell_interfaces.h"
#include "platform/serial/port_enumeration.h"

namespace kvu {

// Where the commands find beltpacks: the port list and the link to each port.
struct BeltpackAccess {
  serial::PortEnumerator& enumerator;
  Link link;
};

// The operating system's ports with the product's timeouts.
BeltpackAccess SystemBeltpackAccess();

// Everything the five commands need beside the managed state: the remembered port lists,
// the port list, the link, the shell's emitter and task runtime, and the discovery thread on
// which get_serial_ports runs. One per application; `runtime` must outlive it.
//
// The application never destroys it: the process ends while it lives (RunStartup), so a probe
// on the discovery thread is abandoned, not waited for. Destroyed (in tests), it waits for the
// running probe and drops the calls queued behind it, which the shell then answers.
class UpdaterService {
 public:
  UpdaterService(std::shared_ptr<EventEmitter> app, TaskRuntime& runtime,
                 BeltpackAccess access = SystemBeltpackAccess());
  UpdaterService(const UpdaterService&) = delete;
  UpdaterService& operator=(const UpdaterService&) = delete;

  // The shell's command handler: dispatch_command with the managed state, on the thread that
  // delivers the call.
  bool Handle(CommandCall&& call, const AppState* managed_state);

 private:
  std::shared_ptr<EventEmitter> app_;
  TaskRuntime& runtime_;
  BeltpackAccess access_;
  PortMemory port_memory_;
  OrderedTaskThread discovery_;  // last: its tasks use the members above
};

// A handler that keeps the service alive as long as the shell keeps the handler.
CommandHandler MakeCommandHandler(std::shared_ptr<UpdaterService> service);

}  // namespace kvu
