// The whole server in this process against stand-ins of which one hangs (accepts and never
// answers): requests to healthy backends go on as usual, every stuck request answers by its limit,
// one client build answers all the requests of a cluster, and the threads and descriptors the stuck
// requests held come back afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pkg/apiserver/apiserver.h"
#include "pkg/util/contextutil/root_context.h"
#include "testsupport/bff/in_process_server.h"
#include "testsupport/http_exchange.h"
#include "testsupport/hung_listener.h"
#include "testsupport/process_counts.h"
#include "testsupport/vorlan_stage.h"

namespace tarnix::apiserver {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpAnswer;
using Clock = std::chrono::steady_clock;

constexpr char kToken[] = "Bearer hung-backend-test";
constexpr int kStuckCallers = 200;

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
  std::chrono::milliseconds took{0};
  std::string code() const {
    auto body = answer.json();
    return body.is_object() && body.contains("code") ? body["code"].dump() : "";
  }
};

Timed Get(int port, const std::string& path, std::vector<std::string> headers = {}) {
  const auto start = Clock::now();
  Timed out;
  out.answer =
      testsupport::HttpExchange("GET", "http://127.0.0.1:" + std::to_string(port) + path, "", kToken, 120, headers);
  out.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return out;
}

std::vector<std::future<Timed>> GetMany(int n, int port, const std::string& path,
                                        std::vector<std::string> headers = {}) {
  std::vector<std::future<Timed>> calls;
  calls.reserve(n);
  for (int i = 0; i < n; ++i) {
    calls.push_back(std::async(std::launch::async, [=] { return Get(port, path, headers); }));
  }
  return calls;
}

int Finished(std::vector<std::future<Timed>>& calls) {
  int n = 0;
  for (auto& call : calls) n += call.wait_for(0s) == std::future_status::ready;
  return n;
}

// The threads and descriptors of this process, for a baseline.
struct Level {
  int threads = testsupport::Threads();
  int descriptors = testsupport::OpenDescriptors();
  // True once the process is back at this level, but for a few: gRPC's own threads and the
  // server's connection attempts to a hung vorlan (both ends of which are in this process) come and
  // go on their own; anything a stuck request left behind would count in hundreds. The handler
  // threads added for the stuck requests end after idling for a while.
  bool Regained() const {
    return Eventually(
        [&] { return testsupport::Threads() <= threads + 2 && testsupport::OpenDescriptors() <= descriptors + 8; },
        30s);
  }
};

// Every event loop of the server has had a connection (they set up on first use).
void WarmUp(int port) {
  for (int i = 0; i < 8; ++i) ASSERT_EQ(Get(port, "/healthz").answer.status, 200);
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
  options.timeouts.ingress.total = 3s;  // the limit of the stuck cluster's client build
  contextutil::RootContext root;
  const int port =
      testsupport::bff::StartInProcessServer(root, stage.vorlan().address(), stage.ingress().address(), options).Port();
  ASSERT_EQ(Get(port, Classes("good")).answer.status, 200);
  WarmUp(port);
  const Level before;

  auto stuck = GetMany(kStuckCallers, port, Classes("stuck"));
  stage.ingress().WaitForHeld("stuck", 1);
  // Healthy clusters answer while every stuck request waits, through vorlan and the ingress alike.
  Timed backups = Get(port, Backups("good"));
  Timed classes = Get(port, Classes("good"));
  EXPECT_EQ(Finished(stuck), 0) << "the stuck requests ended before the healthy ones were answered";
  EXPECT_EQ(backups.answer.status, 200) << backups.answer.body;
  EXPECT_EQ(classes.answer.status, 200) << classes.answer.body;

  // One build for all of them; its failure at its limit answers every one.
  for (auto& call : stuck) {
    Timed t = call.get();
    EXPECT_EQ(t.answer.status, 504) << t.answer.body;
    EXPECT_EQ(t.code(), "4") << t.answer.body;
    EXPECT_LE(t.took, 3s + 1s);
  }
  EXPECT_EQ(stage.ingress().DiscoveryCount("stuck"), 1);
  stage.ingress().ReleaseDiscovery("stuck");
  EXPECT_TRUE(before.Regained()) << testsupport::Threads() << " threads (" << before.threads << " before), "
                                 << testsupport::OpenDescriptors() << " descriptors (" << before.descriptors
                                 << " before)";
}

// A vorlan that accepts and never answers: every caller answers by its own limit, its deadline
// ("Grpc-Timeout") or the server's request limit, whatever it waited for.
TEST(HungBackends, AHungVorlanAnswersEveryCallerByItsLimit) {
  testsupport::HungListener vorlan;
  testsupport::VorlanStage stage({"c1"});
  ServerOptions options;
  options.timeouts.request = 2s;
  contextutil::RootContext root;
  const int port =
      testsupport::bff::StartInProcessServer(root, vorlan.address(), stage.ingress().address(), options).Port();
  // One stuck call first: the server's connection to vorlan (which stays) is there for the baseline.
  EXPECT_EQ(Get(port, Backups("c1"), {"Grpc-Timeout: 1S"}).answer.status, 504);
  WarmUp(port);
  const Level before;

  auto unlimited = GetMany(kStuckCallers, port, Backups("c1"));
  auto limited = GetMany(50, port, Backups("c1"), {"Grpc-Timeout: 1S"});
  EXPECT_EQ(Get(port, "/healthz").answer.status, 200);
  for (auto& call : limited) {
    Timed t = call.get();
    EXPECT_EQ(t.answer.status, 504) << t.answer.body;
    EXPECT_EQ(t.code(), "4") << t.answer.body;
    EXPECT_LE(t.took, 1s + 1s);
  }
  for (auto& call : unlimited) {
    Timed t = call.get();
    EXPECT_EQ(t.answer.status, 504) << t.answer.body;
    EXPECT_EQ(t.code(), "4") << t.answer.body;
    EXPECT_LE(t.took, 2s + 1s);
  }
  EXPECT_TRUE(before.Regained()) << testsupport::Threads() << " threads (" << before.threads << " before), "
                                 << testsupport::OpenDescriptors() << " descriptors (" << before.descriptors
                                 << " before)";
}

// Every handler thread held by a stuck request: a request whose deadline passes while it waits for
// a thread answers code 4 once it gets one, and calls nothing.
TEST(HungBackends, ARequestWhoseDeadlinePassedWhileQueuedCallsNothing) {
  testsupport::VorlanStage stage({"c1", "stuck"});
  stage.ingress().HoldDiscovery("stuck");
  ServerOptions options;
  options.handler_threads = 2;
  options.timeouts.ingress.total = 2s;
  contextutil::RootContext root;
  const int port =
      testsupport::bff::StartInProcessServer(root, stage.vorlan().address(), stage.ingress().address(), options).Port();
  auto stuck = GetMany(2, port, Classes("stuck"));
  stage.ingress().WaitForHeld("stuck", 1);
  stage.vorlan().ClearCalls();

  Timed queued = Get(port, Backups("c1"), {"Grpc-Timeout: 300m"});
  EXPECT_EQ(queued.answer.status, 504) << queued.answer.body;
  EXPECT_EQ(queued.code(), "4") << queued.answer.body;
  EXPECT_TRUE(stage.vorlan().CallsOf("ListCustomResources").empty());
  for (auto& call : stuck) EXPECT_EQ(call.get().answer.status, 504);
  stage.ingress().ReleaseDiscovery("stuck");
}

}  // namespace
}  // namespace tarnix::apiserver
