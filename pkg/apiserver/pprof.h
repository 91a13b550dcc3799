// The profiling pages of debug mode, under "/debug/pprof": an index, a CPU profile
// ("/debug/pprof/profile?seconds=N", default 30, in gperftools' profile format), the heap profile
// ("/debug/pprof/heap", gperftools' heap profiler, started with debug mode) and the command line
// ("/debug/pprof/cmdline"). One CPU profile runs at a time; a second request meanwhile gets 409.
#pragma once

#include <string_view>

#include "pkg/apiserver/http_server.h"

namespace tarnix::apiserver {

// Starts the heap profiler (debug mode only; once per process).
void StartHeapProfiler();

// Answers a request under "/debug/pprof". Thread-safe; a CPU profile blocks its connection for its
// duration.
void ServePprof(const HttpRequest& req, HttpResponse& res);

}  // namespace tarnix::apiserver
