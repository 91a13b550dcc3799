/*
 * Serves cluster queries over two routes: vorlan's own services, called through CallVorlan, and a
 * member cluster's API, through the client that the instance manager gives for a cluster name. On
 * top of these it judges whether Velero is installed and healthy, reads and patches volume
 * snapshot classes, and extracts S3 credentials from the secret that Velero's deployment mounts.
 * Calls run one after another and errors go back as statuses. The object keeps no results between
 * requests.
 */
#include "pkg/services/kubernetes/kubernetes.h"

#include <grpcpp/client_context.h>

#include <optional>
#include <string_view>
#include <utility>

#include "api/enumutil/enumutil.h"
#include "pkg/kube/errors.h"
#include "pkg/log/log.h"
#include "pkg/services/query/list_options.h"
#include "pkg/util/helper/convert.h"
#include "pkg/velero/names.h"
#include "pkg/velero/types.h"
#include "vorlan.io/api/core/v1alpha1/namespace.pb.h"

namespace tarnix::services::kubernetes {
namespace {

namespace vorlancore = ::vorlan::io::api::core::v1alpha1;
using nlohmann::json;

// One unary vorlan call made for the request (its authorization and deadline go along): the
// answer, or vorlan's status unchanged. `call` is invoked as call(ClientContext*, Response*).
template <typename Response, typename Call>
StatusOr<Response> CallVorlan(const engine::VorlanClient& client, const contextutil::Context& ctx, Call&& call) {
  // A ClientContext serves one call only, so it is made afresh here. `outbound` stays in scope
  // until the call has returned.
  grpc::ClientContext context;
  engine::OutboundCall outbound = client.PrepareCall(ctx, context);
  Response response;
  grpc::Status status = call(&context, &response);
  if (!status.ok()) return status;
  return response;
}

// The set includes "\r", so a value from a file with Windows line ends loses its trailing carriage
// return.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto begin = s.find_first_not_of(kSpace);
  // Only an empty or all-blank text gets here. Past this check a non-blank character exists, so
  // the search from the end cannot fail.
  if (begin == std::string_view::npos) return {};
  auto end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

// The value of a "key = value" line: what follows the first "=" (a value may hold "=" itself),
// trimmed; nothing when the line has no "=".
std::optional<std::string> LineValue(std::string_view line) {
  // Splitting at the first "=" keeps later ones: "key = ab=cd" gives "ab=cd". A line "key =" gives
  // an empty text, which differs from the nothing returned when there is no "=" at all.
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return std::string(TrimSpace(line.substr(eq + 1)));
}

// A deployment scaled to zero has 0 of 0 replicas ready and counts as not ready, which the first
// test ensures. 3 of 3 is ready, 2 of 3 is not.
bool DeploymentReady(const kube::Deployment& d) {
  return d.status.readyReplicas != 0 && d.status.readyReplicas == d.status.replicas;
}

// Compares with the number of nodes that should run the pod, so a daemon set that no node matches
// (0 of 0) is not ready either.
bool DaemonSetReady(const kube::DaemonSet& ds) {
  return ds.status.numberReady != 0 && ds.status.numberReady == ds.status.desiredNumberScheduled;
}

}  // namespace

Services::Services(engine::InstanceManagerInterface& manager, std::shared_ptr<const engine::VorlanClient> client)
    : kubernetesManager_(manager),
      client_(std::move(client)),
      backup_storage_locations_{velero::kGroup, velero::kVersion, velero::kBackupStorageLocationResource} {}

std::shared_ptr<Services> New(engine::InstanceManagerInterface& manager,
                              std::shared_ptr<const engine::VorlanClient> client) {
  return std::make_shared<Services>(manager, std::move(client));
}

// The lambda takes `auto` parameters because CallVorlan supplies the context and the response,
// whose type comes from the explicit template argument.
StatusOr<vorlanclusters::ListClustersResponse> Services::ListClusters(
    const contextutil::Context& ctx, const vorlanclusters::ListClustersRequest& request) {
  return CallVorlan<vorlanclusters::ListClustersResponse>(
      *client_, ctx, [&](auto* call, auto* res) { return client_->Cluster->ListClusters(call, request, res); });
}

StatusOr<vorlanclusters::ListClusterPreferredResourcesResponse> Services::ListClusterPreferredResources(
    const contextutil::Context& ctx, const vorlanclusters::ListClusterPreferredResourcesRequest& request) {
  return CallVorlan<vorlanclusters::ListClusterPreferredResourcesResponse>(*client_, ctx, [&](auto* call, auto* res) {
    return client_->Cluster->ListClusterPreferredResources(call, request, res);
  });
}

StatusOr<vorlanext::CreateResourceResponse> Services::CreateResource(const contextutil::Context& ctx,
                                                                     const vorlanext::CreateResourceRequest& request) {
  return CallVorlan<vorlanext::CreateResourceResponse>(
      *client_, ctx, [&](auto* call, auto* res) { return client_->Apiextensions->CreateResource(call, request, res); });
}

StatusOr<vorlanrbac::ListAllUserRoleSummaryResponse> Services::ListAllUserRoleSummary(
    const contextutil::Context& ctx, const vorlanrbac::ListAllUserRoleSummaryRequest& request) {
  return CallVorlan<vorlanrbac::ListAllUserRoleSummaryResponse>(
      *client_, ctx, [&](auto* call, auto* res) { return client_->Rbac->ListAllUserRoleSummary(call, request, res); });
}

// Builds namespace objects from vorlan's summary. Only the name and the phase are filled in;
// labels, annotations and the other fields keep their defaults, so a caller that needs them must
// use GetNamespace.
StatusOr<kube::NamespaceList> Services::ListNamespaces(const contextutil::Context& ctx, const std::string& cluster) {
  vorlancore::ListClusterNamespaceSummaryRequest request;
  request.set_cluster(cluster);
  auto summary = CallVorlan<vorlancore::ListClusterNamespaceSummaryResponse>(*client_, ctx, [&](auto* call, auto* res) {
    return client_->Core->ListClusterNamespaceSummary(call, request, res);
  });
  if (!summary.ok()) return summary.status();
  kube::NamespaceList list;
  list.items.reserve(summary->data_size());
  for (const auto& item : summary->data()) {
    kube::Namespace ns;
    ns.metadata.name = item.name();
    // The summary holds the phase as an enum, while the Kubernetes type holds text, so the enum's
    // name is stored.
    ns.status.phase = enumutil::EnumName(item.phase());
    list.items.push_back(std::move(ns));
  }
  return list;
}

StatusOr<kube::Namespace> Services::GetNamespace(const contextutil::Context& ctx, const std::string& cluster,
                                                 const std::string& name) {
  TARNIX_ASSIGN_OR_RETURN(auto client, kubernetesManager_.GetInstanceClient(ctx, cluster));
  return client->GetNamespace(ctx, name);
}

// With no vorlan client the default time-outs apply. The methods that go through CallVorlan
// dereference client_ and need it to be set.
engine::Timeouts Services::OutboundTimeouts() const {
  return client_ != nullptr ? client_->timeouts : engine::Timeouts();
}

// The answer pairs an installed flag with a status. {false, OK} means a part of Velero was not
// found, {false, error} that no client for the cluster could be had, {true, error} that a check
// failed or something is unhealthy, and {true, OK} that all checks passed. A caller must therefore
// look at both values.
VeleroInstallation Services::IsVeleroInstalled(const contextutil::Context& request, const std::string& cluster) {
  // One limit covers all the probes below together, not each of them. `limited` provides the
  // context that `ctx` refers to, so it must stay in scope until the last call.
  const engine::LimitedContext limited(request, OutboundTimeouts().velero_probe);
  const contextutil::Context& ctx = limited.ctx();
  auto client = kubernetesManager_.GetInstanceClient(ctx, cluster);
  if (!client.ok()) return {false, client.status()};

  auto ns = GetNamespace(ctx, cluster, kVeleroNamespace);
  if (!ns.ok()) {
    // Not found is a clear answer and no error. Other failures, such as a refused request, leave
    // the question open; they are reported with the flag set so that they are not mistaken for a
    // missing installation.
    if (kube::IsNotFound(ns.status())) return {false, grpc::Status::OK};
    return {true, UnknownError("fail to get default velero namespace of cluster " + cluster +
                               ", err: " + ns.status().error_message())};
  }
  auto deployment = (*client)->GetDeployment(ctx, kVeleroNamespace, kVeleroDeployment);
  if (!deployment.ok()) {
    if (kube::IsNotFound(deployment.status())) return {false, grpc::Status::OK};
    return {true, deployment.status()};
  }
  auto daemon_set = (*client)->GetDaemonSet(ctx, kVeleroNamespace, kNodeAgentDaemonSet);
  if (!daemon_set.ok()) {
    if (kube::IsNotFound(daemon_set.status())) return {false, grpc::Status::OK};
    return {true, daemon_set.status()};
  }
  // Kubernetes answers a list of an unknown resource type with not found, so a cluster without
  // this custom resource is reported as not installed, whereas an empty list goes on to the check
  // for a default location.
  velero::BackupStorageLocationList locations;
  auto rest = (*client)
                  ->Resource(backup_storage_locations_)
                  .Namespace(kVeleroNamespace)
                  .ListEach(ctx, kube::ListOptions{}, [&locations](json& item, std::size_t index, const json& list) {
                    // Each item is converted straight into a new element at the end of the vector,
                    // so no second copy of the list has to be built.
                    return util::helper::ConvertListItem(item, index, list, &locations.items.emplace_back());
                  });
  if (!rest.ok()) {
    if (kube::IsNotFound(rest.status())) return {false, grpc::Status::OK};
    return {true, rest.status()};
  }
  // Checks the part of the list outside its items; only the status of this conversion is used.
  grpc::Status converted = util::helper::ConvertListRest<velero::BackupStorageLocationList>(*rest);
  if (!converted.ok()) return {true, converted};

  // Readiness is judged only after all the lookups, so a missing part outranks an unhealthy one:
  // with no ready deployment replica and no daemon set, the answer is "not installed" and not "not
  // ready".
  if (!DeploymentReady(*deployment)) {
    TLOG_V(1) << "Velero deployment was not ready in cluster. cluster:" << cluster;
    return {true, UnknownError("velero deployment " + deployment->metadata.name + " was not ready")};
  }
  if (!DaemonSetReady(*daemon_set)) {
    TLOG_V(1) << "Velero ds was not ready in cluster. cluster:" << cluster;
    return {true, UnknownError("velero ds " + daemon_set->metadata.name + " was not ready")};
  }
  // Points into locations.items, which is not changed from here on, so the pointer stays valid.
  // The first location marked as default is taken and later ones are not looked at.
  const velero::BackupStorageLocation* default_location = nullptr;
  for (const auto& location : locations.items) {
    if (location.spec.default_) {
      default_location = &location;
      break;
    }
  }
  if (default_location == nullptr) {
    TLOG_V(1) << "cluster has not default BSL. cluster:" << cluster;
    return {true, UnknownError("cluster has not default BSL")};
  }
  if (default_location->status.phase != kBSLPhaseAvailable) {
    TLOG_V(1) << "default BSL is not available. cluster:" << cluster << ", bsl:" << default_location->metadata.name
              << ", message:" << default_location->status.message;
    return {true, UnknownError("default BSL is not available because of " + default_location->status.message)};
  }
  return {true, grpc::Status::OK};
}

// The items reach the caller only through on_item; the returned JSON is what ListEach leaves over
// once they have been visited. Errors from the client, the options or the listing are returned
// before the page is touched.
StatusOr<nlohmann::json> Services::ListCustomResources(const contextutil::Context& ctx, const std::string& cluster,
                                                       const std::string& ns, const std::string& group,
                                                       const std::string& version, const std::string& resource,
                                                       query::QueryPage* page, const kube::ListItemVisitor& on_item) {
  TARNIX_ASSIGN_OR_RETURN(auto client, kubernetesManager_.GetInstanceClient(ctx, cluster));
  kube::ListOptions options;
  TARNIX_RETURN_IF_ERROR(query::BuildListOptionsByQueryPage(page)->Options(options));
  kube::ResourceClient resources = client->Resource({group, version, resource});
  // An empty namespace leaves the resource client unscoped, which lists across all namespaces or
  // reads a cluster-wide resource.
  if (!ns.empty()) resources = resources.Namespace(ns);
  std::size_t count = 0;
  TARNIX_ASSIGN_OR_RETURN(auto rest, resources.ListEach(ctx, options, [&](json& item, std::size_t index,
                                                                          const json& list) {
                            // Items are counted as they pass because no list of them is kept. The
                            // page's totals are worked out from this count and the remaining
                            // number read from the rest of the list.
                            ++count;
                            return on_item(item, index, list);
                          }));
  if (page != nullptr) query::SetTotalByRemainCount(page, static_cast<int32_t>(count), kube::RemainingItemCount(rest));
  return rest;
}

// Probes the permission by really listing, with a page of one entry to keep the answer small. The
// entry is dropped and only the status counts. A bad cluster name is rejected before any call is
// made.
grpc::Status Services::CheckVolumeSnapshotClassAccess(const contextutil::Context& ctx, const std::string& cluster) {
  TARNIX_RETURN_IF_ERROR(engine::CheckClusterName(cluster));
  // What the caller is about to read, so a cluster without Velero's resources can still be judged.
  vorlanext::ListCustomResourcesRequest request;
  request.set_cluster(cluster);
  request.set_group(kSnapshotGroup);
  request.set_version(kSnapshotVersion);
  request.set_resource(kVolumeSnapshotClassResource);  // cluster-wide: no namespace
  request.set_page(1);
  request.set_page_size(1);
  auto answer = CallVorlan<vorlanext::ListCustomResourcesResponse>(*client_, ctx, [&](auto* call, auto* res) {
    return client_->Apiextensions->ListCustomResources(call, request, res);
  });
  return answer.status();
}

// Returns the class as JSON text without decoding it. As in the access check, no namespace is set,
// because a VolumeSnapshotClass is cluster-wide.
StatusOr<std::string> Services::GetVolumeSnapshotClass(const contextutil::Context& ctx, const std::string& cluster,
                                                       const std::string& name) {
  vorlanext::GetCustomResourceJSONRequest request;
  request.set_cluster(cluster);
  request.set_group(kSnapshotGroup);
  request.set_version(kSnapshotVersion);
  request.set_resource(kVolumeSnapshotClassResource);
  request.set_name(name);
  auto answer = CallVorlan<vorlanext::GetCustomResourceJSONResponse>(*client_, ctx, [&](auto* call, auto* res) {
    return client_->Apiextensions->GetCustomResourceJSON(call, request, res);
  });
  if (!answer.ok()) return answer.status();
  return std::move(*answer->mutable_data());
}

// `patch` and `patch_type` must agree: a merge patch is an object shaped like the resource, while
// a JSON patch is an array of operations. The patch is forwarded as it stands, and the result is
// the text that vorlan sends back.
StatusOr<std::string> Services::PatchVolumeSnapshotClass(const contextutil::Context& ctx, const std::string& cluster,
                                                         const std::string& name, const std::string& patch,
                                                         vorlanext::PatchCustomResourceRequest::PatchType patch_type) {
  vorlanext::PatchCustomResourceRequest request;
  request.set_cluster(cluster);
  request.set_group(kSnapshotGroup);
  request.set_version(kSnapshotVersion);
  request.set_resource(kVolumeSnapshotClassResource);
  request.set_name(name);
  request.set_patch_type(patch_type);
  request.set_data(patch);
  auto answer = CallVorlan<vorlanext::PatchCustomResourceResponse>(*client_, ctx, [&](auto* call, auto* res) {
    return client_->Apiextensions->PatchCustomResource(call, request, res);
  });
  if (!answer.ok()) return answer.status();
  return std::move(*answer->mutable_data());
}

// A merge patch creates the keys it names when they are missing and overwrites them when present,
// so enabling a class twice gives the same result.
StatusOr<std::string> Services::EnableVolumeSnapshotClass(const contextutil::Context& ctx, const std::string& cluster,
                                                          const std::string& name) {
  return PatchVolumeSnapshotClass(ctx, cluster, name, kEnableVolumeSnapshotClassPatch,
                                  vorlanext::PatchCustomResourceRequest::PATCH_TYPE_MERGE);
}

// A JSON patch applies as a whole or not at all: if one operation fails, for instance the removal
// of a path that does not exist, the class stays unchanged and the error comes back. The patched
// text is dropped.
grpc::Status Services::DisableVolumeSnapshotClass(const contextutil::Context& ctx, const std::string& cluster,
                                                  const std::string& name) {
  return PatchVolumeSnapshotClass(ctx, cluster, name, kDisableVolumeSnapshotClassPatch,
                                  vorlanext::PatchCustomResourceRequest::PATCH_TYPE_JSON)
      .status();
}

// Follows the chain from the deployment to its credentials volume, from there to the secret's
// name, and then to the file text under one key of that secret. Each missing link ends the search
// with its own error.
StatusOr<S3Credentials> Services::GetS3Config(const contextutil::Context& ctx, const std::string& cluster,
                                              const std::string& ns, const std::string& deployment) {
  TARNIX_ASSIGN_OR_RETURN(auto client, kubernetesManager_.GetInstanceClient(ctx, cluster));
  TARNIX_ASSIGN_OR_RETURN(auto velero, client->GetDeployment(ctx, ns, deployment));
  std::string secret_name;
  for (const auto& volume : velero.spec.template_.spec.volumes) {
    // A volume of the right name that is not backed by a secret is passed over; the first one that
    // matches both conditions decides.
    if (volume.name == kCredentialsVolume && volume.secret.has_value()) {
      secret_name = volume.secret->secretName;
      break;
    }
  }
  // Covers both a deployment without such a volume and a volume whose secret name is empty.
  if (secret_name.empty()) return UnknownError("secret not found");
  TARNIX_ASSIGN_OR_RETURN(auto secret, client->GetSecret(ctx, kVeleroNamespace, secret_name));
  auto cloud = secret.data.find(kCredentialsSecretKey);
  if (cloud == secret.data.end()) return UnknownError("cloud not found");
  S3Credentials credentials;
  TARNIX_RETURN_IF_ERROR(ParseS3Credentials(cloud->second, credentials));
  return credentials;
}

// Reads the text line by line and ignores lines that mention neither key, such as a "[default]"
// header. If a key occurs twice the later line wins, so in a file with several profiles the last
// one counts. On an error `out` may already hold one of the two values.
grpc::Status ParseS3Credentials(const std::string& text, S3Credentials& out) {
  std::string_view rest = text;
  for (;;) {
    auto newline = rest.find('\n');
    // Without a further newline, substr takes the whole remainder, so a last line that is not
    // terminated is still read. The loop ends only after that line has been handled; an empty text
    // makes one pass and then fails the check below.
    std::string_view line = rest.substr(0, newline);
    if (line.find("aws_access_key_id") != std::string_view::npos) {
      // A line without "=" leaves a value found earlier as it is.
      if (auto value = LineValue(line)) out.AccessKeyID = std::move(*value);
    } else if (line.find("aws_secret_access_key") != std::string_view::npos) {
      if (auto value = LineValue(line)) out.SecretAccessKey = std::move(*value);
    }
    if (newline == std::string_view::npos) break;
    rest.remove_prefix(newline + 1);
  }
  // A key with a blank value, as in "aws_access_key_id =", is treated like a missing one. The
  // message names the keys but does not include the values that were read.
  if (out.AccessKeyID.empty() || out.SecretAccessKey.empty()) {
    return UnknownError("aws_access_key_id or aws_secret_access_key not found");
  }
  return grpc::Status::OK;
}

}  // namespace tarnix::services::kubernetes
