// Registration of the tarnix services on the gateway.
//
// RegisterServiceHandlerInProcess registers on mux the routes of the service's HTTP rules (each at
// the front of its HTTP method's list, in method order), whose calls go to the service's
// implementation in this process (see local_target.h), and closes the target when root is
// cancelled; from then on calls through those routes fail with code 1 ("grpc: the client
// connection is closing"), while the routes stay registered. An error (a service or rule the
// gateway cannot serve, a method the target does not serve) leaves mux unchanged.
//
// All registration runs at start-up, before the mux is built, on one thread.
#pragma once

#include <grpcpp/support/status.h>

#include <memory>
#include <string>

#include "pkg/gateway/local_target.h"
#include "pkg/gateway/serve_mux.h"
#include "pkg/util/contextutil/root_context.h"

namespace tarnix::gateway {

// service_full_name: a service of the generated descriptor pool ("tarnix.io.api.v1alpha1.Backup").
grpc::Status RegisterServiceHandlerInProcess(const std::string& service_full_name, contextutil::RootContext& root,
                                             ServeMux::Builder& mux, std::shared_ptr<LocalTarget> target);

}  // namespace tarnix::gateway
