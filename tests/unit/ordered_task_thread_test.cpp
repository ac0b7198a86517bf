/*
 * Tests OrderedTaskThread, which runs spawned tasks one by one on a thread of its own. The first
 * test checks the order of the tasks and the thread each one ran on. The second checks that
 * destruction waits for the running task and destroys the queued tasks without calling them.
 */
#include "main/ordered_task_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace kvu {
namespace {

// Counts its destruction, as an unanswered call's responder would answer on its way out.
struct Witness {
  explicit Witness(std::atomic<int>& count) : destroyed(count) {}
  ~Witness() { ++destroyed; }
  std::atomic<int>& destroyed;
};

TEST(OrderedTaskThreadTest, TasksRunOneAtATimeInOrderOnOneThreadThatIsNotTheCallers) {
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::thread::id id;
  {
    OrderedTaskThread thread;
    id = thread.Id();
    std::promise<void> done;
    for (int i = 0; i < 100; ++i) {
      thread.Spawn([&, i] {
        order.push_back(i);
        threads.push_back(std::this_thread::get_id());
        if (i == 99) done.set_value();
      });
    }
    // Waiting for the last task before the scope closes keeps destruction from dropping tasks that
    // are still queued. The vectors are read only after destruction, when the worker no longer
    // writes to them.
    done.get_future().wait();
  }
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    EXPECT_EQ(threads[static_cast<std::size_t>(i)], id);
  }
  EXPECT_NE(id, std::this_thread::get_id());
}

TEST(OrderedTaskThreadTest, DestructionWaitsForTheRunningTaskAndDropsTheQueuedOnesUnrun) {
  std::optional<OrderedTaskThread> thread(std::in_place);
  std::promise<void> started;
  std::promise<void> release;
  std::atomic<bool> finished = false;
  std::atomic<int> ran = 0;
  std::atomic<int> dropped = 0;
  thread->Spawn([&] {
    started.set_value();
    release.get_future().wait();
    finished = true;
  });
  for (int i = 0; i < 3; ++i) {
    // Each queued task owns a Witness through its capture, so dropping the task unrun destroys the
    // Witness and adds one to dropped.
    thread->Spawn([witness = std::make_shared<Witness>(dropped), &ran] { ++ran; });
  }
  started.get_future().wait();
  // The reset runs on another thread because destruction blocks on the first task, which waits for
  // release.
  auto destroyed = std::async(std::launch::async, [&] { thread.reset(); });
  // Still waiting for the running task, and by now past setting its stop.
  EXPECT_EQ(destroyed.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  release.set_value();
  destroyed.get();
  EXPECT_TRUE(finished);
  // Once destruction has returned, ran is still 0 and dropped is 3: all three queued tasks were
  // destroyed without being called.
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(dropped, 3);
}

}  // namespace
}  // namespace kvu
