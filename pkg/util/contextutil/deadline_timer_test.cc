#include "pkg/util/contextutil/deadline_timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "pkg/util/contextutil/context.h"

namespace tarnix::contextutil {
namespace {

using namespace std::chrono_literals;
using Clock = DeadlineTimer::Clock;

TEST(DeadlineTimer, CancelsWhenTheDeadlinePasses) {
  auto c = std::make_shared<Cancellation>();
  std::promise<void> fired;
  auto reg = c->Register([&] { fired.set_value(); });
  DeadlineTimer::Watch watch = DeadlineTimer::Get().Arm(Clock::now() + 50ms, c);
  EXPECT_EQ(fired.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(c->IsCancelled());
}

TEST(DeadlineTimer, EarlierDeadlineArmedLaterFiresFirst) {
  auto late = std::make_shared<Cancellation>();
  auto early = std::make_shared<Cancellation>();
  DeadlineTimer::Watch w1 = DeadlineTimer::Get().Arm(Clock::now() + 1h, late);
  std::promise<void> fired;
  auto reg = early->Register([&] { fired.set_value(); });
  DeadlineTimer::Watch w2 = DeadlineTimer::Get().Arm(Clock::now() + 30ms, early);
  EXPECT_EQ(fired.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(late->IsCancelled());
}

// Fires a watch whose deadline comes after `after` and waits for it: the timer fires in the order
// of the deadlines, so by then any watch due at `after` has fired.
bool PassedOnTheTimer(Clock::time_point after) {
  auto marker = std::make_shared<Cancellation>();
  std::promise<void> fired;
  auto reg = marker->Register([&] { fired.set_value(); });
  DeadlineTimer::Watch watch = DeadlineTimer::Get().Arm(after + 20ms, marker);
  return fired.get_future().wait_for(30s) == std::future_status::ready;
}

TEST(DeadlineTimer, AnEndedWatchNeverFires) {
  auto c = std::make_shared<Cancellation>();
  const Clock::time_point deadline = Clock::now() + 30ms;
  { DeadlineTimer::Watch watch = DeadlineTimer::Get().Arm(deadline, c); }
  ASSERT_TRUE(PassedOnTheTimer(deadline));
  EXPECT_FALSE(c->IsCancelled());
}

TEST(DeadlineTimer, NoDeadlineOrNoCancellationArmsNothing) {
  auto c = std::make_shared<Cancellation>();
  DeadlineTimer::Watch a = DeadlineTimer::Get().Arm(Clock::time_point::max(), c);
  DeadlineTimer::Watch b = DeadlineTimer::Get().Arm(Clock::now() - 1s, nullptr);
  ASSERT_TRUE(PassedOnTheTimer(Clock::now()));
  EXPECT_FALSE(c->IsCancelled());
}

// The timer's thread waits for the earliest watch while other threads end it and arm earlier ones:
// the wait must not keep reading a watch that was ended meanwhile (the sanitizer build catches it).
TEST(DeadlineTimer, WatchesEndedWhileTheTimerWaitsForThem) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      auto c = std::make_shared<Cancellation>();
      for (int i = 0; i < 2000; ++i) {
        // Each is the earliest when armed (it wakes the timer), and ends before it is due.
        DeadlineTimer::Watch watch =
            DeadlineTimer::Get().Arm(Clock::now() + std::chrono::microseconds(200 + i % 50), c);
        std::this_thread::yield();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(PassedOnTheTimer(Clock::now()));
}

}  // namespace
}  // namespace tarnix::contextutil
