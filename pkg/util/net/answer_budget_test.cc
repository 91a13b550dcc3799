// The budget of the answers being read (AnswerBudget) and the memory of their buffers, against a
// real loopback server whose answers are as large as asked (SizedAnswerServer). The program links
// tcmalloc, as the server does; the checks of what the allocator holds are skipped when another
// allocator serves the heap (a sanitizer's).
#include "pkg/util/net/answer_budget.h"

#include <gmock/gmock.h>
#include <gperftools/malloc_extension.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pkg/util/net/http.h"
#include "pkg/util/net/memory_release.h"
#include "testsupport/eventually.h"
#include "testsupport/sized_answer_server.h"
#include "testsupport/status_matchers.h"

namespace tarnix::util::net {
namespace {

using ::tarnix::testing::IsOk;
using ::tarnix::testing::StatusIs;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = std::size_t{1} << 20;

Limits WithBudget(AnswerBudget& budget, std::size_t max_answer_bytes) {
  Limits limits;
  limits.max_answer_bytes = max_answer_bytes;
  limits.budget = &budget;
  return limits;
}

Response Get(ConnectionPool& pool, const std::string& url, const Limits& limits) {
  Request request;
  request.url = url;
  return Perform(&pool, request, contextutil::Context(), limits);
}

// A tcmalloc property in bytes; 0 when tcmalloc does not serve the heap.
std::size_t HeapProperty(const char* name) {
  std::size_t value = 0;
  if (HeapAllocator() == Allocator::kTcmalloc) MallocExtension::instance()->GetNumericProperty(name, &value);
  return value;
}

// The bytes of tcmalloc's heap that are backed by memory (those handed back to the system left out).
std::size_t MappedHeap() {
  return HeapProperty("generic.heap_size") - HeapProperty("tcmalloc.pageheap_unmapped_bytes");
}

TEST(AnswerBudget, ChargesTakeWhatFitsAndGiveItBackWhenTheyGo) {
  AnswerBudget budget(100);
  {
    AnswerBudget::Charge a(&budget);
    EXPECT_TRUE(a.Grow(60));
    AnswerBudget::Charge b(&budget);
    EXPECT_FALSE(b.Grow(41));  // 101 would be past the limit: nothing taken
    EXPECT_EQ(b.held(), 0u);
    EXPECT_TRUE(b.Grow(40));
    EXPECT_EQ(budget.in_use(), 100u);
    EXPECT_FALSE(a.Grow(1));
    b.Shrink(30);
    EXPECT_EQ(budget.in_use(), 70u);
    AnswerBudget::Charge moved(std::move(a));  // the charge goes with the buffer
    EXPECT_EQ(a.held(), 0u);
    EXPECT_EQ(moved.held(), 60u);
    EXPECT_EQ(budget.in_use(), 70u);
  }
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_EQ(budget.peak(), 100u);
  AnswerBudget::Charge unbound;
  EXPECT_FALSE(unbound.Grow(1));
  EXPECT_EQ(AnswerBudget::Process().limit(), kDefaultAnswerBudgetBytes);
}

// An Account or a Charge moved from is bound to nothing: it tests false and charges nothing, while
// the one moved to charges the account.
TEST(AnswerBudget, AnAccountOrChargeMovedFromChargesNothing) {
  AnswerBudget budget(100);
  AnswerBudget::Account account = budget.For("c1");
  AnswerBudget::Account taken = std::move(account);
  EXPECT_FALSE(account);
  EXPECT_EQ(account.budget(), nullptr);
  EXPECT_EQ(account.cluster(), "");
  ASSERT_TRUE(taken);
  AnswerBudget::Charge from_moved(account);
  EXPECT_FALSE(from_moved.Grow(10));
  AnswerBudget::Account assigned;
  assigned = std::move(taken);
  EXPECT_FALSE(taken);
  AnswerBudget::Charge charge(assigned);
  EXPECT_TRUE(charge.Grow(10));
  AnswerBudget::Charge moved(std::move(charge));
  EXPECT_FALSE(charge.account());
  EXPECT_FALSE(charge.Grow(10));
  charge.Shrink(10);
  EXPECT_EQ(moved.held(), 10u);
  EXPECT_EQ(budget.in_use("c1"), 10u);
  EXPECT_EQ(budget.in_use(), 10u);
}

// A cluster whose part refuses its calls never takes from the whole budget: another cluster's calls
// that fit the budget's room are never refused while it tries, however the two threads meet.
TEST(AnswerBudget, ACallItsPartRefusesTakesNothingFromTheWholeBudget) {
  AnswerBudget budget(100, 60);
  AnswerBudget::Charge big(budget.For("big"));
  ASSERT_TRUE(big.Grow(50));  // its part has 10 left; the budget 50
  std::atomic<bool> stop{false};
  std::atomic<long> tries{0};
  std::thread refused([&] {
    AnswerBudget::Charge more(budget.For("big"));
    while (!stop.load(std::memory_order_relaxed)) {
      EXPECT_FALSE(more.Grow(20));
      tries.fetch_add(1, std::memory_order_relaxed);
    }
  });
  AnswerBudget::Charge other(budget.For("other"));
  int refusals = 0;
  // Both threads at work for a good while: the refused one tried often while this one took.
  const long tries_before = tries.load();
  const auto until = Clock::now() + 60s;
  for (long i = 0; (i < 200'000 || tries.load() - tries_before < 200'000) && Clock::now() < until; ++i) {
    if (!other.Grow(50)) ++refusals;
    other.Reset();
  }
  stop = true;
  refused.join();
  EXPECT_EQ(refusals, 0);
  EXPECT_EQ(budget.in_use(), 50u);
  EXPECT_EQ(budget.in_use("big"), 50u);
}

// An exchange whose Limits name no budget charges the process's, for as long as its answer lives.
TEST(AnswerBudget, AnswersChargeTheProcessesBudgetUnlessTheirLimitsNameAnother) {
  testsupport::SizedAnswerServer server;
  ConnectionPool pool;
  const std::size_t before = AnswerBudget::Process().in_use();
  {
    Response response = Get(pool, server.URL(3 * kMiB, "length"), Limits{});
    ASSERT_EQ(response.outcome, Response::Outcome::kOk) << response.error;
    EXPECT_EQ(response.charge.held(), 3 * kMiB);
    EXPECT_EQ(AnswerBudget::Process().in_use(), before + 3 * kMiB);
  }
  EXPECT_EQ(AnswerBudget::Process().in_use(), before);
}

// What a refused answer reports, and what the budget holds afterwards, in every framing; answers
// that fit are read whole into a buffer that holds no more than the budget was charged.
TEST(AnswerBudget, AnswersPastTheBudgetFailWithCode8NamingTheURL) {
  struct Case {
    const char* framing;
    std::size_t bytes;
    std::size_t budget;
    Response::Outcome outcome;
    std::size_t capacity;  // of the body read (kOk)
  };
  const Case cases[] = {
      // announced: refused at the first byte of the body, its length being more than the budget
      {"length", 3 * kMiB, 2 * kMiB, Response::Outcome::kOverBudget, 0},
      // unannounced: the buffer would need 1 MiB + 2 MiB while it grows past 1 MiB
      {"chunked", 3 * kMiB, 2 * kMiB, Response::Outcome::kOverBudget, 0},
      {"close", 3 * kMiB, 2 * kMiB, Response::Outcome::kOverBudget, 0},
      {"chunked", 1 * kMiB + 1, 2 * kMiB, Response::Outcome::kOverBudget, 0},
      // within the budget: announced lengths read into a buffer of exactly that length
      {"length", 2 * kMiB, 2 * kMiB, Response::Outcome::kOk, 2 * kMiB},
      {"length", 1 * kMiB + 7, 2 * kMiB, Response::Outcome::kOk, 1 * kMiB + 7},
      {"chunked", 1 * kMiB, 2 * kMiB, Response::Outcome::kOk, 1 * kMiB},
      {"close", 700 * 1024, 2 * kMiB, Response::Outcome::kOk, 1 * kMiB},
  };
  testsupport::SizedAnswerServer server;
  ConnectionPool pool;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.framing) + " " + std::to_string(c.bytes) + " bytes, budget " + std::to_string(c.budget));
    AnswerBudget budget(c.budget);
    const std::string url = server.URL(c.bytes, c.framing);
    {
      Response response = Get(pool, url, WithBudget(budget, 64 * kMiB));
      EXPECT_EQ(response.outcome, c.outcome) << response.error;
      const grpc::Status status = response.TransportStatus("Get \"" + url + "\": ");
      if (c.outcome == Response::Outcome::kOk) {
        EXPECT_THAT(status, IsOk());
        EXPECT_EQ(response.body.size(), c.bytes);
        EXPECT_EQ(response.body.capacity(), c.capacity);
        EXPECT_EQ(response.charge.held(), c.capacity);
        EXPECT_EQ(budget.in_use(), c.capacity);
      } else {
        EXPECT_THAT(status,
                    StatusIs(grpc::StatusCode::RESOURCE_EXHAUSTED,
                             "Get \"" + url + "\": the answers being read would hold more than their budget of " +
                                 std::to_string(c.budget) + " bytes"));
        EXPECT_TRUE(response.body.empty());
        EXPECT_EQ(budget.in_use(), 0u);  // the partial body is gone already
      }
    }
    EXPECT_EQ(budget.in_use(), 0u);
    EXPECT_LE(budget.peak(), c.budget);
  }
}

