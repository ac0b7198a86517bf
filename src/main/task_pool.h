#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "main/shell_interfaces.h"

namespace kvu {

// A task runtime of up to `max_threads` threads, made as they are first needed and then kept,
// that runs any number of tasks at the same time. A task goes to the thread that went idle
// last: its core is the likeliest to be awake still, so the hand-over costs the caller one
// wake-up rather than a trip through every sleeping thread in turn. With every thread busy,
// tasks wait in spawn order. Tasks must not throw.
class TaskPool : public TaskRuntime {
 public:
  explicit TaskPool(std::size_t max_threads);
  // Waits for the tasks that are running; the tasks still queued are destroyed unrun.
  ~TaskPool() override;
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  void Spawn(std::function<void()> task) override;

 private:
  struct Worker {
    std::condition_variable wake;
    std::function<void()> task;  // handed over under the lock
    std::thread thread;
  };

  void Run(Worker& self);

  const std::size_t max_threads_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<Worker*> idle_;  // the last to go idle at the back
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
};

}  // namespace kvu
