// The memory of the built tarnix-apiserver binary around answers read from member clusters, measured
// from outside the process: the server runs as a child process against the vorlan and ingress
// stand-ins of this process, and its resident set is read from /proc/<pid>/status.
//
//   ninja tarnix_apiserver_answer_memory_benchmark
//   export TARNIX_APISERVER_BASELINE=<another build>/cmd/apiserver/tarnix-apiserver
//   ./cmd/apiserver/tarnix_apiserver_answer_memory_benchmark
//
// Arg 0 is this build's binary, arg 1 the baseline binary (skipped when TARNIX_APISERVER_BASELINE
// is unset); each run starts a server of its own with the default limits.
//
// BM_OversizedAnswers: 20 requests at once list a cluster whose ingress answers 100 MB chunked.
// Counters (MiB): rss_idle (after a first request to the cluster built its client), rss_peak (the
// high-water mark during the burst), rss_end (when the last answer came), rss_5s and rss_30s (that
// long after), refused (answers with code 8), and releases (of free memory, by the server's releaser,
// from the burst to rss_30s; the baseline released on the request threads, uncounted). Budget: rss_peak below rss_idle + 512, rss_30s
// within rss_idle + 64.
//
// BM_LargeLegalAnswers: the server runs with --max-answer-budget-bytes=536870912; the cluster "big"
// answers its list of volume snapshot classes with about 30 MB of ordinary objects (42,500 classes,
// Content-Length, within the answer limit). Eight callers ask for it in a loop for 40 s while one
// caller lists the cluster "bench" every 0.2 s. Counters: rss_idle, rss_peak, rss_end, rss_30s (MiB),
// big_ok and big_refused (answers 200, and 429 with code 8), big_other (any other answer), other_ok
// and other_failed (the calls to "bench"), releases (from the loop's start to rss_30s). Budget:
// rss_peak below rss_idle + 768, every other call 200, big_ok at least 1, big_other 0, rss_30s within
// rss_idle + 64.
//
// BM_OrdinaryLoad: 200 clients on keep-alive connections, each alternating a list through the
// ingress (a few objects) and ListBackups(100) through vorlan, for 60 s. Counters (MiB): rss_idle,
// rss_load (when the load ends), rss_30s (that long after), requests, failures, releases_load (the
// releaser's releases during the load), and the server's CPU per request (cpu_us_per_req: the
// releaser must cost steady load nothing that shows). Budget: rss_30s near rss_idle (within 48),
// releases_load 0, cpu_us_per_req as the baseline's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/bff/backup_restore_stage.h"
#include "testsupport/fake_ingress.h"
#include "testsupport/fake_vorlan.h"
#include "testsupport/loopback.h"
#include "testsupport/snapshot_class_list.h"

namespace {

namespace fs = std::filesystem;
namespace t = ::tarnix::testsupport::bff;
using namespace std::chrono_literals;

constexpr char kCluster[] = "bench";   // ordinary answers
constexpr char kBigCluster[] = "big";  // its list of volume snapshot classes is 100 MB
constexpr char kBigList[] = "/apis/snapshot.storage.k8s.io/v1/volumesnapshotclasses";
constexpr std::size_t kBigAnswer = 100'000'000;
constexpr int kBurst = 20;
constexpr int kClients = 200;
constexpr auto kLoadTime = 60s;

struct Stage {
  std::shared_ptr<tarnix::testsupport::ResourceStore> store = std::make_shared<tarnix::testsupport::ResourceStore>();
  std::unique_ptr<tarnix::testsupport::FakeVorlan> vorlan;
  std::unique_ptr<tarnix::testsupport::FakeIngress> ingress;

