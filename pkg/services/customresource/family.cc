/*
 * Carries out the vorlan calls behind Family, with objects passing through as JSON text. Each
 * operation fills a request with the cluster and the fixed group, version and resource, then runs
 * it through Call, which sets up the context and time limit. The typed templates in the header
 * build on these text calls, adding the encoding, decoding and merging. Nothing is cached between
 * calls, and the members are set once in the constructor.
 */
#include "pkg/services/customresource/family.h"

#include <grpcpp/client_context.h>

#include "pkg/engine/vorlan_client.h"

namespace tarnix::services::customresource {

namespace {

// A template because the request messages are unrelated generated types that merely share these
// setters. Name and data are left to the caller, since not every request has them.
template <typename Request>
void Address(Request& request, const kube::GroupVersionResource& gvr, const std::string& cluster) {
  request.set_cluster(cluster);
  request.set_group(gvr.group);
  request.set_version(gvr.version);
  request.set_namespace_(velero::kNamespace);
  request.set_resource(gvr.resource);
}

// The response's `data` text of a call that succeeded.
template <typename Response>
StatusOr<std::string> DataOf(const grpc::Status& status, Response& response) {
  if (!status.ok()) return status;
  // The response is a local of the calling operation and is not read again, so its text is moved
  // out rather than copied.
  return std::move(*response.mutable_data());
}

}  // namespace

// The apiVersion of the core group has no slash: an empty group with version "v1" gives "v1",
// while group "velero.io" gives "velero.io/v1".
Family::Family(ApiextensionsStub& stub, const ResourceType& type, std::chrono::milliseconds vorlan_limit)
    : stub_(stub),
      gvr_{type.group, type.version, type.resource},
      kind_(type.kind),
      api_version_(*type.group == '\0' ? std::string(type.version) : std::string(type.group) + "/" + type.version),
      vorlan_limit_(vorlan_limit) {}

std::string Family::CannotRead(const std::string& cluster, const std::string& name) const {
  std::string out = "cannot read the " + kind_;
  if (!name.empty()) out += " \"" + std::string(velero::kNamespace) + "/" + name + "\"";
  return out + " of cluster \"" + cluster + "\"";
}

StatusOr<nlohmann::json> Family::ParseData(const std::string& text, const std::string& cluster,
                                           const std::string& name) const {
  StatusOr<nlohmann::json> parsed = velero::ParseJSONObject(text);
  if (!parsed.ok()) return WrapError(parsed.status(), CannotRead(cluster, name));
  return parsed;
}

// Writes compact JSON. With the library's default handler, a string holding invalid UTF-8 would
// make dump throw; the replace handler puts U+FFFD in its place instead.
std::string Family::Dump(const nlohmann::json& json) {
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// This template can be defined here because only this file instantiates it; a use from a header
// template would fail to link.
template <typename Invoke>
grpc::Status Family::Call(const contextutil::Context& ctx, Invoke invoke) const {
  // gRPC does not allow a ClientContext to be used for a second call, so each call gets its own.
  // `outbound` is a named local so that it lives until the blocking invoke has returned.
  grpc::ClientContext call;
  engine::OutboundCall outbound = engine::PrepareCall(ctx, call, vorlan_limit_);
  return invoke(&call);
}

StatusOr<std::string> Family::CreateText(const contextutil::Context& ctx, const std::string& cluster,
                                         const std::string& data) const {
  apiext::CreateCustomResourceRequest request;
  Address(request, gvr_, cluster);
  request.set_data(data);
  apiext::CreateCustomResourceResponse response;
  // DataOf takes the response by reference and reads it only in its body, after Call has filled
  // it, so the evaluation order of the two arguments does not matter.
  return DataOf(
      Call(ctx, [&](grpc::ClientContext* call) { return stub_.CreateCustomResource(call, request, &response); }),
      response);
}

StatusOr<std::string> Family::GetText(const contextutil::Context& ctx, const std::string& cluster,
                                      const std::string& name) const {
  apiext::GetCustomResourceJSONRequest request;
  Address(request, gvr_, cluster);
  request.set_name(name);
  apiext::GetCustomResourceJSONResponse response;
  return DataOf(
      Call(ctx, [&](grpc::ClientContext* call) { return stub_.GetCustomResourceJSON(call, request, &response); }),
      response);
}

// `data` is sent as given; merging it with the stored object is the job of UpdateFrom.
StatusOr<std::string> Family::UpdateText(const contextutil::Context& ctx, const std::string& cluster,
                                         const std::string& name, const std::string& data) const {
  apiext::UpdateCustomResourceRequest request;
  Address(request, gvr_, cluster);
  request.set_name(name);
  request.set_data(data);
  apiext::UpdateCustomResourceResponse response;
  return DataOf(
      Call(ctx, [&](grpc::ClientContext* call) { return stub_.UpdateCustomResource(call, request, &response); }),
      response);
}

grpc::Status Family::Delete(const contextutil::Context& ctx, const std::string& cluster,
                            const std::string& name) const {
  apiext::DeleteCustomResourceRequest request;
  Address(request, gvr_, cluster);
  request.set_name(name);
  google::protobuf::Empty response;
  return Call(ctx, [&](grpc::ClientContext* call) { return stub_.DeleteCustomResource(call, request, &response); });
}

StatusOr<apiext::ListCustomResourcesResponse> Family::ListResponse(const contextutil::Context& ctx,
                                                                   const std::string& cluster,
                                                                   const query::QueryPage* page) const {
  apiext::ListCustomResourcesResponse response;
  grpc::Status status = ListInto(ctx, cluster, page, &response);
  if (!status.ok()) return status;
  return response;
}

// The caller owns `response`, which lets List pass a message allocated in its arena. A page that
// cannot be converted returns its error before any call is made.
grpc::Status Family::ListInto(const contextutil::Context& ctx, const std::string& cluster, const query::QueryPage* page,
                              apiext::ListCustomResourcesResponse* response) const {
  TARNIX_ASSIGN_OR_RETURN(
      auto request, query::ConvertRequest(cluster, velero::kNamespace, page, gvr_.group, gvr_.version, gvr_.resource));
  return Call(ctx, [&](grpc::ClientContext* call) { return stub_.ListCustomResources(call, request, response); });
}

}  // namespace tarnix::services::customresource
