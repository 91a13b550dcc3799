/*
 * Serves the backup calls by turning protobuf requests into velero objects, handing them to the
 * backup service and converting the results back. Each method runs its body inside
 * middleware::Unary, and a step that fails returns its status before the response is filled. The
 * two read calls also add a log URL, worked out from the backup's labels with the help of the
 * storage location and kubernetes services; create and update return the converted object without
 * that step. The handler keeps no state of a single request, only the services and the executor it
 * was built with.
 */
#include "pkg/apiserver/bff/backup_handler.h"

#include <utility>

#include "api/enumutil/enumutil.h"
#include "pkg/apiserver/bff/convert/convert.h"
#include "pkg/apiserver/bff/handler_common.h"
#include "pkg/apiserver/middleware/unary.h"
#include "pkg/services/query/query.h"
#include "pkg/services/s3link/s3link.h"
#include "pkg/velero/names.h"

namespace tarnix::bff {

namespace tarnixv1 = ::tarnix::io::api::velero::v1alpha1;
using services::s3link::LinkBatch;
using services::s3link::LinkContext;
using services::s3link::LinkContexts;
using services::s3link::LinkWork;

// The services are shared, but the executor is only borrowed and has to outlive the calls that use
// it.
BackupHandler::BackupHandler(std::shared_ptr<services::backup::Service> services,
                             std::shared_ptr<services::backupstoragelocation::Service> backupStorageLocationService,
                             std::shared_ptr<services::kubernetes::Service> kubernetesServices,
                             util::Executor* executor)
    : services_(std::move(services)),
      backupStorageLocationService_(std::move(backupStorageLocationService)),
      kubernetesServices_(std::move(kubernetesServices)),
      executor_(executor) {}

// Reads one page of backups, converts the items while collecting the links they need, then works
// the links out together in one batch, so that a long page does not wait for them one after
// another.
grpc::Status BackupHandler::ListBackups(const contextutil::Context& ctx, const tarnixv1::ListBackupsRequest& req,
                                        tarnixv1::ListBackupsResponse* res) {
  return middleware::Unary(ctx, [&]() -> grpc::Status {
    std::vector<services::query::PageOption> options = {
        services::query::CommonPageOpts(req.page(), req.page_size(), enumutil::EnumName(req.sort_by()),
                                        enumutil::EnumName(req.sort_dir())),
        services::query::WithName(req.fuzzy_name()),
    };
    // An empty schedule name means no filter; an empty label value would otherwise be used as the
    // selector.
    if (!req.schedule_name().empty()) {
      options.push_back(services::query::WithLabels({{velero::kScheduleNameLabel, req.schedule_name()}}));
    }
    // The page is handed to the service by address and read again for the pagination below, so
    // both must use this same object.
    services::query::QueryPage page = services::query::NewPage(options);

    TARNIX_ASSIGN_OR_RETURN(velero::BackupList && list, services_->ListBackups(ctx, req.cluster(), &page));

    // The items are read: from here on, links are worked out only while the answer can still be
    // given in time.
    const LinkWork work(ctx);
    LinkContexts links(work, req.cluster(), *backupStorageLocationService_, *kubernetesServices_);
    // The batch is given the S3 total timeout as its limit, along with the executor that its work
    // can run on.
    LinkBatch batch(work, executor_, kubernetesServices_->OutboundTimeouts().s3.total);
    res->mutable_items()->Reserve(static_cast<int>(list.items.size()));
    for (velero::Backup& item : list.items) {
      // The labels must be read here, before the item is moved into the conversion below.
      const LinkContext& link = links.ForBackupLabels(item.metadata.labels);
      tarnixv1::Backup* added = res->add_items();
      convertVeleroBackupToTarnixBackup(std::move(item), added);
      // Without the has_status check, mutable_status() would create an empty status on a backup
      // that has none. An empty base_url means there is no link to build, and log_url stays unset.
      if (added->has_status() && !link.base_url.empty()) {
        // The name is taken from the converted message because item has been moved from. The
        // pointer to log_url stays valid while later items are added, since a repeated message
        // field keeps its elements in place when it grows.
        batch.Add(link, LinkBatch::Kind::kBackupLog, added->metadata().name(),
                  added->mutable_status()->mutable_log_url());
      }
    }
    // Has to run before the lambda returns: the batch refers to work and links, which are locals,
    // and writes into the response.
    batch.Run();
    SetPagination(page, res->mutable_pagination());
    return grpc::Status::OK;
  });
}

// Handles one backup, so the link is worked out directly on this thread instead of through a
// batch.
grpc::Status BackupHandler::GetBackup(const contextutil::Context& ctx, const tarnixv1::GetBackupRequest& req,
                                      tarnixv1::Backup* res) {
  return middleware::Unary(ctx, [&]() -> grpc::Status {
    TARNIX_ASSIGN_OR_RETURN(velero::Backup && item, services_->GetBackup(ctx, req.cluster(), req.name()));
    const LinkWork work(ctx);
    LinkContexts links(work, req.cluster(), *backupStorageLocationService_, *kubernetesServices_);
    const LinkContext& link = links.ForBackupLabels(item.metadata.labels);
    *res = convertVeleroBackupToTarnixBackup(item);
    // The conversion here does not move item, so its name can still be used. No status is taken
    // from the link call, so a missing link does not turn a successful read into an error.
    if (res->has_status() && !link.base_url.empty()) {
      res->mutable_status()->set_log_url(services::s3link::getBackupLogURL(work.ctx(), link.client.get(), link.base_url,
                                                                           link.bucket, item.metadata.name));
    }
    return grpc::Status::OK;
  });
}

grpc::Status BackupHandler::CreateBackup(const contextutil::Context& ctx, const tarnixv1::CreateBackupRequest& req,
                                         tarnixv1::Backup* res) {
  return middleware::Unary(ctx, [&]() -> grpc::Status {
    // An unset backup is passed as null because req.backup() would return a default message, and
    // the converter could not tell a missing body from an empty one.
    TARNIX_ASSIGN_OR_RETURN(velero::Backup && object,
                            convertTarnixBackupToVeleroBackup(req.has_backup() ? &req.backup() : nullptr));
    // The answer is built from the object the service returns, not from the request, so it shows
    // what the service reported as created.
    TARNIX_ASSIGN_OR_RETURN(velero::Backup && created, services_->CreateBackup(ctx, req.cluster(), std::move(object)));
    *res = convertVeleroBackupToTarnixBackup(created);
    return grpc::Status::OK;
  });
}

grpc::Status BackupHandler::UpdateBackup(const contextutil::Context& ctx, const tarnixv1::UpdateBackupRequest& req,
                                         tarnixv1::Backup* res) {
  return middleware::Unary(ctx, [&]() -> grpc::Status {
    TARNIX_ASSIGN_OR_RETURN(velero::Backup && object,
                            convertTarnixBackupToVeleroBackup(req.has_backup() ? &req.backup() : nullptr));
    // The name of the request and the one in the body are settled before the service is called; an
    // error here leaves the cluster untouched. It must come before object is moved away.
    TARNIX_RETURN_IF_ERROR(ResolveUpdateName(req.name(), object.metadata.name));
    TARNIX_ASSIGN_OR_RETURN(velero::Backup && updated, services_->UpdateBackup(ctx, req.cluster(), std::move(object)));
    *res = convertVeleroBackupToTarnixBackup(updated);
    return grpc::Status::OK;
  });
}

grpc::Status BackupHandler::DeleteBackup(const contextutil::Context& ctx, const tarnixv1::DeleteBackupRequest& req,
                                         ::google::protobuf::Empty*) {
  // The service's status is the whole answer; the Empty response needs no filling.
  return middleware::Unary(ctx,
                           [&]() -> grpc::Status { return services_->DeleteBackup(ctx, req.cluster(), req.name()); });
}

// The three services hold the same vorlan client. The manager is passed on by reference, so it has
// to outlive the handler.
std::unique_ptr<BackupHandler> NewBackupHandler(engine::InstanceManagerInterface& manager,
                                                std::shared_ptr<const engine::VorlanClient> client,
                                                util::Executor* executor) {
  return std::make_unique<BackupHandler>(services::backup::New(client),
                                         services::backupstoragelocation::New(manager, client),
                                         services::kubernetes::New(manager, client), executor);
}

}  // namespace tarnix::bff
