/*
 * Looks up a generated service by name, puts its HTTP routes on the mux and ties the life of the
 * local target to the root context.
 */
#include "pkg/gateway/registration.h"

#include <google/protobuf/descriptor.h>

#include "pkg/gateway/route.h"
#include "pkg/util/statusor.h"

namespace tarnix::gateway {
namespace {

StatusOr<const google::protobuf::ServiceDescriptor*> FindService(const std::string& full_name) {
  const auto* service = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(full_name);
  if (service == nullptr) return InternalError("service " + full_name + " is not linked into this program");
  return service;
}

}  // namespace

grpc::Status RegisterServiceHandlerInProcess(const std::string& service_full_name, contextutil::RootContext& root,
                                             ServeMux::Builder& mux, std::shared_ptr<LocalTarget> target) {
  TARNIX_ASSIGN_OR_RETURN(const google::protobuf::ServiceDescriptor* service, FindService(service_full_name));
  TARNIX_RETURN_IF_ERROR(RegisterServiceRoutes(mux, service, std::shared_ptr<const LocalTarget>(target)));
  // Hooked up last, so a failed registration leaves no callback on root. The lambda's own
  // reference keeps target alive until the callback is gone.
  root.OnCancel([target] { target->Close(); });
  return grpc::Status::OK;
}

}  // namespace tarnix::gateway
