// The whole server in this process against a member cluster whose answers are large but legal:
// a list of thousands of ordinary volume snapshot classes, within the answer limit, asked for by many
// callers at once. What the answers and their parse hold stays within the cluster's part of the
// answer budget (a caller past it gets code 8 naming the cluster), another cluster answers every
// call meanwhile, and everything charged goes back once the requests end, or once a gRPC call's
// answer is made however slowly its client reads it.
#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pkg/apiserver/apiserver.h"
#include "pkg/util/contextutil/root_context.h"
#include "pkg/util/net/answer_budget.h"
#include "tarnix.io/api/v1alpha1/tarnix.grpc.pb.h"
#include "testsupport/bff/in_process_server.h"
#include "testsupport/eventually.h"
#include "testsupport/http_exchange.h"
#include "testsupport/snapshot_class_list.h"
#include "testsupport/vorlan_stage.h"

namespace tarnix::apiserver {
namespace {

using ::testing::HasSubstr;

constexpr char kToken[] = "Bearer large-answer-test";
constexpr char kClassList[] = "/apis/snapshot.storage.k8s.io/v1/volumesnapshotclasses";
constexpr std::size_t kMiB = std::size_t{1} << 20;

std::string Classes(const std::string& cluster) {
  return "/apis/tarnix.io/v1alpha1/clusters/" + cluster + "/volumesnapshotclasss?page=1&page_size=10";
}

// A cluster's own class, beside the list a test injects.
nlohmann::json StandardClass() {
  return {{"apiVersion", "snapshot.storage.k8s.io/v1"},
          {"kind", "VolumeSnapshotClass"},
          {"metadata", {{"name", "standard"}}}};
}

testsupport::HttpAnswer Get(int port, const std::string& path) {
  return testsupport::HttpExchange("GET", "http://127.0.0.1:" + std::to_string(port) + path, "", kToken, 120);
}

TEST(LargeAnswers, OneClusterHoldsAtMostItsPartAndTheOthersAnswerEveryCall) {
  constexpr int kClasses = 8000;  // about 6 MB of text
  constexpr int kCallers = 8;
  constexpr int kRounds = 3;
  constexpr std::size_t kBudget = 64 * kMiB;  // each cluster's part: half

  testsupport::VorlanStage stage{"big", "small"};
  stage.Put("big", StandardClass());
  stage.Put("small", StandardClass());
  contextutil::RootContext root;
  ServerOptions options;
  options.timeouts.ingress.max_answer_bytes = 16 * kMiB;
  options.timeouts.answer_budget_bytes = kBudget;
  const int port =
      testsupport::bff::StartInProcessServer(root, stage.vorlan().address(), stage.ingress().address(), options).Port();
  util::net::AnswerBudget& budget = util::net::AnswerBudget::Process();
  ASSERT_EQ(budget.part_limit(), kBudget / 2);
  stage.ingress().InjectAnswer("big", kClassList, 200, testsupport::SnapshotClassList(kClasses));
  budget.ResetPeak();

  std::atomic<bool> done{false};
  auto other = std::async(std::launch::async, [&] {
    std::vector<int> statuses;
    while (!done.load()) statuses.push_back(Get(port, Classes("small")).status);
    statuses.push_back(Get(port, Classes("small")).status);
    return statuses;
  });
  std::vector<std::future<std::vector<testsupport::HttpAnswer>>> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.push_back(std::async(std::launch::async, [port] {
      std::vector<testsupport::HttpAnswer> answers;
      for (int round = 0; round < kRounds; ++round) answers.push_back(Get(port, Classes("big")));
      return answers;
    }));
  }
  int answered = 0;
  int refused = 0;
  for (auto& caller : callers) {
    for (const testsupport::HttpAnswer& answer : caller.get()) {
      if (answer.status == 200) {
        ++answered;
        nlohmann::json body = answer.json();
        ASSERT_TRUE(body.is_object()) << answer.body.substr(0, 200);
        EXPECT_EQ(body["items"].size(), static_cast<std::size_t>(kClasses));
        continue;
      }
      ++refused;
      EXPECT_EQ(answer.status, 429) << answer.body.substr(0, 300);
      nlohmann::json body = answer.json();
      EXPECT_TRUE(body.is_object() && body.value("code", 0) == 8) << answer.body.substr(0, 300);
      EXPECT_THAT(answer.body, HasSubstr("/clusters/big/"));
      EXPECT_THAT(answer.body, HasSubstr("the answers of cluster \\\"big\\\" would hold more than its part of " +
                                         std::to_string(kBudget / 2) + " bytes of the answer budget"));
    }
  }
  done = true;
  for (int status : other.get()) EXPECT_EQ(status, 200);
  EXPECT_GE(answered, 1) << refused << " refused";
  EXPECT_LE(budget.peak("big"), kBudget / 2);
  EXPECT_LE(budget.peak(), kBudget);
  // Each answered call held more than its text: the parse was charged.
  EXPECT_GT(budget.peak("big"), 6'000'000u);
  EXPECT_TRUE(testsupport::Eventually([&] { return budget.in_use() == 0; })) << budget.in_use() << " bytes charged";
  stage.ingress().ClearErrors();
}

// A gRPC caller asks for the large list and never reads the answer: gRPC holds the call open with
// the answer unsent, but what the call's work was charged goes back once the answer is made.
TEST(LargeAnswers, AGrpcCallerWhoDoesNotReadItsAnswerHoldsNoPartOfTheBudget) {
  constexpr int kClasses = 8000;  // about 6 MB of text; its answer is far past the stream's window
  testsupport::VorlanStage stage{"big"};
  stage.Put("big", StandardClass());
  contextutil::RootContext root;
  ServerOptions options;
  options.timeouts.ingress.max_answer_bytes = 16 * kMiB;
  options.timeouts.answer_budget_bytes = 64 * kMiB;
  const int port =
      testsupport::bff::StartInProcessServer(root, stage.vorlan().address(), stage.ingress().address(), options).Port();
  util::net::AnswerBudget& budget = util::net::AnswerBudget::Process();
  stage.ingress().InjectAnswer("big", kClassList, 200, testsupport::SnapshotClassList(kClasses));
  budget.ResetPeak();

  // The stream's window stays at its first size: the client takes in no more than that unread.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetMaxReceiveMessageSize(-1);
  auto channel =
      grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
  auto stub = tarnix::io::api::v1alpha1::Kubernetes::NewStub(channel);
  grpc::ClientContext call;
  call.AddMetadata("authorization", kToken);
  tarnix::io::api::storage::v1alpha1::ListVolumeSnapshotClassesRequest request;
  request.set_cluster("big");
  request.set_page(1);
  request.set_page_size(10);
  grpc::CompletionQueue queue;
  auto reader = stub->AsyncListVolumeSnapshotClasses(&call, request, &queue);
  // Sends the request; only the answer's header is taken when it comes, not its message.
  int header_tag = 0;
  reader->ReadInitialMetadata(&header_tag);

  // The call's parse was charged, and the charge went back while the answer waits to be read.
  EXPECT_TRUE(testsupport::Eventually([&] { return budget.peak("big") > 6'000'000u && budget.in_use("big") == 0; }))
      << budget.peak("big") << " bytes at the peak, " << budget.in_use("big") << " still charged";

  // Now the caller reads its answer: the whole list.
  tarnix::io::api::storage::v1alpha1::ListVolumeSnapshotClassesResponse response;
  grpc::Status status;
  int finish_tag = 0;
  reader->Finish(&response, &status, &finish_tag);
  void* tag = nullptr;
  bool ok = false;
  do {
    ASSERT_TRUE(queue.Next(&tag, &ok));
  } while (tag != &finish_tag);
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.items_size(), kClasses);
  queue.Shutdown();
  while (queue.Next(&tag, &ok)) {
  }
}

}  // namespace
}  // namespace tarnix::apiserver
