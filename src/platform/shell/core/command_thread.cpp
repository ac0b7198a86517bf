/*
 * Runs posted tasks one by one on a single worker: Post queues under the mutex and wakes it, Run
 * pops each task and runs it outside the lock, and Stop sets the flag, joins and hands back the
 * unrun queue.
 */
#include "platform/shell/core/command_thread.h"

#include <utility>

namespace kvu::shell {

CommandThread::CommandThread() : thread_([this] { Run(); }) {}

CommandThread::~CommandThread() {
  Stop();
}

void CommandThread::Post(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      queue_.push_back(std::move(task));
      wake_.notify_one();
      return;
    }
  }
  // Dropped outside the lock: destroying a task may answer its call.
  task = nullptr;
}

std::deque<CommandThread::Task> CommandThread::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_one();
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  return std::exchange(queue_, {});
}

void CommandThread::Run() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Stopping wins over queued work, so whatever is still queued stays there for Stop to
      // return.
      if (stopping_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

}  // namespace kvu::shell
