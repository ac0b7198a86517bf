#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "main/shell_interfaces.h"

namespace kvu {

// A task runtime of one thread that runs its tasks one at a time, in the order they were
// spawned. Tasks must not throw.
class OrderedTaskThread : public TaskRuntime {
 public:
  OrderedTaskThread();
  // Waits for the task that is running, if any; the tasks still queued are destroyed unrun.
  ~OrderedTaskThread() override;
  OrderedTaskThread(const OrderedTaskThread&) = delete;
  OrderedTaskThread& operator=(const OrderedTaskThread&) = delete;

  void Spawn(std::function<void()> task) override;

  std::thread::id Id() const { return thread_.get_id(); }

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace kvu
