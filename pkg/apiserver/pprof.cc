/*
 * Answers the /debug/pprof pages: an index, the process's command line, a heap profile and a timed
 * CPU profile. ServePprof picks the page from the path, and each page fills the response through
 * Text. The heap page needs StartHeapProfiler to have run, or the profiler to be running already,
 * while a CPU profile is started and stopped within its own request.
 */
#include "pkg/apiserver/pprof.h"

#include <gperftools/heap-profiler.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "pkg/apiserver/router.h"

namespace tarnix::apiserver {
namespace {

namespace http = boost::beast::http;

std::mutex g_cpu_mu;  // held while a CPU profile runs

// Returns the first value of key as it stands in the target, without percent-decoding. For
// "/debug/pprof/profile?a=1&seconds=5" the pairs are "a=1" and "seconds=5", so "seconds" gives
// "5". A missing key, "seconds" and "seconds=" all give an empty string.
std::string QueryValue(std::string_view target, std::string_view key) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key) return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return {};
}

void Text(HttpResponse& res, http::status status, std::string body, const char* type = "text/plain; charset=utf-8") {
  res.result(status);
  res.set(http::field::content_type, type);
  res.body() = std::move(body);
  res.prepare_payload();
}

std::filesystem::path TempPath(const char* what) {
  return std::filesystem::temp_directory_path() / ("tarnix-apiserver-" + std::to_string(getpid()) + "-" + what);
}

void CpuProfile(const HttpRequest& req, HttpResponse& res) {
  long seconds = 30;
  std::string s = QueryValue(ToStd(req.target()), "seconds");
  if (!s.empty()) {
    char* end = nullptr;
    seconds = std::strtol(s.c_str(), &end, 10);
    // Trailing characters such as in "5s" are refused, as are values outside 1 to 3600; a number
    // too large for long is clamped by strtol and fails the upper bound.
    if (end == nullptr || *end != '\0' || seconds <= 0 || seconds > 3600) {
      Text(res, http::status::bad_request, "invalid value for \"seconds\"\n");
      return;
    }
  }
  // The profiler is one per process and each run uses the same file name, so the lock is held
  // until the file is read and removed. A second request gets 409 at once instead of waiting.
  std::unique_lock<std::mutex> lock(g_cpu_mu, std::try_to_lock);
  if (!lock.owns_lock()) {
    Text(res, http::status::conflict, "a CPU profile is already running\n");
    return;
  }
  std::filesystem::path file = TempPath("cpu.prof");
  if (!ProfilerStart(file.c_str())) {
    Text(res, http::status::internal_server_error, "could not start the CPU profiler\n");
    return;
  }
  // Blocks the calling thread for the whole profile.
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  // Stopping writes out the remaining samples, so it has to come before the file is read.
  ProfilerStop();
  std::ifstream in(file, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  std::error_code ec;
  // The error_code form does not throw, so a failed removal still lets the profile be sent.
  std::filesystem::remove(file, ec);
  res.set(http::field::content_disposition, "attachment; filename=\"profile\"");
  Text(res, http::status::ok, ss.str(), "application/octet-stream");
}

void HeapProfile(HttpResponse& res) {
  if (!IsHeapProfilerRunning()) {
    Text(res, http::status::not_found, "the heap profiler is not running\n");
    return;
  }
  char* profile = GetHeapProfile();
  std::string body = profile != nullptr ? profile : "";
  // GetHeapProfile hands over a malloc'd string that the caller frees; the text has been copied by
  // now, and freeing null does nothing.
  std::free(profile);
  Text(res, http::status::ok, std::move(body));
}

// The kernel separates the arguments with null bytes, which go out unchanged.
void Cmdline(HttpResponse& res) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  Text(res, http::status::ok, ss.str());
}

void Index(HttpResponse& res) {
  Text(res, http::status::ok,
       "<html><head><title>/debug/pprof/</title></head><body>\n"
       "/debug/pprof/<br>\n<br>\nProfiles:<br>\n<table>\n"
       "<tr><td><a href=\"cmdline\">cmdline</a></td><td>The command line of this program</td></tr>\n"
       "<tr><td><a href=\"heap\">heap</a></td><td>A sampling of memory allocations of live objects</td></tr>\n"
       "<tr><td><a href=\"profile?seconds=30\">profile</a></td><td>CPU profile; seconds= sets its length</td></tr>\n"
       "</table>\n</body></html>\n",
       "text/html; charset=utf-8");
}

}  // namespace

// Later calls do nothing, and a profiler that is already running is left as it is.
void StartHeapProfiler() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!IsHeapProfilerRunning()) HeapProfilerStart(TempPath("heap").c_str());
  });
}

void ServePprof(const HttpRequest& req, HttpResponse& res) {
  std::string_view path = TargetPath(ToStd(req.target()));
  // Drops the 12 characters of the prefix, so "/debug/pprof/heap" leaves "/heap"; the min keeps
  // substr from throwing on a shorter path.
  std::string_view name = path.substr(std::min(path.size(), std::string_view("/debug/pprof").size()));
  if (name == "" || name == "/") {
    Index(res);
  } else if (name == "/profile") {
    CpuProfile(req, res);
  } else if (name == "/heap") {
    HeapProfile(res);
  } else if (name == "/cmdline") {
    Cmdline(res);
  } else {
    NotFound(res);
  }
}

}  // namespace tarnix::apiserver
