#include "main/ordered_task_thread.h"

#include <utility>

namespace kvu {

OrderedTaskThread::OrderedTaskThread() : thread_([this] { Run(); }) {}

OrderedTaskThread::~OrderedTaskThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_one();
  }
  thread_.join();
  // Destroyed outside the lock: a task that goes unrun may answer its call on the way.
  std::deque<std::function<void()>> unrun;
  {
    std::lock_guard lock(mutex_);
    unrun.swap(queue_);
  }
}

void OrderedTaskThread::Spawn(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(task));
  wake_.notify_one();
}

void OrderedTaskThread::Run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

}  // namespace kvu
