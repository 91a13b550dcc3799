// The ingress client under a steady concurrent load: 64 threads sharing one Client, each sending GET
// requests back to back to the ingress stand-in on 127.0.0.1.
//
//   ninja tarnix_kube_benchmark && ./pkg/kube/tarnix_kube_benchmark
//
// new_connections_per_second counts the TCP connections to the ingress that were closed during the
// measured phase (sockets entering TIME-WAIT on the client side, read from /proc/net/tcp), i.e. the
// connections opened and thrown away while the load held steady. Budget: 0 (every request reuses an
// idle connection once the first round has opened them).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/kube/client.h"
#include "testsupport/fake_ingress.h"

namespace tarnix::kube {
namespace {

constexpr int kThreads = 64;

// Sockets in TIME-WAIT (state 06) whose remote port is `port`.
int TimeWaitTo(int port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // header
  int count = 0;
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state;
    in >> slot >> local >> remote >> state;
    auto colon = remote.find(':');
    if (colon == std::string::npos) continue;
    if (state == "06" && std::stoi(remote.substr(colon + 1), nullptr, 16) == port) ++count;
  }
  return count;
}

void BM_SteadyLoad(benchmark::State& state) {
  auto store = std::make_shared<testsupport::ResourceStore>();
  store->AddCluster("c1");
  (void)store->Put("c1", {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "velero"}}}});
  testsupport::FakeIngress ingress(store);
  Config config;
  config.host = "http://" + ingress.address() + "/apis/scrivo.vorlan.io/v1alpha1/clusters/c1";
  config.qps = -1;
  auto client = Client::Create(config);
  if (!client.ok()) {
    state.SkipWithError(client.status().error_message().c_str());
    return;
  }
  auto round = [&](int per_thread) {
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        for (int j = 0; j < per_thread; ++j) {
          if (!(*client)->GetNamespace(contextutil::Context(), "velero").ok()) ++failed;
        }
      });
    }
    for (auto& t : threads) t.join();
    return failed.load();
  };
  round(5);  // opens the connections
  const int before = TimeWaitTo(ingress.port());
  auto start = std::chrono::steady_clock::now();
  int requests = 0;
  for (auto _ : state) {
    if (round(20) != 0) {
      state.SkipWithError("a request failed");
      return;
    }
    requests += kThreads * 20;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.SetItemsProcessed(requests);
  state.counters["new_connections_per_second"] = (TimeWaitTo(ingress.port()) - before) / seconds;
}

BENCHMARK(BM_SteadyLoad)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace tarnix::kube

BENCHMARK_MAIN();
