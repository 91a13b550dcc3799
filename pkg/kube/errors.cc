#include "pkg/kube/errors.h"
namespace tarnix::kube {
grpc::Status ApiError(std::string_view, int, const std::string& message) { return grpc::Status(grpc::StatusCode::UNKNOWN, message); }
std::string ReasonOf(const grpc::Status&) { return ""; }
int HttpCodeOf(const grpc::Status&) { return 0; }
bool IsNotFound(const grpc::Status&) { return false; }
bool IsAlreadyExists(const grpc::Status&) { return false; }
bool IsConflict(const grpc::Status&) { return false; }
}  // namespace tarnix::kube
