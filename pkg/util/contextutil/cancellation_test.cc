/*
 * Tests cancellation through Context: when callbacks fire, how ending a registration waits for a
 * running one, and how a deadline bounds TimeLeft and counts as cancelled.
 */
#include "pkg/util/contextutil/cancellation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "pkg/util/contextutil/context.h"

namespace tarnix::contextutil {
namespace {

using namespace std::chrono_literals;

TEST(CancellationTest, CallbacksRunOnceOnCancelAndAtOnceAfterwards) {
  auto source = std::make_shared<Cancellation>();
  // A deadline of time_point::max() leaves the source as the one thing that can cancel this
  // context.
  Context ctx("Bearer x", Context::Clock::time_point::max(), source);
  int fired = 0;
  auto reg = ctx.OnCancel([&] { ++fired; });
  int dropped = 0;
  {
    auto gone = ctx.OnCancel([&] { ++dropped; });
  }  // unregistered before the cancel
  EXPECT_FALSE(ctx.IsCancelled());
  source->Cancel();
  source->Cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(dropped, 0);
  EXPECT_TRUE(ctx.IsCancelled());
  int late = 0;
  auto late_reg = ctx.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(CancellationTest, UnregisterWaitsForARunningCallback) {
  auto source = std::make_shared<Cancellation>();
  Context ctx("", Context::Clock::time_point::max(), source);
  std::atomic<bool> entered{false}, finished{false};
  // Held by pointer so the test can end the registration at a chosen moment. `entered` is set
  // before the sleep, which places reg.reset() in the middle of the callback; if it did not wait,
  // `finished` would still be false.
  auto reg = std::make_unique<CancelRegistration>(ctx.OnCancel([&] {
    entered = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  }));
  std::thread canceller([&] { source->Cancel(); });
  while (!entered) std::this_thread::yield();
  reg.reset();  // must not return while the callback still runs
  EXPECT_TRUE(finished);
  canceller.join();
}

TEST(ContextTest, TimeLeftIsTheLimitCutToTheDeadline) {
  Context none;
  EXPECT_EQ(none.TimeLeft(30s), 30000ms);
  EXPECT_FALSE(none.IsCancelled());
  // Seconds of the deadline may pass on a loaded machine before it is looked at.
  Context near("", Context::Clock::now() + 20s, nullptr);
  EXPECT_LE(near.TimeLeft(30s), 20000ms);
  EXPECT_GT(near.TimeLeft(30s), 10000ms);
  // A limit shorter than the time left is returned unchanged.
  EXPECT_EQ(near.TimeLeft(500ms), 500ms);
  Context past("", Context::Clock::now() - 1s, nullptr);
  // One second past the deadline gives zero, not a negative duration.
  EXPECT_EQ(past.TimeLeft(30s), 0ms);
  EXPECT_TRUE(past.IsCancelled());
}

}  // namespace
}  // namespace tarnix::contextutil
