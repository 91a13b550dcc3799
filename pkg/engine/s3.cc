#include "pkg/engine/s3.h"
namespace tarnix::engine {
StatusOr<std::unique_ptr<S3Client>> NewS3Client(const S3Config&) { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not implemented yet"); }
}  // namespace tarnix::engine
