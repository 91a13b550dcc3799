/*
 * Exercises the client cache against a fake ingress that records requests, counts discoveries and
 * can hold or fail them per cluster. Each fixture test gets its own store, ingress and manager, so
 * counts start afresh. The concurrency tests hold a discovery, start callers on other threads,
 * wait until the build is under way, and then release it, cancel a caller or let a limit pass.
 * Tests outside the fixture cover the config, the integer parsing, the ingress address and the
 * name check.
 */
#include "pkg/engine/instance_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "pkg/kube/errors.h"
#include "testsupport/eventually.h"
#include "testsupport/fake_ingress.h"
#include "testsupport/status_matchers.h"

namespace tarnix::engine {
namespace {
using ::tarnix::testing::IsOk;
using ::tarnix::testing::StatusIs;
using ::testing::HasSubstr;

using testsupport::FakeIngress;
using testsupport::ResourceStore;

class InstanceManagerTest : public ::testing::Test {
 protected:
  InstanceManagerTest() : store_(std::make_shared<ResourceStore>()), ingress_(store_) {
    // "team/a" has a slash so that the escaping of names in request paths can be checked.
    for (const char* name : {"c1", "c2", "slow", "fast", "team/a"}) store_->AddCluster(name);
  }

  std::shared_ptr<ResourceStore> store_;
  FakeIngress ingress_;
  // Declared last because it needs the address of ingress_, and so destroyed before the ingress it
  // talks to. It has no executor, so each build runs on the thread of its first caller.
  InstanceManager manager_{ingress_.address()};
};

TEST_F(InstanceManagerTest, EmptyNameFailsAndBuildsNothing) {
  auto client = manager_.GetInstanceClient(contextutil::Context(), "");
  EXPECT_THAT(client.status(), StatusIs(grpc::StatusCode::UNKNOWN, "InstanceName cannot be empty"));
  // No recorded request shows that the name is refused before a build starts.
  EXPECT_TRUE(ingress_.Requests().empty());
}

// A name from a caller never reaches the all-clusters view, nor another path of the ingress.
TEST_F(InstanceManagerTest, ReservedAndDotNamesRefusedBeforeAnyRequest) {
  for (const std::string name : {"__ALL_VORLAN_CLUSTER__", ".", ".."}) {
    auto client = manager_.GetInstanceClient(contextutil::Context(), name);
    EXPECT_THAT(client.status(), StatusIs(grpc::StatusCode::INVALID_ARGUMENT)) << name;
  }
  EXPECT_TRUE(ingress_.Requests().empty());
  auto all = manager_.GetAllClustersClient(contextutil::Context());
  ASSERT_THAT(all, IsOk());
  // The fake counts the all-clusters view under the empty name. One discovery, made by this call,
  // shows that the refused names neither reached the view nor cached it.
  EXPECT_EQ(ingress_.DiscoveryCount(""), 1);
}

// The second caller may join the held build or arrive after the release and find the client
// cached. Either way both must get the same object from a single discovery.
TEST_F(InstanceManagerTest, ConcurrentFirstCallsBuildOnce) {
  ingress_.HoldDiscovery("c1");
  auto first = std::async(std::launch::async, [&] { return manager_.GetInstanceClient(contextutil::Context(), "c1"); });
  // Makes sure that the first call's build is in flight before the second call starts.
  ingress_.WaitForHeld("c1", 1);
  auto second =
      std::async(std::launch::async, [&] { return manager_.GetInstanceClient(contextutil::Context(), "c1"); });
  ingress_.ReleaseDiscovery("c1");
  auto a = first.get();
  auto b = second.get();
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(ingress_.DiscoveryCount("c1"), 1);
  auto again = manager_.GetInstanceClient(contextutil::Context(), "c1");
  EXPECT_EQ(again->get(), a->get());
  EXPECT_EQ(ingress_.DiscoveryCount("c1"), 1);
}

// A cached failure would answer the second call without a request; the count of 2 shows that
// discovery was really tried again.
TEST_F(InstanceManagerTest, DiscoveryFailureIsNotCached) {
  ingress_.FailDiscovery("c2", true);
  auto failed = manager_.GetInstanceClient(contextutil::Context(), "c2");
  EXPECT_THAT(failed.status(),
              StatusIs(grpc::StatusCode::UNKNOWN, "the server is currently unable to handle the request"));
  ingress_.FailDiscovery("c2", false);
  auto built = manager_.GetInstanceClient(contextutil::Context(), "c2");
  ASSERT_THAT(built, IsOk());
  EXPECT_EQ(ingress_.DiscoveryCount("c2"), 2);
  EXPECT_FALSE((*built)->discovery().group_versions.empty());
}

// While one cluster's discovery hangs, other clusters are built and cached ones are served.
TEST_F(InstanceManagerTest, SlowClusterDoesNotBlockOthers) {
  // Cached before the hold, so the later call for c1 tests a look-up during the hanging build,
  // while "fast" and the all-clusters view test new builds.
  ASSERT_THAT(manager_.GetInstanceClient(contextutil::Context(), "c1"), IsOk());
  ingress_.HoldDiscovery("slow");
  auto slow =
      std::async(std::launch::async, [&] { return manager_.GetInstanceClient(contextutil::Context(), "slow"); });
  ingress_.WaitForHeld("slow", 1);
  auto fast = manager_.GetInstanceClient(contextutil::Context(), "fast");
  EXPECT_THAT(fast, IsOk());
  EXPECT_THAT(manager_.GetInstanceClient(contextutil::Context(), "c1"), IsOk());
  EXPECT_THAT(manager_.GetAllClustersClient(contextutil::Context()), IsOk());
  // Released only after the other calls have returned, so the success of slow also shows that none
  // of them waited for its build to end.
  ingress_.ReleaseDiscovery("slow");
  EXPECT_THAT(slow.get(), IsOk());
}

// A caller waiting for another caller's build of the same cluster gives up with its own request.
TEST_F(InstanceManagerTest, WaitingForAnotherBuildFollowsTheCallersDeadlineAndCancellation) {
  ingress_.HoldDiscovery("slow");
  auto builder =
      std::async(std::launch::async, [&] { return manager_.GetInstanceClient(contextutil::Context(), "slow"); });
  // From here the build is running on the builder's thread, so the calls below join it as waiters
  // and do not start one.
  ingress_.WaitForHeld("slow", 1);

  // Has a deadline but no cancellation; the context named gone below is the opposite, so each way
  // of giving up is tested alone.
  contextutil::Context late("", contextutil::Context::Clock::now() + std::chrono::milliseconds(200), nullptr);
  auto start = std::chrono::steady_clock::now();
  auto waited = manager_.GetInstanceClient(late, "slow");
  // Its deadline, and seconds for a loaded machine: the build it waited for is held to the end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200) + std::chrono::seconds(3));
  EXPECT_THAT(waited.status(), StatusIs(grpc::StatusCode::DEADLINE_EXCEEDED, HasSubstr("\"slow\"")));

  auto cancellation = std::make_shared<contextutil::Cancellation>();
  contextutil::Context gone("", contextutil::Context::Clock::time_point::max(), cancellation);
  auto waiting = std::async(std::launch::async, [&] { return manager_.GetInstanceClient(gone, "slow"); });
  // The two are the builder and this waiter, since the late caller lowered the count when it left.
  // Cancelling before the join would not show that a sleeping waiter is woken.
  ASSERT_TRUE(testsupport::Eventually([&] { return manager_.BuildWaiters("slow") == 2; }));
  cancellation->Cancel();
  EXPECT_THAT(waiting.get().status(), StatusIs(grpc::StatusCode::CANCELLED));

  ingress_.ReleaseDiscovery("slow");
  // Two callers gave up, but the builder was still counted as waiting, so the build was not
  // abandoned and could finish.
  EXPECT_THAT(builder.get(), IsOk());
  EXPECT_THAT(manager_.GetInstanceClient(gone, "slow"), IsOk());  // cached now: no wait, no request
}

// A build on its first caller's thread that ends at its own limit (the ingress limit, before the
// caller's deadline) is the cluster's answer for every caller waiting for it: nobody builds again.
TEST_F(InstanceManagerTest, ABuildEndedByItsOwnLimitAnswersEveryWaiter) {
  util::net::Limits limits;
  // Neither caller's context sets a deadline or is cancelled, so this one second is what ends the
  // build.
  limits.total = std::chrono::seconds(1);
  manager_.SetIngressLimits(limits);  // no executor: builds run on their first caller's thread
  ingress_.HoldDiscovery("slow");
  auto first =
      std::async(std::launch::async, [&] { return manager_.GetInstanceClient(contextutil::Context(), "slow"); });
  ingress_.WaitForHeld("slow", 1);
  auto second =
      std::async(std::launch::async, [&] { return manager_.GetInstanceClient(contextutil::Context(), "slow"); });
  // Both must be waiting before the second has passed; a later caller would start a build of its
  // own and raise the discovery count.
  ASSERT_TRUE(testsupport::Eventually([&] { return manager_.BuildWaiters("slow") == 2; }));
  EXPECT_THAT(first.get().status(), StatusIs(grpc::StatusCode::DEADLINE_EXCEEDED, HasSubstr("slow")));
  EXPECT_THAT(second.get().status(), StatusIs(grpc::StatusCode::DEADLINE_EXCEEDED, HasSubstr("slow")));
  // The first caller's request had not ended, so the build is not marked orphaned and the second
  // caller takes its failure without going round again.
  EXPECT_EQ(ingress_.DiscoveryCount("slow"), 1);
  ingress_.ReleaseDiscovery("slow");
}

TEST_F(InstanceManagerTest, RequestPathsPerClusterAndAllClusters) {
  auto team = manager_.GetInstanceClient(contextutil::Context(), "team/a");
  ASSERT_THAT(team, IsOk());
  // Drops the requests made by discovery, leaving just the one whose path is checked.
  ingress_.ClearRequests();
  auto ns = (*team)->GetNamespace(contextutil::Context(), "velero");
  // The store holds no such namespace, so not found is the expected answer; what matters is the
  // path that was asked for.
  EXPECT_TRUE(kube::IsNotFound(ns.status())) << ns.status().error_message();
  auto requests = ingress_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The slash becomes %2F and stays within one segment, and the fake still reads the name back as
  // "team/a".
  EXPECT_EQ(requests[0].target, "/apis/scrivo.vorlan.io/v1alpha1/clusters/team%2Fa/api/v1/namespaces/velero");
  EXPECT_EQ(requests[0].cluster, "team/a");

  auto all = manager_.GetAllClustersClient(contextutil::Context());
  ASSERT_THAT(all, IsOk());
  ingress_.ClearRequests();
  auto list = (*all)
                  ->Resource({"velero.io", "v1", "backupstoragelocations"})
                  .Namespace("velero")
                  .List(contextutil::Context(), {});
  ASSERT_THAT(list, IsOk());
  requests = ingress_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // No clusters segment here: the API path follows the ingress path directly.
  EXPECT_EQ(requests[0].target,
            "/apis/scrivo.vorlan.io/v1alpha1/apis/velero.io/v1/namespaces/velero/backupstoragelocations");
}

TEST(BuildClusterConfig, HostsQpsAndBurst) {
  // One variable unset and one set, so a single config shows both the default and an override.
  unsetenv("VORLAN-INGRESS-QPS");
  setenv("VORLAN-INGRESS-BURST", "20", 1);
  kube::Config c1 = buildClusterConfig("ingress:8080", "c1");
  EXPECT_EQ(c1.host, "http://ingress:8080/apis/scrivo.vorlan.io/v1alpha1/clusters/c1");
  EXPECT_EQ(c1.qps, 10000);
  EXPECT_EQ(c1.burst, 20);
  EXPECT_TRUE(c1.insecure);
  EXPECT_EQ(buildClusterConfig("ingress:8080", "a/b").host,
            "http://ingress:8080/apis/scrivo.vorlan.io/v1alpha1/clusters/a%2Fb");
  // The config builder does not refuse the reserved name; GetInstanceClient does so through
  // CheckClusterName before calling it.
  EXPECT_EQ(buildClusterConfig("ingress:8080", "__ALL_VORLAN_CLUSTER__").host,
            "http://ingress:8080/apis/scrivo.vorlan.io/v1alpha1/clusters/__ALL_VORLAN_CLUSTER__");
  EXPECT_EQ(BuildAllClustersConfig("ingress:8080").host, "http://ingress:8080/apis/scrivo.vorlan.io/v1alpha1");
  // The empty address is the built-in one, which is also the flag's default.
  EXPECT_EQ(BuildAllClustersConfig("").host,
            "http://vorlan-ingress.vorlan-system.svc:80/apis/scrivo.vorlan.io/v1alpha1");
  EXPECT_EQ(std::string(kDefaultVorlanIngress), constants::kDefaultVorlanIngressServer);
  // The environment is shared by the whole process, so a value left behind would reach configs
  // built in later tests.
  unsetenv("VORLAN-INGRESS-BURST");
}

TEST(GetEnvWithDefaultInt, Cases) {
  struct Case {
    const char* value;  // nullptr: unset
    int want;
  };
  // The default 10000 differs from every parsed value, so a fallback cannot pass for a parse.
  // "\t12\n" shows that tabs and newlines are trimmed like spaces, and "-" that a sign without
  // digits is no number.
  const Case cases[] = {
      {nullptr, 10000}, {"", 10000},    {" 50 ", 50}, {"word", 10000},        {"-3", -3},     {"+7", 7},
      {"5x", 10000},    {"1.5", 10000}, {"-", 10000}, {"99999999999", 10000}, {"\t12\n", 12},
  };
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      unsetenv("TARNIX_TEST_INT");
    } else {
      setenv("TARNIX_TEST_INT", c.value, 1);
    }
    EXPECT_EQ(GetEnvWithDefaultInt("TARNIX_TEST_INT", 10000), c.want) << (c.value ? c.value : "(unset)");
  }
  unsetenv("TARNIX_TEST_INT");
}

