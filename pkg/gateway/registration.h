// Registration of the tarnix services on the gateway.
//
// Each Register<Service>HandlerFromEndpoint dials the endpoint in plain text without waiting for
// the connection, registers the routes of the service's HTTP rules on mux (each at the front of its
// HTTP method's list, in method order) and closes the connection when root is cancelled; from then
// on calls through those routes fail with code 1 ("grpc: the client connection is closing"), while
// the routes stay registered. An error (an empty endpoint, a service or rule the gateway cannot
// serve) leaves mux unchanged.
//
// RegisterServiceHandlerInProcess registers routes that call the service's implementation in this
// process (see local_target.h), with the same behaviour once root is cancelled.
//
// All registration runs at start-up, before the mux serves, on one thread.
#pragma once

#include <grpcpp/support/status.h>

#include <memory>
#include <string>

#include "pkg/gateway/route.h"
#include "pkg/gateway/serve_mux.h"
#include "pkg/util/contextutil/root_context.h"

namespace tarnix::gateway {

grpc::Status RegisterScheduleHandlerFromEndpoint(contextutil::RootContext& root, ServeMux& mux,
                                                 const std::string& endpoint);
grpc::Status RegisterBackupHandlerFromEndpoint(contextutil::RootContext& root, ServeMux& mux,
                                               const std::string& endpoint);
grpc::Status RegisterRestoreHandlerFromEndpoint(contextutil::RootContext& root, ServeMux& mux,
                                                const std::string& endpoint);
grpc::Status RegisterBackupStorageLocationHandlerFromEndpoint(contextutil::RootContext& root, ServeMux& mux,
                                                              const std::string& endpoint);
grpc::Status RegisterKubernetesHandlerFromEndpoint(contextutil::RootContext& root, ServeMux& mux,
                                                   const std::string& endpoint);

// The same for any service of the generated descriptor pool, by full name
// ("tarnix.io.api.v1alpha1.Backup").
grpc::Status RegisterServiceHandlerFromEndpoint(const std::string& service_full_name, contextutil::RootContext& root,
                                                ServeMux& mux, const std::string& endpoint);
grpc::Status RegisterServiceHandlerInProcess(const std::string& service_full_name, contextutil::RootContext& root,
                                             ServeMux& mux, std::shared_ptr<LocalTarget> target);

}  // namespace tarnix::gateway
