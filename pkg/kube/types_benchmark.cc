// What reading one object answer straight into its record costs inside the allocation scope that
// charges it to its cluster, as Client::GetDeployment and Client::GetSecret read them: an ordinary
// Deployment (about 1.5 KB, the parser's buffers kept by the thread) and a 1.4 MB Secret (the
// parser's buffers made anew for each read).
//
//   ninja tarnix_kube_types_benchmark && ./pkg/kube/tarnix_kube_types_benchmark
//
// Counters: text_kb (the answer's size) and charged_per_text (the most the cluster's account held
// during a read, over the text's size).
#include <benchmark/benchmark.h>

#include <string>

#include "pkg/kube/types.h"
#include "pkg/util/net/allocation_scope.h"
#include "pkg/util/net/answer_budget.h"
#include "testsupport/base64.h"

namespace tarnix::kube {
namespace {

const char kDeployment[] = R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"velero",
  "namespace":"velero","uid":"4a1b","resourceVersion":"77","creationTimestamp":"2024-05-01T01:00:03Z",
  "labels":{"component":"velero"},"annotations":{"deployment.kubernetes.io/revision":"3"},
  "managedFields":[{"manager":"kubectl","operation":"Apply","fieldsV1":{"f:spec":{}}}]},
  "spec":{"replicas":1,"selector":{"matchLabels":{"deploy":"velero"}},"template":{"metadata":{"labels":{"deploy":"velero"}},
  "spec":{"containers":[{"name":"velero","image":"velero/velero:v1.11.0","args":["server"],"resources":{"limits":{"cpu":"1"}}}],
  "volumes":[{"name":"plugins","emptyDir":{}},{"name":"cloud-credentials","secret":{"secretName":"cloud-credentials","defaultMode":420}},
  {"name":"scratch","emptyDir":{}}]}}},"status":{"replicas":1,"readyReplicas":1,"availableReplicas":1,"updatedReplicas":1,
  "observedGeneration":3,"conditions":[{"type":"Available","status":"True","lastUpdateTime":"2024-05-01T01:00:03Z"}]}})";

std::string LargeSecret() {
  std::string text = R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"large","namespace":"velero"},"data":{)";
  for (int i = 0; i < 64; ++i) {
    if (i > 0) text += ',';
    text += "\"key-" + std::to_string(i) + "\":\"" + testsupport::Base64(std::string(16'000, char('a' + i % 26))) + "\"";
  }
  return text + "}}";
}

template <typename T>
void ReadCharged(benchmark::State& state, const std::string& text) {
  util::net::AnswerBudget budget(std::size_t{1} << 30, std::size_t{256} << 20);
  const util::net::AnswerBudget::Account account = budget.For("c1");
  for (auto _ : state) {
    util::net::AnswerBudget::Charge charge(account);
    T record;
    bool fast = false;
    grpc::Status status = util::net::RunCharged(charge, "", [&] {
      fast = ReadObjectFast(text, record);
      return grpc::Status::OK;
    });
    if (!status.ok() || !fast) {
      state.SkipWithError("the read failed");
      return;
    }
    benchmark::DoNotOptimize(record);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["text_kb"] = static_cast<double>(text.size()) / 1e3;
  state.counters["charged_per_text"] = static_cast<double>(budget.peak("c1")) / static_cast<double>(text.size());
}

void BM_ReadDeployment(benchmark::State& state) { ReadCharged<Deployment>(state, kDeployment); }
void BM_ReadLargeSecret(benchmark::State& state) { ReadCharged<Secret>(state, LargeSecret()); }

BENCHMARK(BM_ReadDeployment)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_ReadLargeSecret)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
}  // namespace tarnix::kube

BENCHMARK_MAIN();
