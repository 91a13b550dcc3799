// The gateway's JSON writer against protobuf's MessageToJsonString on a page of 100 backups, each
// with labels, annotations, a spec with hooks and selectors, and a status.
//
// Run: build-<dir>/pkg/gateway/tarnix_gateway_json_benchmark
// Both sides write every field (protobuf's with always_print_primitive_fields); the writer is
// expected to be at least three times faster.
#include <benchmark/benchmark.h>
#include <google/protobuf/util/json_util.h>

#include <string>

#include "pkg/gateway/json_writer.h"
#include "tarnix.io/api/velero/v1alpha1/backup.pb.h"

namespace {

namespace ve = ::tarnix::io::api::velero::v1alpha1;

// Builds a page of n backups whose counters start from large bases, so every item has the same
// text length for the n used here: the name runs from daily-20240100000000 to daily-20240100000099
// without gaining a digit. The content depends on n alone, which is why both benchmarks can call
// this separately and still serialize equal messages.
ve::ListBackupsResponse MakeBackups(int n) {
  ve::ListBackupsResponse list;
  for (int i = 0; i < n; ++i) {
    ve::Backup* b = list.add_items();
    auto* meta = b->mutable_metadata();
    meta->set_name("daily-" + std::to_string(20240100000000 + i));
    meta->set_namespace_("velero");
    meta->set_uid("6f1c2a9e-0000-4000-8000-" + std::to_string(100000000000 + i));
    meta->set_resourceversion(std::to_string(987654 + i));
    meta->set_creationtimestamp(1700000000 + i);
    meta->set_cluster("prod");
    (*meta->mutable_labels())["velero.io/schedule-name"] = "daily";
    (*meta->mutable_labels())["velero.io/storage-location"] = "default";
    (*meta->mutable_labels())["app.kubernetes.io/managed-by"] = "tarnix";
    (*meta->mutable_annotations())["velero.io/source-cluster-k8s-gitversion"] = "v1.27.4";
    auto* spec = b->mutable_spec();
    spec->add_included_namespaces("shop");
    spec->add_included_namespaces("payments");
    spec->add_excluded_resources("events");
    spec->set_snapshot_volumes(true);
    spec->set_ttl(2592000);
    spec->set_storage_location("default");
    spec->add_volume_snapshot_locations("default");
    spec->set_csi_snapshot_timeout(600);
    (*spec->mutable_label_selector()->mutable_matchlabels())["tier"] = "backend";
    auto* hook = spec->mutable_hooks()->add_resources();
    hook->set_name("freeze");
    hook->add_included_namespaces("shop");
    auto* exec = hook->add_pre_hooks()->mutable_exec();
    exec->add_command("/sbin/fsfreeze");
    exec->add_command("--freeze");
    exec->set_container("db");
    exec->set_timeout(30);
    auto* status = b->mutable_status();
    status->set_version(1);
    status->set_format_version("1.1.0");
    status->set_expiration(1702592000 + i);
    status->set_phase(ve::BackupStatus_BackupPhase_Completed);
    status->set_start_timestamp(1700000001 + i);
    status->set_completion_timestamp(1700000100 + i);
    status->set_warnings(2);
    status->mutable_progress()->set_items_backed_up(412);
    status->mutable_progress()->set_total_items(412);
    status->set_log_url("https://s3.example/velero/backups/daily/daily-logs.gz?X-Amz-Signature=abcdef");
  }
  // These totals are fixed rather than taken from n, and match the 100 items that both benchmarks
  // request. Change them together with that argument.
  list.mutable_pagination()->set_total(100);
  list.mutable_pagination()->set_page(1);
  list.mutable_pagination()->set_page_size(100);
  list.mutable_pagination()->set_pages(1);
  return list;
}

void BM_GatewayJsonWriter(benchmark::State& state) {
  const ve::ListBackupsResponse list = MakeBackups(100);
  // Declared outside the loop so that clear() can keep the capacity: after the first pass the loop
  // measures formatting rather than growth of the buffer.
  std::string out;
  for (auto _ : state) {
    // The writer appends, so without this each pass would add another page and out.size() would no
    // longer be the size of one.
    out.clear();
    tarnix::gateway::AppendMessageJson(list, out);
    benchmark::DoNotOptimize(out.data());
  }
  // The last pass's size stands for all of them, since the same message is written each time.
  // Bytes per second is relative to this writer's own output; protobuf leaves out unset message
  // fields that this one writes as null, so compare time per iteration across the two.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}
BENCHMARK(BM_GatewayJsonWriter);

void BM_ProtobufMessageToJsonString(benchmark::State& state) {
  const ve::ListBackupsResponse list = MakeBackups(100);
  google::protobuf::util::JsonPrintOptions options;
  // Without this protobuf skips fields at their default value and would have less to write than
  // the gateway's writer.
  options.always_print_primitive_fields = true;
  // Enumerations go out by name, as the gateway writes them, so both sides pay for the name
  // lookup.
  options.always_print_enums_as_ints = false;
  std::string out;
  for (auto _ : state) {
    out.clear();
    auto st = google::protobuf::util::MessageToJsonString(list, &out, options);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}
BENCHMARK(BM_ProtobufMessageToJsonString);

}  // namespace

BENCHMARK_MAIN();
