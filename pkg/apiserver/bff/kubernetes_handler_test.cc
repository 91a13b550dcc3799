// End-to-end tests of the `Kubernetes` service: a real gRPC server with KubernetesHandler on
// 127.0.0.1 (served through the method table and the gRPC front end, as the server does), the cluster service over the
// vorlan and ingress stand-ins.
#include "pkg/apiserver/bff/kubernetes_handler.h"

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "pkg/apiserver/tarnix_services.h"
#include "pkg/engine/instance_manager.h"
#include "pkg/engine/vorlan_client.h"
#include "pkg/util/contextutil/root_context.h"
#include "pkg/util/net/http.h"
#include "testsupport/bff/frontend_server.h"
#include "testsupport/eventually.h"
#include "testsupport/fake_ingress.h"
#include "testsupport/fake_vorlan.h"
#include "testsupport/hung_listener.h"
#include "testsupport/status_matchers.h"

namespace tarnix::bff {
namespace {

using ::tarnix::testing::IsOk;
using ::tarnix::testing::StatusIs;

using google::protobuf::util::MessageDifferencer;
using nlohmann::json;
using testsupport::FakeIngress;
using testsupport::FakeVorlan;
using testsupport::ResourceStore;
using testsupport::bff::FrontendServer;

namespace api = ::tarnix::io::api::v1alpha1;
namespace core = ::tarnix::io::api::core::v1alpha1;
namespace storage = ::tarnix::io::api::storage::v1alpha1;
namespace cluster = ::tarnix::io::api::tarnixcluster::v1alpha1;
namespace types = ::tarnix::io::api::types;
namespace ext = ::vorlan::io::api::apiextensions::v1alpha1;
namespace vclusters = ::vorlan::io::api::clusters::v1alpha1;
namespace vrbac = ::vorlan::io::api::rbac::v1alpha1;
namespace vtypes = ::vorlan::io::api::types;
namespace k8s = ::tarnix::services::kubernetes;

// The exact metadata value that call() sends. Later checks compare it with what vorlan recorded,
// so a handler that trimmed the "Bearer " prefix or built a new value would fail them.
constexpr char kToken[] = "Bearer t0ken";

// The real cluster service, except that the disables of named classes fail with given texts.
class FailingDisables : public k8s::Services {
 public:
  using k8s::Services::Services;
  // The tasks of a request read this map on executor threads without a lock, so a test may change
  // it only between calls, never while one is in flight.
  std::map<std::string, std::string> failures;  // class name -> error text; set before use

  // A named failure returns before the base class is called, so no patch reaches vorlan and the
  // class keeps its label. Names not in the map take the real path.
  grpc::Status DisableVolumeSnapshotClass(const contextutil::Context& ctx, const std::string& cluster,
                                          const std::string& name) override {
    auto it = failures.find(name);
    // UNKNOWN is code 2, the code the handler's combined error carries too, so the tests tell
    // errors apart by their text.
    if (it != failures.end()) return UnknownError(it->second);
    return k8s::Services::DisableVolumeSnapshotClass(ctx, cluster, name);
  }
};

class KubernetesHandlerTest : public ::testing::Test {
 protected:
  KubernetesHandlerTest() : store_(std::make_shared<ResourceStore>()), vorlan_(store_), ingress_(store_) {
    auto client = engine::New(root_, vorlan_.address());
    // An EXPECT and not an ASSERT, because the ASSERT macros return from the function, which a
    // constructor does not allow.
    EXPECT_THAT(client, IsOk());
    // Kept under its concrete type, so a test can set failures on the same object that the handler
    // sees only as a cluster service.
    services_ = std::make_shared<FailingDisables>(manager_, std::move(*client));
    handler_ = std::make_unique<KubernetesHandler>(services_, &executor_);
    server_ = std::make_unique<FrontendServer>(
        [this](apiserver::MethodTable::Builder& table) {
          // The method table gets a plain pointer to the handler, so handler_ has to outlive
          // server_.
          return apiserver::AddKubernetesService(handler_.get(), table);
        },
        std::vector<std::string>{"tarnix.io.api.v1alpha1.Kubernetes"}, executor_);
    stub_ = api::Kubernetes::NewStub(server_->Channel());
    // Every test starts with this cluster. Adding the name again updates its state and makes no
    // second cluster, which the list tests use to set whether c1 runs.
    store_->AddCluster("c1");
  }
  ~KubernetesHandlerTest() override { server_.reset(); }

  // A ClientContext serves one RPC only, so each call takes a new one. In call().get() the
  // temporary lives until the end of the full expression, which covers a blocking stub call.
  std::unique_ptr<grpc::ClientContext> call(bool authorized = true) {
    auto context = std::make_unique<grpc::ClientContext>();
    if (authorized) context->AddMetadata("authorization", kToken);
    return context;
  }

