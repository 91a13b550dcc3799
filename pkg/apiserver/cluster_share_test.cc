// The whole server in this process with a small share of handler threads per member cluster, one
// cluster of which hangs (its ingress holds the API discovery): the requests of the hung cluster
// hold at most its share, the ones past it are refused at once over HTTP and gRPC alike, and every
// other cluster, the cluster list and the probes are served as usual meanwhile.
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pkg/apiserver/apiserver.h"
#include "pkg/engine/cluster_share.h"
#include "pkg/util/contextutil/root_context.h"
#include "tarnix.io/api/v1alpha1/tarnix.grpc.pb.h"
#include "testsupport/bff/in_process_server.h"
#include "testsupport/http_exchange.h"
#include "testsupport/vorlan_stage.h"

namespace tarnix::apiserver {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpAnswer;
using Clock = std::chrono::steady_clock;
namespace v1 = ::tarnix::io::api::v1alpha1;
namespace storage = ::tarnix::io::api::storage::v1alpha1;

constexpr char kToken[] = "Bearer cluster-share-test";
constexpr std::size_t kHandlerThreads = 16;
constexpr std::size_t kShare = 8;
constexpr int kExtra = 22;         // requests of the hung cluster past its share
constexpr auto kStuckLimit = 12s;  // the hung cluster's client build gives up then
constexpr auto kAtOnce = 4s;       // a refusal or a healthy answer, well under kStuckLimit
constexpr char kRefusal[] = "too many requests waiting on cluster stuck";

// Waits up to `within` for pred; true when it held.
template <class Pred>
bool Eventually(Pred pred, std::chrono::seconds within) {
  const auto until = Clock::now() + within;
  while (!pred()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

struct Timed {
  HttpAnswer answer;
  std::chrono::milliseconds took{0};  // from when the request was sent
  std::string field(const char* name) const {
    auto body = answer.json();
    return body.is_object() && body.contains(name) ? body[name].dump() : "";
  }
};

Timed Get(int port, const std::string& path) {
  Timed out;
  const auto start = Clock::now();
  out.answer = testsupport::HttpExchange("GET", "http://127.0.0.1:" + std::to_string(port) + path, "", kToken, 120);
  out.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return out;
}

std::vector<std::future<Timed>> GetMany(int n, int port, const std::string& path) {
  std::vector<std::future<Timed>> calls;
  calls.reserve(n);
  for (int i = 0; i < n; ++i) calls.push_back(std::async(std::launch::async, [=] { return Get(port, path); }));
  return calls;
}

int Finished(std::vector<std::future<Timed>>& calls) {
  int n = 0;
  for (auto& call : calls) n += call.wait_for(0s) == std::future_status::ready;
  return n;
}

std::string Classes(const std::string& cluster) {
  return "/apis/tarnix.io/v1alpha1/clusters/" + cluster + "/volumesnapshotclasss";
}
std::string Backups(const std::string& cluster) { return "/apis/tarnix.io/v1alpha1/clusters/" + cluster + "/backups"; }

// ListVolumeSnapshotClasses of `cluster` over gRPC, and how long it took from when it was sent.
grpc::Status GrpcClasses(v1::Kubernetes::Stub& stub, const std::string& cluster, std::chrono::milliseconds& took) {
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", kToken);
  ctx.set_deadline(std::chrono::system_clock::now() + 60s);
  storage::ListVolumeSnapshotClassesRequest req;
  req.set_cluster(cluster);
  storage::ListVolumeSnapshotClassesResponse res;
  const auto start = Clock::now();
  grpc::Status status = stub.ListVolumeSnapshotClasses(&ctx, req, &res);
  took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return status;
}

TEST(ClusterShare, AHungClusterHoldsItsShareOnlyAndTheRestIsRefusedAtOnce) {
  testsupport::VorlanStage stage({"good", "stuck"});
  stage.ingress().HoldDiscovery("stuck");
  ServerOptions options;
  options.handler_threads = kHandlerThreads;
  options.cluster_handler_threads = kShare;
  options.timeouts.ingress.total = kStuckLimit;
  contextutil::RootContext root;
  APIServer& server =
      testsupport::bff::StartInProcessServer(root, stage.vorlan().address(), stage.ingress().address(), options);
  const int port = server.Port();
  const engine::ClusterShare& share = server.cluster_share();
  ASSERT_EQ(share.share(), kShare);
  ASSERT_EQ(Get(port, Classes("good")).answer.status, 200);
  auto stub = v1::Kubernetes::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));

  // The hung cluster's share is taken by requests that wait for its client.
  auto stuck = GetMany(static_cast<int>(kShare), port, Classes("stuck"));
  stage.ingress().WaitForHeld("stuck", 1);
  ASSERT_TRUE(Eventually([&] { return share.Held("stuck") == kShare; }, 30s)) << share.Held("stuck");

  // Past it, the hung cluster's requests are refused at once, over HTTP and gRPC.
  auto extra = GetMany(kExtra, port, Classes("stuck"));
  for (auto& call : extra) {
    Timed t = call.get();
    EXPECT_EQ(t.answer.status, 503) << t.answer.body;
    EXPECT_EQ(t.field("code"), "14") << t.answer.body;
    EXPECT_EQ(t.field("message"), "\"" + std::string(kRefusal) + "\"") << t.answer.body;
    EXPECT_LE(t.took, kAtOnce);
  }
  std::chrono::milliseconds took{0};
  grpc::Status refused = GrpcClasses(*stub, "stuck", took);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNAVAILABLE) << refused.error_message();
  EXPECT_EQ(refused.error_message(), kRefusal);
  EXPECT_LE(took, kAtOnce);

