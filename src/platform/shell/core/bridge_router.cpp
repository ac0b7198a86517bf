/*
 * Routes each message from the page to its handler and sends the answer back. Handle parses the
 * text, reserves a call slot through PageLink::BeginCall and makes a PageResponder bound to the
 * current page number. Route then checks the origin and splits the command. A name without ":"
 * goes to the application's handler. A "service:operation" name must be registered, granted and
 * offered. File-system calls then run on a worker thread, the dialog answers through a Desktop
 * callback, and the rest answer at once. ResetPage and the destructor act on the shared PageLink,
 * which is also what responders held elsewhere answer through.
 */
#include "platform/shell/core/bridge_router.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "common/quoted.h"
#include "main/ordered_task_thread.h"
#include "platform/shell/core/address_scope.h"
#include "platform/shell/core/bridge_message.h"
#include "platform/shell/core/event_listeners.h"
#include "platform/shell/core/fs_service.h"
#include "platform/shell/core/page_link.h"
#include "platform/shell/core/path_scope.h"
#include "platform/shell/core/permission_check.h"
#include "platform/shell/core/service_arguments.h"

namespace kvu::shell {
namespace {

using Outcome = tl::expected<Json, std::string>;

// The shell's own areas, there whatever the application registers.
constexpr std::array<std::string_view, 9> kCoreAreas = {
    "app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"};

// The empty fallback equals no service name used in a command.
std::string_view ServiceName(ShellService service) {
  switch (service) {
    case ShellService::Opener:
      return "opener";
    case ShellService::Dialog:
      return "dialog";
    case ShellService::FileSystem:
      return "fs";
    case ShellService::Shell:
      return "shell";
    case ShellService::Log:
      return "log";
  }
  return {};
}

// The operations this shell carries out; the grant names many more.
bool Offered(std::string_view service, std::string_view operation) {
  // The file-system operations offered are exactly those FsOperationNamed recognises, so an
  // operation added there is offered here too.
  if (service == "fs") return FsOperationNamed(operation).has_value();
  if (service == "app") {
    return operation == "name" || operation == "version" || operation == "identifier" ||
           operation == "shell_version";
  }
  if (service == "event") return operation == "listen" || operation == "unlisten";
  // Every other pair, including any operation of image, menu, path, resources, tray, webview or
  // window, is not offered and fails CheckServiceCall even when granted.
  return (service == "dialog" && operation == "open") ||
         (service == "opener" && operation == "open_url") ||
         (service == "shell" && operation == "open") || (service == "log" && operation == "log");
}

}  // namespace

struct BridgeRouter::Impl {
  void Handle(std::string_view origin, std::string_view text);
  void Route(std::string_view origin, BridgeCall& call, std::unique_ptr<PageResponder>& responder,
             std::uint64_t page);
  void Failed(const Json& id, const std::string& command, std::unique_ptr<PageResponder>& responder,
              bool responder_made, std::string_view why, std::uint64_t page) const;
  void RunCommand(CommandCall& call) const;
  tl::expected<void, std::string> CheckServiceCall(std::string_view service,
                                                   std::string_view operation) const;
  void OpenDialog(const CallArguments& args, std::unique_ptr<PageResponder>& responder) const;
  Outcome RunService(std::string_view service, std::string_view operation,
                     const CallArguments& args, std::uint64_t page);
  Outcome OpenAddress(const CallArguments& args, std::string_view key) const;
  void RunFs(std::string command, Json args, std::unique_ptr<PageResponder>& responder);
  void RunFsNow(const std::string& command, const Json& args, PageResponder& responder) const;
  Outcome Log(const CallArguments& args) const;
  Outcome Event(std::string_view operation, const CallArguments& args, std::uint64_t page);
  Outcome App(std::string_view operation) const;

