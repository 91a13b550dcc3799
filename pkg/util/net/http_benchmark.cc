// The process's memory around outbound answers larger than the answer limit: each run reads answers
// of 256 MiB from a loopback server with the default limit, in one framing, on fresh
// threads (as handler threads would), and reports the resident set before, at its peak and after.
//
//   ninja tarnix_util_net_benchmark && ./pkg/util/tarnix_util_net_benchmark
//
// The process runs on the allocator the server links (tcmalloc), with the server's releaser
// (memory_release.h). Counters (MiB): rss_before, rss_peak (the high-water mark since the run
// started), rss_after, retained = rss_after - rss_before, and retained_10s, 10 s later. Budget:
// retained below 8 for refused answers (their partial bodies are freed and the allocator's free
// memory handed back at once); rss_peak below rss_before + twice the limit + 16 when no length is
// announced (the buffers a body outgrows stay with the allocator, resident, until the refusal hands
// them back; a length above the limit is refused before the body comes). BM_AnswersReadWhole reads
// answers under the limit (48 MiB) whole, freed by their caller: the allocator keeps them for reuse
// until the releaser sees the process quiet, so retained_10s below 8. BM_GrowAndFree grows and frees
// buffers of the limit's size on fresh threads, as the refused answers do, without libcurl: the
// allocator's part alone (nothing hands its memory back but the releaser).
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "pkg/util/net/http.h"
#include "pkg/util/net/memory_release.h"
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
  std::this_thread::sleep_for(std::chrono::seconds(10));
  state.counters["retained_10s"] = StatusMiB("VmRSS") - before;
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
  tarnix::util::net::StartMemoryReleaser();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
