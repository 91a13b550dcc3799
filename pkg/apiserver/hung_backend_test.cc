// The whole server in this process against stand-ins of which one hangs (accepts and never
// answers): requests to healthy backends go on as usual, every stuck request answers by its limit,
// one client build answers all the requests of a cluster, and what the stuck requests held (handler
// threads, client connections, outbound connections) is given back afterwards.
//
// Times are counted from when each request went out (HttpAnswer::since_sent) and allowed kMargin
// past their limit; what is held is counted as the server counts it, never as the process's threads
// or descriptors, which gRPC's pools and the test's own clients change on their own.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <ostream>
#include <string>
#include <vector>

#include "pkg/apiserver/apiserver.h"
#include "pkg/util/contextutil/root_context.h"
#include "pkg/util/net/http.h"
#include "testsupport/bff/in_process_server.h"
#include "testsupport/eventually.h"
#include "testsupport/http_exchange.h"
#include "testsupport/hung_listener.h"
#include "testsupport/vorlan_stage.h"
#include "vorlan.io/api/apiextensions/v1alpha1/custom_resource_definition.pb.h"

namespace tarnix::apiserver {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::HttpAnswer;
namespace ext = ::vorlan::io::api::apiextensions::v1alpha1;

constexpr char kToken[] = "Bearer hung-backend-test";
constexpr int kStuckCallers = 200;
// How much later than its limit a stuck request may be answered: the time a loaded machine takes to
// get to hundreds of answers. A request that waited for no limit would take the client's 120 s.
constexpr auto kMargin = 5s;

std::string Code(const HttpAnswer& answer) {
  auto body = answer.json();
  return body.is_object() && body.contains("code") ? body["code"].dump() : "";
}

long long Ms(std::chrono::microseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

HttpAnswer Get(int port, const std::string& path, std::vector<std::string> headers = {}) {
  return testsupport::HttpExchange("GET", "http://127.0.0.1:" + std::to_string(port) + path, "", kToken, 120, headers);
}

std::vector<std::future<HttpAnswer>> GetMany(int n, int port, const std::string& path,
                                             std::vector<std::string> headers = {}) {
  std::vector<std::future<HttpAnswer>> calls;
  calls.reserve(n);
  for (int i = 0; i < n; ++i) {
    calls.push_back(std::async(std::launch::async, [=] { return Get(port, path, headers); }));
  }
  return calls;
}

int Finished(std::vector<std::future<HttpAnswer>>& calls) {
  int n = 0;
  for (auto& call : calls) n += call.wait_for(0s) == std::future_status::ready;
  return n;
}

// What the server holds, as it counts it: its handler threads, those of them waiting on a backend,
// the requests queued for a thread, its open client connections, and the outbound HTTP slots of the
// process (each with its descriptors and connections).
struct Held {
  std::size_t threads = 0;
  std::size_t blocked = 0;
  std::size_t queued = 0;
  std::size_t connections = 0;
  std::size_t slots = 0;
};

Held HeldBy(const APIServer& server) {
  const util::Executor& workers = server.workers();
  return Held{workers.Threads(), workers.Blocked(), workers.Queued(), server.OpenConnections(),
              util::net::ConnectionPool::OpenSlots()};
}

std::ostream& operator<<(std::ostream& out, const Held& h) {
  return out << h.threads << " threads (" << h.blocked << " waiting on a backend), " << h.queued << " queued, "
             << h.connections << " client connections, " << h.slots << " outbound slots";
}

// Waits until the server holds no more than `before`: no thread waits on a backend and no request
// is queued, the threads added for the stuck requests have ended (they do after idling for the
// executor's idle expiry, 10 s), no client connection is left (every client has closed its own), no
// outbound slot is left over, and the stuck stand-in holds no more than it may (`stand_in`).
template <class StandIn>
bool GivenBack(const APIServer& server, const Held& before, StandIn stand_in) {
  return Eventually(
      [&] {
        const Held now = HeldBy(server);
        return now.blocked == 0 && now.queued == 0 && now.threads <= before.threads && now.connections == 0 &&
               now.slots <= before.slots && stand_in();
      },
      60s);
}

// Every event loop of the server has had a connection (they set up on first use).
void WarmUp(int port) {
  for (int i = 0; i < 8; ++i) ASSERT_EQ(Get(port, "/healthz").status, 200);
}

std::string Classes(const std::string& cluster) {
  return "/apis/tarnix.io/v1alpha1/clusters/" + cluster + "/volumesnapshotclasss";
}
std::string Backups(const std::string& cluster) { return "/apis/tarnix.io/v1alpha1/clusters/" + cluster + "/backups"; }

// A member cluster whose ingress accepts and never answers (its API discovery hangs).
TEST(HungBackends, AHungClusterHoldsUpNoOtherClusterAndIsBuiltOnce) {
  testsupport::VorlanStage stage({"good", "stuck"});
  stage.ingress().HoldDiscovery("stuck");
  ServerOptions options;
  // The limit of the stuck cluster's client build: the healthy requests below are answered well
  // within it, however loaded the machine.
  options.timeouts.ingress.total = 6s;
  contextutil::RootContext root;
  const APIServer& server =
      testsupport::bff::StartInProcessServer(root, stage.vorlan().address(), stage.ingress().address(), options);
  const int port = server.Port();
  ASSERT_EQ(Get(port, Classes("good")).status, 200);
  WarmUp(port);
  const Held before = HeldBy(server);
  const int ingress_before = stage.ingress().Open();

  auto stuck = GetMany(kStuckCallers, port, Classes("stuck"));
  stage.ingress().WaitForHeld("stuck", 1);
  // Every stuck request is in: its thread waits for the build (which waits on the ingress).
  EXPECT_TRUE(Eventually([&] { return server.workers().Blocked() >= kStuckCallers; })) << HeldBy(server);
  // Healthy clusters answer while every stuck request waits, through vorlan and the ingress alike.
  HttpAnswer backups = Get(port, Backups("good"));
  HttpAnswer classes = Get(port, Classes("good"));
  EXPECT_EQ(Finished(stuck), 0) << "the stuck requests ended before the healthy ones were answered";
  EXPECT_EQ(backups.status, 200) << backups.body;
  EXPECT_EQ(classes.status, 200) << classes.body;

  // One build for all of them; its failure at its limit answers every one.
  for (auto& call : stuck) {
    HttpAnswer answer = call.get();
    EXPECT_EQ(answer.status, 504) << answer.body;
    EXPECT_EQ(Code(answer), "4") << answer.body;
    EXPECT_LE(answer.since_sent, options.timeouts.ingress.total + kMargin) << Ms(answer.since_sent) << " ms";
  }
  EXPECT_EQ(stage.ingress().DiscoveryCount("stuck"), 1);
  stage.ingress().ReleaseDiscovery("stuck");
  // The ingress keeps no more connections than the healthy cluster's client had before.
  EXPECT_TRUE(GivenBack(server, before, [&] { return stage.ingress().Open() <= ingress_before; }))
      << HeldBy(server) << " (" << before << " before); " << stage.ingress().Open() << " ingress connections ("
      << ingress_before << " before)";
}

// A vorlan that accepts and never answers: every caller answers by its own limit, its deadline
// ("Grpc-Timeout") or the server's request limit, whatever it waited for.
TEST(HungBackends, AHungVorlanAnswersEveryCallerByItsLimit) {
  testsupport::HungListener vorlan;
  testsupport::VorlanStage stage({"c1"});
  ServerOptions options;
  options.timeouts.request = 2s;
  contextutil::RootContext root;
  const APIServer& server =
      testsupport::bff::StartInProcessServer(root, vorlan.address(), stage.ingress().address(), options);
  const int port = server.Port();
  // One stuck call first: the server's connection to vorlan (which stays) is there for the baseline.
  EXPECT_EQ(Get(port, Backups("c1"), {"Grpc-Timeout: 1S"}).status, 504);
  WarmUp(port);
  const Held before = HeldBy(server);

  auto unlimited = GetMany(kStuckCallers, port, Backups("c1"));
  auto limited = GetMany(50, port, Backups("c1"), {"Grpc-Timeout: 1S"});
  EXPECT_EQ(Get(port, "/healthz").status, 200);
  for (auto& call : limited) {
    HttpAnswer answer = call.get();
    EXPECT_EQ(answer.status, 504) << answer.body;
    EXPECT_EQ(Code(answer), "4") << answer.body;
    EXPECT_LE(answer.since_sent, 1s + kMargin) << Ms(answer.since_sent) << " ms";
  }
  for (auto& call : unlimited) {
    HttpAnswer answer = call.get();
    EXPECT_EQ(answer.status, 504) << answer.body;
    EXPECT_EQ(Code(answer), "4") << answer.body;
    EXPECT_LE(answer.since_sent, options.timeouts.request + kMargin) << Ms(answer.since_sent) << " ms";
  }
  // Every call went over the one connection to vorlan (which gRPC may have opened anew meanwhile).
  EXPECT_TRUE(GivenBack(server, before, [&] { return vorlan.Open() <= 1; }))
      << HeldBy(server) << " (" << before << " before); " << vorlan.Open() << " connections to vorlan";
}

// Every handler thread held by a stuck request: a request whose deadline passes while it waits for
// a thread answers code 4 once it gets one, and calls nothing.
TEST(HungBackends, ARequestWhoseDeadlinePassedWhileQueuedCallsNothing) {
  testsupport::VorlanStage stage({"c1", "stuck"});
  stage.ingress().HoldDiscovery("stuck");
  ServerOptions options;
  options.handler_threads = 2;
  options.cluster_handler_threads = 2;  // the stuck cluster may take both
  // The handler threads stay held this long: far longer than the queued request's deadline (300 ms)
  // and the time it takes to send it.
  options.timeouts.ingress.total = 6s;
  // A stuck request that builds again after the first build (when it waited in the queue, or the
  // build ran on the other one's thread) ends by this.
  options.timeouts.request = 10s;
  contextutil::RootContext root;
  const APIServer& server =
      testsupport::bff::StartInProcessServer(root, stage.vorlan().address(), stage.ingress().address(), options);
  const int port = server.Port();
  auto stuck = GetMany(2, port, Classes("stuck"));
  stage.ingress().WaitForHeld("stuck", 1);
  // Both threads wait, on the ingress (the build) and for the build, whichever threads run them.
  ASSERT_TRUE(Eventually([&] { return server.workers().Blocked() == 2; })) << HeldBy(server);
  stage.vorlan().ClearCalls();

  HttpAnswer queued = Get(port, Backups("c1"), {"Grpc-Timeout: 300m"});
  EXPECT_EQ(queued.status, 504) << queued.body;
  EXPECT_EQ(Code(queued), "4") << queued.body;
  // (A stuck request that got in late asks vorlan about cluster "stuck"; that is not this one.)
  for (const auto& call : stage.vorlan().CallsOf("ListCustomResources")) {
    const auto* request = call.RequestAs<ext::ListCustomResourcesRequest>();
    ASSERT_NE(request, nullptr);
    EXPECT_NE(request->cluster(), "c1") << "the queued request called vorlan";
  }
  for (auto& call : stuck) EXPECT_EQ(call.get().status, 504);
  stage.ingress().ReleaseDiscovery("stuck");
}

}  // namespace
}  // namespace tarnix::apiserver