  // Puts a Velero with a deployment, a node agent and a default backup location into the cluster.
  // With readyReplicas 0 the deployment exists but has 0 of 1 replicas ready, which the probe
  // reports as installed with an error. A failed ASSERT in here leaves only this helper; the test
  // goes on.
  void installVelero(const std::string& name, int readyReplicas = 1) {
    ASSERT_THAT(store_->Put(name, {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "velero"}}}}),
                IsOk());
    ASSERT_THAT(store_->Put(name, {{"apiVersion", "apps/v1"},
                                   {"kind", "Deployment"},
                                   {"metadata", {{"name", "velero"}, {"namespace", "velero"}}},
                                   {"status", {{"replicas", 1}, {"readyReplicas", readyReplicas}}}}),
                IsOk());
    // The node agent is complete (1 of 1) and the location below is Available in each use, so the
    // deployment's replica count is the only thing that differs between a ready and a starting
    // cluster.
    ASSERT_THAT(store_->Put(name, {{"apiVersion", "apps/v1"},
                                   {"kind", "DaemonSet"},
                                   {"metadata", {{"name", "node-agent"}, {"namespace", "velero"}}},
                                   {"status", {{"desiredNumberScheduled", 1}, {"numberReady", 1}}}}),
                IsOk());
    ASSERT_THAT(store_->Put(name, {{"apiVersion", "velero.io/v1"},
                                   {"kind", "BackupStorageLocation"},
                                   {"metadata", {{"name", "default"}, {"namespace", "velero"}}},
                                   {"spec", {{"default", true}}},
                                   {"status", {{"phase", "Available"}}}}),
                IsOk());
  }

  // Writes to c1 and replaces a class of the same name, so calling it again puts a label back that
  // an earlier step removed.
  void PutClass(const std::string& name, bool labelled) {
    json object{{"apiVersion", "snapshot.storage.k8s.io/v1"},
                {"kind", "VolumeSnapshotClass"},
                {"metadata", {{"name", name}}},
                {"driver", "csi.example.com"},
                {"deletionPolicy", "Retain"},
                {"parameters", {{"tier", "gold"}}}};
    // An unlabelled class has no "labels" key at all, not an empty map.
    if (labelled) object["metadata"]["labels"] = {{k8s::kVolumeSnapshotClassLabel, "true"}};
    ASSERT_THAT(store_->Put("c1", object), IsOk());
  }

  // Reads the stored object directly, so the result shows what the cluster holds and not what the
  // handler answered.
  std::map<std::string, std::string> classLabels(const std::string& name) {
    auto type = store_->FindType(k8s::kSnapshotGroup, k8s::kSnapshotVersion, k8s::kVolumeSnapshotClassResource);
    auto object = store_->Get("c1", *type, "", name);
    EXPECT_THAT(object, IsOk());
    // The default covers a class without a "labels" key: the caller gets an empty map, and count()
    // of the label is 0 instead of an exception from at().
    return object->at("metadata").value("labels", std::map<std::string, std::string>{});
  }

  util::Executor executor_;
  contextutil::RootContext root_;
  std::shared_ptr<ResourceStore> store_;
  FakeVorlan vorlan_;
  FakeIngress ingress_;
  // Its initializer asks ingress_ for its address, so it has to be declared after ingress_.
  engine::InstanceManager manager_{ingress_.address()};
  std::shared_ptr<FailingDisables> services_;
  std::unique_ptr<KubernetesHandler> handler_;
  std::unique_ptr<FrontendServer> server_;
  std::unique_ptr<api::Kubernetes::Stub> stub_;
};

// One read and one change stand for the service. Both must end before the handler asks vorlan
// anything.
TEST_F(KubernetesHandlerTest, EveryMethodRefusesACallWithoutAuthorization) {
  cluster::ListTarnixClustersResponse clusters;
  EXPECT_THAT(stub_->ListTarnixClusters(call(false).get(), {}, &clusters), StatusIs(grpc::StatusCode::UNAUTHENTICATED));
  storage::VolumeSnapshotClass enabled;
  storage::EnableVolumeSnapshotClassRequest enable;
  enable.set_cluster("c1");
  enable.set_name("a");
  EXPECT_THAT(stub_->EnableVolumeSnapshotClass(call(false).get(), enable, &enabled),
              StatusIs(grpc::StatusCode::UNAUTHENTICATED));
  // Shows that the refusal comes from the server itself: a call passed on without credentials
  // would have been recorded here even if vorlan had then refused it.
  EXPECT_TRUE(vorlan_.Calls().empty());
}

// Four clusters give the four outcomes: running without Velero, running and ready, stopped with
// Velero inside, and running with a deployment that is not ready.
TEST_F(KubernetesHandlerTest, ListTarnixClustersProbesOnlyRunningClusters) {
  store_->AddCluster("c1", true);  // running, no Velero
  store_->AddCluster("ready", true);
  installVelero("ready");
  store_->AddCluster("stopped", false);
  // Velero is really there, so velero_installed being false below can only mean that the stopped
  // cluster was not looked into.
  installVelero("stopped");
  store_->AddCluster("starting", true);
  installVelero("starting", 0);

  cluster::ListTarnixClustersRequest request;
  request.set_sort_by(types::created_at);
  request.set_sort_dir(types::asc);
  // A filter that must not reach vorlan; the comparison with the expected request at the end would
  // show it.
  request.set_fuzzy_name("ignored");
  cluster::ListTarnixClustersResponse response;
  grpc::Status status = stub_->ListTarnixClusters(call().get(), request, &response);
  ASSERT_THAT(status, IsOk());

  // Keyed by name because the answer's order depends on which probe ended first. The size check
  // has to come before the lookups, as operator[] would quietly add an empty entry for a missing
  // cluster.
  std::map<std::string, cluster::ClusterDescription> got;
  for (const auto& item : response.items()) got[item.cluster_name()] = item;
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(got["c1"].running());
  EXPECT_FALSE(got["c1"].velero_installed());
  // A cluster without Velero is a normal result and not an error, so only the flag is false.
  EXPECT_FALSE(got["c1"].has_error());
  EXPECT_TRUE(got["ready"].running());
  EXPECT_TRUE(got["ready"].velero_installed());
  EXPECT_FALSE(got["ready"].has_error());
  EXPECT_FALSE(got["stopped"].running());
  EXPECT_FALSE(got["stopped"].velero_installed());
  EXPECT_FALSE(got["stopped"].has_error());
  EXPECT_TRUE(got["starting"].running());
  // Installed and ready are separate facts: the flag stays true while the error says why this
  // Velero cannot be used yet.
  EXPECT_TRUE(got["starting"].velero_installed());
  ASSERT_TRUE(got["starting"].has_error());
  EXPECT_EQ(got["starting"].error(), "velero deployment velero was not ready");

  // A stopped cluster costs no probe.
  for (const auto& r : ingress_.Requests()) EXPECT_NE(r.cluster, "stopped") << r.target;

  // The vorlan list request: paging as given (0 stays 0), sort by the same names, nothing else.
  auto calls = vorlan_.CallsOf("ListClusters");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Authorization(), kToken);
  vclusters::ListClustersRequest expected;
  expected.set_sort_by(vtypes::created_at);
  expected.set_sort_dir(vtypes::asc);
  // Equals compares whole messages, so a page size filled in with a default or a copied fuzzy name
  // would fail here just as a missing sort would.
  EXPECT_TRUE(MessageDifferencer::Equals(*calls[0].RequestAs<vclusters::ListClustersRequest>(), expected))
      << calls[0].request->DebugString();
}

