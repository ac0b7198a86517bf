/*
 * Connects the shell to the command dispatcher. SystemBeltpackAccess pairs the system's port list
 * with its link, and Handle gathers the service's members and the managed state into one host for
 * dispatch_command.
 */
#include "main/updater_service.h"

#include "main/dispatcher.h"

namespace kvu {

BeltpackAccess SystemBeltpackAccess() {
  return BeltpackAccess{serial::SystemPortEnumerator(), SystemLink()};
}

UpdaterService::UpdaterService(std::shared_ptr<EventEmitter> app, TaskRuntime& runtime,
                               BeltpackAccess access)
    : app_(std::move(app)), runtime_(runtime), access_(access) {}

bool UpdaterService::Handle(CommandCall&& call, const AppState* managed_state) {
  CommandHost host{managed_state,      app_,         runtime_,    discovery_,
                   access_.enumerator, port_memory_, access_.link};
  return dispatch_command(std::move(call), host);
}

CommandHandler MakeCommandHandler(std::shared_ptr<UpdaterService> service) {
  // The captured shared pointer keeps the service alive for as long as the shell holds this
  // handler.
  return [service = std::move(service)](CommandCall&& call, const AppState* managed_state) {
    return service->Handle(std::move(call), managed_state);
  };
}

}  // namespace kvu