// However the body comes, its buffer ends at the answer limit at most: an answer of exactly the
// limit is read into a buffer of the limit, one byte more is refused.
TEST(AnswerBudget, ABufferNeverGrowsPastTheAnswerLimit) {
  constexpr std::size_t kLimit = 3 * kMiB + 100;  // no power of two
  struct Case {
    const char* framing;
    std::size_t bytes;
    Response::Outcome outcome;
  };
  const Case cases[] = {
      {"length", kLimit, Response::Outcome::kOk},
      {"chunked", kLimit, Response::Outcome::kOk},
      {"close", kLimit, Response::Outcome::kOk},
      {"length", kLimit + 1, Response::Outcome::kTooLarge},
      {"chunked", kLimit + 1, Response::Outcome::kTooLarge},
      {"close", kLimit + 1, Response::Outcome::kTooLarge},
  };
  testsupport::SizedAnswerServer server;
  ConnectionPool pool;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.framing) + " " + std::to_string(c.bytes) + " bytes");
    AnswerBudget budget(64 * kMiB);
    Response response = Get(pool, server.URL(c.bytes, c.framing), WithBudget(budget, kLimit));
    EXPECT_EQ(response.outcome, c.outcome) << response.error;
    if (c.outcome == Response::Outcome::kOk) {
      EXPECT_EQ(response.body.size(), kLimit);
      EXPECT_EQ(response.body.capacity(), kLimit);
    }
    // At most the buffer of the limit and the half-size one it was copied from.
    EXPECT_LE(budget.peak(), kLimit + kLimit / 2 + 1);
  }
}

