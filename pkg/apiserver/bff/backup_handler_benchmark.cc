// ListBackups of a page of 100 backups over HTTP/JSON, through the whole server (multiplexer, HTTP
// server, in-process gateway call of the handler, conversions, links) against the local vorlan,
// ingress and S3 stand-ins on 127.0.0.1.
//
//   ninja tarnix_bff_backup_benchmark && ./pkg/apiserver/bff/tarnix_bff_backup_benchmark
//
// BM_ListBackups/fallback: every backup names a storage location of the cluster, which has no
//   Velero credentials: each item gets the download address (no S3 traffic). One location read,
//   one credentials read through the ingress and one redirect probe (refused at once) per request.
// BM_ListBackups/presigned: the same with credentials and the S3 stand-in holding every log: each
//   item costs one signed HEAD (answered by a Python server) and one presign.
// BM_ListBackups/presigned_remote: the same against an S3 stand-in that answers after 20 ms, as a
//   remote store does; the page's HEADs run concurrently over pooled connections.
//   s3_connections_first_page / s3_connections_per_page count the connections a page opens to S3.
// BM_OutsideCalls: the calls a fallback request makes outside the server, made directly: the vorlan
//   list of 100 backups, the location read and the ingress read of the Velero deployment.
//
// BM_ListBackups/realistic/<page size>: the fallback case over backups of about 2.3 KB each as
//   Velero writes them (managed fields, hooks, selectors, a full status), pages of 10 and 100.
//
// items_per_second is requests per second. server_share is the share of a request's wall time
// not spent in those outside calls (1 - outside / request), i.e. spent in the server itself.
// server_cpu_us is the server's CPU time per request: the process's CPU time (getrusage) over the
// timed requests less the benchmark thread's own (the HTTP client). The vorlan and ingress
// stand-ins run in a child process for this, so that none of their work is counted. The cost of
// one more item of a page is the slope between the two page sizes:
// (server_cpu_us(100) - server_cpu_us(10)) / 90.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <grpcpp/client_context.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "pkg/apiserver/apiserver.h"
#include "pkg/engine/vorlan_client.h"
#include "pkg/services/query/query.h"
#include "testsupport/bff/backup_restore_stage.h"
#include "testsupport/bff/in_process_server.h"
#include "testsupport/velero/backup_text.h"

namespace tarnix::bff {
namespace {

constexpr int kBackups = 100;
constexpr char kFallbackCluster[] = "bench-fallback";
constexpr char kPresignedCluster[] = "bench-presigned";
constexpr char kRealisticCluster[] = "bench-realistic";
// Its S3 stand-in answers every request after 20 ms, as a remote object store does.
constexpr char kRemoteCluster[] = "bench-remote";
constexpr int kRemoteDelayMs = 20;

std::string BackupName(int i) {
  char name[32];
  std::snprintf(name, sizeof(name), "backup-%03d", i);
  return name;
}

// The server and the stand-ins, started once and kept until the process ends.
class BenchStage {
 public:
  static BenchStage& Get() {
    static BenchStage* stage = new BenchStage();
    return *stage;
  }

  int port() const { return port_; }
  const std::string& ingress() const { return ingress_address_; }
  engine::VorlanClient& vorlan() { return *vorlan_client_; }
  testsupport::S3Server& remoteS3() { return *remote_s3_; }

 private:
  BenchStage() : store_(std::make_shared<testsupport::ResourceStore>()) {
    store_->AddCluster(std::string(kFallbackCluster));
    store_->AddCluster(std::string(kPresignedCluster));
    store_->AddCluster(std::string(kRealisticCluster));
    store_->AddCluster(std::string(kRemoteCluster));
    std::vector<testsupport::S3Object> objects;
    for (int i = 0; i < kBackups; ++i) {
      const std::string name = BackupName(i);
      objects.push_back({"bench", "backups/" + name + "/" + name + "-logs.gz", "log"});
    }
    s3_ = std::make_unique<testsupport::S3Server>(testsupport::bff::kAccessKey, testsupport::bff::kSecretKey,
                                                  testsupport::bff::kRegion, objects);
    remote_s3_ = std::make_unique<testsupport::S3Server>(testsupport::bff::kAccessKey, testsupport::bff::kSecretKey,
                                                         testsupport::bff::kRegion, std::move(objects), 0,
                                                         testsupport::S3ServerTiming{kRemoteDelayMs, 0});
    // Port 1 on the loopback refuses at once, so the redirect probe costs one refused connect.
    put(kFallbackCluster, testsupport::bff::StorageLocation("default", "bench", "http://127.0.0.1:1"));
    put(kPresignedCluster, testsupport::bff::StorageLocation("default", "bench", s3_->endpoint()));
    put(kRemoteCluster, testsupport::bff::StorageLocation("default", "bench", remote_s3_->endpoint()));
    testsupport::bff::PutVeleroCredentials(*store_, kPresignedCluster);
    testsupport::bff::PutVeleroCredentials(*store_, kRemoteCluster);
    for (const char* cluster : {kFallbackCluster, kPresignedCluster, kRemoteCluster}) {
      for (int i = 0; i < kBackups; ++i) put(cluster, testsupport::bff::VeleroBackup(BackupName(i), "default"));
    }
    put(kRealisticCluster, testsupport::bff::StorageLocation("default", "bench", "http://127.0.0.1:1"));
    for (int i = 0; i < kBackups; ++i) put(kRealisticCluster, testsupport::velero::RealisticBackup(BackupName(i)));

    StartStandIns();
    port_ = testsupport::bff::StartInProcessServer(root_, vorlan_address_, ingress_address_).Port();
    auto client = engine::New(root_, vorlan_address_);
    if (!client.ok()) throw std::runtime_error("vorlan client: " + client.status().error_message());
    vorlan_client_ = std::move(*client);
  }

