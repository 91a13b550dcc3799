/*
 * Turns each request of the storage-location service into one call on services_ and the outcome
 * back into a tarnix message. Control enters through middleware::Unary, whose lambda does the work
 * and reads the context and request and fills the response by reference. A location sent by the
 * caller goes through convertTarnixBSLToVeleroBSL first, so one that does not convert never
 * reaches the service. Returned locations go through convertVeleroBSLToTarnixBSL, in Respond for a
 * single one and in a loop for a list.
 */
#include "pkg/apiserver/bff/backupstoragelocation_handler.h"

#include <string>

#include "api/enumutil/enumutil.h"
#include "pkg/apiserver/bff/convert/convert.h"
#include "pkg/apiserver/bff/handler_common.h"
#include "pkg/apiserver/middleware/unary.h"
#include "pkg/services/query/query.h"

namespace tarnix::bff {

namespace {

namespace v1 = ::tarnix::io::api::velero::v1alpha1;

// Leaves res untouched on an error. Create and update share it with get, so they too answer with
// the object the service returned, not with an echo of the request.
grpc::Status Respond(const StatusOr<velero::BackupStorageLocation>& location, v1::BackupStorageLocation* res) {
  if (!location.ok()) return location.status();
  *res = convertVeleroBSLToTarnixBSL(*location);
  return grpc::Status::OK;
}

}  // namespace

BackupStorageLocationHandler::BackupStorageLocationHandler(
    std::shared_ptr<services::backupstoragelocation::Service> services)
    : services_(std::move(services)) {}

std::unique_ptr<BackupStorageLocationHandler> NewBackupStorageLocationHandler(
    engine::InstanceManagerInterface& manager, std::shared_ptr<const engine::VorlanClient> client) {
  return std::make_unique<BackupStorageLocationHandler>(services::backupstoragelocation::New(manager, client));
}

grpc::Status BackupStorageLocationHandler::ListBackupStorageLocations(const contextutil::Context& ctx,
                                                                      const v1::ListBackupStorageLocationsRequest& req,
                                                                      v1::ListBackupStorageLocationsResponse* res) {
  return middleware::Unary(ctx, [&]() -> grpc::Status {
    // The enumerations for sorting are passed on as their declared names, because the page options
    // take texts.
    services::query::QueryPage page = services::query::NewPage({
        services::query::CommonPageOpts(req.page(), req.page_size(), enumutil::EnumName(req.sort_by()),
                                        enumutil::EnumName(req.sort_dir())),
        services::query::WithName(req.fuzzy_name()),
    });
    // The service gets the page by address, and SetPagination reads the same page afterwards, so
    // the two calls must keep this order.
    TARNIX_ASSIGN_OR_RETURN(auto&& locations, services_->ListBackupStorageLocations(ctx, req.cluster(), &page));
    for (const auto& location : locations.items) {
      *res->add_items() = convertVeleroBSLToTarnixBSL(location);
    }
    // The totals come from the page, not from the items: with two matches and a page size of 1 the
    // answer has one item but a total of 2.
    SetPagination(page, res->mutable_pagination());
    return grpc::Status::OK;
  });
}

grpc::Status BackupStorageLocationHandler::ListBackupStorageLocationsWithIdenticalBackend(
    const contextutil::Context& ctx, const v1::ListBackupStorageLocationsWithIdenticalBackendRequest& req,
    v1::ListBackupStorageLocationsWithIdenticalBackendResponse* res) {
  return middleware::Unary(ctx, [&]() -> grpc::Status {
    TARNIX_ASSIGN_OR_RETURN(auto&& clusters,
                            services_->ListBackupStorageLocationsWithIdenticalBackend(ctx, req.cluster()));
    // Each name is moved into the response; clusters is not read again after this loop.
    for (auto& name : clusters) res->add_cluster_name(std::move(name));
    return grpc::Status::OK;
  });
}

grpc::Status BackupStorageLocationHandler::GetBackupStorageLocation(const contextutil::Context& ctx,
                                                                    const v1::GetBackupStorageLocationRequest& req,
                                                                    v1::BackupStorageLocation* res) {
  return middleware::Unary(ctx, [&]() -> grpc::Status {
    return Respond(services_->GetBackupStorageLocation(ctx, req.cluster(), req.name()), res);
  });
}

grpc::Status BackupStorageLocationHandler::CreateBackupStorageLocation(
    const contextutil::Context& ctx, const v1::CreateBackupStorageLocationRequest& req,
    v1::BackupStorageLocation* res) {
  return middleware::Unary(ctx, [&]() -> grpc::Status {
    auto location =
        convertTarnixBSLToVeleroBSL(req.has_backup_storage_location() ? &req.backup_storage_location() : nullptr);
    if (!location.ok()) return location.status();
    return Respond(services_->CreateBackupStorageLocation(ctx, req.cluster(), std::move(location).value()), res);
  });
}

grpc::Status BackupStorageLocationHandler::UpdateBackupStorageLocation(
    const contextutil::Context& ctx, const v1::UpdateBackupStorageLocationRequest& req,
    v1::BackupStorageLocation* res) {
  return middleware::Unary(ctx, [&]() -> grpc::Status {
    auto location =
        convertTarnixBSLToVeleroBSL(req.has_backup_storage_location() ? &req.backup_storage_location() : nullptr);
    if (!location.ok()) return location.status();
    // Works on the converted metadata and so must follow the conversion, and it must precede the
    // move of location below. With "upd-loc" in the path and "someone-else" in the body it ends
    // the call here, before anything is written.
    TARNIX_RETURN_IF_ERROR(ResolveUpdateName(req.name(), location->metadata.name));
    return Respond(services_->UpdateBackupStorageLocation(ctx, req.cluster(), std::move(location).value()), res);
  });
}

grpc::Status BackupStorageLocationHandler::DeleteBackupStorageLocation(
    const contextutil::Context& ctx, const v1::DeleteBackupStorageLocationRequest& req, google::protobuf::Empty*) {
  // The service's status is the whole answer; the Empty response stays unnamed because there is
  // nothing to fill in.
  return middleware::Unary(
      ctx, [&]() -> grpc::Status { return services_->DeleteBackupStorageLocation(ctx, req.cluster(), req.name()); });
}

}  // namespace tarnix::bff
