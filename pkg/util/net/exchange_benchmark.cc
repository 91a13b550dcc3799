// The client's CPU per outbound exchange: GETs of a 2.4 KB JSON answer from a keep-alive server on
// 127.0.0.1 (as the Kubernetes client reads objects through the ingress), and redirect probes of an
// address that answers 302 with a body (as the S3 link's probe of its endpoint).
//
//   ninja tarnix_util_net_exchange_benchmark && ./pkg/util/tarnix_util_net_exchange_benchmark
//
// Each benchmark runs its variants in turns (blocks of exchanges, one variant after the other, for
// every iteration), so that they are compared on the same machine at the same moment; a counter per
// variant gives its CPU per exchange in microseconds:
//   BM_Get            floor_us: one easy handle, its options set once, curl_easy_perform per GET,
//                     the least a keep-alive GET through libcurl costs;
//                     before_us: the exchange as it was before the slots kept their set-up (easy
//                     handle reset and set up per call, driven by curl_multi_perform/poll; kept
//                     below for comparison);
//                     perform_us: util::net::Perform with a pool, as the clients call it.
//   BM_GetOnExecutor  thread_us / executor_us: Perform on a plain thread and on an executor's thread
//                     (where its BlockingRegion is in force), every client thread's CPU counted.
//   BM_Probe          before_us: the redirect probe with a multi and an easy handle made per call;
//                     probe_us: util::net::GetRedirectURL.
// Every call carries a deadline and a cancellation, as a request's calls do in the server. The
// server's threads are never counted. Budget: perform_us within 5% of floor_us.
//
// Syscalls: each variant names the thread after itself while it runs (prctl PR_SET_NAME, which
// strace shows), so that
//   strace -f -o trace ./pkg/util/tarnix_util_net_exchange_benchmark
// gives the calls of each variant by thread name (each exchange sends one request: syscalls per
// sendto are syscalls per exchange); perf report --comm separates them the same way.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <dirent.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/util/net/http.h"
#include "pkg/util/net/redirect.h"
#include "pkg/util/workerpool/executor.h"
#include "testsupport/fixed_answer_server.h"

namespace tarnix::util::net {
namespace {

// A Kubernetes object of about 2.4 KB, as the ingress answers it.
std::string JSONBody() {
  std::string body =
      R"({"apiVersion":"velero.io/v1","kind":"Backup","metadata":{"name":"nightly-20240101","namespace":"velero",)"
      R"("uid":"6f1c2b8e-3d4a-4e5f-9a0b-1c2d3e4f5a6b","resourceVersion":"123456","generation":1,)"
      R"("creationTimestamp":"2024-01-01T00:00:00Z","labels":{)";
  for (int i = 0; body.size() < 2300; ++i) {
    if (i > 0) body += ",";
    body += "\"example.io/label-" + std::to_string(i) + "\":\"value-of-the-label-number-" + std::to_string(i) + "\"";
  }
  body += R"(}},"spec":{"ttl":"720h0m0s"},"status":{"phase":"Completed"}})";
  return body;
}

std::string JSONAnswer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nAudit-Id: 0c9e3f3a-5b1d-4d8e-8f3a-2b7c6d5e4f3a\r\nCache-Control: no-cache, private\r\n"
         "Content-Type: application/json\r\nDate: Mon, 01 Jan 2024 00:00:00 GMT\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

constexpr char kRedirectAnswer[] =
    "HTTP/1.1 302 Found\r\nLocation: /minio/login\r\nContent-Type: text/html; charset=utf-8\r\n"
    "Content-Length: 35\r\n\r\n<a href=\"/minio/login\">Found</a>.\n\n";

contextutil::Context RequestContext() {
  return contextutil::Context("", contextutil::Context::Clock::now() + std::chrono::hours(1),
                              std::make_shared<contextutil::Cancellation>());
}

// strace and perf show the thread's name: the variant that makes the calls that follow.
void NameThread(const char* name) { prctl(PR_SET_NAME, name, 0, 0, 0); }

// The CPU time (ns) of this process's threads, the server's left out: the client's side of the
// exchanges, whichever threads it ran on.
int64_t ClientCPUNanos() {
  int64_t total = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + entry->d_name;
    std::string name;
    std::getline(std::ifstream(dir + "/comm"), name);
    if (name == testsupport::FixedAnswerServer::kThreadName) continue;
    int64_t on_cpu = 0;
    std::ifstream(dir + "/schedstat") >> on_cpu;
    total += on_cpu;
  }
  closedir(tasks);
  return total;
}

// ---- The exchange as it was before the pooled handles, kept for comparison. ----
namespace before {

struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

class Pool {
 public:
  explicit Pool(std::size_t max_idle) : max_idle_(max_idle) {}
  ~Pool() {
    for (Slot& slot : idle_) Close(slot);
  }
  Slot Take() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        Slot slot = idle_.back();
        idle_.pop_back();
        return slot;
      }
    }
    return {curl_multi_init(), curl_easy_init()};
  }
  void Give(Slot slot) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (idle_.size() < max_idle_) {
        idle_.push_back(slot);
        return;
      }
    }
    Close(slot);
  }
  static void Close(Slot slot) {
    curl_easy_cleanup(slot.easy);
    curl_multi_cleanup(slot.multi);
  }

 private:
  const std::size_t max_idle_;
  std::mutex mu_;
  std::vector<Slot> idle_;
};

