#pragma once

// What the window shell and the application core give each other. The shell implements
// Responder, EventEmitter, TaskRuntime and AppShell; the core implements LogService and the
// command handler. This is the one header of the core that the shell includes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "config/app_context.h"
#include "main/json.h"

namespace kvu {

struct AppState;

// The shell's means to answer one call. Either member may be called from any thread.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void Resolve(const Json& value) = 0;
  virtual void Reject(const std::string& error) = 0;
};

// One call of an application command from the page: its name, its JSON argument object and
// the means to answer it. Answering consumes the call, so it is answered at most once; a call
// dropped unanswered is released without an answer.
class CommandCall {
 public:
  CommandCall(std::string name, Json args, std::unique_ptr<Responder> responder)
      : name_(std::move(name)), args_(std::move(args)), responder_(std::move(responder)) {}

  const std::string& Name() const { return name_; }
  const Json& Args() const { return args_; }

  void Resolve(const Json& value) &&;
  void Reject(const std::string& error) &&;

 private:
  std::string name_;
  Json args_;
  std::unique_ptr<Responder> responder_;
};

// The application handle's means of reaching the page. Callable from any thread.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // Sends `event` with its payload, already written as compact JSON text. Success when the
  // event went out, else the shell's error in its diagnostic form.
  virtual tl::expected<void, std::string> Emit(std::string_view event,
                                               std::string_view payload_json) = 0;
};

// Runs a task on some other thread; the caller keeps no handle to it.
class TaskRuntime {
 public:
  virtual ~TaskRuntime() = default;
  virtual void Spawn(std::function<void()> task) = 0;
};

// The shell's one handler of application commands: true when it took the call (which is then
// answered exactly once), false to leave the call to the shell. `managed_state` is the state
// handed to the shell, or null while none is managed.
using CommandHandler = std::function<bool(CommandCall&& call, const AppState* managed_state)>;

// The application side of the shell's logging service.
class LogService {
 public:
  virtual ~LogService() = default;
  // Sets up the log outputs for the application of `identity`, while the application is
  // built. Fails with the system's description of the failure.
  virtual tl::expected<void, std::string> Start(const config::Identity& identity) = 0;
  // A record forwarded from the page: its level number, message and optional location,
  // source file and line. Never fails the caller.
  virtual void Forward(int level, std::string_view message,
                       std::optional<std::string_view> location,
                       std::optional<std::string_view> file, std::optional<std::uint32_t> line) = 0;
};

// The shell's services that the application can register, in no particular order.
enum class ShellService { Opener, Dialog, FileSystem, Shell, Log };

// Start-up's report of a build that the toolkit does not return from: gets the toolkit's
// description and ends the process.
using FatalFailure = std::function<void(std::string_view description)>;

// A web-view application shell, from its first set-up to the end of its event loop.
class AppShell {
 public:
  virtual ~AppShell() = default;
  // Each service is initialised in registration order while the application is built; only
  // the logging service takes something of the application's.
  virtual void RegisterService(ShellService service, std::shared_ptr<LogService> log = nullptr) = 0;
  virtual void Manage(std::shared_ptr<AppState> state) = 0;
  virtual void InstallCommandHandler(CommandHandler handler) = 0;
  // What the commands reach the page and run their tasks with; they live as long as the
  // shell, and the emitter may be kept beyond it.
  virtual std::shared_ptr<EventEmitter> Emitter() = 0;
  virtual TaskRuntime& Runtime() = 0;
  // Creates the event loop and the shell's own parts and initialises the registered services,
  // stopping at the first that fails. Fails with the shell's description of the error; where
  // the toolkit cannot return (it finds no display), that description goes to `fatal`.
  virtual tl::expected<void, std::string> Build(config::AppContext context,
                                                const FatalFailure& fatal) = 0;
  // Shows the window and runs the event loop until the window is closed; gives the exit code.
  virtual int Run() = 0;
};

}  // namespace kvu
