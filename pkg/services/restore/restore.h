// The restore service: reads and writes Velero Restores in namespace "velero" of a member cluster,
// one call of the vorlan Apiextensions service each (the object travels as its JSON text).
//
// Layers: called by the request handlers; calls the list query encoding (pkg/services/query) and the vorlan
// client (pkg/engine) only.
//
// Errors: a vorlan status comes back unchanged; a response that does not decode gives code 2 with
// the decoder's text; a list query that cannot be encoded gives code 3 before any vorlan call.
//
// Thread safety: Services is immutable after New; every operation may run on many threads at once.
#pragma once

#include <memory>
#include <string>

#include <grpcpp/support/status.h>

#include "pkg/engine/vorlan_client.h"
#include "pkg/services/customresource/family.h"
#include "pkg/services/query/query.h"
#include "pkg/util/contextutil/context.h"
#include "pkg/util/statusor.h"
#include "pkg/velero/types.h"

namespace tarnix::services::restore {

class Service {
 public:
  virtual ~Service() = default;

  // Creates the restore (kind, apiVersion and namespace "velero" set here; generateName honoured).
  virtual StatusOr<velero::Restore> CreateRestore(const contextutil::Context& ctx, const std::string& cluster,
                                                  velero::Restore restore) = 0;
  virtual grpc::Status DeleteRestore(const contextutil::Context& ctx, const std::string& cluster,
                                     const std::string& name) = 0;
  // The stored restore; the cluster-name annotation is set to `cluster` when missing.
  virtual StatusOr<velero::Restore> GetRestore(const contextutil::Context& ctx, const std::string& cluster,
                                               const std::string& name) = 0;
  // One page (page may be null); undecodable items are skipped; totals from vorlan's pagination.
  virtual StatusOr<velero::RestoreList> ListRestores(const contextutil::Context& ctx, const std::string& cluster,
                                                     query::QueryPage* page) = 0;
};

class Services : public Service {
 public:
  explicit Services(std::shared_ptr<const engine::VorlanClient> client);

  StatusOr<velero::Restore> CreateRestore(const contextutil::Context& ctx, const std::string& cluster,
                                          velero::Restore restore) override;
  grpc::Status DeleteRestore(const contextutil::Context& ctx, const std::string& cluster,
                             const std::string& name) override;
  StatusOr<velero::Restore> GetRestore(const contextutil::Context& ctx, const std::string& cluster,
                                       const std::string& name) override;
  StatusOr<velero::RestoreList> ListRestores(const contextutil::Context& ctx, const std::string& cluster,
                                             query::QueryPage* page) override;

 private:
  std::shared_ptr<const engine::VorlanClient> client_;
  const customresource::Family restores_;
};

std::shared_ptr<Services> New(std::shared_ptr<const engine::VorlanClient> client);

}  // namespace tarnix::services::restore
