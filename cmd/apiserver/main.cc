// tarnix-apiserver: the backup-management API server.
#include <cstdlib>
#include <iostream>

#include "cmd/apiserver/app/server.h"
#include "pkg/log/log.h"
#include "pkg/util/net/http.h"

int main(int argc, char** argv) {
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
