// The serving model of the built tarnix-apiserver binary, measured from outside the process: the
// server runs as a child process against the vorlan and ingress stand-ins of this process, and its
// CPU time, threads and memory are read from /proc/<pid>.
//
//   ninja tarnix_apiserver_serving_benchmark
//   export TARNIX_APISERVER_BASELINE=<another build>/cmd/apiserver/tarnix-apiserver
//   ./cmd/apiserver/tarnix_apiserver_serving_benchmark
//
// Arg 0 is this build's binary, arg 1 the baseline binary (skipped when TARNIX_APISERVER_BASELINE
// is unset); both are driven by the same client code in the same run, so their ratio is what counts
// on a shared machine. Counters:
//   cpu_us_per_req   server CPU (user + system) per request, over the measured requests
//   switches_per_req  context switches of the server's threads per request (those alive at the end)
//   threads_new_per_s threads of the server seen for the first time per second during the load
//                     (task ids sampled every 2 ms: a lower bound on thread creations)
//   threads, rss_mib  the server's threads and resident memory with the open connections
//   healthz_ms        latency of one /healthz on a new connection with the idle connections open
//   healthy_ms_p50/max latency of a healthy cluster's ListBackups(100) while 1,000 requests are
//                     stuck on a cluster whose ingress never answers (BM_HungCluster)
// Budgets (this build against the baseline it replaces): HTTP GetBackup at most 0.55x the CPU per
// request, ListBackups(100) at most 0.75x, HTTP GetBackup at most 1.15x the CPU of the same call over
// gRPC, no threads created under steady load, 1,000 keep-alive connections with at most
// 4 x cores + 32 threads and under 150 MiB, /healthz under 50 ms with 10,000 idle connections, a
// healthy cluster's list answered in about its usual time while 1,000 requests are stuck.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grpcpp/create_channel.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tarnix.io/api/v1alpha1/tarnix.grpc.pb.h"
#include "testsupport/bff/backup_restore_stage.h"
#include "testsupport/fake_ingress.h"
#include "testsupport/fake_vorlan.h"
#include "testsupport/loopback.h"

namespace {

namespace fs = std::filesystem;
namespace t = ::tarnix::testsupport::bff;
namespace v1 = ::tarnix::io::api::v1alpha1;
namespace velero = ::tarnix::io::api::velero::v1alpha1;
using namespace std::chrono_literals;

constexpr int kConnections = 64;
constexpr char kCluster[] = "bench";
constexpr char kStuckCluster[] = "stuck";  // its ingress holds the API discovery (BM_HungCluster)

// The stand-ins: one cluster with 100 backups whose storage location refuses connections at once.
struct Stage {
  std::shared_ptr<tarnix::testsupport::ResourceStore> store = std::make_shared<tarnix::testsupport::ResourceStore>();
  std::unique_ptr<tarnix::testsupport::FakeVorlan> vorlan;
  std::unique_ptr<tarnix::testsupport::FakeIngress> ingress;

  Stage() {
    store->AddCluster(kCluster);
    store->AddCluster(kStuckCluster);
    Put(t::StorageLocation("default", "bench", "http://127.0.0.1:1"));
    for (int i = 0; i < 100; ++i) {
      char name[32];
      std::snprintf(name, sizeof(name), "backup-%03d", i);
      Put(t::VeleroBackup(name, "default"));
    }
    vorlan = std::make_unique<tarnix::testsupport::FakeVorlan>(store);
    ingress = std::make_unique<tarnix::testsupport::FakeIngress>(store);
  }
  void Put(nlohmann::json object) {
    if (!store->Put(kCluster, std::move(object)).ok()) throw std::runtime_error("seed failed");
  }
  static Stage& Get() {
    static Stage* stage = new Stage();
    return *stage;
  }
};

// A server process; killed at exit.
class ServerProcess {
 public:
  ServerProcess(const std::string& binary, const std::string& name) {
    dir_ = fs::temp_directory_path() / ("tarnix-serving-bench-" + std::to_string(getpid()) + "-" + name);
    fs::create_directories(dir_);
    port_ = tarnix::testsupport::FreeLoopbackPort();
    Stage& stage = Stage::Get();
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(120);
      int err = open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, 2);
      dup2(err, 1);
      std::vector<std::string> args = {binary,
                                       "--insecure-port",
                                       std::to_string(port_),
                                       "--vorlan-server",
                                       stage.vorlan->address(),
                                       "--vorlan-ingress-server",
                                       stage.ingress->address()};
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(binary.c_str(), argv.data());
      _exit(127);
    }
    for (int i = 0; i < 400; ++i) {
      if (Healthz() >= 0) return;
      std::this_thread::sleep_for(25ms);
    }
    throw std::runtime_error("server " + binary + " did not come up");
  }
  ~ServerProcess() {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    fs::remove_all(dir_);
  }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // Latency of one /healthz on a new connection in ms; -1 when it failed.
  double Healthz() const;

 private:
  fs::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

