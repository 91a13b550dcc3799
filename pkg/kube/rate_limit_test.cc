// The rate limiter of the Kubernetes client within a request's Context: a token due before the
// deadline is waited for, one that is not is refused at once without being taken, a cancelled
// waiter stops at once and gives its reservation back, and the line is served in the order it came,
// moving up when callers in it hang up.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
constexpr std::chrono::milliseconds kFarDeadline = 60s;  // beyond every due time of the callers in line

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

// A request waiting for its token on a thread of its own; the test hangs up for it.
struct Caller {
  struct Answer {
    grpc::Status status;
    Steady::time_point at;
  };
  std::shared_ptr<contextutil::Cancellation> cancellation = std::make_shared<contextutil::Cancellation>();
  Steady::time_point called;
  std::future<Answer> answer;

  // True once the answer came (and when it has been read).
  bool Answered() const { return !answer.valid() || answer.wait_for(0s) == std::future_status::ready; }
};

// Starts the caller's request on a thread of its own.
void Start(RateLimiter& limiter, Caller& caller, std::optional<std::chrono::milliseconds> deadline_in) {
  caller.called = Steady::now();
  caller.answer = std::async(std::launch::async, [&limiter, ctx = Request(deadline_in, caller.cancellation)] {
    grpc::Status status = limiter.Wait(ctx);
    return Caller::Answer{std::move(status), Steady::now()};
  });
}

// Starts a caller behind those in `callers` (every caller of the limiter) and waits until it stands
// in line (or has its token).
void Call(RateLimiter& limiter, std::vector<Caller>& callers, std::optional<std::chrono::milliseconds> deadline_in) {
  Start(limiter, callers.emplace_back(), deadline_in);
  // Every caller started is in line or answered (one whose token was just handed over is neither
  // for a moment).
  ASSERT_TRUE(Eventually(
      [&] {
        std::size_t answered = 0;
        for (const Caller& c : callers) answered += c.Answered() ? 1 : 0;
        return limiter.Waiting() + answered == callers.size();
      },
      30s));
}

// Callers in line hang up: those behind them move up and are due earlier, and they are still served
// before anyone who came after them, although the tokens given back are there when the later ones
// come. The answers are read once the first of the later callers is served: then everyone else
// hangs up, and those served must be the first ones in the order they came (a token handed over is
// kept by a caller who hangs up after it).
TEST(RateLimiterWithinAContext, TheLineIsServedInTheOrderItCameAndMovesUpWhenCallersHangUp) {
  struct Case {
    const char* name;
    double qps;
    std::string line;  // the callers in line, in the order they come: 'h' hangs up, 's' stays
    int later;         // the callers who come after the hang-ups
  } cases[] = {
      // Thirty callers hang up in front of one who stays: its token is due half a second after the
      // bucket was emptied, not fifteen and a half; a caller who comes after the hang-ups, and finds
      // the tokens they gave back, is served after it.
      {"one behind thirty who hang up", 2, std::string(30, 'h') + "s", 1},
      {"every other one hangs up", 4, "shshshshsh", 2},
      {"the last ones hang up", 4, "sssshh", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto limiter = Drained(c.qps, 1);
    std::vector<Caller> callers;  // in the order they come
    callers.reserve(c.line.size() + c.later);
    for (char kind : c.line) Call(*limiter, callers, kind == 'h' ? std::nullopt : std::optional(kFarDeadline));
    if (HasFatalFailure()) return;

    for (std::size_t i = 0; i < c.line.size(); ++i) {
      if (c.line[i] == 'h') callers[i].cancellation->Cancel();
    }
    // Those who hung up before their token came gave it back.
    for (std::size_t i = 0; i < c.line.size(); ++i) {
      if (c.line[i] != 'h') continue;
      const grpc::Status got = callers[i].answer.get().status;
      EXPECT_TRUE(got.ok() || got.error_code() == grpc::StatusCode::CANCELLED) << got.error_message();
    }

    // The callers who stayed, then the later ones, in the order they came.
    std::vector<Caller*> order;
    for (std::size_t i = 0; i < c.line.size(); ++i) {
      if (c.line[i] != 'h') order.push_back(&callers[i]);
    }
    const std::size_t first_later = order.size();
    for (int i = 0; i < c.later; ++i) {
      Call(*limiter, callers, kFarDeadline);
      if (HasFatalFailure()) return;
      order.push_back(&callers.back());
    }

    // The first later caller is served within a token's time for each caller ahead of it and its own.
    const auto first_later_due =
        std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>((first_later + 1) / c.qps));
    EXPECT_EQ(order[first_later]->answer.wait_for(first_later_due + kMargin), std::future_status::ready);
    for (Caller* caller : order) caller->cancellation->Cancel();

    bool cancelled_before = false;
    for (std::size_t place = 0; place < order.size(); ++place) {
      SCOPED_TRACE("caller " + std::to_string(place) + " of those who did not hang up first");
      const Caller::Answer got = order[place]->answer.get();
      if (!got.status.ok()) {
        EXPECT_EQ(got.status.error_code(), grpc::StatusCode::CANCELLED) << got.status.error_message();
        cancelled_before = true;
        continue;
      }
      // Nobody who came before this caller was left waiting.
      EXPECT_FALSE(cancelled_before) << "served after a caller who came before it and was not";
      // Due once the bucket has counted a token for each one ahead that stayed and its own,
      // counted from when it called.
      const auto due = std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>((place + 1) / c.qps));
      EXPECT_LE(got.at - order[place]->called, due + kMargin);
    }
    EXPECT_EQ(limiter->Waiting(), 0u);
  }
}