// Both the code and the text have to arrive unchanged, and without a cluster list there is nothing
// to probe.
TEST_F(KubernetesHandlerTest, ListTarnixClustersFailsWithVorlansStatus) {
  vorlan_.InjectError("ListClusters", grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "not yours"));
  cluster::ListTarnixClustersResponse response;
  grpc::Status status = stub_->ListTarnixClusters(call().get(), {}, &response);
  EXPECT_THAT(status, StatusIs(grpc::StatusCode::PERMISSION_DENIED, "not yours"));
}

// Thirteen running clusters whose probes wait until the test lets them go: ten probes run at once,
// the others start only as probes end, and the answer lists the clusters as their probes ended.
TEST_F(KubernetesHandlerTest, ListTarnixClustersRunsTenProbesAtOnceAndAnswersInCompletionOrder) {
  std::vector<std::string> names;
  for (int i = 1; i <= 13; ++i) {
    // "k%02d" gives k01 to k13, three characters and the terminating zero, so eight bytes are
    // enough. The vector stores its own copy, which lets each round reuse the buffer.
    char name[8];
    std::snprintf(name, sizeof name, "k%02d", i);
    names.push_back(name);
    store_->AddCluster(name, true);
    // The hold is set before the list call starts; otherwise an early probe could run through
    // before the test is watching it.
    ingress_.HoldDiscovery(name);
  }
  // A fourteenth cluster that takes no probe, so it shows where entries without a probe land in
  // the answer.
  store_->AddCluster("c1", false);
  // The call blocks until all probes end, so it needs its own thread while this one releases them.
  // launch::async matters: a deferred task would start only at answer.get(), and the waits below
  // would wait for a call never made.
  auto answer = std::async(std::launch::async, [&] {
    cluster::ListTarnixClustersResponse response;
    grpc::Status status = stub_->ListTarnixClusters(call().get(), {}, &response);
    return std::make_pair(status, response);
  });
  // Waits for k01 to k10 by name, so it also relies on the probes being started in the order of
  // the cluster list.
  for (int i = 0; i < 10; ++i) ingress_.WaitForHeld(names[i], 1);
  // All ten workers are busy: the remaining probes have not started.
  for (int i = 10; i < 13; ++i) EXPECT_EQ(ingress_.DiscoveryCount(names[i]), 0) << names[i];

  // Each released probe ends before the next queued one can start, so the order is known.
  const std::vector<std::pair<std::string, std::string>> steps = {{"k07", "k11"}, {"k03", "k12"}, {"k10", "k13"}};
  // Each step frees one worker and waits until the next queued probe is held. Releasing k07 lets
  // k11 in, k03 lets k12 in and k10 lets k13 in. Seven of the first ten plus these three are then
  // held, ten again.
  for (const auto& [release, next] : steps) {
    ingress_.ReleaseDiscovery(release);
    ingress_.WaitForHeld(next, 1);
  }
  // Includes the three names already released. The ten probes still held now end in an unknown
  // order, so from item 4 on only the set of names is checked.
  for (const auto& name : names) ingress_.ReleaseDiscovery(name);
  auto [status, response] = answer.get();
  ASSERT_THAT(status, IsOk());
  // Thirteen probed clusters and the stopped c1.
  ASSERT_EQ(response.items_size(), 14);
  // The stopped cluster needs no probe and so ends first.
  EXPECT_EQ(response.items(0).cluster_name(), "c1");
  EXPECT_EQ(response.items(1).cluster_name(), "k07");
  EXPECT_EQ(response.items(2).cluster_name(), "k03");
  EXPECT_EQ(response.items(3).cluster_name(), "k10");
  std::set<std::string> all;
  for (const auto& item : response.items()) all.insert(item.cluster_name());
  EXPECT_EQ(all.size(), 14u);
}

