#include "pkg/engine/vorlan_client.h"
namespace tarnix::engine {
StatusOr<std::shared_ptr<VorlanClient>> New(contextutil::RootContext&, const std::string&, const grpc::ChannelArguments&) { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not implemented yet"); }
}  // namespace tarnix::engine
