// What reading a large list answer costs, as a whole tree (ResourceClient::List) and item by item
// (ResourceClient::ListEach, each item converted into its record and let go, as the handlers do), on
// a list of ordinary volume snapshot classes from the ingress stand-in on 127.0.0.1.
//
//   ninja tarnix_kube_list_parse_benchmark && ./pkg/kube/tarnix_kube_list_parse_benchmark
//
// Counters: text_mb (the answer's size), charged_mb (the most the cluster's account of the answer
// budget held during the read: the body and what the parse allocated, as AllocationScope counts it)
// and charged_per_text (their ratio). Budget: item by item, charged_per_text at most 1.1 (the body
// and one item at a time); the tree takes several times its text, which is why lists are read item
// by item.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "pkg/kube/client.h"
#include "pkg/util/net/answer_budget.h"
#include "pkg/velero/types.h"
#include "testsupport/fake_ingress.h"
#include "testsupport/snapshot_class_list.h"

namespace tarnix::kube {
namespace {

constexpr char kClassList[] = "/apis/snapshot.storage.k8s.io/v1/volumesnapshotclasses";

void BM_ListParse(benchmark::State& state) {
  const bool item_by_item = state.range(0) == 1;
  auto store = std::make_shared<testsupport::ResourceStore>();
  store->AddCluster("c1");
  testsupport::FakeIngress ingress(store);
  const std::string text = testsupport::SnapshotClassList(static_cast<int>(state.range(1)));
  ingress.InjectAnswer("c1", kClassList, 200, text);
  util::net::AnswerBudget budget(std::size_t{4} << 30);
  Config config;
  config.host = "http://" + ingress.address() + "/apis/scrivo.vorlan.io/v1alpha1/clusters/c1";
  config.qps = -1;
  config.limits.account = budget.For("c1");
  auto client = Client::Create(config);
  if (!client.ok()) {
    state.SkipWithError(client.status().error_message().c_str());
    return;
  }
  auto classes = (*client)->Resource({"snapshot.storage.k8s.io", "v1", "volumesnapshotclasses"});
  budget.ResetPeak();
  for (auto _ : state) {
    const contextutil::Context ctx("", contextutil::Context::Clock::time_point::max(), nullptr,
                                   contextutil::Context::Clock::time_point(),
                                   std::make_shared<contextutil::Holdings>());
    bool ok = false;
    if (item_by_item) {
      ok = classes
               .ListEach(ctx, {},
                         [](nlohmann::json& item, std::size_t, const nlohmann::json&) {
                           benchmark::DoNotOptimize(item.get<velero::VolumeSnapshotClass>());
                           return grpc::Status::OK;
                         })
               .ok();
    } else {
      auto tree = classes.List(ctx, {});
      ok = tree.ok();
      benchmark::DoNotOptimize(tree);
    }
    if (!ok) {
      state.SkipWithError("the list failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["text_mb"] = static_cast<double>(text.size()) / 1e6;
  state.counters["charged_mb"] = static_cast<double>(budget.peak("c1")) / 1e6;
  state.counters["charged_per_text"] = static_cast<double>(budget.peak("c1")) / static_cast<double>(text.size());
}

BENCHMARK(BM_ListParse)
    ->ArgNames({"item_by_item", "classes"})
    ->Args({0, 40000})
    ->Args({1, 40000})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace
}  // namespace tarnix::kube

BENCHMARK_MAIN();