struct BodySink {
  std::string* body;
  std::size_t max;
  CURL* easy;
  bool too_large = false;
  bool sized = false;
};

size_t AppendBody(char* data, size_t size, size_t nmemb, void* userp) {
  auto* sink = static_cast<BodySink*>(userp);
  const size_t n = size * nmemb;
  if (!sink->sized) {
    sink->sized = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(sink->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0 &&
        static_cast<std::uint64_t>(length) <= sink->max) {
      sink->body->reserve(static_cast<std::size_t>(length));
    }
  }
  if (n > sink->max - sink->body->size()) {
    sink->too_large = true;
    return 0;
  }
  sink->body->append(data, n);
  return n;
}

size_t StopAtBody(char*, size_t, size_t, void*) { return 0; }

size_t ForwardHeader(char* data, size_t size, size_t nmemb, void* userp) {
  static_cast<const Request*>(userp)->on_header(std::string_view(data, size * nmemb));
  return size * nmemb;
}

Response Perform(Pool* pool, const Request& request, const contextutil::Context& ctx, const Limits& limits) {
  Response out;
  const std::chrono::milliseconds total = ctx.TimeLeft(limits.total);
  if (total.count() <= 0 || ctx.IsCancelled()) return out;
  Pool own(0);
  Pool& slots = pool != nullptr ? *pool : own;
  Slot slot = slots.Take();
  CURL* h = slot.easy;
  curl_easy_reset(h);
  curl_slist* headers = nullptr;
  for (const std::string& line : request.headers) headers = curl_slist_append(headers, line.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers, &curl_slist_free_all);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (request.path_as_is) curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  if (headers != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (!request.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.on_header) {
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &ForwardHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &request);
  }
  BodySink sink{&out.body, limits.max_answer_bytes, h};
  if (request.stop_at_body) {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &StopAtBody);
  } else {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &AppendBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_answer_bytes));
  }
  std::atomic<bool> aborted{false};
  CURLM* multi = slot.multi;
  bool finished = false;
  CURLcode rc = CURLE_OK;
  CURLMcode mc = curl_multi_add_handle(multi, h);
  if (mc == CURLM_OK) {
    contextutil::CancelRegistration registration = ctx.OnCancel([&aborted, multi] {
      aborted.store(true, std::memory_order_release);
      curl_multi_wakeup(multi);
    });
    for (;;) {
      int running = 0;
      mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) break;
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
          finished = true;
          rc = msg->data.result;
        }
      }
      if (finished || running == 0) break;
      if (aborted.load(std::memory_order_acquire) || ctx.IsCancelled()) break;
      mc = curl_multi_poll(multi, nullptr, 0, 250, nullptr);
      if (mc != CURLM_OK) break;
    }
    registration.Reset();
    curl_multi_remove_handle(multi, h);
  }
  if (finished && (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && request.stop_at_body))) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
    out.outcome = Response::Outcome::kOk;
  }
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  slots.Give(slot);
  return out;
}

}  // namespace before

