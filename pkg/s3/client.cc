#include "pkg/s3/client.h"
namespace tarnix::s3 {
StatusOr<std::unique_ptr<Client>> Client::Create(ClientOptions) { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not implemented yet"); }
grpc::Status Client::HeadObject(const std::string&, const std::string&) const { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not implemented yet"); }
StatusOr<std::string> Client::PresignGetObject(const std::string&, const std::string&, std::chrono::seconds) const { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not implemented yet"); }
StatusOr<std::string> Client::PresignGetObjectAt(const std::string&, const std::string&, std::chrono::seconds, std::chrono::system_clock::time_point) const { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not implemented yet"); }
}  // namespace tarnix::s3
