#include "pkg/util/workerpool/workerpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tarnix::util {
namespace {

using namespace std::chrono_literals;

// A gate that tasks wait at until the test opens it, counting who is inside.
class Gate {
 public:
  void Enter() {
    std::unique_lock<std::mutex> lock(mu_);
    ++inside_;
    maxInside_ = std::max(maxInside_, inside_);
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    --inside_;
    ++passed_;
    changed_.notify_all();
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  void WaitInside(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return inside_ >= n; });
  }
  int inside() {
    std::lock_guard<std::mutex> lock(mu_);
    return inside_;
  }
  int maxInside() {
    std::lock_guard<std::mutex> lock(mu_);
    return maxInside_;
  }
  int passed() {
    std::lock_guard<std::mutex> lock(mu_);
    return passed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  int inside_ = 0;
  int maxInside_ = 0;
  int passed_ = 0;
};

TEST(WorkerPoolTest, RunsAtMostCapacityTasksAndSubmitWaitsForAFreeWorker) {
  WorkerPool pool(3, 1s);
  Gate gate;
  std::atomic<int> accepted{0};
  std::thread submitter([&] {
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(pool.Submit([&] { gate.Enter(); }).ok());
      ++accepted;
    }
  });
  gate.WaitInside(3);
  // All three workers are busy: the fourth submission waits (it cannot have been accepted).
  EXPECT_LE(accepted.load(), 3);
  EXPECT_EQ(gate.inside(), 3);
  gate.Open();
  submitter.join();
  pool.Wait();
  EXPECT_EQ(gate.passed(), 10);
  EXPECT_EQ(gate.maxInside(), 3);
  EXPECT_LE(pool.Workers(), 3u);
}

TEST(WorkerPoolTest, IdleWorkersExpireAndNewOnesStartOnDemand) {
  WorkerPool pool(4, 5ms);
  std::atomic<int> runs{0};
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.Submit([&] { ++runs; }).ok());
  pool.Wait();
  // Waits for the expiry to happen; the bound only keeps a broken pool from hanging the test.
  auto limit = std::chrono::steady_clock::now() + 30s;
  while (pool.Workers() > 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pool.Workers(), 0u);
  ASSERT_TRUE(pool.Submit([&] { ++runs; }).ok());
  pool.Wait();
  EXPECT_EQ(runs.load(), 5);
}

TEST(WorkerPoolTest, ReleaseReturnsOnlyAfterStartedTasksEndedAndRefusesNewOnes) {
  auto pool = std::make_unique<WorkerPool>(2, 1s);
  Gate gate;
  ASSERT_TRUE(pool->Submit([&] { gate.Enter(); }).ok());
  ASSERT_TRUE(pool->Submit([&] { gate.Enter(); }).ok());
  gate.WaitInside(2);
  std::atomic<bool> released{false};
  std::thread releaser([&] {
    pool->Release();
    released = true;
  });
  // Release is blocked by the two tasks at the gate.
  EXPECT_FALSE(released.load());
  gate.Open();
  releaser.join();
  EXPECT_EQ(gate.passed(), 2);
  grpc::Status status = pool->Submit([] {});
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "pool has been released");
  EXPECT_EQ(pool->Workers(), 0u);
  pool.reset();  // a second release through the destructor is harmless
}

TEST(WorkerPoolTest, ASubmitterWaitingForAWorkerIsRefusedOnRelease) {
  WorkerPool pool(1, 1s);
  Gate gate;
  ASSERT_TRUE(pool.Submit([&] { gate.Enter(); }).ok());
  gate.WaitInside(1);
  grpc::Status waiting_status;
  std::atomic<bool> ran{false};
  std::thread submitter([&] { waiting_status = pool.Submit([&] { ran = true; }); });
  std::thread releaser([&] { pool.Release(); });
  // Whichever comes first, the waiting task either runs to its end before Release returns or is
  // refused; it never runs after.
  gate.Open();
  submitter.join();
  releaser.join();
  EXPECT_EQ(ran.load(), waiting_status.ok());
}

TEST(WorkerPoolTest, AThrowingTaskDoesNotStopTheWorker) {
  WorkerPool pool(1, 1s);
  std::atomic<int> runs{0};
  ASSERT_TRUE(pool.Submit([] { throw std::runtime_error("boom"); }).ok());
  ASSERT_TRUE(pool.Submit([&] { ++runs; }).ok());
  pool.Wait();
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace tarnix::util
