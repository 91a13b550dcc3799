/*
 * Serves the restore calls by turning API messages into velero objects, calling the restore
 * service and converting the result back. Each method runs its body inside middleware::Unary and
 * returns early when a service call or conversion fails. Listing and getting also collect links to
 * results and logs in a LinkBatch, which is run once the response messages exist because it writes
 * into their fields.
 */
#include "pkg/apiserver/bff/restore_handler.h"

#include <utility>

#include "api/enumutil/enumutil.h"
#include "pkg/apiserver/bff/convert/convert.h"
#include "pkg/apiserver/bff/handler_common.h"
#include "pkg/apiserver/middleware/unary.h"
#include "pkg/services/query/query.h"
#include "pkg/services/s3link/s3link.h"

namespace tarnix::bff {

namespace tarnixv1 = ::tarnix::io::api::velero::v1alpha1;
using services::s3link::LinkBatch;
using services::s3link::LinkContext;
using services::s3link::LinkContexts;
using services::s3link::LinkWork;

namespace {

// Queues the results and log links of a converted restore that has a status.
void setRestoreLinks(LinkBatch& batch, const LinkContext& link, const std::string& name, tarnixv1::Restore& restore) {
  // Checks for a status first because mutable_status() would create one and make an unstarted
  // restore look as if it had one. With three restores, one lacking a status and all having a base
  // URL, four links are queued.
  if (!restore.has_status() || link.base_url.empty()) return;
  auto* status = restore.mutable_status();
  batch.Add(link, LinkBatch::Kind::kRestoreResults, name, status->mutable_results_url());
  batch.Add(link, LinkBatch::Kind::kRestoreLog, name, status->mutable_log_url());
}

}  // namespace

// The executor is a raw pointer handed to each LinkBatch, so it must stay valid while the handler
// serves list and get calls.
RestoreHandler::RestoreHandler(std::shared_ptr<services::restore::Service> services,
                               std::shared_ptr<services::backupstoragelocation::Service> backupStorageLocationService,
                               std::shared_ptr<services::backup::Service> backupServices,
                               std::shared_ptr<services::kubernetes::Service> kubernetesServices,
                               util::Executor* executor)
    : services_(std::move(services)),
      backupStorageLocationService_(std::move(backupStorageLocationService)),
      backupServices_(std::move(backupServices)),
      kubernetesServices_(std::move(kubernetesServices)),
      executor_(executor) {}

grpc::Status RestoreHandler::ListRestores(const contextutil::Context& ctx, const tarnixv1::ListRestoresRequest& req,
                                          tarnixv1::ListRestoresResponse* res) {
  return middleware::Unary(ctx, [&]() -> grpc::Status {
    services::query::QueryPage page = services::query::NewPage({
        services::query::CommonPageOpts(req.page(), req.page_size(), enumutil::EnumName(req.sort_by()),
                                        enumutil::EnumName(req.sort_dir())),
        services::query::WithName(req.fuzzy_name()),
    });

    // The page goes in by pointer and is read again by SetPagination, which therefore has to
    // follow this call.
    TARNIX_ASSIGN_OR_RETURN(velero::RestoreList && list, services_->ListRestores(ctx, req.cluster(), &page));

    // Declared before the contexts and the batch built from it, so it is destroyed after them.
    const LinkWork work(ctx);
    LinkContexts links(work, req.cluster(), *backupStorageLocationService_, *kubernetesServices_,
                       backupServices_.get());
    LinkBatch batch(work, executor_, kubernetesServices_->OutboundTimeouts().s3.total);
    res->mutable_items()->Reserve(static_cast<int>(list.items.size()));
    for (velero::Restore& item : list.items) {
      // Must come before the conversion, which moves from item; for the same reason the name below
      // is read from the converted message.
      const LinkContext& link = links.ForBackup(item.spec.backupName);
      tarnixv1::Restore* added = res->add_items();
      convertVeleroRestoreToTarnixRestore(std::move(item), added);
      setRestoreLinks(batch, link, added->metadata().name(), *added);
    }
    // Runs after the loop, when every link is queued. The queued string pointers stay valid as
    // items are added, because a repeated message field does not relocate its elements.
    batch.Run();
    SetPagination(page, res->mutable_pagination());
    return grpc::Status::OK;
  });
}

grpc::Status RestoreHandler::GetRestore(const contextutil::Context& ctx, const tarnixv1::GetRestoreRequest& req,
                                        tarnixv1::Restore* res) {
  return middleware::Unary(ctx, [&]() -> grpc::Status {
    TARNIX_ASSIGN_OR_RETURN(velero::Restore && item, services_->GetRestore(ctx, req.cluster(), req.name()));
    *res = convertVeleroRestoreToTarnixRestore(item);
    const LinkWork work(ctx);
    LinkContexts links(work, req.cluster(), *backupStorageLocationService_, *kubernetesServices_,
                       backupServices_.get());
    LinkBatch batch(work, executor_, kubernetesServices_->OutboundTimeouts().s3.total);
    // The conversion above copies from item, so its names are still usable. It also has to come
    // first, as the batch receives pointers into *res.
    setRestoreLinks(batch, links.ForBackup(item.spec.backupName), item.metadata.name, *res);
    batch.Run();
    return grpc::Status::OK;
  });
}

grpc::Status RestoreHandler::CreateRestore(const contextutil::Context& ctx, const tarnixv1::CreateRestoreRequest& req,
                                           tarnixv1::Restore* res) {
  return middleware::Unary(ctx, [&]() -> grpc::Status {
    StatusOr<velero::Restore> object =
        convertTarnixRestoreToVeleroRestore(req.has_restore() ? &req.restore() : nullptr);
    // The object may be dereferenced only after this check.
    if (!object.ok()) return object.status();
    TARNIX_ASSIGN_OR_RETURN(velero::Restore && created,
                            services_->CreateRestore(ctx, req.cluster(), std::move(*object)));
    *res = convertVeleroRestoreToTarnixRestore(created);
    return grpc::Status::OK;
  });
}

grpc::Status RestoreHandler::DeleteRestore(const contextutil::Context& ctx, const tarnixv1::DeleteRestoreRequest& req,
                                           ::google::protobuf::Empty*) {
  return middleware::Unary(ctx,
                           [&]() -> grpc::Status { return services_->DeleteRestore(ctx, req.cluster(), req.name()); });
}

std::unique_ptr<RestoreHandler> NewRestoreHandler(engine::InstanceManagerInterface& manager,
                                                  std::shared_ptr<const engine::VorlanClient> client,
                                                  util::Executor* executor) {
  // All four services get the same client; the manager goes just to the storage location and
  // Kubernetes services.
  return std::make_unique<RestoreHandler>(
      services::restore::New(client), services::backupstoragelocation::New(manager, client),
      services::backup::New(client), services::kubernetes::New(manager, client), executor);
}

}  // namespace tarnix::bff