// A Kubernetes handler on a gRPC server of its own (through the gRPC front end), over a vorlan client with the given
// limits and a client cache on `ingressAddress`, and a stub that calls it. The server is shut down first when it goes.
struct HandlerServer {
  // Builds the same chain as the fixture, but with the plain cluster service and with time limits
  // chosen by the test.
  HandlerServer(const std::string& vorlanAddress, const std::string& ingressAddress,
                engine::Timeouts timeouts = engine::Timeouts())
      : manager(ingressAddress) {
    auto client = engine::New(root, vorlanAddress, grpc::ChannelArguments(), timeouts);
    // A constructor cannot use ASSERT, and nothing after this works without a client, so an
    // exception ends the test. Members already built are destroyed as usual.
    if (!client.ok()) throw std::runtime_error("vorlan client: " + client.status().error_message());
    handler = std::make_unique<KubernetesHandler>(k8s::New(manager, *client), &executor);
    server = std::make_unique<FrontendServer>(
        [this](apiserver::MethodTable::Builder& table) {
          return apiserver::AddKubernetesService(handler.get(), table);
        },
        std::vector<std::string>{"tarnix.io.api.v1alpha1.Kubernetes"}, executor);
    // Connected first: a call's time is then the server's.
    auto channel = server->Channel();
    // Waits up to 30 s for the connection, so that the time measured in a test does not include
    // connecting.
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(30))) {
      throw std::runtime_error("the handler server does not take connections");
    }
    stub = api::Kubernetes::NewStub(channel);
  }
  // The server goes before the handler, manager and executor that its running methods use.
  ~HandlerServer() { server.reset(); }

  // Threads added while calls are stuck end soon after they are idle again.
  util::Executor executor{util::Executor::Options{util::Executor::DefaultMinThreads(),
                                                  util::Executor::kDefaultMaxThreads, std::chrono::milliseconds(100)}};
  // The constructor body uses root, manager and executor to build the handler and then the server,
  // so these three are declared first and destroyed last.
  contextutil::RootContext root;
  engine::InstanceManager manager;
  std::unique_ptr<KubernetesHandler> handler;
  std::unique_ptr<FrontendServer> server;
  std::unique_ptr<api::Kubernetes::Stub> stub;
};

// With one cluster's ingress hung, the list answers once that cluster's probe has run out of its
// time, that cluster carrying the probe's error and the others their results.
TEST(KubernetesHandlerLimits, ListTarnixClustersWithAHungClusterAnswersWithinTheProbeLimit) {
  auto store = std::make_shared<ResourceStore>();
  FakeVorlan vorlan(store);
  FakeIngress ingress(store);
  engine::Timeouts timeouts;
  // Far below the 30 s ingress limit, so the time the call takes tells which of the two limits
  // ended the probe.
  timeouts.velero_probe = std::chrono::milliseconds(500);
  HandlerServer served(vorlan.address(), ingress.address(), timeouts);
  auto& stub = served.stub;
  for (const char* name : {"a", "b", "stuck"}) store->AddCluster(name, true);
  // Only this cluster's discovery is held; a and b share the same ingress and have to finish
  // normally beside it.
  ingress.HoldDiscovery("stuck");

  grpc::ClientContext context;
  context.AddMetadata("authorization", kToken);
  cluster::ListTarnixClustersResponse response;
  // steady_clock, since a change of the system time must not distort the measurement.
  auto start = std::chrono::steady_clock::now();
  grpc::Status status = stub->ListTarnixClusters(&context, {}, &response);
  auto took = std::chrono::steady_clock::now() - start;
  // Released before the first ASSERT, so a failed check cannot leave the held request behind while
  // the servers shut down.
  ingress.ReleaseDiscovery("stuck");
  ASSERT_THAT(status, IsOk());
  // The probe's limit, and seconds for a loaded machine (the ingress limit, 30 s, is far off).
  EXPECT_GE(took, std::chrono::milliseconds(450));
  // At most 3.5 s in total.
  EXPECT_LT(took, timeouts.velero_probe + std::chrono::seconds(3));
  std::map<std::string, cluster::ClusterDescription> got;
  for (const auto& item : response.items()) got[item.cluster_name()] = item;
  ASSERT_EQ(got.size(), 3u);
  for (const char* name : {"a", "b"}) {
    EXPECT_FALSE(got[name].has_error()) << got[name].error();
    EXPECT_FALSE(got[name].velero_installed());
  }
  ASSERT_TRUE(got["stuck"].has_error());
  // The text names the request that ran out of time, here the API discovery of that cluster.
  EXPECT_THAT(got["stuck"].error(), ::testing::HasSubstr("/clusters/stuck/api"));
  EXPECT_FALSE(got["stuck"].velero_installed());
}

