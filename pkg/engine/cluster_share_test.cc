// ClusterShare on its own: slots are taken up to the share and refused past it, a slot given back
// is free again, clusters are counted apart, and a cluster without slots has no entry.
#include "pkg/engine/cluster_share.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/status_matchers.h"

namespace tarnix::engine {
namespace {

using testing::IsOk;
using testing::StatusIs;

enum class Op { kTake, kRelease };

struct Step {
  const char* what;
  Op op;
  std::string cluster;
  bool taken;            // kTake: whether a slot is given
  std::size_t held;      // the cluster's slots held afterwards
  std::size_t clusters;  // clusters with an entry afterwards
};

// The rows run in order on one ClusterShare of two slots, so each starts from the counts the rows
// before it left. The third row expects 2 held again: a refused Take must not raise the count.
TEST(ClusterShare, TakesUpToTheShareAndCountsEachClusterApart) {
  const std::vector<Step> steps = {
      {"first slot of a", Op::kTake, "a", true, 1, 1},
      {"second slot of a (the share)", Op::kTake, "a", true, 2, 1},
      {"a past its share", Op::kTake, "a", false, 2, 1},
      {"b is independent of a", Op::kTake, "b", true, 1, 2},
      {"a gives one back", Op::kRelease, "a", false, 1, 2},
      {"the freed slot is taken again", Op::kTake, "a", true, 2, 2},
      {"a past its share again", Op::kTake, "a", false, 2, 2},
      {"a gives one back again", Op::kRelease, "a", false, 1, 2},
      {"a's last slot: its entry goes", Op::kRelease, "a", false, 0, 1},
      {"b's last slot: no entry left", Op::kRelease, "b", false, 0, 0},
      {"a starts afresh", Op::kTake, "a", true, 1, 1},
  };
  ClusterShare share(2);
  // Declared after share, so the slot that a still holds after the last row is destroyed first and
  // gives itself back to a live ClusterShare.
  std::map<std::string, std::vector<ClusterShare::Slot>> slots;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.op == Op::kTake) {
      StatusOr<ClusterShare::Slot> slot = share.Take(step.cluster);
      if (step.taken) {
        ASSERT_THAT(slot, IsOk());
        EXPECT_TRUE(slot->held());
        // Moved out of the local StatusOr, which would otherwise give the slot back at the end of
        // this block and spoil the counts checked below.
        slots[step.cluster].push_back(std::move(*slot));
      } else {
        EXPECT_THAT(slot,
                    StatusIs(grpc::StatusCode::UNAVAILABLE, "too many requests waiting on cluster " + step.cluster));
      }
    } else {
      ASSERT_FALSE(slots[step.cluster].empty());
      // Destroying the Slot is the release: its destructor calls Release.
      slots[step.cluster].pop_back();
    }
    EXPECT_EQ(share.Held(step.cluster), step.held);
    EXPECT_EQ(share.Clusters(), step.clusters);
  }
}

// Follows a slot through move construction, move assignment and an explicit release, checking that
// its count drops once.
TEST(ClusterShare, ASlotIsGivenBackOnceWhateverItsWay) {
  ClusterShare share(1);
  {
    StatusOr<ClusterShare::Slot> taken = share.Take("c");
    ASSERT_THAT(taken, IsOk());
    ClusterShare::Slot moved = std::move(*taken);
    // Moving nulls share_ in the source, so the destructor of the emptied slot returns early and
    // does not lower the count a second time.
    EXPECT_FALSE(taken->held());
    EXPECT_TRUE(moved.held());
    EXPECT_EQ(share.Held("c"), 1u);
    ClusterShare::Slot assigned;
    EXPECT_FALSE(assigned.held());
    assigned = std::move(moved);
    EXPECT_EQ(share.Held("c"), 1u);
    assigned.Release();
    EXPECT_FALSE(assigned.held());
    EXPECT_EQ(share.Clusters(), 0u);
    // Assigning over a held slot gives that one back.
    StatusOr<ClusterShare::Slot> first = share.Take("d");
    ASSERT_THAT(first, IsOk());
    // assigned was released above, so this assignment gives nothing back; the next one, to e, is
    // what frees d.
    assigned = std::move(*first);
    StatusOr<ClusterShare::Slot> second = share.Take("e");
    ASSERT_THAT(second, IsOk());
    assigned = std::move(*second);
    EXPECT_EQ(share.Held("d"), 0u);
    EXPECT_EQ(share.Held("e"), 1u);
  }
  // The end of the block destroyed assigned, the last holder, and with it went the entry of e.
  EXPECT_EQ(share.Clusters(), 0u);
}

// The constructor raises 0 to 1. With a share of 0, Take would add an entry at 0, refuse, and
// leave that entry in the map.
TEST(ClusterShare, AShareOfZeroIsOne) {
  ClusterShare share(0);
  EXPECT_EQ(share.share(), 1u);
  StatusOr<ClusterShare::Slot> slot = share.Take("c");
  EXPECT_THAT(slot, IsOk());
  EXPECT_THAT(share.Take("c"), StatusIs(grpc::StatusCode::UNAVAILABLE));
}

// Many threads at once never hold more than the share of a cluster, and leave no entry behind.
TEST(ClusterShare, ThreadsAtOnceNeverHoldMoreThanTheShare) {
  constexpr std::size_t kShare = 3;
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  ClusterShare share(kShare);
  const std::vector<std::string> clusters = {"x", "y"};
  std::atomic<int> in_use[2] = {0, 0};
  std::atomic<int> most[2] = {0, 0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Threads alternate between the clusters, half of them starting on each, so eight threads
        // compete for six slots.
        const int c = (t + i) % 2;
        StatusOr<ClusterShare::Slot> slot = share.Take(clusters[c]);
        if (!slot.ok()) continue;
        // Raised after Take and lowered before the slot ends with the iteration, so in_use never
        // exceeds the slots really held, and a peak above 3 would prove the share broken.
        const int now = in_use[c].fetch_add(1) + 1;
        int seen = most[c].load();
        // A failed exchange reloads seen, so the loop ends once this peak is stored or a peak at
        // least as high is there.
        while (now > seen && !most[c].compare_exchange_weak(seen, now)) {
        }
        in_use[c].fetch_sub(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_LE(most[0].load(), static_cast<int>(kShare));
  EXPECT_LE(most[1].load(), static_cast<int>(kShare));
  EXPECT_EQ(share.Clusters(), 0u);
}

}  // namespace
}  // namespace tarnix::engine
