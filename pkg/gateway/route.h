// Routes of gRPC methods: the HTTP bindings that a method's google.api.http rule declares, how an
// HTTP request fills the method's request message, and the call that answers it: a direct call of
// the method's implementation in this process (LocalTarget), with the request's Context.
//
// Everything here is built once at registration and read-only afterwards.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/gateway/http_types.h"
#include "pkg/gateway/local_target.h"
#include "pkg/gateway/path_template.h"
#include "pkg/gateway/query.h"
#include "pkg/gateway/serve_mux.h"
#include "pkg/util/contextutil/context.h"
#include "pkg/util/statusor.h"

namespace tarnix::gateway {

// One HTTP binding of a method.
struct HttpBinding {
  std::string http_method;  // "GET", "POST", "PUT", "DELETE", "PATCH" or a custom kind
  PathTemplate pattern;
  std::string body;  // "" (no body), "*" (the whole request) or a top-level field name
};

// The bindings of a method's google.api.http rule, additional bindings after the main one; empty
// when the method has no rule. Refuses what the gateway does not serve (response_body, nested
// additional bindings, malformed templates) with a code 3 error naming the method.
StatusOr<std::vector<HttpBinding>> HttpBindingsOf(const google::protobuf::MethodDescriptor* method);

// One route: a binding of a unary method and the implementation its calls go to.
class MethodRoute {
 public:
  // Checks the binding against the method's request type (path variables and the body field must
  // name fields) and works out the query binding: the query is read when the binding has no "*"
  // body and the request has fields that neither the path nor the body sets; the query may not
  // set the path's and the body's fields. Calls go to target's invoker of the method (which must
  // exist, or this fails with code 13 naming the method).
  static StatusOr<std::shared_ptr<const MethodRoute>> Create(const google::protobuf::MethodDescriptor* method,
                                                             HttpBinding binding,
                                                             std::shared_ptr<const LocalTarget> target);

  // Fills request (an empty message of the method's request type) from req: body (on body routes;
  // empty body keeps the message), then path parameters (overriding the body; a missing one fails
  // with "missing parameter %s"), then the query (on query routes). Failures are code 3.
  grpc::Status Bind(const HttpRequest& req, const PathParams& params, google::protobuf::Message* request) const;

  // Answers req: annotates the call from the headers, binds, calls the method and writes the
  // response (200, proto3 JSON) or the error through ServeMux::WriteError. Once target is closed,
  // calls fail with code 1 "grpc: the client connection is closing".
  //
  // serving is the Context the HTTP server built when the request arrived: its arrival, its
  // deadline (the serving side's limit) and its Cancellation (which fires when the client goes
  // away). A local call gets that Context completed as a gRPC call would give it to the method:
  // the first "authorization" value of the annotated metadata, and the deadline of "Grpc-Timeout"
  // when it comes before the serving side's. As over gRPC, a deadline that has passed ends the call
  // with code 4 "Deadline Exceeded" (before the call, or after it when it returned late); the
  // Cancellation fires when the deadline passes. A serving Context without a Cancellation (or an
  // arrival) gets a fresh one (now).
  void Serve(const contextutil::Context& serving, const HttpRequest& req, HttpResponse& res, const PathParams& params,
             std::string_view peer) const;

  const HttpBinding& binding() const { return binding_; }

 private:
  MethodRoute() = default;

  std::string full_method_;  // "/package.Service/Method"
  HttpBinding binding_;
  std::vector<std::string> path_vars_;                 // the template's variables, in order
  std::vector<std::vector<std::string>> path_fields_;  // each of them split at "."
  const google::protobuf::FieldDescriptor* body_field_ = nullptr;
  std::optional<FieldPathFilter> query_filter_;
  const google::protobuf::Message* request_prototype_ = nullptr;
  const google::protobuf::Message* response_prototype_ = nullptr;
  std::shared_ptr<const LocalTarget> local_;
  Invoker invoker_;
};

// Builds the routes of every method of service that has an HTTP rule, calling the service's
// implementation in this process, then registers them on mux in method order (each at the front of
// its HTTP method's list). Nothing is registered when any route fails to build.
grpc::Status RegisterServiceRoutes(ServeMux::Builder& mux, const google::protobuf::ServiceDescriptor* service,
                                   std::shared_ptr<const LocalTarget> target);

}  // namespace tarnix::gateway