// Callers that give up (their gRPC deadline passes) while every cluster's ingress hangs: their
// outbound requests end with them, and what they used is given back: the handler threads added for
// them, the client builds, the outbound slots and the connections to the ingress.
TEST(KubernetesHandlerLimits, CallersThatGiveUpLeaveNoOutboundWorkBehind) {
  auto store = std::make_shared<ResourceStore>();
  FakeVorlan vorlan(store);
  testsupport::HungListener ingress;
  HandlerServer served(vorlan.address(), ingress.address());  // default limits: 30 s ingress, 5 s probe
  auto& stub = served.stub;
  const std::vector<std::string> clusters = {"a", "b", "c"};
  for (const std::string& name : clusters) store->AddCluster(name, true);
  // OpenSlots counts for the whole process, so the test compares with the value from before its
  // calls and does not expect zero.
  const std::size_t slots_before = util::net::ConnectionPool::OpenSlots();

  // The callers give up long before the probe's limit (5 s), and long after their requests have
  // reached the ingress.
  auto callAndGiveUp = [&] {
    // Ten callers run this at once, so each has its own context and response.
    grpc::ClientContext context;
    context.AddMetadata("authorization", kToken);
    // gRPC deadlines are points in time, so this is computed anew in each call; every caller gets
    // its full 2 s.
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(2));
    cluster::ListTarnixClustersResponse response;
    return stub->ListTarnixClusters(&context, {}, &response).error_code();
  };
  // Sums the callers that wait for a client build of each cluster, as the manager counts them per
  // name.
  auto waiters = [&] {
    int n = 0;
    for (const std::string& name : clusters) n += served.manager.BuildWaiters(name);
    return n;
  };
  // Work left behind would hold handler threads (ten callers or more), builds, slots and ingress
  // connections until the outbound limits (30 s). The threads added meanwhile end 100 ms after
  // they are idle.
  auto givenBack = [&] {
    // All six conditions have to hold at the same moment. Threads and slots are checked with <=
    // because they may also fall below their starting values, while the other four must reach
    // zero.
    return served.executor.Blocked() == 0 && served.executor.Queued() == 0 &&
           served.executor.Threads() <= util::Executor::DefaultMinThreads() && waiters() == 0 &&
           util::net::ConnectionPool::OpenSlots() <= slots_before && ingress.Open() == 0;
  };
  // The second round shows that the first left the server usable and that nothing piles up from
  // round to round.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The ingress counts connections since its start, so each round needs its own starting value.
    const int accepted = ingress.Accepted();
    std::vector<std::future<grpc::StatusCode>> calls;
    // Ten callers with three clusters each give up to thirty probes, more work than one request's
    // fan-out of ten.
    for (int i = 0; i < 10; ++i) calls.push_back(std::async(std::launch::async, callAndGiveUp));
    for (auto& call : calls) EXPECT_EQ(call.get(), grpc::StatusCode::DEADLINE_EXCEEDED);
    // Makes sure this round's requests did reach the ingress. Without it the next check could pass
    // simply because no outbound work had begun.
    EXPECT_TRUE(testsupport::Eventually([&] { return ingress.Accepted() > accepted; }));
    // The callers gave up after 2 s, so 15 s more still ends before the 30 s ingress limit: a
    // request that only that limit could stop would be found here.
    EXPECT_TRUE(testsupport::Eventually(givenBack, std::chrono::seconds(15)))
        << served.executor.Threads() << " threads (" << served.executor.Blocked() << " waiting), "
        << served.executor.Queued() << " queued, " << waiters() << " callers waiting for builds, "
        << util::net::ConnectionPool::OpenSlots() << " outbound slots (" << slots_before << " before), "
        << ingress.Open() << " ingress connections";
  }
}

// Sorted by name downwards, the 25 classes vsc-24 to vsc-00 make page 1 from vsc-24 to vsc-15,
// page 2 from vsc-14 to vsc-05, and a last page of five.
TEST_F(KubernetesHandlerTest, ListVolumeSnapshotClassesPagesAndSortsThroughTheSearchLabels) {
  for (int i = 0; i < 25; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "vsc-%02d", i);
    // Only vsc-03 carries the label. The total of 25 below shows that the list is not limited to
    // labelled classes.
    PutClass(name, i == 3);
  }
  storage::ListVolumeSnapshotClassesRequest request;
  request.set_cluster("c1");
  request.set_page(2);
  request.set_page_size(10);
  request.set_sort_by(types::field_name);
  request.set_sort_dir(types::desc);
  storage::ListVolumeSnapshotClassesResponse response;
  grpc::Status status = stub_->ListVolumeSnapshotClasses(call().get(), request, &response);
  ASSERT_THAT(status, IsOk());
  ASSERT_EQ(response.items_size(), 10);
  EXPECT_EQ(response.items(0).metadata().name(), "vsc-14");
  EXPECT_EQ(response.items(9).metadata().name(), "vsc-05");
  EXPECT_EQ(response.items(0).driver(), "csi.example.com");
  EXPECT_EQ(response.items(0).deletion_policy(), "Retain");
  EXPECT_EQ(response.items(0).parameters().at("tier"), "gold");
  EXPECT_EQ(response.pagination().page(), 2);
  EXPECT_EQ(response.pagination().page_size(), 10);
  EXPECT_EQ(response.pagination().total(), 25);
  // 25 entries at 10 a page are two full pages and a third with five, so the division rounds up.
  EXPECT_EQ(response.pagination().pages(), 3);

  // The name filters of the request are not used.
  request.set_name("vsc-03");
  request.set_fuzzy_name("vsc-03");
  storage::ListVolumeSnapshotClassesResponse same;
  ASSERT_THAT(stub_->ListVolumeSnapshotClasses(call().get(), request, &same), IsOk());
  // vsc-03 is not on page 2, so a filter that took effect would change both the items and the
  // total.
  EXPECT_TRUE(MessageDifferencer::Equals(same, response));

  // The list itself asked the search API for one page with the sort and the remaining count.
  auto requests = ingress_.Requests();
  // Searches from the newest request backwards, since the client may have sent discovery and
  // earlier list requests through the same ingress.
  auto list = std::find_if(requests.rbegin(), requests.rend(), [](const auto& r) {
    return r.api_path == "/apis/snapshot.storage.k8s.io/v1/volumesnapshotclasses";
  });
  ASSERT_NE(list, requests.rend());
  EXPECT_NE(list->target.find("limit=10"), std::string::npos) << list->target;
  // The offset of the page: (2 - 1) * 10 = 10 entries to skip.
  EXPECT_NE(list->target.find("continue=10"), std::string::npos) << list->target;
  EXPECT_NE(list->target.find("field_name_desc"), std::string::npos) << list->target;
}

