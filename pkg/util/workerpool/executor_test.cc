#include "pkg/util/workerpool/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tarnix::util {
namespace {

using namespace std::chrono_literals;

// Waits up to 30 s for pred; true when it held.
template <class Pred>
bool Eventually(Pred pred) {
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A gate that tasks wait at until the test opens it, counting who is inside. `blocking` marks the
// wait as an outbound call's (a handler stuck on a hung backend); otherwise the task counts as
// running (busy on the CPU).
class Gate {
 public:
  void Enter(bool blocking) {
    std::optional<BlockingRegion> region;
    if (blocking) region.emplace();
    std::unique_lock<std::mutex> lock(mu_);
    ++inside_;
    max_inside_ = std::max(max_inside_, inside_);
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
    --inside_;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int inside() {
    std::lock_guard<std::mutex> lock(mu_);
    return inside_;
  }
  int max_inside() {
    std::lock_guard<std::mutex> lock(mu_);
    return max_inside_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int inside_ = 0;
  int max_inside_ = 0;
};

Executor::Options Sized(std::size_t min, std::size_t max, std::chrono::milliseconds expiry = 60s) {
  Executor::Options o;
  o.min_threads = min;
  o.max_threads = max;
  o.idle_expiry = expiry;
  return o;
}

TEST(ExecutorTest, TasksStuckOnOutboundCallsDoNotHoldUpOthers) {
  Executor executor(Sized(2, 256));
  Gate hung;
  for (int i = 0; i < 100; ++i) executor.Post([&] { hung.Enter(/*blocking=*/true); });
  ASSERT_TRUE(Eventually([&] { return hung.inside() == 100; }));
  EXPECT_EQ(executor.Blocked(), 100u);
  // A request to a healthy backend gets a thread at once.
  std::atomic<bool> ran{false};
  executor.Post([&] { ran = true; });
  EXPECT_TRUE(Eventually([&] { return ran.load(); }));
  hung.Open();
  ASSERT_TRUE(Eventually([&] { return hung.inside() == 0 && executor.Blocked() == 0; }));
}

TEST(ExecutorTest, TheCapHoldsAndQueuedTasksRunLater) {
  Executor executor(Sized(2, 4));
  Gate hung;
  for (int i = 0; i < 6; ++i) executor.Post([&] { hung.Enter(true); });
  ASSERT_TRUE(Eventually([&] { return hung.inside() == 4; }));
  EXPECT_EQ(executor.Threads(), 4u);
  EXPECT_EQ(executor.Queued(), 2u);
  std::atomic<bool> ran{false};
  executor.Post([&] { ran = true; });
  hung.Open();
  EXPECT_TRUE(Eventually([&] { return ran.load() && hung.inside() == 0; }));
  EXPECT_EQ(hung.max_inside(), 4);
}

TEST(ExecutorTest, BusyThreadsQueueWorkAndHandTheirPlaceOverWhenTheyStartWaiting) {
  Executor executor(Sized(2, 64));
  Gate busy, waiting;
  std::atomic<bool> block_now{false};
  executor.Post([&] { busy.Enter(false); });
  executor.Post([&] {
    while (!block_now) std::this_thread::sleep_for(1ms);  // busy, not waiting on a backend
    waiting.Enter(true);
  });
  ASSERT_TRUE(Eventually([&] { return busy.inside() == 1 && executor.Threads() == 2u; }));
  // Two threads running: the third task waits for one of them rather than adding a thread.
  std::atomic<bool> ran{false};
  executor.Post([&] { ran = true; });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(executor.Threads(), 2u);
  EXPECT_EQ(executor.Queued(), 1u);
  // One of them starts waiting on a backend: the queued task gets a thread.
  block_now = true;
  EXPECT_TRUE(Eventually([&] { return ran.load(); }));
  busy.Open();
  waiting.Open();
}

// Waits shorter than stuck_after (a healthy backend's answers) leave the pool at the threads kept:
// the work queues for them rather than spreading over new threads.
TEST(ExecutorTest, ShortWaitsStartNoThreads) {
  Executor::Options o = Sized(2, 64);
  // Far above the waits below, however long a loaded machine takes to wake a thread from one.
  o.stuck_after = 5s;
  Executor executor(o);
  std::atomic<int> done{0};
  for (int i = 0; i < 40; ++i) {
    executor.Post([&] {
      BlockingRegion waiting;
      std::this_thread::sleep_for(2ms);
      ++done;
    });
  }
  ASSERT_TRUE(Eventually([&] { return done.load() == 40; }));
  EXPECT_EQ(executor.Threads(), 2u);
}

TEST(ExecutorTest, ExtraThreadsEndWhenIdleAndSteadyLoadStartsNone) {
  Executor executor(Sized(2, 64, 100ms));
  Gate hung;
  for (int i = 0; i < 10; ++i) executor.Post([&] { hung.Enter(true); });
  ASSERT_TRUE(Eventually([&] { return hung.inside() == 10; }));
  hung.Open();
  ASSERT_TRUE(Eventually([&] { return executor.Threads() == 2u; }));

  // Steady load within the threads kept: no thread is started.
  const uint64_t before = executor.Started();
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> done{0};
    executor.Post([&] { ++done; });
    executor.Post([&] { ++done; });
    ASSERT_TRUE(Eventually([&] { return done.load() == 2; }));
  }
  EXPECT_EQ(executor.Started(), before);
}

TEST(TaskGroupTest, RunsEveryTaskAtMostConcurrencyAtOnce) {
  Executor executor(Sized(2, 64));
  std::atomic<int> running{0}, peak{0}, done{0};
  std::mutex mu;
  std::set<std::thread::id> threads;
  {
    TaskGroup group(&executor, 4);
    for (int i = 0; i < 40; ++i) {
      group.Spawn([&] {
        int now = ++running;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        {
          std::lock_guard<std::mutex> lock(mu);
          threads.insert(std::this_thread::get_id());
        }
        std::this_thread::sleep_for(2ms);
        --running;
        ++done;
      });
    }
  }  // waits for every task
  EXPECT_EQ(done.load(), 40);
  EXPECT_LE(peak.load(), 4);
  EXPECT_GT(threads.size(), 1u);
}

// Helpers that found nothing left to do and ended do not count against the group's concurrency.
TEST(TaskGroupTest, KeepsItsConcurrencyWhenEarlyHelpersHaveEnded) {
  Executor executor(Sized(2, 64));
  TaskGroup group(&executor, 4);
  std::atomic<bool> quick{false};
  group.Spawn([&] { quick = true; });
  ASSERT_TRUE(Eventually([&] { return quick.load(); }));
  // Its helper has found the queue empty and ended: its thread is idle again.
  ASSERT_TRUE(Eventually([&] { return executor.Idle() == executor.Threads(); }));
  Gate gate;
  for (int i = 0; i < 3; ++i) group.Spawn([&] { gate.Enter(true); });
  // Three helpers (the caller's thread, the fourth worker, joins in Wait).
  EXPECT_TRUE(Eventually([&] { return gate.inside() == 3; }));
  gate.Open();
  group.Wait();
}

TEST(TaskGroupTest, RunsOnTheCallersThreadWhenTheExecutorHasNoThreadToSpare) {
  Executor executor(Sized(1, 2));
  Gate hung;
  executor.Post([&] { hung.Enter(true); });
  executor.Post([&] { hung.Enter(true); });
  ASSERT_TRUE(Eventually([&] { return hung.inside() == 2; }));

  std::vector<std::thread::id> ran_on;
  std::mutex mu;
  TaskGroup group(&executor, 10);
  for (int i = 0; i < 5; ++i) {
    group.Spawn([&] {
      std::lock_guard<std::mutex> lock(mu);
      ran_on.push_back(std::this_thread::get_id());
    });
  }
  group.Wait();
  ASSERT_EQ(ran_on.size(), 5u);
  for (auto id : ran_on) EXPECT_EQ(id, std::this_thread::get_id());
  hung.Open();
}

TEST(TaskGroupTest, WithoutAnExecutorTasksRunInWait) {
  int done = 0;
  TaskGroup group(nullptr, 10);
  for (int i = 0; i < 3; ++i) group.Spawn([&] { ++done; });
  EXPECT_EQ(done, 0);
  group.Wait();
  EXPECT_EQ(done, 3);
}

}  // namespace
}  // namespace tarnix::util