// One way of making an exchange, run in turns with the others of its benchmark.
struct Variant {
  const char* name;                // the thread's name while it runs (strace, perf) and its counter's prefix
  std::function<bool()> exchange;  // one exchange; false when its answer is not the one expected
  int64_t cpu_ns = 0;
  int64_t exchanges = 0;
};

// The calling thread's CPU time (ns).
int64_t ThreadCPUNanos() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// Every iteration runs each variant in turn for `block` exchanges, so that all of them see the
// machine in the same state; reports <name>_us, each one's CPU per exchange as `cpu` counts it.
void RunInTurns(benchmark::State& state, std::vector<Variant>& variants, int block, int64_t (*cpu)()) {
  for (auto _ : state) {
    for (Variant& v : variants) {
      NameThread(v.name);
      const int64_t start = cpu();
      for (int i = 0; i < block; ++i) {
        if (!v.exchange()) {
          NameThread("bench");
          state.SkipWithError((std::string(v.name) + ": unexpected answer").c_str());
          return;
        }
      }
      v.cpu_ns += cpu() - start;
      v.exchanges += block;
    }
  }
  NameThread("bench");
  for (const Variant& v : variants) {
    std::string name = v.name;
    name = name.substr(name.find('-') + 1) + "_us";
    if (v.exchanges > 0) state.counters[name] = v.cpu_ns / 1e3 / v.exchanges;
  }
}

bool Expected(const Response& response, std::size_t body_size) {
  return response.outcome == Response::Outcome::kOk && response.status == 200 && response.body.size() == body_size;
}

// A GET as the Kubernetes client makes it.
Request ObjectGet(const std::string& url) {
  Request request;
  request.method = "GET";
  request.url = url;
  request.headers.push_back("Accept: application/json");
  return request;
}

size_t AppendToString(char* data, size_t size, size_t nmemb, void* userp) {
  static_cast<std::string*>(userp)->append(data, size * nmemb);
  return size * nmemb;
}

// The floor: one easy handle, its options set once, curl_easy_perform per GET.
class BareEasy {
 public:
  explicit BareEasy(const std::string& url) : url_(url) {
    GlobalInit();
    curl_easy_setopt(h_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h_, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &AppendToString);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &body_);
  }
  ~BareEasy() {
    curl_easy_cleanup(h_);
    curl_slist_free_all(headers_);
  }
  bool Get(std::size_t body_size) {
    body_.clear();
    long status = 0;
    return curl_easy_perform(h_) == CURLE_OK && curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
           status == 200 && body_.size() == body_size;
  }

 private:
  const std::string url_;
  CURL* h_ = curl_easy_init();
  curl_slist* headers_ = curl_slist_append(nullptr, "Accept: application/json");
  std::string body_;
};

const Limits kObjectLimits{std::chrono::seconds(5), std::chrono::seconds(30)};