  // The vorlan and ingress stand-ins over the seeded store, in a child process that ends with this
  // one, so that the server's CPU time is this process's alone. Started before any gRPC use here.
  void StartStandIns() {
    int ports[2];
    if (pipe(ports) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(ports[0]);
      auto vorlan = std::make_unique<testsupport::FakeVorlan>(store_);
      auto ingress = std::make_unique<testsupport::FakeIngress>(store_);
      const int both[2] = {vorlan->port(), ingress->port()};
      if (write(ports[1], both, sizeof(both)) != static_cast<ssize_t>(sizeof(both))) _exit(1);
      for (;;) pause();
    }
    close(ports[1]);
    int both[2] = {0, 0};
    const bool read_both = read(ports[0], both, sizeof(both)) == static_cast<ssize_t>(sizeof(both));
    close(ports[0]);
    if (!read_both) throw std::runtime_error("stand-ins did not start");
    vorlan_address_ = "127.0.0.1:" + std::to_string(both[0]);
    ingress_address_ = "127.0.0.1:" + std::to_string(both[1]);
  }

  void put(const std::string& cluster, nlohmann::json object) {
    grpc::Status s = store_->Put(cluster, std::move(object));
    if (!s.ok()) throw std::runtime_error("seed: " + s.error_message());
  }

