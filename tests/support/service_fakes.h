#pragma once

// Stand-ins for what the window shell gives the service: a port list that presents simulator
// ttys as USB beltpacks, an event emitter and a responder that record what they get, a task
// runtime on plain threads, and a capture of the process log.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "main/dispatcher.h"
#include "main/json.h"
#include "main/logging.h"
#include "main/upgrade_workers.h"
#include "platform/serial/port_enumeration.h"

namespace kvu::test {

// A USB entry that is_beltpack_port accepts.
serial::SerialPortInfo BeltpackEntry(const std::string& port_name,
                                     std::optional<std::string> serial_number = "KV0001");
// An entry that it refuses (an undetermined kind).
serial::SerialPortInfo OtherEntry(const std::string& port_name);

// A port list set by the test; thread-safe.
class FixedPortList : public serial::PortEnumerator {
 public:
  void Set(std::vector<serial::SerialPortInfo> entries);
  void FailWith(SerialError error);  // until the next Set
  tl::expected<std::vector<serial::SerialPortInfo>, SerialError> AvailablePorts() override;
  unsigned Calls() const;

 private:
  mutable std::mutex mutex_;
  std::vector<serial::SerialPortInfo> entries_;
  std::optional<SerialError> failure_;
  unsigned calls_ = 0;
};

struct EmittedEvent {
  std::string name;
  std::string payload;  // compact JSON text
};

class RecordingEmitter : public EventEmitter {
 public:
  // Every later Emit reports this error (the event still counts as attempted).
  void FailWith(std::string error);
  // Runs inside every Emit, before it returns: lets a test look at the state at that moment.
  void OnEmit(std::function<void(const EmittedEvent&)> hook);
  tl::expected<void, std::string> Emit(std::string_view event,
                                       std::string_view payload_json) override;
  std::vector<EmittedEvent> Events() const;
  // Waits until `count` events have been emitted; gives whether they were in time.
  bool WaitForEvents(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<EmittedEvent> events_;
  std::optional<std::string> failure_;
  std::function<void(const EmittedEvent&)> hook_;
};

// Tasks on threads of their own, all joined when the runtime goes away.
class ThreadRuntime : public TaskRuntime {
 public:
  ~ThreadRuntime() override;
  void Spawn(std::function<void()> task) override;
  unsigned Spawned() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::thread> threads_;
};

// What a call was answered with, and how often.
struct Answer {
  bool resolved = false;
  Json value;
  std::string error;
  unsigned answers = 0;
  std::thread::id thread;
};

class AnswerBox {
 public:
  // A responder that reports into this box; the box must outlive it.
  std::unique_ptr<Responder> MakeResponder();
  // Waits for the first answer; nullopt when none came in time.
  std::optional<Answer> Wait(std::chrono::milliseconds timeout) const;
  Answer Peek() const;

 private:
  friend class BoxResponder;
  void Record(bool resolved, Json value, std::string error);
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Answer answer_;
};

// Installs a logger whose one output keeps every line; uninstalls it on destruction.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const;  // each without its line feed
  // Messages (the text after "] ") of the lines, in order.
  std::vector<std::string> Messages() const;

  // Messages equal to `message`, or that begin with `prefix`. Port names such as /dev/pts/1
  // and /dev/pts/10 share a prefix, so a prefix that names a port should end after it.
  std::size_t Count(std::string_view message) const;
  std::size_t CountStartingWith(std::string_view prefix) const;
  // Wait until `count` such messages have been written; give whether they were in time.
  bool WaitFor(std::string_view message, std::chrono::milliseconds timeout,
               std::size_t count = 1) const;
  bool WaitForStartingWith(std::string_view prefix, std::chrono::milliseconds timeout,
                           std::size_t count = 1) const;

  class Sink;

 private:
  std::shared_ptr<Sink> sink_;
};

}  // namespace kvu::test
