// The whole server in this process against an ingress whose answers are far larger than the answer
// limit, streamed chunked (no length announced): every caller gets code 8 naming the cluster, the
// answers being read never hold more than their budget together, and their memory goes back to the
// system. The program runs on tcmalloc, as the server does (the allocator checks are skipped when a
// sanitizer's allocator serves the heap).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pkg/apiserver/apiserver.h"
#include "pkg/util/contextutil/root_context.h"
#include "pkg/util/net/answer_budget.h"
#include "pkg/util/net/memory_release.h"
#include "testsupport/bff/in_process_server.h"
#include "testsupport/eventually.h"
#include "testsupport/http_exchange.h"
#include "testsupport/vorlan_stage.h"

namespace tarnix::apiserver {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr char kToken[] = "Bearer oversized-answer-test";
constexpr char kClassList[] = "/apis/snapshot.storage.k8s.io/v1/volumesnapshotclasses";
constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kAnswerLimit = 16 * kMiB;

std::string Classes(const std::string& cluster) {
  return "/apis/tarnix.io/v1alpha1/clusters/" + cluster + "/volumesnapshotclasss";
}

testsupport::HttpAnswer Get(int port, const std::string& path) {
  return testsupport::HttpExchange("GET", "http://127.0.0.1:" + std::to_string(port) + path, "", kToken, 120);
}

nlohmann::json SnapshotClass(const std::string& name) {
  return {{"apiVersion", "snapshot.storage.k8s.io/v1"},
          {"kind", "VolumeSnapshotClass"},
          {"metadata", {{"name", name}}},
          {"driver", "csi.example.com"},
          {"deletionPolicy", "Delete"}};
}

// The stand-ins and a server whose answer limit is kAnswerLimit, the process's answer budget
// `budget`; the member cluster "big" has its client built (its class list read once, while small).
class OversizedAnswers : public ::testing::Test {
 protected:
  void Start(std::size_t budget) {
    stage_.Put("big", SnapshotClass("standard"));
    stage_.Put("small", SnapshotClass("standard"));
    ServerOptions options;
    options.timeouts.ingress.max_answer_bytes = kAnswerLimit;
    options.timeouts.answer_budget_bytes = budget;
    port_ =
        testsupport::bff::StartInProcessServer(root_, stage_.vorlan().address(), stage_.ingress().address(), options)
            .Port();
    ASSERT_EQ(Get(port_, Classes("big")).status, 200);
    ASSERT_EQ(util::net::AnswerBudget::Process().limit(), budget);
    util::net::AnswerBudget::Process().ResetPeak();
  }

  testsupport::VorlanStage stage_{"big", "small"};
  contextutil::RootContext root_;
  int port_ = 0;
};

// One caller, the cluster answering 40 MB: refused at the answer limit or, when the budget is
// smaller, at the budget; either way code 8 (HTTP 429) naming the cluster's address.
TEST_F(OversizedAnswers, TheRefusalNamesTheClusterAndWhatWasPassed) {
  Start(64 * kMiB);
  stage_.ingress().InjectStreamedAnswer("big", kClassList, 40'000'000);
  struct Case {
    std::size_t budget;
    std::size_t part;
    std::string why;
  };
  const Case cases[] = {
      {64 * kMiB, 32 * kMiB, "the answer is larger than 16777216 bytes"},
      {4 * kMiB, 64 * kMiB, "the answers being read would hold more than their budget of 4194304 bytes"},
      {64 * kMiB, 4 * kMiB,
       "the answers of cluster \"big\" would hold more than its part of 4194304 bytes of the answer budget"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    util::net::AnswerBudget::Process().set_limits(c.budget, c.part);
    util::net::AnswerBudget::Process().ResetPeak();
    testsupport::HttpAnswer answer = Get(port_, Classes("big"));
    EXPECT_EQ(answer.status, 429) << answer.body;
    nlohmann::json body = answer.json();
    ASSERT_TRUE(body.is_object()) << answer.body;
    EXPECT_EQ(body.value("code", 0), 8) << answer.body;
    const std::string message = body.value("message", "");
    EXPECT_THAT(message, HasSubstr("/clusters/big/apis/snapshot.storage.k8s.io/v1/volumesnapshotclasses"));
    EXPECT_THAT(message, HasSubstr(c.why));
    EXPECT_LE(util::net::AnswerBudget::Process().peak(), std::min(c.budget, c.part));
    EXPECT_TRUE(testsupport::Eventually([] { return util::net::AnswerBudget::Process().in_use() == 0; }));
  }
  // The other cluster is answered as usual.
  EXPECT_EQ(Get(port_, Classes("small")).status, 200);
}

// Twenty callers at once, the cluster answering 100 MB to each.
TEST_F(OversizedAnswers, ManyAtOnceStayWithinTheBudgetAndTheirMemoryGoesBack) {
  constexpr int kCallers = 20;
  constexpr std::size_t kBudget = 64 * kMiB;
  util::net::StartMemoryReleaser();  // as the server's main() does
  Start(kBudget);
  stage_.ingress().InjectStreamedAnswer("big", kClassList, 100'000'000);
  const int ended_before = stage_.ingress().StreamsEnded();

  std::vector<std::future<testsupport::HttpAnswer>> calls;
  for (int i = 0; i < kCallers; ++i) {
    calls.push_back(std::async(std::launch::async, [port = port_] { return Get(port, Classes("big")); }));
  }
  for (auto& call : calls) {
    testsupport::HttpAnswer answer = call.get();
    EXPECT_EQ(answer.status, 429) << answer.body;
    nlohmann::json body = answer.json();
    EXPECT_TRUE(body.is_object() && body.value("code", 0) == 8) << answer.body;
    EXPECT_THAT(answer.body, HasSubstr("/clusters/big/")) << answer.body;
  }
  util::net::AnswerBudget& budget = util::net::AnswerBudget::Process();
  EXPECT_LE(budget.peak(), kBudget);
  EXPECT_GT(budget.peak(), kAnswerLimit / 2);  // the answers were read, up to their limit
  EXPECT_TRUE(testsupport::Eventually([&] { return budget.in_use() == 0; }))
      << budget.in_use() << " bytes still charged";
  // Every answer was cut by the server, none is left being sent.
  EXPECT_TRUE(testsupport::Eventually([&] {
    return stage_.ingress().StreamsOpen() == 0 && stage_.ingress().StreamsEnded() == ended_before + kCallers;
  })) << stage_.ingress().StreamsOpen()
      << " answers still being sent, " << stage_.ingress().StreamsEnded() - ended_before << " ended";
  EXPECT_EQ(Get(port_, Classes("small")).status, 200);

  if (util::net::HeapAllocator() != util::net::Allocator::kTcmalloc) {
    GTEST_SKIP() << "the heap is not tcmalloc's: " << util::net::AllocatorName(util::net::HeapAllocator());
  }
  // The refused answers had the releaser hand the allocator's free memory back.
  EXPECT_TRUE(testsupport::Eventually([] { return util::net::AllocatorFreeBytes().value_or(0) <= 32 * kMiB; }))
      << util::net::AllocatorFreeBytes().value_or(0) << " bytes free in the allocator";
}

}  // namespace
}  // namespace tarnix::apiserver