  contextutil::RootContext root_;
  std::shared_ptr<testsupport::ResourceStore> store_;
  std::unique_ptr<testsupport::S3Server> s3_;
  std::unique_ptr<testsupport::S3Server> remote_s3_;
  std::string vorlan_address_;
  std::string ingress_address_;
  std::shared_ptr<engine::VorlanClient> vorlan_client_;
  int port_ = 0;
};

// One keep-alive HTTP client.
class HttpClient {
 public:
  HttpClient() : curl_(curl_easy_init()) {
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_TCP_NODELAY, 1L);
    headers_ = curl_slist_append(nullptr, (std::string("Authorization: ") + testsupport::bff::kToken).c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(
        curl_, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
          static_cast<std::string*>(out)->append(data, size * n);
          return size * n;
        });
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
  }
  ~HttpClient() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  // The status of a GET (0 when there was no answer); the body stays in body().
  long Get(const std::string& url) {
    body_.clear();
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    long status = 0;
    if (curl_easy_perform(curl_) == CURLE_OK) curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
  const std::string& body() const { return body_; }

 private:
  CURL* curl_;
  curl_slist* headers_ = nullptr;
  std::string body_;
};

// The outside calls of one fallback request, made directly. Returns false when one fails.
bool OutsideCalls(BenchStage& stage, HttpClient& ingress, const char* cluster = kFallbackCluster,
                  int pageSize = kBackups) {
  services::query::QueryPage page =
      services::query::NewPage({services::query::CommonPageOpts(1, pageSize, "SORT_BY_UNSPECIFIED", "desc")});
  auto list = services::query::ConvertRequest(cluster, "velero", &page, "velero.io", "v1", "backups");
  if (!list.ok()) return false;
  vorlan::io::api::apiextensions::v1alpha1::ListCustomResourcesResponse listed;
  {
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", testsupport::bff::kToken);
    if (!stage.vorlan().Apiextensions->ListCustomResources(&ctx, *list, &listed).ok()) return false;
  }
  vorlan::io::api::apiextensions::v1alpha1::GetCustomResourceJSONRequest get;
  get.set_cluster(cluster);
  get.set_namespace_("velero");
  get.set_group("velero.io");
  get.set_version("v1");
  get.set_resource("backupstoragelocations");
  get.set_name("default");
  vorlan::io::api::apiextensions::v1alpha1::GetCustomResourceJSONResponse got;
  {
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", testsupport::bff::kToken);
    if (!stage.vorlan().Apiextensions->GetCustomResourceJSON(&ctx, get, &got).ok()) return false;
  }
  const long status = ingress.Get("http://" + stage.ingress() + "/apis/scrivo.vorlan.io/v1alpha1/clusters/" + cluster +
                                  "/apis/apps/v1/namespaces/velero/deployments/velero");
  return status == 404;
}

// CPU seconds (user and system) of the process or of the calling thread.
double CpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds spent outside the calling thread over `run`.
template <typename F>
double OtherThreadsCpu(F&& run) {
  const double process = CpuSeconds(RUSAGE_SELF), thread = CpuSeconds(RUSAGE_THREAD);
  run();
  return (CpuSeconds(RUSAGE_SELF) - process) - (CpuSeconds(RUSAGE_THREAD) - thread);
}

double SecondsPerCall(BenchStage& stage, int rounds) {
  HttpClient ingress;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) OutsideCalls(stage, ingress);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
}

void BM_ListBackups(benchmark::State& state, const char* cluster, bool presigned) {
  BenchStage& stage = BenchStage::Get();
  HttpClient client;
  const int pageSize = state.range(0);
  const std::string url = "http://127.0.0.1:" + std::to_string(stage.port()) + "/apis/tarnix.io/v1alpha1/clusters/" +
                          cluster + "/backups?page=1&page_size=" + std::to_string(pageSize);
  const bool remote = std::string(cluster) == kRemoteCluster;
  const int coldBefore = remote ? stage.remoteS3().Connections() : 0;
  // Warm up (client cache, connections) and check the answer once.
  if (client.Get(url) != 200) {
    state.SkipWithError(("ListBackups failed: " + client.body()).c_str());
    return;
  }
  auto answer = nlohmann::json::parse(client.body());
  if (answer["items"].size() != static_cast<size_t>(pageSize) ||
      answer["items"][0]["status"]["logUrl"].get<std::string>().find(presigned ? "X-Amz-Signature" : "prefix=") ==
          std::string::npos) {
    state.SkipWithError("unexpected answer");
    return;
  }
  const double outside = presigned ? 0.0 : SecondsPerCall(stage, 50);
  if (remote) {
    // Connections opened to S3 for the first page (the benchmark function runs more than once: the
    // first page is the one of its first run), and for one page once the first has run; each of the
    // stand-in's stats requests is one more.
    static const int firstPage = stage.remoteS3().Connections() - coldBefore - 1;
    state.counters["s3_connections_first_page"] = firstPage;
    const int before = stage.remoteS3().Connections();
    if (client.Get(url) != 200) {
      state.SkipWithError("ListBackups failed");
      return;
    }
    state.counters["s3_connections_per_page"] = stage.remoteS3().Connections() - before - 1;
  }

  auto start = std::chrono::steady_clock::now();
  bool failed = false;
  const double others = OtherThreadsCpu([&] {
    for (auto _ : state) {
      if (client.Get(url) != 200) {
        failed = true;
        break;
      }
      benchmark::DoNotOptimize(client.body().data());
    }
  });
  if (failed) {
    state.SkipWithError("ListBackups failed");
    return;
  }
  const double perRequest =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / state.iterations();
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes_per_answer"] = static_cast<double>(client.body().size());
  if (!presigned) {
    state.counters["server_share"] = 1.0 - outside / perRequest;
  }
  state.counters["server_cpu_us"] = others / state.iterations() * 1e6;
}

void BM_OutsideCalls(benchmark::State& state) {
  BenchStage& stage = BenchStage::Get();
  HttpClient ingress;
  for (auto _ : state) {
    if (!OutsideCalls(stage, ingress)) {
      state.SkipWithError("outside call failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(BM_ListBackups, fallback, kFallbackCluster, false)
    ->Arg(kBackups)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ListBackups, realistic, kRealisticCluster, false)
    ->Arg(10)
    ->Arg(kBackups)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ListBackups, presigned, kPresignedCluster, true)
    ->Arg(kBackups)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ListBackups, presigned_remote, kRemoteCluster, true)
    ->Arg(kBackups)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OutsideCalls)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnix::bff

BENCHMARK_MAIN();
