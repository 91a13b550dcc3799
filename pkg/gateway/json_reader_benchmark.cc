// The gateway's body decoder against protobuf's JsonStringToMessage (the lenient parser the
// gateway used before, with the same first-value rule and unknown fields ignored) on a CreateBackup
// body of about 2 KB, as a client writes it.
//
// Run: build-<dir>/pkg/gateway/tarnix_gateway_json_reader_benchmark
// Both decode into a fresh request message, as a route does; the decoder must not be slower.
#include <benchmark/benchmark.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "pkg/gateway/json_reader.h"
#include "tarnix.io/api/velero/v1alpha1/backup.pb.h"

namespace {

namespace ve = ::tarnix::io::api::velero::v1alpha1;

// A backup as a client creates one: metadata, selectors, hooks and the usual settings.
std::string MakeBody() {
  // The body comes from the generated setters and not from hand-written JSON, so a renamed field
  // breaks the build. In a literal, the old name would be an unknown field, which both decoders
  // skip without an error.
  ve::CreateBackupRequest request;
  request.set_cluster("prod");
  ve::Backup* b = request.mutable_backup();
  auto* meta = b->mutable_metadata();
  meta->set_name("nightly-shop-20240601");
  meta->set_namespace_("velero");
  (*meta->mutable_labels())["app.kubernetes.io/managed-by"] = "tarnix";
  (*meta->mutable_labels())["team"] = "payments";
  (*meta->mutable_labels())["environment"] = "production";
  (*meta->mutable_annotations())["tarnix.io/requested-by"] = "ops@example.com";
  (*meta->mutable_annotations())["tarnix.io/ticket"] = "OPS-12345";
  (*meta->mutable_annotations())["tarnix.io/reason"] = "nightly backup of the shop before the release window";
  auto* spec = b->mutable_spec();
  (*spec->mutable_metadata()->mutable_labels())["backup-tier"] = "gold";
  for (const char* ns : {"shop", "payments", "checkout", "catalog", "search"}) spec->add_included_namespaces(ns);
  for (const char* ns : {"kube-system", "velero"}) spec->add_excluded_namespaces(ns);
  for (const char* r : {"deployments", "statefulsets", "services", "configmaps", "secrets", "persistentvolumeclaims"}) {
    spec->add_included_resources(r);
  }
  for (const char* r : {"events", "events.events.k8s.io"}) spec->add_excluded_resources(r);
  (*spec->mutable_label_selector()->mutable_matchlabels())["tier"] = "backend";
  auto* expression = spec->mutable_label_selector()->add_matchexpressions();
  expression->set_key("environment");
  expression->set_operator_("In");
  expression->add_values("production");
  expression->add_values("staging");
  (*spec->add_or_label_selectors()->mutable_matchlabels())["app"] = "db";
  (*spec->add_or_label_selectors()->mutable_matchlabels())["app"] = "cache";
  spec->set_snapshot_volumes(true);
  spec->set_ttl(2592000);
  spec->set_include_cluster_resources(false);
  // Two passes give two resource hooks, each with one pre and one post exec hook of three command
  // words. This is the deepest part of the body: lists of objects inside lists of objects.
  for (const char* name : {"freeze-db", "flush-cache"}) {
    auto* hook = spec->mutable_hooks()->add_resources();
    hook->set_name(name);
    hook->add_included_namespaces("shop");
    hook->add_included_namespaces("payments");
    (*hook->mutable_label_selector()->mutable_matchlabels())["app"] = "db";
    auto* pre = hook->add_pre_hooks()->mutable_exec();
    pre->set_container("db");
    pre->add_command("/sbin/fsfreeze");
    pre->add_command("--freeze");
    pre->add_command("/var/lib/postgresql/data");
    pre->set_on_error(ve::ExecHook_HookErrorMode_Fail);
    pre->set_timeout(60);
    auto* post = hook->add_post_hooks()->mutable_exec();
    post->set_container("db");
    post->add_command("/sbin/fsfreeze");
    post->add_command("--unfreeze");
    post->add_command("/var/lib/postgresql/data");
    post->set_on_error(ve::ExecHook_HookErrorMode_Continue);
    post->set_timeout(60);
  }
  spec->set_storage_location("default");
  spec->add_volume_snapshot_locations("aws-eu-west-1");
  spec->set_default_volumes_to_fs_backup(true);
  (*spec->mutable_ordered_resources())["pods"] = "shop/web-0,shop/web-1,shop/web-2";
  (*spec->mutable_ordered_resources())["persistentvolumes"] = "pv-shop-0,pv-shop-1";
  spec->set_csi_snapshot_timeout(600);
  std::string body;
  // With the default print options the text has no extra white space, uses the lowerCamelCase JSON
  // names and writes enum values by name. Without a body there is nothing to measure, so a failure
  // ends the run.
  if (!google::protobuf::util::MessageToJsonString(request, &body).ok()) std::abort();
  return body;
}

// The decoder the gateway had before: protobuf's parser over the first JSON value.
bool ProtobufDecode(const std::string& body, google::protobuf::Message* msg) {
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  // MakeBody prints one complete object, so the length found here is the whole body, neither 0 nor
  // npos. The scan runs inside the timed loop and counts towards this decoder's time.
  const size_t length = tarnix::gateway::FirstJsonValueLength(body);
  return google::protobuf::util::JsonStringToMessage(google::protobuf::StringPiece(body.data(), length), msg, options)
      .ok();
}

// Both decoders must read the body alike, or the comparison means nothing.
const std::string& Body() {
  // The static is initialized once, on the first call, so both benchmarks read the same bytes. The
  // string is never deleted, so the reference returned below stays valid until the process ends.
  static const std::string* body = [] {
    auto* text = new std::string(MakeBody());
    ve::CreateBackupRequest ours, theirs;
    // The order matters: the messages are compared only after both decoders have succeeded, since
    // a failed decode may leave a message partly filled.
    if (!tarnix::gateway::DecodeJsonBody(*text, &ours).ok() || !ProtobufDecode(*text, &theirs) ||
        !google::protobuf::util::MessageDifferencer::Equals(ours, theirs)) {
      std::cerr << "the decoders read the body differently\n";
      std::abort();
    }
    // Goes to stderr, so it does not mix with the results, which the library prints to stdout.
    std::cerr << "body: " << text->size() << " bytes\n";
    return text;
  }();
  return *body;
}

void BM_GatewayDecodeJsonBody(benchmark::State& state) {
  // Fetched before the loop, because timing starts with the loop: building and checking the body
  // on first use is not measured.
  const std::string& body = Body();
  for (auto _ : state) {
    // Constructed and destroyed in every pass, so the time includes allocating and freeing the
    // submessages. A reused message would keep memory from the pass before and look faster.
    ve::CreateBackupRequest request;
    grpc::Status status = tarnix::gateway::DecodeJsonBody(body, &request);
    // Marks the results as used, so that the compiler cannot drop the decoding.
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(request);
  }
  // Total bytes over all passes, from which the library derives a rate: 1000 passes over a
  // 2000-byte body count as 2000000 bytes.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_GatewayDecodeJsonBody);

void BM_ProtobufJsonStringToMessage(benchmark::State& state) {
  const std::string& body = Body();
  // Keep this loop in step with the one above; a difference in what is built or kept per pass
  // would show up as a difference between the decoders.
  for (auto _ : state) {
    ve::CreateBackupRequest request;
    bool ok = ProtobufDecode(body, &request);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_ProtobufJsonStringToMessage);

}  // namespace

// Defines main, so it has to stand outside the namespace.
BENCHMARK_MAIN();