// The ingress carries no credentials: vorlan first judges the caller's access to the cluster.
TEST_F(KubernetesHandlerTest, ListVolumeSnapshotClassesNeedsTheCallersAccessToTheCluster) {
  PutClass("a", true);
  storage::ListVolumeSnapshotClassesRequest request;
  request.set_cluster("c1");
  storage::ListVolumeSnapshotClassesResponse response;
  ASSERT_THAT(stub_->ListVolumeSnapshotClasses(call().get(), request, &response), IsOk());
  auto checks = vorlan_.CallsOf("ListCustomResources");
  // Exactly one check for the one list call, made with the caller's own authorization.
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].Authorization(), kToken);
  EXPECT_EQ(checks[0].RequestAs<ext::ListCustomResourcesRequest>()->cluster(), "c1");
  EXPECT_EQ(checks[0].RequestAs<ext::ListCustomResourcesRequest>()->resource(), "volumesnapshotclasses");
  EXPECT_EQ(checks[0].RequestAs<ext::ListCustomResourcesRequest>()->group(), "snapshot.storage.k8s.io");

  // Drops the requests of the successful list above, so whatever is recorded afterwards belongs to
  // the refused call.
  ingress_.ClearRequests();
  vorlan_.InjectError("ListCustomResources", grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no access to c1"));
  // The same caller was let in a moment ago, yet the refusal takes effect: access is asked for on
  // each call and not remembered.
  grpc::Status status = stub_->ListVolumeSnapshotClasses(call().get(), request, &response);
  EXPECT_THAT(status, StatusIs(grpc::StatusCode::PERMISSION_DENIED, "no access to c1"));
  EXPECT_TRUE(ingress_.Requests().empty());
}

// Reserved and dot names are refused with code 3 before vorlan or the ingress is asked anything.
TEST_F(KubernetesHandlerTest, ListVolumeSnapshotClassesRefusesReservedClusterNamesFirst) {
  vorlan_.ClearCalls();
  ingress_.ClearRequests();
  // The cluster name becomes a segment of the ingress path, as in /clusters/<name>/api, where "."
  // and ".." are dot segments and do not name a cluster.
  for (const std::string name : {"__ALL_VORLAN_CLUSTER__", ".", ".."}) {
    storage::ListVolumeSnapshotClassesRequest request;
    request.set_cluster(name);
    storage::ListVolumeSnapshotClassesResponse response;
    grpc::Status status = stub_->ListVolumeSnapshotClasses(call().get(), request, &response);
    EXPECT_THAT(status, StatusIs(grpc::StatusCode::INVALID_ARGUMENT)) << name;
    EXPECT_EQ(status.error_message(), "invalid cluster name \"" + name + "\"");
  }
  EXPECT_TRUE(vorlan_.Calls().empty());
  EXPECT_TRUE(ingress_.Requests().empty());
}

// Checks the result in three places: the answer, the stored classes and the patches vorlan
// received.
TEST_F(KubernetesHandlerTest, EnableVolumeSnapshotClassTurnsTheOthersOffThenEnablesTheNamedOne) {
  PutClass("a", true);
  PutClass("b", true);
  PutClass("c", true);
  PutClass("d", false);
  storage::EnableVolumeSnapshotClassRequest request;
  request.set_cluster("c1");
  request.set_name("d");
  storage::VolumeSnapshotClass enabled;
  grpc::Status status = stub_->EnableVolumeSnapshotClass(call().get(), request, &enabled);
  ASSERT_THAT(status, IsOk());
  EXPECT_EQ(enabled.metadata().name(), "d");
  EXPECT_EQ(enabled.driver(), "csi.example.com");
  // The answer shows the class after the patch, as d had no label when the request came in.
  EXPECT_EQ(enabled.metadata().labels().at(k8s::kVolumeSnapshotClassLabel), "true");

  EXPECT_EQ(classLabels("d").at(k8s::kVolumeSnapshotClassLabel), "true");
  for (const char* other : {"a", "b", "c"}) EXPECT_EQ(classLabels(other).count(k8s::kVolumeSnapshotClassLabel), 0u);

  // Three JSON patches (any order), then the merge patch of the named class, all with the caller's
  // authorization.
  auto patches = vorlan_.CallsOf("PatchCustomResource");
  // Three disables and one enable; d had no label, so it is not among the disabled.
  ASSERT_EQ(patches.size(), 4u);
  std::set<std::string> disabled;
  // The disables run as parallel tasks, so their names go into a set. Their place before index 3
  // is fixed, because the enable waits until they have all ended.
  for (int i = 0; i < 3; ++i) {
    const auto* p = patches[i].RequestAs<ext::PatchCustomResourceRequest>();
    EXPECT_EQ(p->patch_type(), ext::PatchCustomResourceRequest::PATCH_TYPE_JSON);
    EXPECT_EQ(p->data(), k8s::kDisableVolumeSnapshotClassPatch);
    disabled.insert(p->name());
  }
  EXPECT_EQ(disabled, (std::set<std::string>{"a", "b", "c"}));
  const auto* last = patches[3].RequestAs<ext::PatchCustomResourceRequest>();
  EXPECT_EQ(last->name(), "d");
  EXPECT_EQ(last->patch_type(), ext::PatchCustomResourceRequest::PATCH_TYPE_MERGE);
  EXPECT_EQ(last->data(), k8s::kEnableVolumeSnapshotClassPatch);
  for (const auto& p : patches) EXPECT_EQ(p.Authorization(), kToken);

  // Enabling the class that already carries the label turns nothing else off.
  vorlan_.ClearCalls();
  request.set_name("d");
  ASSERT_THAT(stub_->EnableVolumeSnapshotClass(call().get(), request, &enabled), IsOk());
  // The one patch left is the enable of d itself. It is sent again although the label is already
  // there, and d is left out of the classes to turn off.
  EXPECT_EQ(vorlan_.CallsOf("PatchCustomResource").size(), 1u);
}