// The cache takes the address it is given; the process environment does not redirect it.
TEST(InstanceManagerAddress, GivenAddressNotTheEnvironment) {
  auto store = std::make_shared<ResourceStore>();
  store->AddCluster("c1");
  FakeIngress ingress(store);
  // If the manager used this value, discovery would go to another address and the count of the
  // fake ingress would stay 0.
  setenv("VORLAN-INGRESS", "127.0.0.1:1", 1);
  InstanceManager manager(ingress.address());
  EXPECT_EQ(manager.ingress_address(), ingress.address());
  auto client = manager.GetInstanceClient(contextutil::Context(), "c1");
  ASSERT_THAT(client, IsOk());
  EXPECT_EQ(ingress.DiscoveryCount("c1"), 1);
  unsetenv("VORLAN-INGRESS");

  // The getter returns a reference into the temporary manager, which lives until the end of this
  // statement.
  EXPECT_EQ(InstanceManager("").ingress_address(), std::string(kDefaultVorlanIngress));
}

TEST(CheckClusterName, ReservedAndDotNames) {
  for (const std::string name : {"__ALL_VORLAN_CLUSTER__", ".", ".."}) {
    grpc::Status s = CheckClusterName(name);
    EXPECT_THAT(s, StatusIs(grpc::StatusCode::INVALID_ARGUMENT, "invalid cluster name \"" + name + "\"")) << name;
  }
  // Near misses of the refused names must pass, and so must the empty one, which has its own error
  // in GetInstanceClient.
  for (const std::string name : {"c1", "", "...", "__ALL_VORLAN_CLUSTER__x", "a/.."}) {
    EXPECT_THAT(CheckClusterName(name), IsOk()) << name;
  }
}

}  // namespace
}  // namespace tarnix::engine
