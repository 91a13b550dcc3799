#include "pkg/apiserver/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tarnix::apiserver {
namespace {

using namespace std::chrono_literals;

// Waits up to 10 s for pred; true when it held.
template <class Pred>
bool Eventually(Pred pred) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Tasks that block until released, as handlers stuck on a hung backend do.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> running{0};
  void Wait() {
    ++running;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [this] { return open; });
    --running;
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(WorkerPoolTest, GrowsWhileStuckUpToItsCapAndShrinksWhenIdle) {
  WorkerPool pool(2, 4, 0ms, 100ms);
  EXPECT_EQ(pool.Threads(), 2u);
  Gate gate;
  for (int i = 0; i < 6; ++i) pool.Post([&] { gate.Wait(); });
  // Four stuck tasks at most: the cap holds, and the other two wait in the queue.
  ASSERT_TRUE(Eventually([&] { return gate.running == 4; }));
  EXPECT_EQ(pool.Threads(), 4u);
  // A task posted now still waits (every thread is busy), but runs once the gate opens.
  std::atomic<bool> ran{false};
  pool.Post([&] { ran = true; });
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return ran.load() && gate.running == 0; }));
  // Back to the threads kept once the extra ones have idled past the expiry.
  ASSERT_TRUE(Eventually([&] { return pool.Threads() == 2u; }));
}

TEST(WorkerPoolTest, AStuckTaskDoesNotHoldUpLaterOnesWhileUnderTheCap) {
  WorkerPool pool(1, 2, 50ms, 1s);
  Gate gate;
  pool.Post([&] { gate.Wait(); });
  ASSERT_TRUE(Eventually([&] { return gate.running == 1; }));
  // The first task waiting behind the stuck one is not a reason to grow yet; once it has waited past
  // the threshold, the next arrival brings a thread that serves them.
  std::atomic<int> ran{0};
  pool.Post([&] { ++ran; });
  EXPECT_EQ(pool.Threads(), 1u);
  std::this_thread::sleep_for(100ms);
  pool.Post([&] { ++ran; });
  EXPECT_TRUE(Eventually([&] { return ran.load() == 2; }));
  EXPECT_EQ(pool.Threads(), 2u);
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return gate.running == 0; }));
}

}  // namespace
}  // namespace tarnix::apiserver
