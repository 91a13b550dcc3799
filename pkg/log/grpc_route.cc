// The gRPC library's own logger writes through the levelled logger, every line at info level.
#include <grpc/support/log.h>

#include "pkg/log/log.h"

namespace tarnix::log {
namespace {

void GrpcLogFunction(gpr_log_func_args* args) {
  Write(Severity::kInfo, args->file != nullptr ? args->file : "grpc", args->line,
        args->message != nullptr ? args->message : "");
}

}  // namespace

void RouteGrpcLogs() { gpr_set_log_function(GrpcLogFunction); }

}  // namespace tarnix::log
