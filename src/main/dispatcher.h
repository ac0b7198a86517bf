#pragma once

#include <functional>
#include <memory>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "dravonel_serial/text_mode.h"
#include "main/app_state.h"
#include "main/discovery.h"
#include "main/json.h"
#include "main/upgrade_workers.h"
#include "platform/serial/port_enumeration.h"

namespace kvu {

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

  const std::string& name() const { return name_; }
  const Json& args() const { return args_; }

  void Resolve(const Json& value) &&;
  void Reject(const std::string& error) &&;

 private:
  std::string name_;
  Json args_;
  std::unique_ptr<Responder> responder_;
};

// Runs a task on some other thread; the caller keeps no handle to it.
class TaskRuntime {
 public:
  virtual ~TaskRuntime() = default;
  virtual void Spawn(std::function<void()> task) = 0;
};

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
