#include "main/task_pool.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace kvu {

TaskPool::TaskPool(std::size_t max_threads) : max_threads_(std::max<std::size_t>(1, max_threads)) {}

TaskPool::~TaskPool() {
  std::deque<std::function<void()>> unrun;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (Worker* worker : idle_) worker->wake.notify_one();
    idle_.clear();
    unrun.swap(queue_);
  }
  for (const auto& worker : workers_) worker->thread.join();
  // Destroyed outside the lock and after the joins: a task that goes unrun may answer its
  // call on the way.
}

void TaskPool::Spawn(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  if (!idle_.empty()) {
    Worker* worker = idle_.back();
    idle_.pop_back();
    worker->task = std::move(task);
    // The woken thread then finds the lock free.
    lock.unlock();
    worker->wake.notify_one();
    return;
  }
  if (workers_.size() >= max_threads_) {
    queue_.push_back(std::move(task));
    return;
  }
  auto worker = std::make_unique<Worker>();
  worker->task = std::move(task);
  Worker& self = *worker;
  try {
    // It first takes the lock, so it runs once the worker is listed.
    self.thread = std::thread([this, &self] { Run(self); });
  } catch (const std::system_error&) {
    // No thread to be had: a busy one takes the task later; with none, the caller learns.
    if (workers_.empty()) throw;
    queue_.push_back(std::move(self.task));
    return;
  }
  workers_.push_back(std::move(worker));
}

void TaskPool::Run(Worker& self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!self.task && !queue_.empty()) {
      self.task = std::move(queue_.front());
      queue_.pop_front();
    }
    if (!self.task) {
      if (stopping_) return;
      idle_.push_back(&self);
      self.wake.wait(lock, [&] { return self.task != nullptr || stopping_; });
      continue;
    }
    std::function<void()> task = std::exchange(self.task, nullptr);
    lock.unlock();
    task();
    task = nullptr;  // what it holds goes before the lock is taken again
    lock.lock();
  }
}

}  // namespace kvu
