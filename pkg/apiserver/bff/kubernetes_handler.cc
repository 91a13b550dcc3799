/*
 * Answers calls about clusters, namespaces, user roles, resources and volume snapshot classes by
 * handing them to the Kubernetes service and moving the results into the response message. Every
 * handler method runs its body as a lambda inside middleware::Unary, so an early return with an
 * error status ends up there. Two methods fan work out over the executor with a task group: the
 * tasks share one result under a mutex, and the group is waited for before that result is used.
 * Volume snapshot classes arrive one at a time through a callback, with the page passed along by
 * pointer and read once the listing is done.
 */
#include "pkg/apiserver/bff/kubernetes_handler.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/enumutil/enumutil.h"
#include "pkg/apiserver/bff/convert/convert.h"
#include "pkg/apiserver/bff/handler_common.h"
#include "pkg/apiserver/middleware/unary.h"
#include "pkg/kube/labels.h"
#include "pkg/log/log.h"
#include "pkg/services/query/query.h"
#include "pkg/util/helper/convert.h"
#include "pkg/velero/json.h"
#include "pkg/velero/types.h"

namespace tarnix::bff {
namespace {

namespace tarnixcore = ::tarnix::io::api::core::v1alpha1;
namespace k8s = ::tarnix::services::kubernetes;

// The typed form of an unstructured list of volume snapshot classes.
struct VolumeSnapshotClassList {
  std::vector<velero::VolumeSnapshotClass> items;
};

// Found by nlohmann::json through argument-dependent lookup, so the name and signature must stay
// as they are. A missing or null "items" leaves the list empty and is no error; an "items" of
// another shape throws from get.
void from_json(const nlohmann::json& j, VolumeSnapshotClassList& list) {
  auto items = j.find("items");
  if (items == j.end() || items->is_null()) return;
  list.items = items->get<std::vector<velero::VolumeSnapshotClass>>();
}

// The name of an unstructured object ("" when it has none).
std::string NameOf(const nlohmann::json& object) {
  if (!object.is_object()) return "";
  auto metadata = object.find("metadata");
  if (metadata == object.end() || !metadata->is_object()) return "";
  // The default covers only an absent name; a name that is present but not a string throws a type
  // error.
  return metadata->value("name", "");
}

// Only a condition of type "Running" with the exact text "True" counts, so a cluster that reports
// "Unknown", or has no conditions yet, is taken as not running.
bool isRunning(const vorlanclusters::Cluster& cluster) {
  for (const auto& condition : cluster.status().conditions()) {
    if (condition.type() == "Running" && condition.status() == "True") return true;
  }
  return false;
}

// One error of several texts: the distinct texts in the order given, "[a, b]"; a single one alone.
grpc::Status aggregate(const std::vector<std::string>& texts) {
  std::vector<std::string> distinct;
  for (const auto& text : texts) {
    // A linear search keeps the order of first appearance, which a set would lose: "x", "y", "x"
    // gives "[x, y]", and "x", "x" gives plain "x". No texts at all would give "[]", so callers
    // check for emptiness first.
    if (std::find(distinct.begin(), distinct.end(), text) == distinct.end()) distinct.push_back(text);
  }
  if (distinct.size() == 1) return UnknownError(distinct.front());
  std::string joined = "[";
  for (size_t i = 0; i < distinct.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += distinct[i];
  }
  joined += "]";
  return UnknownError(std::move(joined));
}

}  // namespace

// The executor and the share come in as raw pointers and are used during requests, so both must
// outlive the handler. The share may be null; the executor is used without a check.
KubernetesHandler::KubernetesHandler(std::shared_ptr<services::kubernetes::Service> services, util::Executor* executor,
                                     engine::ClusterShare* share)
    : services_(std::move(services)), executor_(executor), share_(share) {}

std::unique_ptr<KubernetesHandler> NewKubernetesHandler(engine::InstanceManagerInterface& manager,
                                                        std::shared_ptr<const engine::VorlanClient> client,
                                                        util::Executor* executor, engine::ClusterShare* share) {
  return std::make_unique<KubernetesHandler>(k8s::New(manager, std::move(client)), executor, share);
}

grpc::Status KubernetesHandler::ListNamespacesSummary(const contextutil::Context& ctx,
                                                      const tarnixcore::ListNamespacesSummaryRequest& req,
                                                      tarnixcore::ListNamespacesSummaryResponse* res) {
  return middleware::Unary(ctx, [&]() -> grpc::Status {
    TARNIX_ASSIGN_OR_RETURN(auto&& namespaces, services_->ListNamespaces(ctx, req.cluster()));
    // The list belongs to this call alone, so the names can be moved out of it; they keep the
    // order the service gave.
    for (auto& ns : namespaces.items) res->add_items(std::move(ns.metadata.name));
    return grpc::Status::OK;
  });
}

grpc::Status KubernetesHandler::ListTarnixClusters(const contextutil::Context& ctx,
                                                   const tarnixcluster::ListTarnixClustersRequest& req,
                                                   tarnixcluster::ListTarnixClustersResponse* res) {
  return middleware::Unary(ctx, [&]() -> grpc::Status {
    vorlanclusters::ListClustersRequest request;
    request.set_page(req.page());
    request.set_page_size(req.page_size());
    request.set_sort_by(services::query::VorlanSortBy(req.sort_by()));
    request.set_sort_dir(services::query::VorlanSortDir(req.sort_dir()));
    TARNIX_ASSIGN_OR_RETURN(auto&& clusters, services_->ListClusters(ctx, request));

    std::mutex mu;  // guards res->items while the probes run
    // Declared last: leaving this scope waits for every task started, whatever the way out.
    util::TaskGroup probes(executor_, kFanOutWorkers);
    for (const auto& cluster : clusters.items()) {
      // The pointer is captured by value because the loop variable is gone by the time a task
      // runs. What it points to stays valid, since clusters is declared before the task group and
      // so outlives it.
      probes.Spawn([&, cluster = &cluster] {
        const std::string& name = cluster->metadata().name();
        const bool running = isRunning(*cluster);
        k8s::VeleroInstallation velero;
        // A cluster that is not running is not asked about Velero, and takes no slot. Without a
        // share the slot is a default one that counts as ok, so the probe goes ahead unlimited.
        if (running) {
          // A cluster whose share is used up counts as one whose client could not be had.
          StatusOr<engine::ClusterShare::Slot> slot =
              share_ != nullptr ? share_->Take(name)
                                : StatusOr<engine::ClusterShare::Slot>(engine::ClusterShare::Slot());
          // The slot lives until the end of this block: it is held for the whole probe and given
          // up before the description is built.
          velero = slot.ok() ? services_->IsVeleroInstalled(ctx, name) : k8s::VeleroInstallation{false, slot.status()};
        }
        tarnixcluster::ClusterDescription description;
        description.set_cluster_name(name);
        description.set_velero_installed(velero.installed);
        description.set_running(running);
        // A failed probe is recorded on its own cluster's entry and does not fail the call, so one
        // unreachable cluster cannot hide the others.
        if (!velero.error.ok()) {
          TLOG_ERROR << "failed to detect if cluster " << name
                     << " has installed velero, err: " << velero.error.error_message();
          description.set_error(velero.error.error_message());
        }
        // Taken only for the append, because a repeated field cannot be added to from several
        // threads at once. Holding it during the probe would make the probes run one after
        // another.
        std::lock_guard<std::mutex> lock(mu);
        *res->add_items() = std::move(description);
      });
    }
    // The tasks write into res, so the call must not return before the last one is done.
    probes.Wait();
    return grpc::Status::OK;
  });
}

grpc::Status KubernetesHandler::ListVolumeSnapshotClasses(const contextutil::Context& ctx,
                                                          const tarnixstorage::ListVolumeSnapshotClassesRequest& req,
                                                          tarnixstorage::ListVolumeSnapshotClassesResponse* res) {
  return middleware::Unary(ctx, [&]() -> grpc::Status {
    // The list goes through the ingress, which carries no credentials: vorlan judges the caller first.
    TARNIX_RETURN_IF_ERROR(services_->CheckVolumeSnapshotClassAccess(ctx, req.cluster()));
    services::query::QueryPage page = services::query::NewPage({services::query::CommonPageOpts(
        req.page(), req.page_size(), enumutil::EnumName(req.sort_by()), enumutil::EnumName(req.sort_dir()))});
    // Each class is converted as it is read: the list never stands whole, in any form.
    auto rest = services_->ListCustomResources(
        ctx, req.cluster(), "", k8s::kSnapshotGroup, k8s::kSnapshotVersion, k8s::kVolumeSnapshotClassResource, &page,
        [res](nlohmann::json& item, std::size_t index, const nlohmann::json& list) {
          // A fresh record for each item, so that no field of one class carries over into the
          // next.
          velero::VolumeSnapshotClass record;
          TARNIX_RETURN_IF_ERROR(util::helper::ConvertListItem(item, index, list, &record));
          *res->add_items() = convertVSCToTarnixVSC(record);
          return grpc::Status::OK;
        });
    if (!rest.ok()) return rest.status();
    // The items were handled in the callback; this checks that what remains of the list still
    // converts to the typed form. A failure here fails the call even though res already holds
    // classes.
    TARNIX_RETURN_IF_ERROR(util::helper::ConvertListRest<VolumeSnapshotClassList>(*rest));
    // Must come after the listing, which receives the page by pointer; the total and the page
    // count are read from it here.
    SetPagination(page, res->mutable_pagination());
    return grpc::Status::OK;
  });
}

grpc::Status KubernetesHandler::EnableVolumeSnapshotClass(const contextutil::Context& ctx,
                                                          const tarnixstorage::EnableVolumeSnapshotClassRequest& req,
                                                          tarnixstorage::VolumeSnapshotClass* res) {
  return middleware::Unary(ctx, [&]() -> grpc::Status {
    const std::string& cluster = req.cluster();
    const std::string& name = req.name();
    // The class to enable must exist before any other is turned off; otherwise a mistyped name
    // would leave the cluster without a class for Velero.
    TARNIX_RETURN_IF_ERROR(services_->GetVolumeSnapshotClass(ctx, cluster, name).status());

    kube::LabelSelector labelled;
    // "Exists" matches on the label key whatever its value, which is why the list of values is
    // empty.
    labelled.matchExpressions.push_back({k8s::kVolumeSnapshotClassLabel, "Exists", {}});
    services::query::QueryPage page = services::query::NewPage(
        {services::query::CommonPageOpts(1, -1, "", ""), services::query::WithLabelSelector(labelled)});
    std::vector<std::string> others;
    auto listed = services_->ListCustomResources(
        ctx, cluster, "", k8s::kSnapshotGroup, k8s::kSnapshotVersion, k8s::kVolumeSnapshotClassResource, &page,
        [&](nlohmann::json& item, std::size_t, const nlohmann::json&) {
          std::string other = NameOf(item);
          // The class to enable is left out, so it is not turned off on the way. With "a" and "b"
          // labelled and "b" requested, only "a" goes into others. The names are gathered first
          // and changed later, so nothing is modified while the list is still being read.
          if (other != name) others.push_back(std::move(other));
          return grpc::Status::OK;
        });
    if (!listed.ok()) return listed.status();

    std::mutex mu;
    std::vector<std::string> errors;  // guarded by mu
    {
      // Leaving this scope waits for every task started, whatever the way out.
      util::TaskGroup disables(executor_, kFanOutWorkers);
      for (const auto& other : others) {
        // Each task holds a pointer into others, so that vector must not grow or shrink until the
        // group has finished.
        disables.Spawn([&, other = &other] {
          grpc::Status disabled = services_->DisableVolumeSnapshotClass(ctx, cluster, *other);
          if (disabled.ok()) return;
          std::lock_guard<std::mutex> lock(mu);
          errors.push_back(disabled.error_message());
        });
      }
      disables.Wait();
    }
    // The group has finished, so errors can be read without the lock. One failed disable ends the
    // call here: the requested class is not enabled beside one that could not be turned off.
    // Disables that did succeed stay in effect.
    if (!errors.empty()) return aggregate(errors);

    TARNIX_ASSIGN_OR_RETURN(auto&& enabled, services_->EnableVolumeSnapshotClass(ctx, cluster, name));
    // The class is already enabled at this point; an error from decoding concerns the reply only
    // and undoes nothing.
    TARNIX_ASSIGN_OR_RETURN(auto&& decoded, velero::DecodeJSON<velero::VolumeSnapshotClass>(enabled));
    *res = convertVSCToTarnixVSC(decoded);
    return grpc::Status::OK;
  });
}

grpc::Status KubernetesHandler::ListAllUserRoleSummary(const contextutil::Context& ctx,
                                                       const tarnixcluster::ListAllUserRoleSummaryRequest& req,
                                                       tarnixcluster::ListAllUserRoleSummaryResponse* res) {
  return middleware::Unary(ctx, [&]() -> grpc::Status {
    k8s::vorlanrbac::ListAllUserRoleSummaryRequest request;
    request.set_cluster(req.cluster());
    request.set_namespace_(req.namespace_());
    TARNIX_ASSIGN_OR_RETURN(auto&& summary, services_->ListAllUserRoleSummary(ctx, request));
    auto& items = *res->mutable_items();
    for (const auto& [user, roles] : summary.items()) {
      // Indexing creates the entry, so a user without any roles still appears in the response,
      // with an empty summary.
      tarnixcluster::RoleSummary& out = items[user];
      out.mutable_cluster_roles()->CopyFrom(roles.cluster_roles());
      auto& outRoles = *out.mutable_roles();
      for (const auto& [ns, names] : roles.roles()) {
        // The inner map goes from namespace to role names. A user with "edit" and "view" in
        // namespace "dev" gets the entry "dev" holding both names, while cluster roles stay in
        // their own field above.
        outRoles[ns].mutable_names()->CopyFrom(names.names());
      }
    }
    return grpc::Status::OK;
  });
}

grpc::Status KubernetesHandler::ListClusterPreferredResources(
    const contextutil::Context& ctx, const tarnixcluster::ListClusterPreferredResourcesRequest& req,
    tarnixcluster::ListClusterPreferredResourcesResponse* res) {
  return middleware::Unary(ctx, [&]() -> grpc::Status {
    vorlanclusters::ListClusterPreferredResourcesRequest request;
    request.set_cluster(req.cluster());
    request.set_namespaced(req.namespaced());
    TARNIX_ASSIGN_OR_RETURN(auto&& preferred, services_->ListClusterPreferredResources(ctx, request));
    // Each resource list is converted on its own and appended in the order received.
    for (const auto& list : preferred.resources()) {
      *res->add_resources() = convertResourceListTarnixResourceList(list);
    }
    return grpc::Status::OK;
  });
}

grpc::Status KubernetesHandler::CreateResource(const contextutil::Context& ctx,
                                               const tarnixcluster::CreateResourceRequest& req,
                                               tarnixcluster::CreateResourceResponse* res) {
  return middleware::Unary(ctx, [&]() -> grpc::Status {
    k8s::vorlanext::CreateResourceRequest request;
    request.set_cluster(req.cluster());
    request.set_namespace_(req.namespace_());
    // The request is const, so its data has to be copied.
    request.mutable_data()->CopyFrom(req.data());
    TARNIX_ASSIGN_OR_RETURN(auto&& created, services_->CreateResource(ctx, request));
    // The created object is local to this call, so its data is swapped into the response and not
    // copied; this needs both messages to use the same type for data.
    res->mutable_data()->Swap(created.mutable_data());
    return grpc::Status::OK;
  });
}

}  // namespace tarnix::bff
