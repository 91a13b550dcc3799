// The budget of the answers being read (AnswerBudget) and the memory of their buffers, against a
// real loopback server whose answers are as large as asked (SizedAnswerServer). The program links
// tcmalloc, as the server does; the checks of what the allocator holds are skipped when another
// allocator serves the heap (a sanitizer's).
#include "pkg/util/net/answer_budget.h"

#include <gmock/gmock.h>
#include <gperftools/malloc_extension.h>
#include <gtest/gtest.h>

#include <algorithm>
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
// zero, and the allocator hands the memory of the refused answers back to the system.
TEST(AnswerBudget, ManyOversizedAnswersAtOnceStayWithinTheBudgetAndTheirMemoryGoesBack) {
  constexpr int kCallers = 20;
  constexpr std::size_t kLimit = 16 * kMiB;
  testsupport::SizedAnswerServer server;
  ConnectionPool pool;
  AnswerBudget budget(48 * kMiB);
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
  // Every refused answer handed the free memory back as its buffer went: what the allocator keeps
  // free is small, and its heap backed by memory is near what it was (margins for the threads'
  // caches and libcurl's buffers).
  EXPECT_TRUE(testsupport::Eventually([] { return AllocatorFreeBytes().value_or(0) <= 16 * kMiB; }))
      << AllocatorFreeBytes().value_or(0) << " bytes free in the allocator";
  EXPECT_TRUE(testsupport::Eventually([&] { return MappedHeap() <= mapped_before + 32 * kMiB; }))
      << MappedHeap() << " bytes of heap backed by memory, " << mapped_before << " before";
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

}  // namespace
}  // namespace tarnix::util::net