// Many callers at once read answers far past the limit: each fails with code 8 (the limit, or the
// budget when the others hold it), the budget's counter never goes past its limit and comes back to
// zero, and the releaser, asked by the refusals, hands their memory back to the system: a few times
// at most, however many answers were refused.
TEST(AnswerBudget, ManyOversizedAnswersAtOnceStayWithinTheBudgetAndTheirMemoryGoesBack) {
  constexpr int kCallers = 20;
  constexpr std::size_t kLimit = 16 * kMiB;
  testsupport::SizedAnswerServer server;
  ConnectionPool pool;
  AnswerBudget budget(48 * kMiB);
  // Releases only when asked: a quiet process would be released anyway.
  ReleaserOptions options;
  options.period = 50ms;
  options.min_interval = 500ms;
  options.slack = options.burst = std::size_t{1} << 40;
  StartMemoryReleaser(options);
  const std::size_t releases_before = ReleaseCount();
  const auto started = std::chrono::steady_clock::now();
  const std::size_t mapped_before = MappedHeap();

  std::vector<Response::Outcome> outcomes(kCallers);
  std::vector<std::string> errors(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      Response response = Get(pool, server.URL(40 * kMiB, "chunked"), WithBudget(budget, kLimit));
      outcomes[i] = response.outcome;
      errors[i] = response.TransportStatus("").error_message();
      EXPECT_THAT(response.TransportStatus(""), StatusIs(grpc::StatusCode::RESOURCE_EXHAUSTED)) << response.error;
    });
  }
  for (auto& caller : callers) caller.join();
  int over_budget = 0;
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_TRUE(outcomes[i] == Response::Outcome::kTooLarge || outcomes[i] == Response::Outcome::kOverBudget)
        << errors[i];
    over_budget += outcomes[i] == Response::Outcome::kOverBudget;
  }
  EXPECT_GT(over_budget, 0) << "20 answers of 16 MiB each never met the budget of 48 MiB";
  EXPECT_LE(budget.peak(), budget.limit());
  EXPECT_GT(budget.peak(), 16 * kMiB);
  EXPECT_EQ(budget.in_use(), 0u);

  if (HeapAllocator() != Allocator::kTcmalloc)
    GTEST_SKIP() << "the heap is not tcmalloc's: " << AllocatorName(HeapAllocator());
  // The refusals asked for the free memory to go back: what the allocator keeps free is small, and
  // its heap backed by memory is near what it was (margins for the threads' caches and libcurl's
  // buffers).
  EXPECT_TRUE(testsupport::Eventually([] { return AllocatorFreeBytes().value_or(0) <= 16 * kMiB; }))
      << AllocatorFreeBytes().value_or(0) << " bytes free in the allocator";
  EXPECT_TRUE(testsupport::Eventually([&] { return MappedHeap() <= mapped_before + 32 * kMiB; }))
      << MappedHeap() << " bytes of heap backed by memory, " << mapped_before << " before";
  // One release an interval at most, not one a refusal.
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_GE(ReleaseCount(), releases_before + 1);
  EXPECT_LE(ReleaseCount() - releases_before, static_cast<std::size_t>(elapsed / options.min_interval) + 1);
}

