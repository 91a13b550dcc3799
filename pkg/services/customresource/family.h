// The family of plain operations shared by the Velero resource services: create, get, update,
// delete and list one kind of custom resource in namespace "velero" of a member cluster through the
// vorlan Apiextensions service, the object travelling as its JSON text in `data`.
//
// Every vorlan call carries the request's authorization (Context::PrepareOutgoing). A vorlan status
// is returned unchanged; a `data` text that does not decode gives DecodeJSON's error (code 2) with
// the object named in front: `cannot read the Backup "velero/b1" of cluster "c1": decode JSON: spec:
// ttl: expected a duration text`.
//
// Thread safety: a Family refers to a stub that outlives it and holds only constant values; its
// operations may run on many threads at once.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include <google/protobuf/arena.h>
#include <grpcpp/support/status.h>

#include "pkg/kube/client.h"
#include "pkg/services/customresource/carried.h"
#include "pkg/services/query/query.h"
#include "pkg/util/contextutil/context.h"
#include "pkg/util/statusor.h"
#include "pkg/velero/json.h"
#include "pkg/velero/names.h"
#include "pkg/velero/types.h"
#include "vorlan.io/api/v1alpha1/vorlan.grpc.pb.h"

namespace tarnix::services::customresource {

namespace apiext = ::vorlan::io::api::apiextensions::v1alpha1;
using ApiextensionsStub = ::vorlan::io::api::v1alpha1::Apiextensions::StubInterface;

// The group, version, resource and kind of one custom resource, fixed when the program is built.
struct ResourceType {
  const char* group;
  const char* version;
  const char* resource;
  const char* kind;
};

// The Velero resources of namespace "velero" the services read and write.
inline constexpr ResourceType kBackups{velero::kGroup, velero::kVersion, velero::kBackupResource, velero::kBackupKind};
inline constexpr ResourceType kDeleteBackupRequests{
    velero::kGroup, velero::kVersion, velero::kDeleteBackupRequestResource, velero::kDeleteBackupRequestKind};
inline constexpr ResourceType kRestores{velero::kGroup, velero::kVersion, velero::kRestoreResource,
                                        velero::kRestoreKind};
inline constexpr ResourceType kSchedules{velero::kGroup, velero::kVersion, velero::kScheduleResource,
                                         velero::kScheduleKind};
inline constexpr ResourceType kBackupStorageLocations{
    velero::kGroup, velero::kVersion, velero::kBackupStorageLocationResource, velero::kBackupStorageLocationKind};

class Family {
 public:
  // `vorlan_limit` bounds each vorlan call (cut to the caller's deadline).
  Family(ApiextensionsStub& stub, const ResourceType& type,
         std::chrono::milliseconds vorlan_limit = std::chrono::seconds(30));

  const kube::GroupVersionResource& gvr() const { return gvr_; }
  const std::string& kind() const { return kind_; }

  // The raw vorlan calls: each gives the response's `data` text.
  StatusOr<std::string> CreateText(const contextutil::Context& ctx, const std::string& cluster,
                                   const std::string& data) const;
  StatusOr<std::string> GetText(const contextutil::Context& ctx, const std::string& cluster,
                                const std::string& name) const;
  StatusOr<std::string> UpdateText(const contextutil::Context& ctx, const std::string& cluster, const std::string& name,
                                   const std::string& data) const;
  grpc::Status Delete(const contextutil::Context& ctx, const std::string& cluster, const std::string& name) const;
  // ListCustomResources with the page encoded by ConvertRequest (code 3 when it cannot be).
  StatusOr<apiext::ListCustomResourcesResponse> ListResponse(const contextutil::Context& ctx,
                                                             const std::string& cluster,
                                                             const query::QueryPage* page) const;

  // Sets kind, apiVersion and metadata.namespace "velero" on an object about to be written.
  template <typename T>
  void Stamp(T& object) const {
    object.typeMeta.kind = kind_;
    object.typeMeta.apiVersion = api_version_;
    object.metadata.namespace_ = velero::kNamespace;
  }

  // DecodeJSON of the `data` text of the object `name` ("" when it is not known yet), its error
  // naming the object (see above).
  template <typename T>
  StatusOr<T> DecodeData(const std::string& text, const std::string& cluster, const std::string& name) const {
    StatusOr<T> object = velero::DecodeJSON<T>(text);
    if (!object.ok()) return WrapError(object.status(), CannotRead(cluster, name));
    return object;
  }
  // ParseJSONObject of the `data` text, with the same error.
  StatusOr<nlohmann::json> ParseData(const std::string& text, const std::string& cluster,
                                     const std::string& name) const;