  Stage() {
    store->AddCluster(kCluster);
    store->AddCluster(kBigCluster);
    Put(kCluster, t::StorageLocation("default", "bench", "http://127.0.0.1:1"));
    for (int i = 0; i < 100; ++i) {
      char name[32];
      std::snprintf(name, sizeof(name), "backup-%03d", i);
      Put(kCluster, t::VeleroBackup(name, "default"));
    }
    for (const char* cluster : {kCluster, kBigCluster}) {
      for (int i = 0; i < 3; ++i) {
        Put(cluster, {{"apiVersion", "snapshot.storage.k8s.io/v1"},
                      {"kind", "VolumeSnapshotClass"},
                      {"metadata", {{"name", "class-" + std::to_string(i)}}},
                      {"driver", "csi.example.com"},
                      {"deletionPolicy", "Delete"}});
      }
    }
    vorlan = std::make_unique<tarnix::testsupport::FakeVorlan>(store);
    ingress = std::make_unique<tarnix::testsupport::FakeIngress>(store);
  }
  void Put(const std::string& cluster, nlohmann::json object) {
    if (!store->Put(cluster, std::move(object)).ok()) throw std::runtime_error("seed failed");
  }
  static Stage& Get() {
    static Stage* stage = new Stage();
    return *stage;
  }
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

// A field of /proc/<pid>/status in MiB ("VmRSS", "VmHWM"); -1 when it cannot be read.
double StatusMiB(pid_t pid, const std::string& key) {
  std::istringstream in(ReadProc(pid, "status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return -1;
}

int Connect(int port) {
  int fd = tarnix::testsupport::ConnectLoopback(port, 30s);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  timeval limit{120, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  return fd;
}

// One request on a keep-alive connection: the answer's status (0 on failure); `buffer` holds the
// whole answer.
int Exchange(int fd, const std::string& request, std::string& buffer) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
  buffer.clear();
  char chunk[65536];
  std::size_t whole = std::string::npos;  // the answer's size, once its header is in
  for (;;) {
    if (whole == std::string::npos) {
      const std::size_t end = buffer.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t cl = buffer.find("Content-Length: ");
        if (cl == std::string::npos || cl > end) cl = buffer.find("content-length: ");
        const std::size_t length = cl == std::string::npos || cl > end ? 0 : std::stoul(buffer.substr(cl + 16));
        whole = end + 4 + length;
      }
    }
    if (whole != std::string::npos && buffer.size() >= whole) return std::atoi(buffer.c_str() + 9);
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) return 0;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

std::string Get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + std::string(t::kToken) + "\r\n\r\n";
}

std::string Classes(const std::string& cluster) {
  return Get("/apis/tarnix.io/v1alpha1/clusters/" + cluster + "/volumesnapshotclasss");
}

// A server process of its own; killed when the run ends.
class ServerProcess {
 public:
  explicit ServerProcess(const std::string& binary, const std::vector<std::string>& flags = {}) {
    dir_ = fs::temp_directory_path() / ("tarnix-answer-memory-bench-" + std::to_string(getpid()));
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
                                       stage.ingress->address(),
                                       "--vmodule=memory_release=2"};
      args.insert(args.end(), flags.begin(), flags.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(binary.c_str(), argv.data());
      _exit(127);
    }
    for (int i = 0; i < 400; ++i) {
      int fd = Connect(port_);
      std::string buffer;
      const bool up = fd >= 0 && Exchange(fd, "GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n", buffer) == 200;
      if (fd >= 0) ::close(fd);
      if (up) return;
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
  double Rss() const { return StatusMiB(pid_, "VmRSS"); }
  // The releases of free memory the server's releaser has logged so far.
  int Releases() const {
    std::ifstream in(dir_ / "stderr");
    std::string line;
    int releases = 0;
    while (std::getline(in, line)) releases += line.find("of free memory back to the system") != std::string::npos;
    return releases;
  }

 private:
  fs::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

std::unique_ptr<ServerProcess> StartOrSkip(benchmark::State& state, const std::vector<std::string>& flags = {}) {
  std::string binary = TARNIX_APISERVER_BINARY;
  if (state.range(0) == 1) {
    const char* baseline = std::getenv("TARNIX_APISERVER_BASELINE");
    if (baseline == nullptr || *baseline == '\0') {
      state.SkipWithError("TARNIX_APISERVER_BASELINE is not set");
      return nullptr;
    }
    binary = baseline;
  }
  return std::make_unique<ServerProcess>(binary, flags);
}

// Samples the server's resident set every 5 ms until stopped: the largest seen.
class PeakWatch {
 public:
  explicit PeakWatch(const ServerProcess& server) {
    // The kernel's high-water mark, started anew, catches what sampling misses.
    std::ofstream("/proc/" + std::to_string(server.pid()) + "/clear_refs") << "5";
    sampler_ = std::thread([this, &server] {
      while (!stop_) {
        peak_ = std::max(peak_.load(), server.Rss());
        std::this_thread::sleep_for(5ms);
      }
    });
    pid_ = server.pid();
  }
  double Stop() {
    stop_ = true;
    sampler_.join();
    return std::max(peak_.load(), StatusMiB(pid_, "VmHWM"));
  }

 private:
  pid_t pid_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<double> peak_{0};
  std::thread sampler_;
};

void BM_OversizedAnswers(benchmark::State& state) {
  Stage& stage = Stage::Get();
  stage.ingress->ClearErrors();
  std::unique_ptr<ServerProcess> server = StartOrSkip(state);
  if (server == nullptr) return;
  for (auto _ : state) {
    {  // the cluster's client is built, and its ordinary list read, before the burst
      int fd = Connect(server->port());
      std::string buffer;
      if (Exchange(fd, Classes(kBigCluster), buffer) != 200) state.SkipWithError("warm-up request failed");
      ::close(fd);
    }
    std::this_thread::sleep_for(2s);
    stage.ingress->InjectStreamedAnswer(kBigCluster, kBigList, kBigAnswer);
    const double idle = server->Rss();
    const int releases = server->Releases();
    PeakWatch watch(*server);
    std::atomic<int> refused{0};
    std::atomic<int> other{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kBurst; ++i) {
      clients.emplace_back([&] {
        int fd = Connect(server->port());
        std::string buffer;
        const int status = fd >= 0 ? Exchange(fd, Classes(kBigCluster), buffer) : 0;
        if (fd >= 0) ::close(fd);
        if (status == 429 && buffer.find("\"code\":8") != std::string::npos) {
          ++refused;
        } else {
          ++other;
        }
      });
    }
    for (auto& c : clients) c.join();
    const auto end = std::chrono::steady_clock::now();
    const double peak = watch.Stop();
    state.counters["rss_idle"] = idle;
    state.counters["rss_peak"] = peak;
    state.counters["rss_end"] = server->Rss();
    std::this_thread::sleep_until(end + 5s);
    state.counters["rss_5s"] = server->Rss();
    std::this_thread::sleep_until(end + 30s);
    state.counters["rss_30s"] = server->Rss();
    state.counters["refused"] = refused.load();
    state.counters["other"] = other.load();
    state.counters["releases"] = server->Releases() - releases;
    stage.ingress->ClearErrors();
  }
}

void BM_LargeLegalAnswers(benchmark::State& state) {
  Stage& stage = Stage::Get();
  stage.ingress->ClearErrors();
  std::unique_ptr<ServerProcess> server = StartOrSkip(state, {"--max-answer-budget-bytes=536870912"});
  if (server == nullptr) return;
  constexpr int kLoopers = 8;
  constexpr auto kLoopTime = 40s;
  const std::string other_list = Classes(kCluster);
  for (auto _ : state) {
    {  // both clusters' clients are built, and their ordinary lists read, before idle is measured
      int fd = Connect(server->port());
      std::string buffer;
      if (Exchange(fd, Classes(kBigCluster), buffer) != 200 || Exchange(fd, other_list, buffer) != 200) {
        state.SkipWithError("warm-up request failed");
      }
      ::close(fd);
    }
    stage.ingress->InjectAnswer(kBigCluster, kBigList, 200, tarnix::testsupport::SnapshotClassList(42'500));
    std::this_thread::sleep_for(2s);
    const double idle = server->Rss();
    const int releases = server->Releases();
    PeakWatch watch(*server);
    const auto until = std::chrono::steady_clock::now() + kLoopTime;
    std::atomic<int> big_ok{0}, big_refused{0}, big_other{0}, other_ok{0}, other_failed{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kLoopers; ++i) {
      clients.emplace_back([&] {
        int fd = Connect(server->port());
        std::string buffer;
        while (std::chrono::steady_clock::now() < until) {
          const int status = fd >= 0 ? Exchange(fd, Classes(kBigCluster), buffer) : 0;
          if (status == 200) {
            ++big_ok;
          } else if (status == 429 && buffer.find("\"code\":8") != std::string::npos) {
            ++big_refused;
          } else {
            ++big_other;
          }
          if (status == 0) {
            if (fd >= 0) ::close(fd);
            fd = Connect(server->port());
          }
        }
        if (fd >= 0) ::close(fd);
      });
    }
    clients.emplace_back([&] {
      int fd = Connect(server->port());
      std::string buffer;
      for (auto next = std::chrono::steady_clock::now(); next < until; next += 200ms) {
        std::this_thread::sleep_until(next);
        if (fd >= 0 && Exchange(fd, other_list, buffer) == 200) {
          ++other_ok;
        } else {
          ++other_failed;
          if (fd >= 0) ::close(fd);
          fd = Connect(server->port());
        }
      }
      if (fd >= 0) ::close(fd);
    });
    for (auto& c : clients) c.join();
    const auto end = std::chrono::steady_clock::now();
    state.counters["rss_idle"] = idle;
    state.counters["rss_peak"] = watch.Stop();
    state.counters["rss_end"] = server->Rss();
    std::this_thread::sleep_until(end + 30s);
    state.counters["rss_30s"] = server->Rss();
    state.counters["big_ok"] = big_ok.load();
    state.counters["big_refused"] = big_refused.load();
    state.counters["big_other"] = big_other.load();
    state.counters["other_ok"] = other_ok.load();
    state.counters["other_failed"] = other_failed.load();
    state.counters["releases"] = server->Releases() - releases;
    stage.ingress->ClearErrors();
  }
}

void BM_OrdinaryLoad(benchmark::State& state) {
  Stage::Get().ingress->ClearErrors();
  std::unique_ptr<ServerProcess> server = StartOrSkip(state);
  if (server == nullptr) return;
  const std::string list = Classes(kCluster);
  const std::string backups =
      Get("/apis/tarnix.io/v1alpha1/clusters/" + std::string(kCluster) + "/backups?page=1&page_size=100");
  for (auto _ : state) {
    {  // the cluster's client is built before idle is measured
      int fd = Connect(server->port());
      std::string buffer;
      if (Exchange(fd, list, buffer) != 200 || Exchange(fd, backups, buffer) != 200) {
        state.SkipWithError("warm-up request failed");
      }
      ::close(fd);
    }
    std::this_thread::sleep_for(2s);
    const double idle = server->Rss();
    const int releases = server->Releases();
    const double cpu0 = CpuSeconds(server->pid());
    std::atomic<long> requests{0};
    std::atomic<long> failures{0};
    const auto until = std::chrono::steady_clock::now() + kLoadTime;
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&] {
        int fd = Connect(server->port());
        std::string buffer;
        for (int n = 0; std::chrono::steady_clock::now() < until; ++n) {
          ++requests;
          if (Exchange(fd, n % 2 == 0 ? list : backups, buffer) != 200) {
            ++failures;
            ::close(fd);
            fd = Connect(server->port());
          }
        }
        if (fd >= 0) ::close(fd);
      });
    }
    for (auto& c : clients) c.join();
    const auto end = std::chrono::steady_clock::now();
    state.counters["cpu_us_per_req"] = (CpuSeconds(server->pid()) - cpu0) / static_cast<double>(requests.load()) * 1e6;
    state.counters["rss_idle"] = idle;
    state.counters["rss_load"] = server->Rss();
    state.counters["releases_load"] = server->Releases() - releases;
    std::this_thread::sleep_until(end + 30s);
    state.counters["rss_30s"] = server->Rss();
    state.counters["requests"] = static_cast<double>(requests.load());
    state.counters["failures"] = static_cast<double>(failures.load());
  }
}

BENCHMARK(BM_OversizedAnswers)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_LargeLegalAnswers)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_OrdinaryLoad)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
