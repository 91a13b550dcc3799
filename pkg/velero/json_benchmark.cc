// Decoding a page of 100 Velero backups of about 2.3 KB each, as a list answer of vorlan holds
// them (one JSON text per item, in std::strings without spare capacity), by the tree decoder
// (nlohmann-json, the decoder before DecodeJSON read texts straight into records) and by DecodeJSON.
//
//   ninja tarnix_velero_benchmark && ./pkg/velero/tarnix_velero_benchmark
//
// items_per_second counts backups; bytes_per_second the JSON text read.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "pkg/velero/json.h"
#include "pkg/velero/json_decode.h"
#include "testsupport/velero/backup_text.h"

namespace tarnix::velero {
namespace {

constexpr int kBackups = 100;

std::vector<std::string> Texts() {
  std::vector<std::string> texts;
  for (int i = 0; i < kBackups; ++i) {
    std::string text = testsupport::velero::RealisticBackup("nightly-" + std::to_string(20240501010003LL + i)).dump();
    texts.push_back(std::string(text.data(), text.size()));  // capacity == size, as parsed messages hold it
    texts.back().shrink_to_fit();
  }
  return texts;
}

int64_t Bytes(const std::vector<std::string>& texts) {
  int64_t bytes = 0;
  for (const auto& text : texts) bytes += static_cast<int64_t>(text.size());
  return bytes;
}

void BM_DecodeBackups_Tree(benchmark::State& state) {
  const std::vector<std::string> texts = Texts();
  for (auto _ : state) {
    std::vector<Backup> items;
    items.reserve(texts.size());
    for (const auto& text : texts) {
      StatusOr<Backup> backup = DecodeJSONTree<Backup>(text);
      if (!backup.ok()) state.SkipWithError("decode failed");
      items.push_back(std::move(backup).value());
    }
    benchmark::DoNotOptimize(items.data());
  }
  state.SetItemsProcessed(state.iterations() * kBackups);
  state.SetBytesProcessed(state.iterations() * Bytes(texts));
  state.counters["bytes_per_backup"] = static_cast<double>(Bytes(texts)) / kBackups;
}

void BM_DecodeBackups_DecodeJSON(benchmark::State& state) {
  const std::vector<std::string> texts = Texts();
  for (auto _ : state) {
    std::vector<Backup> items;
    items.reserve(texts.size());
    for (const auto& text : texts) {
      if (!DecodeJSONInto(text, items.emplace_back()).ok()) state.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(items.data());
  }
  state.SetItemsProcessed(state.iterations() * kBackups);
  state.SetBytesProcessed(state.iterations() * Bytes(texts));
}

BENCHMARK(BM_DecodeBackups_Tree)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeBackups_DecodeJSON)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tarnix::velero

BENCHMARK_MAIN();