  // These members are fixed at construction; only the listeners and the worker change afterwards.
  const config::Identity identity;
  const config::PermissionGrant grant;
  const BridgeOptions options;
  Desktop& desktop;
  const std::vector<ShellService> registered;
  const std::shared_ptr<LogService> log;
  const CommandHandler handler;
  const std::shared_ptr<const AppState> state;
  // The link is shared with every responder, so an answer held by the application can outlive the
  // router.
  const std::shared_ptr<PageLink> link;
  EventListeners listeners{};
  // File-system operations wait on the disk, never on the window's thread. Last: its tasks
  // use everything above.
  OrderedTaskThread fs_worker{};
};

// The page-sending function is wrapped in a PageLink that is shared from this point on.
BridgeRouter::BridgeRouter(const config::AppContext& context, BridgeOptions options,
                           Desktop& desktop, std::vector<ShellService> registered,
                           std::shared_ptr<LogService> log, CommandHandler handler,
                           std::shared_ptr<const AppState> managed_state,
                           std::function<void(std::string)> send_to_page)
    : impl_(new Impl{context.identity, context.permissions.grant, std::move(options), desktop,
                     std::move(registered), std::move(log), std::move(handler),
                     std::move(managed_state),
                     std::make_shared<PageLink>(std::move(send_to_page))}) {}

BridgeRouter::~BridgeRouter() {
  // Calls still held by the application answer later, into a closed link.
  impl_->link->Close();
}

void BridgeRouter::HandleMessage(std::string_view origin, std::string_view text) {
  impl_->Handle(origin, text);
}

void BridgeRouter::Impl::Handle(std::string_view origin, std::string_view text) {
  // The page number is read once, so every answer to this call is addressed to the page that sent
  // it, even if ResetPage runs in between.
  const std::uint64_t page = link->Page();
  Json id = nullptr;
  std::string command;
  std::unique_ptr<PageResponder> responder;
  bool responder_made = false;
  try {
    auto call = ParseBridgeCall(text);
    if (!call) {
      // A message that cannot be parsed gets no call slot and no responder; its rejection carries
      // whatever id FindMessageId recovered, possibly null.
      link->Send(RejectedAnswer(call.error().id, call.error().error), page);
      return;
    }
    id = call->id;
    command = call->command;
    // Refused at once, so that a flood of calls neither waits in queues nor holds the window.
    if (!link->BeginCall(page)) {
      link->Send(RejectedAnswer(id, fmt::format("{} refused: the page has {} calls waiting "
                                                "for their answers already",
                                                command, kMaxCallsInFlight)),
                 page);
      return;
    }
    // A command without ":" belongs to the application; one with ":" names a shell service and
    // operation.
    const bool application_command = command.find(':') == std::string::npos;
    // The last argument is the text used for a call that ends without an answer, for example
    // "command save ended without an answer".
    responder = std::make_unique<PageResponder>(
        link, page, call->id,
        fmt::format("{}{} ended without an answer", application_command ? "command " : "",
                    command));
    // This flag tells Failed whether a null responder was handed on and will answer by itself, or
    // was never made.
    responder_made = true;
    Route(origin, *call, responder, page);
  } catch (const std::exception& failure) {
    // The id and command were copied out before Route moved parts of the call, so they are still
    // available here.
    Failed(id, command, responder, responder_made, failure.what(), page);
  } catch (...) {
    Failed(id, command, responder, responder_made, "unknown failure", page);
  }
}

void BridgeRouter::Impl::Route(std::string_view origin, BridgeCall& call,
                               std::unique_ptr<PageResponder>& responder, std::uint64_t page) {
  const std::string& command = call.command;
  if (origin != options.app_origin) {
    responder->Reject(
        fmt::format("{} refused: the origin {} is not the application's", command, Quoted(origin)));
    return;
  }

  const std::size_t colon = command.find(':');
  if (colon == std::string::npos) {
    // The handler decides where the command runs; it returns without waiting for a slow one.
    CommandCall taken(command, std::move(call.args), std::move(responder));
    RunCommand(taken);
    return;
  }

  const std::string_view service = std::string_view(command).substr(0, colon);
  const std::string_view operation = std::string_view(command).substr(colon + 1);
  // The checks run in order: registration, then the grant for this window's label, then whether
  // this shell offers the operation.
  if (auto allowed = CheckServiceCall(service, operation); !allowed) {
    responder->Reject(allowed.error());
    return;
  }
  if (service == "fs") {
    // The arguments are moved into the worker's task; nothing later reads call.args.
    RunFs(command, std::move(call.args), responder);
    return;
  }
  // The command name goes with the arguments; OpenAddress reads it back through Call() for its
  // error texts.
  const CallArguments args(command, call.args);
  if (service == "dialog") {
    OpenDialog(args, responder);
    return;
  }
  const Outcome outcome = RunService(service, operation, args, page);
  if (outcome) {
    responder->Resolve(*outcome);
  } else {
    responder->Reject(outcome.error());
  }
}

void BridgeRouter::Impl::Failed(const Json& id, const std::string& command,
                                std::unique_ptr<PageResponder>& responder, bool responder_made,
                                std::string_view why, std::uint64_t page) const {
  // Out of memory, most likely. A responder that was handed on answers by itself.
  const std::string error = fmt::format("{} failed: {}", command, why);
  // If the responder is still held, the error goes through it; if it was moved on, nothing is sent
  // here; if it was never made, the rejection is sent directly.
  if (responder) {
    responder->Reject(error);
  } else if (!responder_made) {
    link->Send(RejectedAnswer(id, error), page);
  }
}

void BridgeRouter::Impl::RunCommand(CommandCall& call) const {
  // The handler may take the call, name and all.
  const std::string name = call.Name();
  try {
    // The handler returns true when it has taken the call; a false result or a missing handler
    // counts as "not found".
    if (handler && handler(std::move(call), state.get())) return;
    std::move(call).Reject(fmt::format("command {} not found", name));
  } catch (const std::exception& failure) {
    std::move(call).Reject(fmt::format("command {} failed: {}", name, failure.what()));
  } catch (...) {
    std::move(call).Reject(fmt::format("command {} failed", name));
  }
}

tl::expected<void, std::string> BridgeRouter::Impl::CheckServiceCall(
    std::string_view service, std::string_view operation) const {
  // The core areas always exist; any other service exists only when the application registered it.
  const bool exists =
      std::find(kCoreAreas.begin(), kCoreAreas.end(), service) != kCoreAreas.end() ||
      std::any_of(registered.begin(), registered.end(), [&](ShellService registered_service) {
        return ServiceName(registered_service) == service;
      });
  if (!exists) {
    return tl::make_unexpected(fmt::format("{}:{} refused: the service {} is not registered",
                                           service, operation, service));
  }
  if (auto granted = CheckGrant(grant, service, operation, options.window_label); !granted) {
    return granted;
  }
  if (!Offered(service, operation)) {
    return tl::make_unexpected(
        fmt::format("{}:{} is granted but not offered by this shell", service, operation));
  }
  return {};
}

void BridgeRouter::Impl::OpenDialog(const CallArguments& args,
                                    std::unique_ptr<PageResponder>& responder) const {
  auto request = ReadOpenDialogRequest(args);
  if (!request) {
    responder->Reject(request.error());
    return;
  }
  // The flag is read before the request is moved into the desktop call.
  const bool multiple = request->multiple;
  // Shared, as the callback must be copyable; when the desktop drops the callback without
  // calling it, the last copy answers the page.
  std::shared_ptr<PageResponder> answer(std::move(responder));
  desktop.OpenFileDialog(std::move(*request), [answer, multiple](std::vector<std::string> paths) {
    // No paths answers null; otherwise a multiple-file dialog answers an array and a single-file
    // dialog answers the first path as a string.
    if (paths.empty()) {
      answer->Resolve(nullptr);
    } else if (multiple) {
      answer->Resolve(Json(std::move(paths)));
    } else {
      answer->Resolve(Json(std::move(paths.front())));
    }
  });
}

Outcome BridgeRouter::Impl::RunService(std::string_view service, std::string_view operation,
                                       const CallArguments& args, std::uint64_t page) {
  if (service == "opener") return OpenAddress(args, "url");
  if (service == "shell") return OpenAddress(args, "path");
  if (service == "log") return Log(args);
  if (service == "event") return Event(operation, args, page);
  // Only "app" reaches this point, because Offered admits no other service on this route.
  return App(operation);
}

Outcome BridgeRouter::Impl::OpenAddress(const CallArguments& args, std::string_view key) const {
  const std::string_view name = args.Call();
  auto address = args.Text(key);
  if (!address) return tl::make_unexpected(address.error());
  // The shell's opening of paths keeps to the addresses the opener may open.
  if (auto inside = CheckAddressScope(grant.FindServiceScope("opener"), *address); !inside) {
    return tl::make_unexpected(fmt::format("{} refused: {}", name, inside.error()));
  }
  // "url" opens an address; "path" hands the text to the system's program for it.
  auto opened = key == "url" ? desktop.OpenUrl(*address) : desktop.OpenWithSystem(*address);
  if (!opened) return tl::make_unexpected(fmt::format("{} failed: {}", name, opened.error()));
  return Json(nullptr);
}

void BridgeRouter::Impl::RunFs(std::string command, Json args,
                               std::unique_ptr<PageResponder>& responder) {
  // Shared, as a task must be copyable; a task dropped unrun answers through its responder.
  std::shared_ptr<PageResponder> answer(std::move(responder));
  // The task captures `this`, which holds only because fs_worker is declared last and so is
  // destroyed before the members its tasks use.
  fs_worker.Spawn([this, command = std::move(command), args = std::move(args), answer] {
    try {
      RunFsNow(command, args, *answer);
    } catch (const std::exception& failure) {
      answer->Reject(fmt::format("{} failed: {}", command, failure.what()));
    } catch (...) {
      answer->Reject(fmt::format("{} failed: unknown failure", command));
    }
  });
}

void BridgeRouter::Impl::RunFsNow(const std::string& command, const Json& call_args,
                                  PageResponder& responder) const {
  const CallArguments args(command, call_args);
  // The dereference holds because CheckServiceCall passed Offered, which requires FsOperationNamed
  // to name this operation.
  const FsOperation which = *FsOperationNamed(command.substr(command.find(':') + 1));
  auto path = args.Text("path");
  if (!path) return responder.Reject(path.error());
  // Lstat keeps the last link unresolved, so the link itself is checked and examined rather than
  // its target.
  const config::ServiceScope* scope = grant.FindServiceScope("fs");
  // Checked on the path as asked for first, so that nothing outside is even opened; then on
  // what was opened.
  auto checked = CheckPathScope(scope, options.resource_dir, *path,
                                which == FsOperation::Lstat ? LastLink::Keep : LastLink::Follow);
  if (!checked) {
    return responder.Reject(fmt::format("{} refused: {}", command, checked.error()));
  }
  // RunFsOperation calls this check with the path it actually opened, so a link swapped in after
  // the first check is still caught.
  auto result = RunFsOperation(which, *checked, [&](const std::filesystem::path& opened) {
    return CheckOpenedPathScope(scope, options.resource_dir, opened, *path);
  });
  // The result is already JSON text and is wrapped without being parsed again.
  if (result) return responder.ResolveJsonText(std::move(*result));
  // A scope refusal during the operation is reported as "refused"; any other error is reported as
  // "failed" and names the path asked for.
  if (result.error().refused) {
    return responder.Reject(fmt::format("{} refused: {}", command, result.error().text));
  }
  responder.Reject(
      fmt::format("{} failed for {}: {}", command, Quoted(*path), result.error().text));
}

Outcome BridgeRouter::Impl::Log(const CallArguments& args) const {
  auto record = ReadPageLogRecord(args);
  if (!record) return tl::make_unexpected(record.error());
  // A valid record with no log attached is still rejected rather than dropped silently.
  if (!log) return tl::make_unexpected(std::string("log:log failed: no log is attached"));
  // Each optional string is turned into an optional view, without copying the text.
  auto view = [](const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
  };
  log->Forward(record->level, record->message, view(record->location), view(record->file),
               record->line);
  return Json(nullptr);
}

Outcome BridgeRouter::Impl::Event(std::string_view operation, const CallArguments& args,
                                  std::uint64_t page) {
  auto event = args.Text("event");
  if (!event) return tl::make_unexpected(event.error());
  // The listener id returned is registered under the calling page's number, which Emit later uses
  // to address that page.
  if (operation == "listen") return Json(listeners.Listen(*event, page));
  auto id = args.Integer("eventId");
  if (!id) return tl::make_unexpected(id.error());
  // Unlisten's effect is not reported back; the page gets null whether or not the id was known.
  listeners.Unlisten(*event, *id);
  return Json(nullptr);
}

Outcome BridgeRouter::Impl::App(std::string_view operation) const {
  if (operation == "name") return Json(identity.product_name);
  if (operation == "version") return Json(identity.version);
  if (operation == "identifier") return Json(identity.identifier);
  // Only "shell_version" is left, because Offered admits just these four operations.
  return Json(options.shell_version);
}

// The payload is parsed once and written once for each listener; text that is not JSON is refused
// before anything is sent.
tl::expected<void, std::string> BridgeRouter::Emit(std::string_view event,
                                                   std::string_view payload_json) {
  try {
    auto payload = ParseJsonText(payload_json);
    if (!payload) return tl::make_unexpected("event payload is not JSON: " + payload.error());
    // Each listener's event goes to the page that registered it, and is dropped once that
    // page is gone.
    for (const EventListeners::Listener& listener : impl_->listeners.ListenersOf(event)) {
      // Each message carries the listener's id and goes to the page number stored with that
      // listener.
      impl_->link->Send(EventMessage(event, listener.id, *payload), listener.page);
    }
    return {};
  } catch (const std::exception& failure) {
    return tl::make_unexpected(fmt::format("event {} not sent: {}", event, failure.what()));
  }
}

void BridgeRouter::ResetPage() {
  // The link moves to a new page number and every listener is forgotten, so the old page's
  // listeners receive no further events.
  impl_->link->NewPage();
  impl_->listeners.Clear();
}

}  // namespace kvu::shell
