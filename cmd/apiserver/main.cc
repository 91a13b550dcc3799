// tarnix-apiserver: the backup-management API server.
#include <cstdlib>
#include <iostream>

#include "absl/synchronization/mutex.h"
#include "cmd/apiserver/app/server.h"
#include "pkg/log/log.h"
#include "pkg/util/net/memory_release.h"

int main(int argc, char** argv) {
  // Abseil as packaged keeps a lock graph for every absl::Mutex (gRPC's included) to report cycles,
  // a debugging aid that costs every lock and unlock; the server does without it.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  // Free memory goes back to the system once the process goes quiet (tcmalloc keeps it otherwise).
  tarnix::util::net::StartMemoryReleaser();
  tarnix::log::RouteGrpcLogs();
  tarnix::log::StartFlushDaemon();

  auto cmd = tarnix::app::NewAPIServerCommand();
  grpc::Status status = tarnix::app::Execute(*cmd, argc, argv);
  if (!status.ok()) {
    std::cerr << "Error: " << status.error_message() << std::endl;
    TLOG_INFO << status.error_message();
    tarnix::log::Flush();
    std::_Exit(1);
  }
  tarnix::log::Flush();
  std::cout.flush();
  std::_Exit(0);
}
