// What reading one object answer straight into its record costs inside the allocation scope that
// charges it to its cluster, as Client::GetDeployment and Client::GetSecret read them: an ordinary
// Deployment (about 1 KB, the parser's buffers kept by the thread) and a 1.4 MB Secret (the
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
#include "testsupport/kube_objects.h"

namespace tarnix::kube {
namespace {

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

void BM_ReadDeployment(benchmark::State& state) { ReadCharged<Deployment>(state, testsupport::kDeploymentAnswer); }
void BM_ReadLargeSecret(benchmark::State& state) { ReadCharged<Secret>(state, testsupport::SecretAnswer(64, 16'000)); }

BENCHMARK(BM_ReadDeployment)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_ReadLargeSecret)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
}  // namespace tarnix::kube

BENCHMARK_MAIN();
