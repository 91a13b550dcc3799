// The rate limiter of the Kubernetes client within a request's Context: a token due before the
// deadline is waited for, one that is not is refused at once without being taken, and a cancelled
// waiter stops at once and gives its reservation back.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "pkg/kube/rate_limiter.h"
#include "testsupport/status_matchers.h"

namespace tarnix::kube {
namespace {

using namespace std::chrono_literals;
using ::tarnix::testing::StatusIs;
using ::testing::HasSubstr;
using Steady = std::chrono::steady_clock;
using Clock = contextutil::Context::Clock;

constexpr auto kMargin = 5s;  // for a loaded machine; every wait below is far shorter or far longer

// A limiter whose bucket is empty: `burst` tokens taken at once.
std::unique_ptr<RateLimiter> Drained(double qps, int burst) {
  auto limiter = std::make_unique<RateLimiter>(qps, burst);
  for (int i = 0; i < burst; ++i) EXPECT_TRUE(limiter->Wait(contextutil::Context()).ok());
  return limiter;
}

contextutil::Context Request(std::optional<std::chrono::milliseconds> deadline_in,
                             std::shared_ptr<contextutil::Cancellation> cancellation = nullptr) {
  const Clock::time_point deadline =
      deadline_in ? Clock::now() + std::chrono::duration_cast<Clock::duration>(*deadline_in) : Clock::time_point::max();
  return contextutil::Context("Bearer t", deadline, std::move(cancellation));
}

// Waits up to `within` for pred.
template <class Pred>
bool Eventually(Pred pred, std::chrono::seconds within) {
  const auto until = Steady::now() + within;
  while (!pred()) {
    if (Steady::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(RateLimiterWithinAContext, TakesOrRefusesByTheDeadline) {
  struct Case {
    const char* name;
    double qps;
    std::optional<std::chrono::milliseconds> deadline_in;  // none: no deadline
    bool cancelled_before;
    grpc::StatusCode want;
    std::chrono::milliseconds waits_at_least;  // the token's due time, counted from when the bucket was emptied
    std::chrono::milliseconds answers_within;  // counted from the call, margin not included
  } cases[] = {
      // A token every 250 ms: the next one is due long before the deadline; it is waited for.
      {"due before the deadline", 4, 30s, false, grpc::StatusCode::OK, 250ms, 250ms},
      {"due, no deadline", 4, std::nullopt, false, grpc::StatusCode::OK, 250ms, 250ms},
      // A token every 100 s: not due before a 30 s deadline; refused at once, long before it.
      {"not due before the deadline", 0.01, 30s, false, grpc::StatusCode::DEADLINE_EXCEEDED, 0ms, 0ms},
      {"deadline already passed", 0.01, -1s, false, grpc::StatusCode::DEADLINE_EXCEEDED, 0ms, 0ms},
      {"cancelled before it asks", 0.01, std::nullopt, true, grpc::StatusCode::CANCELLED, 0ms, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto emptied = Steady::now();  // not later than the bucket was emptied
    auto limiter = Drained(c.qps, 1);
    auto cancellation = std::make_shared<contextutil::Cancellation>();
    if (c.cancelled_before) cancellation->Cancel();
    const contextutil::Context ctx = Request(c.deadline_in, cancellation);
    const double before = limiter->Tokens();
    const auto start = Steady::now();
    grpc::Status got = limiter->Wait(ctx);
    const auto took = Steady::now() - start;
    EXPECT_EQ(got.error_code(), c.want) << got.error_message();
    EXPECT_GE(Steady::now() - emptied, c.waits_at_least);
    EXPECT_LE(took, c.answers_within + kMargin);
    if (!got.ok() && c.qps < 1) {
      // Nothing was taken: a tenth of a token at most came in meanwhile (100 s a token).
      EXPECT_NEAR(limiter->Tokens(), before, 0.1);
    }
    EXPECT_EQ(limiter->Waiting(), 0u);
  }
}

TEST(RateLimiterWithinAContext, RefusalNamesTheLimit) {
  auto limiter = Drained(0.01, 1);
  EXPECT_THAT(limiter->Wait(Request(30s)),
              StatusIs(grpc::StatusCode::DEADLINE_EXCEEDED,
                       "the rate limit of 0.01 requests a second allows none before the caller's deadline"));
}

// A waiter cancelled while it waits stops at once (not when its token is due, 100 s later) and
// gives its reservation back.
TEST(RateLimiterWithinAContext, ACancelledWaiterStopsAtOnceAndGivesItsTokenBack) {
  auto limiter = Drained(0.01, 1);
  const double before = limiter->Tokens();
  auto cancellation = std::make_shared<contextutil::Cancellation>();
  const contextutil::Context ctx = Request(std::nullopt, cancellation);
  auto waiter = std::async(std::launch::async, [&] { return limiter->Wait(ctx); });
  ASSERT_TRUE(Eventually([&] { return limiter->Waiting() == 1; }, 30s));
  EXPECT_NEAR(limiter->Tokens(), before - 1, 0.1);  // reserved

  const auto cancelled_at = Steady::now();
  cancellation->Cancel();
  ASSERT_EQ(waiter.wait_for(kMargin), std::future_status::ready);
  EXPECT_LE(Steady::now() - cancelled_at, kMargin);
  EXPECT_THAT(waiter.get(), StatusIs(grpc::StatusCode::CANCELLED, HasSubstr("cancelled")));
  EXPECT_EQ(limiter->Waiting(), 0u);
  EXPECT_NEAR(limiter->Tokens(), before, 0.1);
}

// A reservation counts for the requests that come after it: with one token reserved, the next is
// due twice as late, after a deadline the first one alone would have met.
TEST(RateLimiterWithinAContext, AReservationCountsForTheRequestsAfterIt) {
  auto limiter = Drained(0.1, 1);  // a token every 10 s
  auto cancellation = std::make_shared<contextutil::Cancellation>();
  const contextutil::Context first = Request(std::nullopt, cancellation);
  auto waiter = std::async(std::launch::async, [&] { return limiter->Wait(first); });
  ASSERT_TRUE(Eventually([&] { return limiter->Waiting() == 1; }, 30s));

  // Due in about 20 s (less the time since the reservation, which is far under 5 s).
  const auto start = Steady::now();
  EXPECT_THAT(limiter->Wait(Request(15s)), StatusIs(grpc::StatusCode::DEADLINE_EXCEEDED));
  EXPECT_LE(Steady::now() - start, kMargin);

  cancellation->Cancel();
  EXPECT_THAT(waiter.get(), StatusIs(grpc::StatusCode::CANCELLED));
}

}  // namespace
}  // namespace tarnix::kube