  // Every other cluster, the cluster list and the probes go on as usual meanwhile.
  Timed backups = Get(port, Backups("good"));
  EXPECT_EQ(backups.answer.status, 200) << backups.answer.body;
  EXPECT_LE(backups.took, kAtOnce);
  Timed classes = Get(port, Classes("good"));
  EXPECT_EQ(classes.answer.status, 200) << classes.answer.body;
  EXPECT_LE(classes.took, kAtOnce);
  grpc::Status healthy = GrpcClasses(*stub, "good", took);
  EXPECT_TRUE(healthy.ok()) << healthy.error_code() << " " << healthy.error_message();
  EXPECT_LE(took, kAtOnce);
  // In the cluster list the hung cluster, whose share is used up, is an entry with the refusal.
  Timed list = Get(port, "/apis/tarnix.io/v1alpha1/tarnixclusters");
  EXPECT_EQ(list.answer.status, 200) << list.answer.body;
  EXPECT_LE(list.took, kAtOnce);
  const auto items = list.answer.json().value("items", nlohmann::json::array());
  ASSERT_EQ(items.size(), 2u) << list.answer.body;
  for (const auto& item : items) {
    SCOPED_TRACE(item.dump());
    if (item.value("clusterName", "") == "stuck") {
      EXPECT_EQ(item.value("error", ""), kRefusal);
      EXPECT_FALSE(item.value("veleroInstalled", true));
      EXPECT_TRUE(item.value("running", false));
    } else {
      EXPECT_EQ(item.value("clusterName", ""), "good");
      EXPECT_FALSE(item.contains("error"));
    }
  }
  Timed healthz = Get(port, "/healthz");
  EXPECT_EQ(healthz.answer.status, 200);
  EXPECT_EQ(Finished(stuck), 0) << "the stuck requests ended before the others were answered";
  EXPECT_EQ(share.Held("stuck"), kShare);

  // The requests holding the share answer by their limit and give it back.
  for (auto& call : stuck) {
    Timed t = call.get();
    EXPECT_EQ(t.answer.status, 504) << t.answer.body;
    EXPECT_EQ(t.field("code"), "4") << t.answer.body;
    EXPECT_LE(t.took, kStuckLimit + 3s);
  }
  EXPECT_TRUE(Eventually([&] { return share.Clusters() == 0; }, 30s))
      << share.Held("stuck") << " slots of \"stuck\" still held";
  stage.ingress().ReleaseDiscovery("stuck");
  // The cluster is served again once it answers.
  EXPECT_EQ(Get(port, Classes("stuck")).answer.status, 200);
}

// Without a share of its own, a cluster may take half of the handler threads.
TEST(ClusterShare, TheDefaultIsHalfOfTheHandlerThreads) {
  testsupport::VorlanStage stage({"c1"});
  ServerOptions options;
  options.handler_threads = 6;
  contextutil::RootContext root;
  APIServer& server =
      testsupport::bff::StartInProcessServer(root, stage.vorlan().address(), stage.ingress().address(), options);
  EXPECT_EQ(server.cluster_share().share(), 3u);
}

}  // namespace
}  // namespace tarnix::apiserver
