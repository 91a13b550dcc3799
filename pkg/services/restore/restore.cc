/*
 * Serves the restore operations by handing each one to a single customresource::Family set up for
 * kRestores. What this code adds is the choice of resource and of the Velero types to decode into;
 * results and statuses are returned just as the family gives them.
 */
#include "pkg/services/restore/restore.h"

#include "pkg/velero/names.h"

namespace tarnix::services::restore {

// `client` has been moved from once client_ is set, so restores_ must read through client_. That
// works only while client_ is declared before restores_ in the class. The client must not be null,
// as it is dereferenced here.
Services::Services(std::shared_ptr<const engine::VorlanClient> client)
    : client_(std::move(client)),
      restores_(*client_->Apiextensions, customresource::kRestores, client_->timeouts.vorlan.total) {}

std::shared_ptr<Services> New(std::shared_ptr<const engine::VorlanClient> client) {
  return std::make_shared<Services>(std::move(client));
}

StatusOr<velero::Restore> Services::CreateRestore(const contextutil::Context& ctx, const std::string& cluster,
                                                  velero::Restore restore) {
  return restores_.Create(ctx, cluster, std::move(restore));
}

grpc::Status Services::DeleteRestore(const contextutil::Context& ctx, const std::string& cluster,
                                     const std::string& name) {
  return restores_.Delete(ctx, cluster, name);
}

StatusOr<velero::Restore> Services::GetRestore(const contextutil::Context& ctx, const std::string& cluster,
                                               const std::string& name) {
  return restores_.Get<velero::Restore>(ctx, cluster, name);
}

StatusOr<velero::RestoreList> Services::ListRestores(const contextutil::Context& ctx, const std::string& cluster,
                                                     query::QueryPage* page) {
  return restores_.List<velero::RestoreList>(ctx, cluster, page);
}

}  // namespace tarnix::services::restore
