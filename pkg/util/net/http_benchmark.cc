// The process's memory around outbound answers larger than the answer limit: each run reads answers
// of 256 MiB from a loopback server with the default limit (64 MiB), in one framing, on fresh
// threads (as handler threads would), and reports the resident set before, at its peak and after.
//
//   ninja tarnix_util_net_benchmark && ./pkg/util/tarnix_util_net_benchmark
//   ./pkg/util/tarnix_util_net_benchmark --malloc_default   # without KeepLargeBuffersOffTheHeap
//
// The process runs as the server does, with KeepLargeBuffersOffTheHeap in force, unless
// --malloc_default is given (run one benchmark per process then: the first run changes the heap).
// Counters (MiB): rss_before, rss_peak (the high-water mark since the run started), rss_after, and
// retained = rss_after - rss_before. Budget: retained below 8 for refused answers (their partial
// bodies are freed and the heap handed back); rss_peak below rss_before + the limit + 16.
// BM_AnswersReadWhole reads answers under the limit (48 MiB) whole: same budget for retained.
// BM_GrowAndFree grows and frees buffers of the limit's size on fresh threads, as the refused answers
// do, without libcurl: the allocator's part alone.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/util/net/http.h"
#include "testsupport/sized_answer_server.h"

namespace tarnix::util::net {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kAnswer = 256 * kMiB;
constexpr int kAnswersPerRun = 8;

// A field of /proc/self/status in MiB ("VmRSS", "VmHWM").
double StatusMiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return 0;
}

// Resets the high-water mark of the resident set to the current size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void Report(benchmark::State& state, double before) {
  state.counters["rss_before"] = before;
  state.counters["rss_peak"] = StatusMiB("VmHWM");
  state.counters["rss_after"] = StatusMiB("VmRSS");
  state.counters["retained"] = StatusMiB("VmRSS") - before;
}

void BM_RefusedAnswers(benchmark::State& state, const char* framing) {
  testsupport::SizedAnswerServer server;
  ConnectionPool pool;
  {  // warm up: the pool, libcurl and the server's threads
    Request request;
    request.url = server.URL(10, "length");
    Perform(&pool, request, contextutil::Context(), Limits{});
  }
  const double before = StatusMiB("VmRSS");
  ResetPeak();
  int refused = 0;
  for (auto _ : state) {
    for (int i = 0; i < kAnswersPerRun; ++i) {
      std::thread([&] {
        Request request;
        request.url = server.URL(kAnswer, framing);
        Response response = Perform(&pool, request, contextutil::Context(), Limits{});
        refused += response.outcome == Response::Outcome::kTooLarge;
      }).join();
    }
  }
  Report(state, before);
  state.counters["refused"] = refused;
}
BENCHMARK_CAPTURE(BM_RefusedAnswers, length, "length")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RefusedAnswers, chunked, "chunked")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RefusedAnswers, close, "close")->Iterations(1)->Unit(benchmark::kMillisecond);

// Answers of 48 MiB, under the limit, read whole and then freed by their caller.
void BM_AnswersReadWhole(benchmark::State& state, const char* framing) {
  testsupport::SizedAnswerServer server;
  ConnectionPool pool;
  const double before = StatusMiB("VmRSS");
  ResetPeak();
  int read = 0;
  for (auto _ : state) {
    for (int i = 0; i < kAnswersPerRun; ++i) {
      std::thread([&] {
        Request request;
        request.url = server.URL(48 * kMiB, framing);
        Response response = Perform(&pool, request, contextutil::Context(), Limits{});
        read += response.outcome == Response::Outcome::kOk && response.body.size() == 48 * kMiB;
      }).join();
    }
  }
  Report(state, before);
  state.counters["read"] = read;
}
BENCHMARK_CAPTURE(BM_AnswersReadWhole, length, "length")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AnswersReadWhole, chunked, "chunked")->Iterations(1)->Unit(benchmark::kMillisecond);

// The same bodies grown piece by piece to the limit and freed.
void BM_GrowAndFree(benchmark::State& state) {
  const std::string piece(16 << 10, 'x');
  const double before = StatusMiB("VmRSS");
  ResetPeak();
  for (auto _ : state) {
    for (int i = 0; i < kAnswersPerRun; ++i) {
      std::thread([&] {
        std::string body;
        while (body.size() + piece.size() <= kDefaultMaxAnswerBytes) body += piece;
        benchmark::DoNotOptimize(body.data());
      }).join();
    }
  }
  Report(state, before);
}
BENCHMARK(BM_GrowAndFree)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnix::util::net

int main(int argc, char** argv) {
  bool malloc_default = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--malloc_default") {
      malloc_default = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  if (!malloc_default) tarnix::util::net::KeepLargeBuffersOffTheHeap();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
