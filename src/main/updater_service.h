#pragma once

#include <memory>

#include "dravonel_serial/link.h"
#include "main/discovery.h"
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
// the port list, the link, and the shell's emitter and task runtime. One per application.
class UpdaterService {
 public:
  UpdaterService(std::shared_ptr<EventEmitter> app, TaskRuntime& runtime,
                 BeltpackAccess access = SystemBeltpackAccess());
  UpdaterService(const UpdaterService&) = delete;
  UpdaterService& operator=(const UpdaterService&) = delete;

  // The shell's command handler: dispatch_command with the managed state.
  bool Handle(CommandCall&& call, const AppState* managed_state);

 private:
  std::shared_ptr<EventEmitter> app_;
  TaskRuntime& runtime_;
  BeltpackAccess access_;
  PortMemory port_memory_;
};

// A handler that keeps the service alive as long as the shell keeps the handler.
CommandHandler MakeCommandHandler(std::shared_ptr<UpdaterService> service);

}  // namespace kvu