// A mistyped name must not leave the cluster without a class for Velero.
TEST_F(KubernetesHandlerTest, EnableVolumeSnapshotClassOfAMissingClassChangesNothing) {
  PutClass("a", true);
  storage::EnableVolumeSnapshotClassRequest request;
  request.set_cluster("c1");
  request.set_name("typo");
  storage::VolumeSnapshotClass enabled;
  grpc::Status status = stub_->EnableVolumeSnapshotClass(call().get(), request, &enabled);
  // The code comes from reading the class through vorlan, which happens before the first disable.
  EXPECT_THAT(status, StatusIs(grpc::StatusCode::NOT_FOUND));
  EXPECT_TRUE(vorlan_.CallsOf("PatchCustomResource").empty());
  EXPECT_EQ(classLabels("a").at(k8s::kVolumeSnapshotClassLabel), "true");
}

// The classes are used up from step to step: a disable that succeeds removes a label, so the
// labels left by one step decide which tasks the next one starts.
TEST_F(KubernetesHandlerTest, EnableVolumeSnapshotClassAggregatesFailedDisables) {
  PutClass("a", false);
  PutClass("b", true);
  PutClass("c", true);
  PutClass("d", true);
  storage::EnableVolumeSnapshotClassRequest request;
  request.set_cluster("c1");
  request.set_name("a");
  storage::VolumeSnapshotClass enabled;

  // Two different texts: both, in the order the tasks ended, in brackets.
  services_->failures = {{"b", "b is locked"}, {"c", "c is locked"}};
  grpc::Status status = stub_->EnableVolumeSnapshotClass(call().get(), request, &enabled);
  EXPECT_THAT(status, StatusIs(grpc::StatusCode::UNKNOWN));
  // b and c fail on different threads, so either may be first. The disable of d succeeds and adds
  // nothing to the text.
  EXPECT_TRUE(status.error_message() == "[b is locked, c is locked]" ||
              status.error_message() == "[c is locked, b is locked]")
      << status.error_message();
  EXPECT_EQ(classLabels("a").count(k8s::kVolumeSnapshotClassLabel), 0u);  // not enabled
  EXPECT_EQ(classLabels("d").count(k8s::kVolumeSnapshotClassLabel), 0u);  // stays disabled

  // The same text from every failure: that text alone. A single failure: its text.
  PutClass("d", true);
  // With d labelled again three disables fail, but equal texts count once, so there are no
  // brackets.
  services_->failures = {{"b", "quota exceeded"}, {"c", "quota exceeded"}, {"d", "quota exceeded"}};
  status = stub_->EnableVolumeSnapshotClass(call().get(), request, &enabled);
  EXPECT_EQ(status.error_message(), "quota exceeded");
  // Only c fails now, so b and d lose their labels and c is the one class still labelled for the
  // step below.
  services_->failures = {{"c", "c is locked"}};
  status = stub_->EnableVolumeSnapshotClass(call().get(), request, &enabled);
  EXPECT_THAT(status, StatusIs(grpc::StatusCode::UNKNOWN, "c is locked"));

  // vorlan's own refusal of every disable.
  services_->failures.clear();
  vorlan_.ClearCalls();
  vorlan_.InjectError("PatchCustomResource", grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "forbidden"));
  status = stub_->EnableVolumeSnapshotClass(call().get(), request, &enabled);
  EXPECT_EQ(status.error_message(), "forbidden");
  // The enable must not be tried after a failed disable, so no patch may name a.
  for (const auto& p : vorlan_.CallsOf("PatchCustomResource")) {
    EXPECT_NE(p.RequestAs<ext::PatchCustomResourceRequest>()->name(), "a");
  }
}

