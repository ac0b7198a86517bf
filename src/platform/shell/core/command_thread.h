#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kvu::shell {

// One thread that runs posted tasks one at a time, in the order they were posted. Tasks must
// not throw.
class CommandThread {
 public:
  using Task = std::function<void()>;

  CommandThread();
  // Stops as Stop does; the tasks still queued are destroyed unrun.
  ~CommandThread();
  CommandThread(const CommandThread&) = delete;
  CommandThread& operator=(const CommandThread&) = delete;

  // After Stop the task is destroyed unrun, at once.
  void Post(Task task);
  // Waits for the task that is running, if any, and gives back the tasks that never ran.
  std::deque<Task> Stop();

  std::thread::id Id() const { return thread_.get_id(); }

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace kvu::shell
