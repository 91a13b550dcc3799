// S3 links of a page: ListBackups of 100 backups over HTTP/JSON, through the whole server, against
// the local vorlan and ingress stand-ins and S3 stand-ins on 127.0.0.1, one of them answering every
// request after 20 ms as a remote object store does. Reports the page's time and the connections it
// opened to S3 (the HEADs run concurrently over pooled connections).
//
//   ninja tarnix_bff_s3link_benchmark && ./pkg/apiserver/bff/tarnix_bff_s3link_benchmark
//
// (The server-CPU figures of the list path are in backup_handler_benchmark.cc.)
//
// BM_ListBackups/fallback: every backup names a storage location of the cluster, which has no
//   Velero credentials: each item gets the download address (no S3 traffic). One location read,
//   one credentials read through the ingress and one redirect probe (refused at once) per request.
// BM_ListBackups/presigned: the same with credentials and the S3 stand-in holding every log: each
//   item costs one signed HEAD (answered by a Python server) and one presign.
// BM_OutsideCalls: the calls a fallback request makes outside the server, made directly: the vorlan
//   list of 100 backups, the location read and the ingress read of the Velero deployment.
//
// items_per_second is requests per second. server_share is the share of a request's wall time
// not spent in those outside calls (1 - outside / request), i.e. spent in the server itself.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <grpcpp/client_context.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "pkg/apiserver/apiserver.h"
#include "pkg/apiserver/bff/backup_restore_testing.h"
#include "pkg/engine/vorlan_client.h"
#include "pkg/util/query.h"

namespace tarnix::bff {
namespace {

constexpr int kBackups = 100;
constexpr char kFallbackCluster[] = "bench-fallback";
constexpr char kPresignedCluster[] = "bench-presigned";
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
  const std::string& ingress() const { return ingressAddress_; }
  engine::VorlanClient& vorlan() { return *vorlanClient_; }
  testsupport::S3Server& remoteS3() { return *remoteS3_; }

 private:
  BenchStage() : store_(std::make_shared<testsupport::ResourceStore>()) {
    store_->AddCluster(std::string(kFallbackCluster));
    store_->AddCluster(std::string(kPresignedCluster));
    store_->AddCluster(std::string(kRemoteCluster));
    std::vector<testsupport::S3Object> objects;
    for (int i = 0; i < kBackups; ++i) {
      const std::string name = BackupName(i);
      objects.push_back({"bench", "backups/" + name + "/" + name + "-logs.gz", "log"});
    }
    s3_ = std::make_unique<testsupport::S3Server>(testing::kAccessKey, testing::kSecretKey, testing::kRegion,
                                                  objects);
    remoteS3_ = std::make_unique<testsupport::S3Server>(testing::kAccessKey, testing::kSecretKey, testing::kRegion,
                                                        std::move(objects), 0,
                                                        testsupport::S3ServerTiming{kRemoteDelayMs, 0});
    // Port 1 on the loopback refuses at once, so the redirect probe costs one refused connect.
    put(kFallbackCluster, testing::StorageLocation("default", "bench", "http://127.0.0.1:1"));
    put(kPresignedCluster, testing::StorageLocation("default", "bench", s3_->endpoint()));
    put(kRemoteCluster, testing::StorageLocation("default", "bench", remoteS3_->endpoint()));
    testing::PutVeleroCredentials(*store_, kPresignedCluster);
    testing::PutVeleroCredentials(*store_, kRemoteCluster);
    for (const char* cluster : {kFallbackCluster, kPresignedCluster, kRemoteCluster}) {
      for (int i = 0; i < kBackups; ++i) put(cluster, testing::VeleroBackup(BackupName(i), "default"));
    }

    vorlan_ = std::make_unique<testsupport::FakeVorlan>(store_);
    ingress_ = std::make_unique<testsupport::FakeIngress>(store_);
    ingressAddress_ = ingress_->address();
    apiserver::ServerOptions options;
    options.InsecurePort = 0;
    options.VorlanServer = vorlan_->address();
    options.VorlanIngressServer = ingressAddress_;
    auto server = apiserver::APIServer::New(options, root_);
    if (!server.ok()) throw std::runtime_error("server: " + server.status().error_message());
    server_ = std::move(*server);
    grpc::Status prepared = server_->PrepareRun(root_);
    if (!prepared.ok()) throw std::runtime_error("prepare: " + prepared.error_message());
    port_ = server_->Port();
    std::thread([server = server_.get()] { server->Run(); }).detach();
    auto client = engine::New(root_, vorlan_->address());
    if (!client.ok()) throw std::runtime_error("vorlan client: " + client.status().error_message());
    vorlanClient_ = std::move(*client);
  }

