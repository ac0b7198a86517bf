#pragma once

// The shell's page bridge without the toolkit: it parses the page's messages, checks service
// calls against the permission grant, runs the services, hands application commands to the
// command handler as they arrive and sends answers and events back as text. The
// toolkit side only moves text between the web view and this object.
//
// Messages, all JSON text:
//   page -> core  {"id": <integer>, "command": "<name>", "args": {...}}
//                 <name> is an application command ("get_progress") or a service operation
//                 "<service>:<operation>" ("dialog:open", "event:listen", "log:log").
//   core -> page  {"id": <integer>, "ok": true, "value": <JSON>}
//                 {"id": <integer>, "ok": false, "error": "<text>"}
//                 {"event": "<name>", "listener": <integer>, "payload": <JSON>}
//                 one event message per listener the page registered for that event.
// A refused message is answered with the top-level id found at its start, or id null when it
// has none there. A message longer than kMaxMessageBytes is refused unparsed; a call beyond the
// page's kMaxCallsInFlight waiting calls is refused at once.
//
// Service operations offered (arguments by key):
//   dialog:open      {title?, filters?: [{name, extensions: [..]}], multiple?, directory?,
//                     defaultPath?}  -> the chosen path, a list of paths when `multiple`, or
//                     null when cancelled; answered when the dialog closes
//   opener:open_url  {url}   -> null; the address must be inside the opener's scope
//   shell:open       {path}  -> null; the same address scope applies
//   fs:exists, fs:stat, fs:lstat, fs:read_dir, fs:read_file, fs:read_text_file  {path}
//                    -> inside the file-system scope only, checked on what is opened; run on
//                    one file-system thread of their own, in arrival order
//   event:listen     {event} -> the listener id;  event:unlisten {event, eventId} -> null
//   log:log          {level, message, location?, file?, line?, keyValues?} -> null
//   app:name, app:version, app:identifier, app:shell_version  {} -> text

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "config/app_context.h"
#include "main/shell_interfaces.h"

namespace kvu::shell {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct OpenDialogRequest {
  std::optional<std::string> title;
  std::vector<FileFilter> filters;
  bool multiple = false;
  bool directory = false;
  std::optional<std::string> default_path;
};

// What the shell leaves to the desktop: the toolkit in the application, recorders in the test
// host. Called on the thread that delivers the page's messages.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // Opens the platform's file-open dialog without waiting for it; `done` gets the chosen
  // paths (none when cancelled) exactly once, on any thread.
  virtual void OpenFileDialog(OpenDialogRequest request,
                              std::function<void(std::vector<std::string>)> done) = 0;
  // The address in the default browser. Never through a shell command line.
  virtual tl::expected<void, std::string> OpenUrl(const std::string& url) = 0;
  // A path or address with the system's program for it. Never through a shell command line.
  virtual tl::expected<void, std::string> OpenWithSystem(const std::string& path_or_url) = 0;
};

struct BridgeOptions {
  std::string app_origin;    // the origin of the application's own page, "kelvantor://app"
  std::string window_label;  // "main"
  std::filesystem::path resource_dir;  // the file-system scope's $RESOURCE
  std::string shell_version;
};

class BridgeRouter {
 public:
  // `send_to_page` is called from any thread, from several at once, with one message each.
  // `registered` lists the services registered with the shell, in registration order; calls
  // of a service not among them are refused. `log` is the logging service's application side
  // (null when logging is not registered).
  BridgeRouter(const config::AppContext& context, BridgeOptions options, Desktop& desktop,
               std::vector<ShellService> registered, std::shared_ptr<LogService> log,
               CommandHandler handler, std::shared_ptr<const AppState> managed_state,
               std::function<void(std::string)> send_to_page);
  // Answers that come later, from calls the handler still holds, reach nobody.
  ~BridgeRouter();
  BridgeRouter(const BridgeRouter&) = delete;
  BridgeRouter& operator=(const BridgeRouter&) = delete;

  // One message from the page whose document has the origin `origin` ("scheme://host").
  // Application commands go to the command handler on this thread, which decides where they
  // run and returns without waiting for a slow one. Every message with an id gets exactly one
  // answer.
  void HandleMessage(std::string_view origin, std::string_view text);

  // Sends `event` to every listener the page registered for it. Callable from any thread.
  tl::expected<void, std::string> Emit(std::string_view event, std::string_view payload_json);

  // The page went away (reload): its listeners go with it.
  void ResetPage();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kvu::shell