TEST_F(KubernetesHandlerTest, ListNamespacesSummaryGivesTheNames) {
  for (const char* name : {"default", "velero"}) {
    ASSERT_THAT(store_->Put("c1", {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", name}}}}),
                IsOk());
  }
  core::ListNamespacesSummaryRequest request;
  request.set_cluster("c1");
  core::ListNamespacesSummaryResponse response;
  ASSERT_THAT(stub_->ListNamespacesSummary(call().get(), request, &response), IsOk());
  // Compares the order as well as the names.
  EXPECT_EQ(std::vector<std::string>(response.items().begin(), response.items().end()),
            (std::vector<std::string>{"default", "velero"}));
}

TEST_F(KubernetesHandlerTest, ListAllUserRoleSummaryIsCopiedFieldByField) {
  vrbac::ListAllUserRoleSummaryResponse summary;
  auto& alice = (*summary.mutable_items())["alice"];
  alice.add_cluster_roles("admin");
  // The empty role name, the namespace ns2 without names and the user bob without roles are all
  // values that a copy skipping empty entries would lose.
  alice.add_cluster_roles("");
  (*alice.mutable_roles())["ns1"].add_names("edit");
  (*alice.mutable_roles())["ns2"];
  (*summary.mutable_items())["bob"];
  vorlan_.SetRoleSummary("c1", summary.SerializeAsString());

  cluster::ListAllUserRoleSummaryRequest request;
  request.set_cluster("c1");
  request.set_namespace_("ns1");
  cluster::ListAllUserRoleSummaryResponse response;
  ASSERT_THAT(stub_->ListAllUserRoleSummary(call().get(), request, &response), IsOk());
  // The two messages have the same fields and numbers.
  cluster::ListAllUserRoleSummaryResponse expected;
  // Reading the bytes of one message type as the other works because protobuf encodes field
  // numbers and not names. That gives an expected value without copying field by field in the
  // test.
  ASSERT_TRUE(expected.ParseFromString(summary.SerializeAsString()));
  EXPECT_TRUE(MessageDifferencer::Equals(response, expected)) << response.DebugString();
  ASSERT_TRUE(response.items().count("bob") == 1);
  // An empty map value is still an entry: ns2 has to be present although it holds no names.
  EXPECT_TRUE(response.items().at("alice").roles().count("ns2") == 1);

  auto calls = vorlan_.CallsOf("ListAllUserRoleSummary");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].RequestAs<vrbac::ListAllUserRoleSummaryRequest>()->cluster(), "c1");
  EXPECT_EQ(calls[0].RequestAs<vrbac::ListAllUserRoleSummaryRequest>()->namespace_(), "ns1");
  EXPECT_EQ(calls[0].Authorization(), kToken);

  request.set_cluster("nope");
  EXPECT_THAT(stub_->ListAllUserRoleSummary(call().get(), request, &response), StatusIs(grpc::StatusCode::NOT_FOUND));
}

// Both values are tried, since false is the proto3 default and alone could not show that the field
// is passed on.
TEST_F(KubernetesHandlerTest, ListClusterPreferredResourcesPassesNamespacedThrough) {
  for (bool namespaced : {true, false}) {
    // Keeps the count below at one in the second round.
    vorlan_.ClearCalls();
    cluster::ListClusterPreferredResourcesRequest request;
    request.set_cluster("c1");
    request.set_namespaced(namespaced);
    cluster::ListClusterPreferredResourcesResponse response;
    ASSERT_THAT(stub_->ListClusterPreferredResources(call().get(), request, &response), IsOk());
    auto calls = vorlan_.CallsOf("ListClusterPreferredResources");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].RequestAs<vclusters::ListClusterPreferredResourcesRequest>()->namespaced(), namespaced);

    // What vorlan answers, field by field.
    vclusters::ListClusterPreferredResourcesResponse direct;
    grpc::ClientContext context;
    auto channel = grpc::CreateChannel(vorlan_.address(), grpc::InsecureChannelCredentials());
    // Sends the recorded request straight to vorlan to get the answer the handler must have
    // received. calls was fetched earlier, so this extra call does not disturb the count.
    ASSERT_THAT(::vorlan::io::api::v1alpha1::Cluster::NewStub(channel)->ListClusterPreferredResources(
                    &context, *calls[0].RequestAs<vclusters::ListClusterPreferredResourcesRequest>(), &direct),
                IsOk());
    cluster::ListClusterPreferredResourcesResponse expected;
    ASSERT_TRUE(expected.ParseFromString(direct.SerializeAsString()));
    // Two empty lists would compare equal and prove nothing.
    ASSERT_GT(expected.resources_size(), 0);
    EXPECT_TRUE(MessageDifferencer::Equals(response, expected)) << response.DebugString();
    for (const auto& list : response.resources()) {
      for (const auto& r : list.resources()) EXPECT_EQ(r.namespaced(), namespaced) << r.name();
    }
  }
}

// The documents are JSON texts that the handler hands on as they are; the answer carries the
// created objects in the same order.
TEST_F(KubernetesHandlerTest, CreateResourcePassesTheDocumentsThroughAndAnswersWithVorlansData) {
  cluster::CreateResourceRequest request;
  request.set_cluster("c1");
  request.set_namespace_("team");
  request.add_data(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"one"},"data":{"k":"v"}})");
  request.add_data(R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"two"}})");
  cluster::CreateResourceResponse response;
  grpc::Status status = stub_->CreateResource(call().get(), request, &response);
  ASSERT_THAT(status, IsOk());
  ASSERT_EQ(response.data_size(), 2);
  EXPECT_EQ(json::parse(response.data(0))["metadata"]["name"], "one");
  // The document names no namespace, so "team" comes from the request.
  EXPECT_EQ(json::parse(response.data(0))["metadata"]["namespace"], "team");
  EXPECT_EQ(json::parse(response.data(1))["metadata"]["name"], "two");

  auto calls = vorlan_.CallsOf("CreateResource");
  ASSERT_EQ(calls.size(), 1u);
  ext::CreateResourceRequest expected;
  expected.set_cluster("c1");
  expected.set_namespace_("team");
  *expected.mutable_data() = request.data();
  // The texts have to match byte for byte, so a handler that parsed and rewrote the JSON would
  // fail here.
  EXPECT_TRUE(MessageDifferencer::Equals(*calls[0].RequestAs<ext::CreateResourceRequest>(), expected));
  EXPECT_EQ(calls[0].Authorization(), kToken);

  // vorlan's refusal is the call's status.
  request.set_data(0, R"({"apiVersion":"v9","kind":"Nope","metadata":{"name":"x"}})");
  // Only the first document was replaced; the valid second one does not keep the call from
  // failing.
  status = stub_->CreateResource(call().get(), request, &response);
  EXPECT_THAT(status, StatusIs(grpc::StatusCode::INVALID_ARGUMENT));
}

}  // namespace
}  // namespace tarnix::bff