  void put(const std::string& cluster, nlohmann::json object) {
    grpc::Status s = store_->Put(cluster, std::move(object));
    if (!s.ok()) throw std::runtime_error("seed: " + s.error_message());
  }

  contextutil::RootContext root_;
  std::shared_ptr<testsupport::ResourceStore> store_;
  std::unique_ptr<testsupport::S3Server> s3_;
  std::unique_ptr<testsupport::S3Server> remoteS3_;
  std::unique_ptr<testsupport::FakeVorlan> vorlan_;
  std::unique_ptr<testsupport::FakeIngress> ingress_;
  std::string ingressAddress_;
  std::unique_ptr<apiserver::APIServer> server_;
  std::shared_ptr<engine::VorlanClient> vorlanClient_;
  int port_ = 0;
};

// One keep-alive HTTP client.
class HttpClient {
 public:
  HttpClient() : curl_(curl_easy_init()) {
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_TCP_NODELAY, 1L);
    headers_ = curl_slist_append(nullptr, (std::string("Authorization: ") + testing::kToken).c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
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
bool OutsideCalls(BenchStage& stage, HttpClient& ingress) {
  util::QueryPage page = util::NewPage({util::CommonPageOpts(1, kBackups, "SORT_BY_UNSPECIFIED", "desc")});
  auto list = util::ConvertRequest(kFallbackCluster, "velero", &page, "velero.io", "v1", "backups");
  if (!list.ok()) return false;
  vorlan::io::api::apiextensions::v1alpha1::ListCustomResourcesResponse listed;
  {
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", testing::kToken);
    if (!stage.vorlan().Apiextensions->ListCustomResources(&ctx, *list, &listed).ok()) return false;
  }
  vorlan::io::api::apiextensions::v1alpha1::GetCustomResourceJSONRequest get;
  get.set_cluster(kFallbackCluster);
  get.set_namespace_("velero");
  get.set_group("velero.io");
  get.set_version("v1");
  get.set_resource("backupstoragelocations");
  get.set_name("default");
  vorlan::io::api::apiextensions::v1alpha1::GetCustomResourceJSONResponse got;
  {
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", testing::kToken);
    if (!stage.vorlan().Apiextensions->GetCustomResourceJSON(&ctx, get, &got).ok()) return false;
  }
  const long status = ingress.Get("http://" + stage.ingress() + "/apis/scrivo.vorlan.io/v1alpha1/clusters/" +
                                  kFallbackCluster + "/apis/apps/v1/namespaces/velero/deployments/velero");
  return status == 404;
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
  const std::string url = "http://127.0.0.1:" + std::to_string(stage.port()) + "/apis/tarnix.io/v1alpha1/clusters/" +
                          cluster + "/backups?page=1&page_size=" + std::to_string(kBackups);
  const bool remote = std::string(cluster) == kRemoteCluster;
  const int coldBefore = remote ? stage.remoteS3().Connections() : 0;
  // Warm up (client cache, connections) and check the answer once.
  if (client.Get(url) != 200) {
    state.SkipWithError(("ListBackups failed: " + client.body()).c_str());
    return;
  }
  auto answer = nlohmann::json::parse(client.body());
  if (answer["items"].size() != static_cast<size_t>(kBackups) ||
      answer["items"][0]["status"]["logUrl"].get<std::string>().find(presigned ? "X-Amz-Signature" : "prefix=") ==
          std::string::npos) {
    state.SkipWithError("unexpected answer");
    return;
  }
  const double outside = presigned ? 0.0 : SecondsPerCall(stage, 50);
  if (remote) {
    // Connections opened for the first page, and for one page once the first has run (each stats
    // request is one more).
    // The benchmark function runs more than once: the first page is the one of its first run.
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
  for (auto _ : state) {
    if (client.Get(url) != 200) {
      state.SkipWithError("ListBackups failed");
      return;
    }
    benchmark::DoNotOptimize(client.body().data());
  }
  const double perRequest =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / state.iterations();
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes_per_answer"] = static_cast<double>(client.body().size());
  if (!presigned) state.counters["server_share"] = 1.0 - outside / perRequest;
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

BENCHMARK_CAPTURE(BM_ListBackups, fallback, kFallbackCluster, false)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ListBackups, presigned, kPresignedCluster, true)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ListBackups, presigned_remote, kRemoteCluster, true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OutsideCalls)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnix::bff

BENCHMARK_MAIN();