// The releaser hands back what answers read whole left free once their callers are done with them
// and the process is quiet.
TEST(MemoryRelease, TheReleaserHandsBackTheMemoryOfAnswersReadWholeOnceQuiet) {
  if (HeapAllocator() != Allocator::kTcmalloc)
    GTEST_SKIP() << "the heap is not tcmalloc's: " << AllocatorName(HeapAllocator());
  testsupport::SizedAnswerServer server;
  ConnectionPool pool;
  ReleaserOptions options;
  options.period = 100ms;
  options.min_interval = 200ms;
  StartMemoryReleaser(options);
  const std::size_t releases = ReleaseCount();
  {
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
      callers.emplace_back([&] {
        Response response = Get(pool, server.URL(24 * kMiB, "length"), Limits{});
        EXPECT_EQ(response.outcome, Response::Outcome::kOk) << response.error;
      });
    }
    for (auto& caller : callers) caller.join();
  }
  EXPECT_TRUE(testsupport::Eventually([&] {
    return ReleaseCount() > releases && AllocatorFreeBytes().value_or(0) <= 16 * kMiB;
  })) << AllocatorFreeBytes().value_or(0)
      << " bytes free in the allocator, " << ReleaseCount() - releases << " releases";
}

// A release asked for is made on the releaser's thread, not the asker's, and releases are an
// interval apart however often they are asked for.
TEST(MemoryRelease, AReleaseAskedForRunsOnTheReleasersThreadOnceAnInterval) {
  if (HeapAllocator() != Allocator::kTcmalloc)
    GTEST_SKIP() << "the heap is not tcmalloc's: " << AllocatorName(HeapAllocator());
  using Clock = std::chrono::steady_clock;
  ReleaserOptions options;
  options.period = 50ms;
  options.min_interval = 2000ms;
  options.slack = options.burst = std::size_t{1} << 40;  // only releases asked for
  StartMemoryReleaser(options);
  const std::size_t before = ReleaseCount();
  const Clock::time_point first_asked = Clock::now();
  RequestRelease();
  ASSERT_TRUE(testsupport::Eventually([&] { return ReleaseCount() == before + 1; }));
  const Clock::time_point first_seen = Clock::now();

  // Much memory made free, and a crowd asking for it to go back, within the interval.
  {
    std::vector<char> block(64 * kMiB, 'x');
    asm volatile("" : : "r"(block.data()) : "memory");  // made and touched for real
  }
  std::vector<std::thread> askers;
  for (int i = 0; i < 4; ++i) {
    askers.emplace_back([] {
      for (int j = 0; j < 1000; ++j) RequestRelease();
    });
  }
  for (auto& asker : askers) asker.join();
  const std::size_t free_after_asking = AllocatorFreeBytes().value_or(0);
  const std::size_t count_after_asking = ReleaseCount();
  if (Clock::now() - first_seen < options.min_interval) {
    // Still within the interval of the first release: the askers released nothing themselves.
    EXPECT_GE(free_after_asking, 64 * kMiB);
    EXPECT_EQ(count_after_asking, before + 1);
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return ReleaseCount() >= before + 2; }));
  const Clock::time_point second_seen = Clock::now();
  EXPECT_LE(AllocatorFreeBytes().value_or(0), 16 * kMiB);
  // The first release came after it was asked for, the second an interval after the first.
  EXPECT_GE(second_seen - first_asked, options.min_interval);
}

}  // namespace
}  // namespace tarnix::util::net