// GETs of the 2.4 KB object: the floor, the exchange as it was, and Perform with a pool (each with
// its own kept-alive connection to the one server). CPU: the calling thread's.
void BM_Get(benchmark::State& state) {
  const std::string body = JSONBody();
  testsupport::FixedAnswerServer server(JSONAnswer(body));
  const std::string url = server.origin() + "/apis/velero.io/v1/namespaces/velero/backups/nightly-20240101";
  const contextutil::Context ctx = RequestContext();
  BareEasy floor(url);
  before::Pool before_pool(256);
  ConnectionPool pool(256);
  std::vector<Variant> variants = {
      {"get-floor", [&] { return floor.Get(body.size()); }},
      {"get-before",
       [&] { return Expected(before::Perform(&before_pool, ObjectGet(url), ctx, kObjectLimits), body.size()); }},
      {"get-perform", [&] { return Expected(Perform(&pool, ObjectGet(url), ctx, kObjectLimits), body.size()); }},
  };
  for (Variant& v : variants) v.exchange();  // opens the connections
  RunInTurns(state, variants, 100, &ThreadCPUNanos);
  state.counters["connections"] = server.Accepted();
}
BENCHMARK(BM_Get)->Unit(benchmark::kMillisecond);

// Perform on an executor's thread, as handlers call it (the BlockingRegion around the wait is in
// force there), against Perform on a thread of no executor. A turn on the executor is one task of
// 500 GETs, so that handing it over costs next to nothing per GET. CPU: every thread of the
// client (the executor's monitor included).
void BM_GetOnExecutor(benchmark::State& state) {
  constexpr int kBatch = 500;
  const std::string body = JSONBody();
  testsupport::FixedAnswerServer server(JSONAnswer(body));
  const std::string url = server.origin() + "/apis/velero.io/v1/namespaces/velero/backups/nightly-20240101";
  const contextutil::Context ctx = RequestContext();
  ConnectionPool pool(256);
  Executor executor;
  auto batch = [&] {
    bool ok = true;
    for (int i = 0; i < kBatch; ++i)
      ok = Expected(Perform(&pool, ObjectGet(url), ctx, kObjectLimits), body.size()) && ok;
    return ok;
  };
  std::vector<Variant> variants = {
      {"get-thread", batch},
      {"get-executor",
       [&] {
         std::promise<bool> done;
         executor.Post([&] { done.set_value(batch()); });
         return done.get_future().get();
       }},
  };
  batch();  // opens the connection
  RunInTurns(state, variants, 1, &ClientCPUNanos);
  for (Variant& v : variants) {  // per GET, not per batch
    std::string name = v.name;
    state.counters[name.substr(name.find('-') + 1) + "_us"] = v.cpu_ns / 1e3 / (v.exchanges * kBatch);
  }
}
BENCHMARK(BM_GetOnExecutor)->Unit(benchmark::kMillisecond);

// The probe as it was: its own multi and easy handle for every call.
std::string ProbeBefore(const contextutil::Context& ctx, const std::string& address) {
  std::string location;
  Request request;
  request.url = address;
  request.user_agent = "Mozilla/5.0";
  request.stop_at_body = true;
  request.path_as_is = false;
  request.on_header = [&location](std::string_view line) {
    if (line.substr(0, 9) == "Location:") location = std::string(line.substr(10, line.size() - 12));
  };
  before::Perform(nullptr, request, ctx, kRedirectProbeLimits);
  return location;
}

// Redirect probes of an address that answers 302 with a body: as they were, and GetRedirectURL.
// CPU: the calling thread's.
void BM_Probe(benchmark::State& state) {
  testsupport::FixedAnswerServer server(kRedirectAnswer);
  const std::string url = server.origin() + "/minio";
  GlobalInit();
  const contextutil::Context ctx = RequestContext();
  std::vector<Variant> variants = {
      {"probe-before", [&] { return ProbeBefore(ctx, url) == "/minio/login"; }},
      {"probe-probe", [&] { return GetRedirectURL(ctx, url) == "/minio/login"; }},
  };
  for (Variant& v : variants) v.exchange();
  const int accepted = server.Accepted();
  RunInTurns(state, variants, 20, &ThreadCPUNanos);
  // Connections opened per probe, both variants together (1 when no probe keeps its connection).
  state.counters["connections_per_probe"] =
      static_cast<double>(server.Accepted() - accepted) / std::max(1, server.Requests());
}
BENCHMARK(BM_Probe)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnix::util::net

BENCHMARK_MAIN();