std::string ReadProc(pid_t pid, const char* file) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// utime + stime of the process in seconds.
double CpuSeconds(pid_t pid) {
  std::string stat = ReadProc(pid, "stat");
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15; ++i) {
    in >> field;
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Context switches (voluntary and not) of every thread of the process alive now.
long ContextSwitches(pid_t pid) {
  long total = 0;
  std::string path = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(path + "/" + e->d_name + "/status");
      std::string line;
      while (std::getline(in, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
          total += std::stol(line.substr(line.find(':') + 1));
        }
      }
    }
    closedir(d);
  }
  return total;
}

long StatusField(pid_t pid, const std::string& key) {
  std::istringstream in(ReadProc(pid, "status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

std::set<long> TaskIds(pid_t pid) {
  std::set<long> ids;
  std::string path = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ids.insert(std::atol(e->d_name));
    }
    closedir(d);
  }
  return ids;
}

// Counts the server's threads that appear while it runs.
class ThreadWatch {
 public:
  explicit ThreadWatch(pid_t pid) : pid_(pid), seen_(TaskIds(pid)) {
    sampler_ = std::thread([this] {
      while (!stop_) {
        for (long id : TaskIds(pid_)) {
          if (seen_.insert(id).second) ++created_;
        }
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~ThreadWatch() { Stop(); }
  long Stop() {
    stop_ = true;
    if (sampler_.joinable()) sampler_.join();
    return created_;
  }

 private:
  pid_t pid_;
  std::set<long> seen_;
  std::atomic<bool> stop_{false};
  long created_ = 0;
  std::thread sampler_;
};

int Connect(int port) {
  int fd = tarnix::testsupport::ConnectLoopback(port, 30s);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// One request on a keep-alive connection; the response's status (0 on failure).
int Exchange(int fd, const std::string& request, std::string& buffer) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
  buffer.clear();
  char chunk[65536];
  for (;;) {
    size_t end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t cl = buffer.find("Content-Length: ");
      if (cl == std::string::npos) cl = buffer.find("content-length: ");
      size_t length = cl == std::string::npos ? 0 : std::stoul(buffer.substr(cl + 16));
      if (buffer.size() >= end + 4 + length) return std::atoi(buffer.c_str() + 9);
    }
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) return 0;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

double ServerProcess::Healthz() const {
  auto start = std::chrono::steady_clock::now();
  int fd = Connect(port_);
  if (fd < 0) return -1;
  std::string buffer;
  int status = Exchange(fd, "GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n", buffer);
  ::close(fd);
  if (status != 200) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

ServerProcess* Server(int which) {
  static std::map<int, std::unique_ptr<ServerProcess>>* servers = new std::map<int, std::unique_ptr<ServerProcess>>();
  auto it = servers->find(which);
  if (it != servers->end()) return it->second.get();
  std::string binary = TARNIX_APISERVER_BINARY;
  if (which == 1) {
    const char* baseline = std::getenv("TARNIX_APISERVER_BASELINE");
    if (baseline == nullptr || *baseline == '\0') return nullptr;
    binary = baseline;
  }
  auto server = std::make_unique<ServerProcess>(binary, which == 0 ? "candidate" : "baseline");
  ServerProcess* s = server.get();
  (*servers)[which] = std::move(server);
  static bool registered = false;
  if (!registered) {
    registered = true;
    std::atexit([] { servers->clear(); });
  }
  return s;
}

struct LoadResult {
  double cpu_us_per_req = 0;
  double requests_per_s = 0;
  double threads_new_per_s = 0;
  double switches_per_req = 0;
  long threads = 0;
  double rss_mib = 0;
  long failures = 0;
};

// Runs the clients' load, run(count) (count requests on each of kConnections connections), first as
// a warm-up (every connection and handler thread in use once), then measured: the server's CPU per
// request, the request rate, the threads the server created meanwhile and the failed requests.
template <typename Run>
LoadResult MeasureLoad(ServerProcess& server, int per_connection, std::atomic<long>& failures, Run run) {
  run(5);
  failures = 0;
  ThreadWatch watch(server.pid());
  const double cpu0 = CpuSeconds(server.pid());
  const long switches0 = ContextSwitches(server.pid());
  const auto t0 = std::chrono::steady_clock::now();
  run(per_connection);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = CpuSeconds(server.pid()) - cpu0;
  const long switches = ContextSwitches(server.pid()) - switches0;
  const long created = watch.Stop();
  const double requests = static_cast<double>(kConnections) * per_connection;
  LoadResult r;
  r.cpu_us_per_req = cpu / requests * 1e6;
  r.requests_per_s = requests / seconds;
  r.threads_new_per_s = created / seconds;
  r.switches_per_req = static_cast<double>(switches) / requests;
  r.threads = StatusField(server.pid(), "Threads");
  r.rss_mib = static_cast<double>(StatusField(server.pid(), "VmRSS")) / 1024.0;
  r.failures = failures.load();
  return r;
}

// kConnections keep-alive connections, each sending `per_connection` requests back to back after
// a warm-up.
LoadResult HttpLoad(ServerProcess& server, const std::string& target, int per_connection) {
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + std::string(t::kToken) + "\r\n\r\n";
  std::vector<int> fds;
  for (int i = 0; i < kConnections; ++i) fds.push_back(Connect(server.port()));
  std::atomic<long> failures{0};
  auto run = [&](int count) {
    std::vector<std::thread> clients;
    for (int fd : fds) {
      clients.emplace_back([&, fd] {
        std::string buffer;
        for (int i = 0; i < count; ++i) {
          if (Exchange(fd, request, buffer) != 200) ++failures;
        }
      });
    }
    for (auto& c : clients) c.join();
  };
  LoadResult result = MeasureLoad(server, per_connection, failures, run);
  for (int fd : fds) ::close(fd);
  return result;
}

LoadResult GrpcLoad(ServerProcess& server, int per_connection) {
  std::vector<std::unique_ptr<v1::Backup::Stub>> stubs;
  for (int i = 0; i < kConnections; ++i) {
    grpc::ChannelArguments args;
    args.SetInt("grpc.channel_id", i);  // a connection of its own
    stubs.push_back(v1::Backup::NewStub(grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(server.port()),
                                                                  grpc::InsecureChannelCredentials(), args)));
  }
  std::atomic<long> failures{0};
  auto run = [&](int count) {
    std::vector<std::thread> clients;
    for (auto& stub : stubs) {
      clients.emplace_back([&, s = stub.get()] {
        for (int i = 0; i < count; ++i) {
          grpc::ClientContext ctx;
          ctx.AddMetadata("authorization", t::kToken);
          velero::GetBackupRequest req;
          req.set_cluster(kCluster);
          req.set_name("backup-007");
          velero::Backup res;
          if (!s->GetBackup(&ctx, req, &res).ok()) ++failures;
        }
      });
    }
    for (auto& c : clients) c.join();
  };
  return MeasureLoad(server, per_connection, failures, run);
}

void Report(benchmark::State& state, const LoadResult& r) {
  state.counters["cpu_us_per_req"] = r.cpu_us_per_req;
  state.counters["req_per_s"] = r.requests_per_s;
  state.counters["threads_new_per_s"] = r.threads_new_per_s;
  state.counters["switches_per_req"] = r.switches_per_req;
  state.counters["threads"] = static_cast<double>(r.threads);
  state.counters["rss_mib"] = r.rss_mib;
  state.counters["failures"] = static_cast<double>(r.failures);
}

ServerProcess* ServerOrSkip(benchmark::State& state) {
  ServerProcess* s = Server(static_cast<int>(state.range(0)));
  if (s == nullptr) state.SkipWithError("TARNIX_APISERVER_BASELINE is not set");
  return s;
}

void BM_HttpGetBackup(benchmark::State& state) {
  ServerProcess* s = ServerOrSkip(state);
  if (s == nullptr) return;
  for (auto _ : state) {
    Report(state, HttpLoad(*s, "/apis/tarnix.io/v1alpha1/clusters/bench/backups/backup-007", 300));
  }
}

void BM_GrpcGetBackup(benchmark::State& state) {
  ServerProcess* s = ServerOrSkip(state);
  if (s == nullptr) return;
  for (auto _ : state) Report(state, GrpcLoad(*s, 300));
}

void BM_HttpListBackups100(benchmark::State& state) {
  ServerProcess* s = ServerOrSkip(state);
  if (s == nullptr) return;
  for (auto _ : state) {
    Report(state, HttpLoad(*s, "/apis/tarnix.io/v1alpha1/clusters/bench/backups?page=1&page_size=100", 40));
  }
}

// Opens `count` connections that each made one keep-alive request and stay open; reports threads
// and memory of the server with them open, and the latency of a /healthz beside them.
void HoldConnections(benchmark::State& state, int count) {
  ServerProcess* s = ServerOrSkip(state);
  if (s == nullptr) return;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  for (auto _ : state) {
    std::vector<int> fds;
    long failures = 0;
    std::string buffer;
    for (int i = 0; i < count; ++i) {
      int fd = Connect(s->port());
      if (fd < 0 || Exchange(fd, "GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n", buffer) != 200) {
        ++failures;
        if (fd >= 0) ::close(fd);
        continue;
      }
      fds.push_back(fd);
    }
    std::this_thread::sleep_for(500ms);
    state.counters["open"] = static_cast<double>(fds.size());
    state.counters["failures"] = static_cast<double>(failures);
    state.counters["threads"] = static_cast<double>(StatusField(s->pid(), "Threads"));
    state.counters["rss_mib"] = static_cast<double>(StatusField(s->pid(), "VmRSS")) / 1024.0;
    double worst = 0;
    for (int i = 0; i < 5; ++i) worst = std::max(worst, s->Healthz());
    state.counters["healthz_ms"] = worst;
    for (int fd : fds) ::close(fd);
    std::this_thread::sleep_for(1s);
  }
}

void BM_KeepAlive1000(benchmark::State& state) { HoldConnections(state, 1000); }

// 1,000 requests stuck on a cluster whose ingress never answers its API discovery; meanwhile a
// healthy cluster's ListBackups(100), one after another: their latency, and the server's threads and
// memory.
void BM_HungCluster(benchmark::State& state) {
  ServerProcess* s = ServerOrSkip(state);
  if (s == nullptr) return;
  constexpr int kStuck = 1000;
  constexpr int kHealthy = 20;
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  Stage& stage = Stage::Get();
  const std::string stuck =
      "GET /apis/tarnix.io/v1alpha1/clusters/" + std::string(kStuckCluster) +
      "/volumesnapshotclasss HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + std::string(t::kToken) + "\r\n\r\n";
  const std::string healthy =
      "GET /apis/tarnix.io/v1alpha1/clusters/" + std::string(kCluster) +
      "/backups?page=1&page_size=100 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + std::string(t::kToken) +
      "\r\n\r\n";
  for (auto _ : state) {
    int fd = Connect(s->port());
    std::string buffer;
    auto since = [](std::chrono::steady_clock::time_point t0) {
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    };
    const auto usual_start = std::chrono::steady_clock::now();
    Exchange(fd, healthy, buffer);
    const double usual = since(usual_start);
    stage.ingress->HoldDiscovery(kStuckCluster);
    std::vector<int> held;
    for (int i = 0; i < kStuck; ++i) {
      int c = Connect(s->port());
      if (c < 0) continue;
      if (::send(c, stuck.data(), stuck.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(stuck.size())) held.push_back(c);
    }
    std::this_thread::sleep_for(1s);  // every stuck request has reached the server
    std::vector<double> latencies;
    long failures = 0;
    for (int i = 0; i < kHealthy; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      const bool answered = Exchange(fd, healthy, buffer) == 200;
      latencies.push_back(since(t0));
      if (!answered) {
        ++failures;  // no answer within the client's 30 s: the others would fare no better
        break;
      }
    }
    std::sort(latencies.begin(), latencies.end());
    state.counters["stuck_open"] = static_cast<double>(held.size());
    state.counters["usual_ms"] = usual;
    state.counters["healthy_ms_p50"] = latencies[latencies.size() / 2];
    state.counters["healthy_ms_max"] = latencies.back();
    state.counters["failures"] = static_cast<double>(failures);
    state.counters["threads"] = static_cast<double>(StatusField(s->pid(), "Threads"));
    state.counters["rss_mib"] = static_cast<double>(StatusField(s->pid(), "VmRSS")) / 1024.0;
    for (int c : held) ::close(c);
    ::close(fd);
    stage.ingress->ReleaseDiscovery(kStuckCluster);
    std::this_thread::sleep_for(2s);
  }
}
void BM_Idle10000(benchmark::State& state) {
  if (state.range(0) == 1) {
    // The baseline holds a thread per connection: 10,000 of them are not run on a shared machine.
    state.SkipWithError("not run against the baseline (a thread per connection)");
    return;
  }
  HoldConnections(state, 10000);
}

BENCHMARK(BM_HttpGetBackup)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrpcGetBackup)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HttpListBackups100)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeepAlive1000)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HungCluster)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Idle10000)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