  template <typename T>
  StatusOr<T> Create(const contextutil::Context& ctx, const std::string& cluster, T object) const {
    Stamp(object);
    TARNIX_ASSIGN_OR_RETURN(auto text, CreateText(ctx, cluster, velero::StructToString(object)));
    return DecodeData<T>(text, cluster, object.metadata.name);
  }

  // The stored object; the cluster-name annotation is set to `cluster` when missing.
  template <typename T>
  StatusOr<T> Get(const contextutil::Context& ctx, const std::string& cluster, const std::string& name) const {
    TARNIX_ASSIGN_OR_RETURN(auto text, GetText(ctx, cluster, name));
    StatusOr<T> object = DecodeData<T>(text, cluster, name);
    if (object.ok()) FillClusterName(object->metadata, cluster);
    return object;
  }

  // Items that do not decode are skipped; the page (when given) takes vorlan's totals.
  template <typename L>
  StatusOr<L> List(const contextutil::Context& ctx, const std::string& cluster, query::QueryPage* page) const {
    // The answer lives in an arena: its many strings and entries are freed at once.
    google::protobuf::ArenaOptions arena_options;
    arena_options.start_block_size = 16 << 10;
    arena_options.max_block_size = 1 << 20;
    google::protobuf::Arena arena(arena_options);
    auto* response = google::protobuf::Arena::CreateMessage<apiext::ListCustomResourcesResponse>(&arena);
    if (grpc::Status status = ListInto(ctx, cluster, page, response); !status.ok()) return status;
    L list;
    list.items.reserve(response->items_size());
    for (const auto& item : response->items()) {
      // Read in place at the end of the list; an item that does not decode is taken off again.
      if (!velero::DecodeJSONInto(item.data(), list.items.emplace_back()).ok()) list.items.pop_back();
    }
    query::SetTotalAndPages(page, response->pagination().total(), response->pagination().pages());
    return list;
  }

  // Read-modify-write of the object named by object.metadata.name: the stored JSON with the fields
  // that `rule` carries taken from `object` (see carried.h). Code 3 for an empty name.
  template <typename T>
  StatusOr<T> Update(const contextutil::Context& ctx, const std::string& cluster, T object,
                     const FieldRule& rule) const {
    if (object.metadata.name.empty()) return InvalidArgumentError("the object to update has no metadata.name");
    TARNIX_ASSIGN_OR_RETURN(auto stored, GetText(ctx, cluster, object.metadata.name));
    TARNIX_ASSIGN_OR_RETURN(auto stored_json, ParseData(stored, cluster, object.metadata.name));
    return UpdateFrom(ctx, cluster, stored_json, std::move(object), rule);
  }

  // The write step of Update, over an already read stored object.
  template <typename T>
  StatusOr<T> UpdateFrom(const contextutil::Context& ctx, const std::string& cluster, const nlohmann::json& stored,
                         T object, const FieldRule& rule) const {
    Stamp(object);
    nlohmann::json update;
    to_json(update, object);
    TARNIX_ASSIGN_OR_RETURN(auto text,
                            UpdateText(ctx, cluster, object.metadata.name, Dump(MergeCarried(stored, update, rule))));
    return DecodeData<T>(text, cluster, object.metadata.name);
  }

  static void FillClusterName(velero::ObjectMeta& metadata, const std::string& cluster) {
    metadata.annotations.try_emplace(velero::kClusterNameAnnotation, cluster);
  }

 private:
  // ListResponse into `response`.
  grpc::Status ListInto(const contextutil::Context& ctx, const std::string& cluster, const query::QueryPage* page,
                        apiext::ListCustomResourcesResponse* response) const;
  // One vorlan call (`invoke` given the call's context) within the limit, following ctx.
  template <typename Invoke>
  grpc::Status Call(const contextutil::Context& ctx, Invoke invoke) const;
  static std::string Dump(const nlohmann::json& json);
  // "cannot read the <kind> "velero/<name>" of cluster "<cluster>"" (no name when it is empty).
  std::string CannotRead(const std::string& cluster, const std::string& name) const;

  ApiextensionsStub& stub_;
  const kube::GroupVersionResource gvr_;
  const std::string kind_;
  const std::string api_version_;  // "group/version"
  const std::chrono::milliseconds vorlan_limit_;
};

}  // namespace tarnix::services::customresource
