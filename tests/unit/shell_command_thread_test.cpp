#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "platform/shell/core/command_thread.h"

namespace kvu::shell {
namespace {

// Sets `destroyed` when the task that holds it goes away.
struct Witness {
  explicit Witness(std::atomic<int>& count) : destroyed(count) {}
  ~Witness() { ++destroyed; }
  std::atomic<int>& destroyed;
};

TEST(CommandThreadTest, StopWaitsForTheRunningTaskAndGivesBackTheQueuedOnes) {
  CommandThread thread;
  std::promise<void> started;
  std::promise<void> release;
  std::atomic<int> ran = 0;
  thread.Post([&] {
    started.set_value();
    release.get_future().wait();
    ++ran;
  });
  for (int i = 0; i < 3; ++i) thread.Post([&] { ++ran; });
  started.get_future().wait();

  auto stopped = std::async(std::launch::async, [&] { return thread.Stop(); });
  // A task posted once Stop has begun is destroyed at once, unrun: that shows Stop has
  // begun, so the running task may end now.
  std::atomic<int> probes_destroyed = 0;
  while (probes_destroyed == 0) {
    thread.Post([witness = std::make_shared<Witness>(probes_destroyed), &ran] { ++ran; });
    std::this_thread::yield();
  }
  release.set_value();
  std::deque<CommandThread::Task> unrun = stopped.get();

  EXPECT_EQ(ran, 1);
  EXPECT_GE(unrun.size(), 3u);  // the three, and the probes that were queued in time
  for (auto& task : unrun) task();
  EXPECT_EQ(ran, 1 + static_cast<int>(unrun.size()));
}

TEST(CommandThreadTest, TasksRunInOrderOnOneThreadThatIsNotTheCallers) {
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  {
    CommandThread thread;
    std::promise<void> done;
    for (int i = 0; i < 100; ++i) {
      thread.Post([&, i] {
        order.push_back(i);
        threads.push_back(std::this_thread::get_id());
        if (i == 99) done.set_value();
      });
    }
    done.get_future().wait();
    EXPECT_EQ(thread.Id(), threads.front());
  }
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    EXPECT_EQ(threads[static_cast<std::size_t>(i)], threads.front());
  }
  EXPECT_NE(threads.front(), std::this_thread::get_id());
}

}  // namespace
}  // namespace kvu::shell