// Many callers come at once while a line waits, after tokens were given back by callers in it who
// hung up: none of them takes a token before everyone already in line has one.
TEST(RateLimiterWithinAContext, ACrowdOfNewcomersQueuesBehindThoseAlreadyWaiting) {
  constexpr double kQps = 4;
  constexpr int kCrowd = 8;
  auto limiter = Drained(kQps, 1);
  std::vector<Caller> line;
  line.reserve(9);
  for (int i = 0; i < 6; ++i) Call(*limiter, line, std::nullopt);  // they hang up
  for (int i = 0; i < 3; ++i) Call(*limiter, line, kFarDeadline);  // they stay
  if (HasFatalFailure()) return;
  for (int i = 0; i < 6; ++i) line[i].cancellation->Cancel();
  for (int i = 0; i < 6; ++i) line[i].answer.wait();

  std::vector<Caller> crowd(kCrowd);
  for (Caller& caller : crowd) Start(*limiter, caller, kFarDeadline);
  // The first of the crowd is served within a token's time for each of the three ahead of it and
  // its own.
  const auto due = std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>((3 + 1) / kQps));
  ASSERT_TRUE(Eventually(
      [&] {
        for (const Caller& caller : crowd) {
          if (caller.Answered()) return true;
        }
        return false;
      },
      std::chrono::ceil<std::chrono::seconds>(due + kMargin)));
  for (Caller& caller : line) caller.cancellation->Cancel();
  for (Caller& caller : crowd) caller.cancellation->Cancel();

  // Everyone who stayed in line had been served (a token handed over is kept by a caller who hangs
  // up after it).
  for (int i = 6; i < 9; ++i) {
    SCOPED_TRACE("caller " + std::to_string(i) + " in line");
    EXPECT_TRUE(line[i].answer.get().status.ok());
  }
  for (Caller& caller : crowd) {
    const grpc::Status got = caller.answer.get().status;
    EXPECT_TRUE(got.ok() || got.error_code() == grpc::StatusCode::CANCELLED) << got.error_message();
  }
  EXPECT_EQ(limiter->Waiting(), 0u);
}

}  // namespace
}  // namespace tarnix::kube
