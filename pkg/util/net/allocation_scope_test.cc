// What an AllocationScope charges, held against what the heap itself says it handed out, and what a
// parse past the budget leaves behind. The program links tcmalloc, as the server does; under a
// sanitizer's allocator the comparison with the heap's own count is skipped.
#include "pkg/util/net/allocation_scope.h"

#include <gmock/gmock.h>
#include <gperftools/malloc_extension.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "pkg/util/net/memory_release.h"
#include "testsupport/snapshot_class_list.h"
#include "testsupport/status_matchers.h"

namespace tarnix::util::net {
namespace {

using ::tarnix::testing::IsOk;
using ::tarnix::testing::StatusIs;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// The bytes the heap has handed out and not taken back, as the allocator itself counts them.
std::optional<std::size_t> HeapInUse() {
  switch (HeapAllocator()) {
    case Allocator::kTcmalloc: {
      std::size_t bytes = 0;
      if (!MallocExtension::instance()->GetNumericProperty("generic.current_allocated_bytes", &bytes)) break;
      return bytes;
    }
    case Allocator::kGlibc: {
      const struct mallinfo2 info = mallinfo2();
      return info.uordblks + info.hblkhd;
    }
    case Allocator::kOther: break;
  }
  return std::nullopt;
}

// The charge of a parse is what the heap handed out for the tree that stays, within a few percent:
// every block counted (nlohmann-json's nodes, strings, arrays), at the size the allocator spent.
TEST(AllocationScope, ChargesWhatTheParseReallyAllocates) {
  const std::string text = testsupport::SnapshotClassList(4000);  // about 3 MB
  AnswerBudget budget(std::size_t{1} << 30);
  AnswerBudget::Charge charge(budget.For("c1"));
  const std::optional<std::size_t> before = HeapInUse();
  nlohmann::json tree;
  {
    AllocationScope scope(charge);
    tree = nlohmann::json::parse(text);
    EXPECT_FALSE(scope.exhausted());
  }
  const std::optional<std::size_t> after = HeapInUse();
  ASSERT_EQ(tree["items"].size(), 4000u);
  EXPECT_EQ(budget.in_use("c1"), charge.held());
  EXPECT_EQ(budget.in_use(), charge.held());
  // The tree is several times its text: what the budget is for.
  EXPECT_GT(charge.held(), 3 * text.size());
  if (!before || !after) GTEST_SKIP() << "the heap's own count is not known: " << AllocatorName(HeapAllocator());
  const double real = static_cast<double>(*after - *before);
  EXPECT_NEAR(static_cast<double>(charge.held()), real, real * 0.03)
      << "charged " << charge.held() << ", the heap handed out " << real;
}

// What was made and freed within the scope, and the reserve taken in steps, goes back when it ends:
// the charge keeps what it held before plus what the scope left allocated.
TEST(AllocationScope, KeepsOnlyWhatTheScopeLeftAllocated) {
  AnswerBudget budget(64 * kMiB);
  AnswerBudget::Charge charge(&budget);
  ASSERT_TRUE(charge.Grow(1000));  // held before the scope, and kept
  std::vector<char>* kept = nullptr;
  {
    AllocationScope scope(charge);
    for (int i = 0; i < 100; ++i) std::vector<char> transient(100'000);
    kept = new std::vector<char>(3 * kMiB);
    EXPECT_GE(scope.live(), 3 * kMiB);
    EXPECT_LT(scope.live(), 3 * kMiB + 16384);
    EXPECT_GE(charge.held(), 1000 + scope.live());
  }
  EXPECT_GE(charge.held(), 1000 + 3 * kMiB);
  EXPECT_LT(charge.held(), 1000 + 3 * kMiB + 16384);
  delete kept;  // outside the scope: the charge is its owner's to end
  charge.Reset();
  EXPECT_EQ(budget.in_use(), 0u);
}

// Past the cluster's part (or the whole budget) the scope is exhausted: work that looks at it stops
// within a step, the call is code 8 naming the account, and nothing stays charged. No allocation is
// refused, nothrow forms included (a library may not check them): each is given, counted but not
// charged.
TEST(AllocationScope, PastTheBudgetTheWorkStopsAndEverythingGoesBack) {
  struct Case {
    std::size_t budget;
    std::size_t part;
    std::string why;
  };
  const Case cases[] = {
      {64 * kMiB, 8 * kMiB,
       "the answers of cluster \"big\" would hold more than its part of 8388608 bytes of the answer budget"},
      {8 * kMiB, 64 * kMiB, "the answers being read would hold more than their budget of 8388608 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    AnswerBudget budget(c.budget, c.part);
    AnswerBudget::Charge charge(budget.For("big"));
    std::size_t made = 0;
    grpc::Status status = RunCharged(charge, "Get \"http://ingress/clusters/big/x\": ", [&] {
      std::vector<std::string> strings;
      while (!AllocationScope::Exhausted() && made < 1000) {
        strings.emplace_back(64 * 1024, 'x');
        ++made;
      }
      const std::size_t held = charge.held();
      const std::size_t live = AllocationScope::Current()->live();
      std::string still(100'000, 'y');
      std::unique_ptr<char[]> nothrow(new (std::nothrow) char[100'000]);
      EXPECT_NE(nothrow, nullptr);
      std::unique_ptr<int> single(new (std::nothrow) int(7));
      EXPECT_NE(single, nullptr);
      EXPECT_GE(AllocationScope::Current()->live(), live + 200'000);
      EXPECT_EQ(charge.held(), held);
      return grpc::Status::OK;
    });
    EXPECT_THAT(status,
                StatusIs(grpc::StatusCode::RESOURCE_EXHAUSTED, "Get \"http://ingress/clusters/big/x\": " + c.why));
    EXPECT_LT(made, 1000u);
    EXPECT_EQ(charge.held(), 0u);
    EXPECT_EQ(budget.in_use(), 0u);
    EXPECT_LE(budget.peak(), std::min(c.budget, c.part));
    EXPECT_GT(budget.peak(), std::min(c.budget, c.part) - kMiB);
  }
}

// Reserve takes a library's buffers from the budget before they are made: what fits is taken ahead,
// and the allocations it was for take nothing more; what does not fit exhausts the scope, and every
// later Reserve says no. Outside a scope it always says yes.
TEST(AllocationScope, ReserveTakesAheadWhatFitsAndExhaustsTheScopeOtherwise) {
  EXPECT_TRUE(AllocationScope::Reserve(std::size_t{1} << 40));
  AnswerBudget budget(64 * kMiB, 8 * kMiB);
  AnswerBudget::Charge charge(budget.For("c1"));
  {
    AllocationScope scope(charge);
    ASSERT_TRUE(AllocationScope::Reserve(4 * kMiB));
    EXPECT_EQ(charge.held(), 4 * kMiB);
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[3 * kMiB]);
    EXPECT_EQ(charge.held(), 4 * kMiB);  // within what was taken ahead
    EXPECT_FALSE(AllocationScope::Reserve(6 * kMiB));
    EXPECT_TRUE(scope.exhausted());
    EXPECT_FALSE(AllocationScope::Reserve(1));
    EXPECT_EQ(charge.held(), 4 * kMiB);
  }
  EXPECT_EQ(charge.held(), 0u);  // the buffer was freed in the scope; the rest goes back
  EXPECT_EQ(budget.in_use(), 0u);
}

// Scopes nest: the inner one charges its own account until it ends; the outer one goes on after.
TEST(AllocationScope, AnInnerScopeChargesItsOwnAccount) {
  AnswerBudget budget(64 * kMiB);
  AnswerBudget::Charge outer_charge(budget.For("outer"));
  AnswerBudget::Charge inner_charge(budget.For("inner"));
  std::string* outer_block = nullptr;
  std::string* inner_block = nullptr;
  {
    AllocationScope outer(outer_charge);
    {
      AllocationScope inner(inner_charge);
      inner_block = new std::string(2 * kMiB, 'i');
    }
    outer_block = new std::string(kMiB, 'o');
  }
  // Large blocks are rounded up to whole pages.
  EXPECT_GE(inner_charge.held(), 2 * kMiB);
  EXPECT_LT(inner_charge.held(), 2 * kMiB + 16384);
  EXPECT_GE(outer_charge.held(), kMiB);
  EXPECT_LT(outer_charge.held(), kMiB + 16384);
  delete inner_block;
  delete outer_block;
}

}  // namespace
}  // namespace tarnix::util::net
