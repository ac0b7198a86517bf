#include "main/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace kvu {
namespace {

using namespace std::chrono_literals;

// A task that holds its thread until released, and tells which thread that is.
class Blocker {
 public:
  std::function<void()> Task() {
    return [this] {
      started_.set_value(std::this_thread::get_id());
      release_.get_future().wait();
      done_.set_value();
    };
  }
  std::thread::id Started() { return started_.get_future().get(); }
  void Release() { release_.set_value(); }
  void WaitDone() { done_.get_future().wait(); }

 private:
  std::promise<std::thread::id> started_;
  std::promise<void> release_;
  std::promise<void> done_;
};

// Counts its destruction, as an unanswered call's responder would answer on its way out.
struct Witness {
  explicit Witness(std::atomic<int>& count) : destroyed(count) {}
  ~Witness() { ++destroyed; }
  std::atomic<int>& destroyed;
};

TEST(TaskPoolTest, RunsUpToItsLimitAtOnceAndTheRestInSpawnOrderOnTheFirstThreadFreed) {
  std::vector<Blocker> blockers(3);
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread::id> ran_on;
  std::promise<void> all_ran;
  TaskPool pool(3);  // after what its tasks use
  for (Blocker& blocker : blockers) pool.Spawn(blocker.Task());
  std::vector<std::thread::id> blocker_thread;
  for (Blocker& blocker : blockers) blocker_thread.push_back(blocker.Started());
  const std::set<std::thread::id> threads(blocker_thread.begin(), blocker_thread.end());
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);

  for (int i = 0; i < 3; ++i) {
    pool.Spawn([&, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
      ran_on.push_back(std::this_thread::get_id());
      if (i == 2) all_ran.set_value();
    });
  }
  // Time enough for a fourth thread, if the pool wrongly made one, to run them.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(order.empty());
  }
  blockers[1].Release();
  all_ran.get_future().wait();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  for (const std::thread::id id : ran_on) EXPECT_EQ(id, ran_on.front());
  EXPECT_EQ(ran_on.front(), blocker_thread[1]);
  blockers[0].Release();
  blockers[2].Release();
}

TEST(TaskPoolTest, TheThreadThatWentIdleLastTakesTheNextTask) {
  Blocker first;
  Blocker second;
  std::promise<std::thread::id> ran;
  TaskPool pool(2);
  pool.Spawn(first.Task());
  pool.Spawn(second.Task());
  const std::thread::id first_thread = first.Started();
  const std::thread::id second_thread = second.Started();
  // A thread is idle again a moment after its task has returned, so each gets time to settle
  // before the next is let go: the second thread goes idle first, the first one last.
  second.Release();
  second.WaitDone();
  std::this_thread::sleep_for(200ms);
  first.Release();
  first.WaitDone();
  std::this_thread::sleep_for(200ms);
  pool.Spawn([&] { ran.set_value(std::this_thread::get_id()); });
  EXPECT_EQ(ran.get_future().get(), first_thread);
  EXPECT_NE(first_thread, second_thread);
}

TEST(TaskPoolTest, DestructionWaitsForTheRunningTasksAndDropsTheQueuedOnesUnrun) {
  Blocker running;
  std::atomic<int> ran = 0;
  std::atomic<int> dropped = 0;
  std::optional<TaskPool> pool(std::in_place, 1);
  pool->Spawn(running.Task());
  for (int i = 0; i < 3; ++i) {
    pool->Spawn([witness = std::make_shared<Witness>(dropped), &ran] { ++ran; });
  }
  running.Started();
  auto destroyed = std::async(std::launch::async, [&] { pool.reset(); });
  EXPECT_EQ(destroyed.wait_for(200ms), std::future_status::timeout);
  running.Release();
  destroyed.get();
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(dropped, 3);
}

}  // namespace
}  // namespace kvu
