// tarnix-apiserver: the backup-management API server.
#include <cstdlib>
#include <iostream>

#include "absl/synchronization/mutex.h"
#include "cmd/apiserver/app/server.h"
#include "pkg/log/log.h"
#include "pkg/util/net/http.h"

int main(int argc, char** argv) {
  // Abseil as packaged keeps a lock graph for every absl::Mutex (gRPC's included) to report cycles,
  // a debugging aid that costs every lock and unlock; the server does without it.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  // Large buffers (outbound answers, their JSON) go back to the system when freed.
  tarnix::util::net::KeepLargeBuffersOffTheHeap();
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
