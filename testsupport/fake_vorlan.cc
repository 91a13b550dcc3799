/*
 * Answers gRPC calls from a shared ResourceStore through four service classes that hold only a
 * pointer back to the server object. Each handler first passes through Record, which logs a copy
 * of the request and may return an injected status that ends the call before the store is touched.
 * Then the resource type or cluster is looked up, the store does the work, and its JSON is copied
 * or dumped into the response. The call log, injected errors and role summaries share one mutex,
 * which is released again before a handler uses the store. The server must stop before those
 * members are destroyed.
 */
#include "testsupport/fake_vorlan.h"

#include <google/protobuf/message.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

#include <ctime>

#include "pkg/util/statusor.h"
#include "vorlan.io/api/v1alpha1/vorlan.grpc.pb.h"

namespace tarnix::testsupport {
namespace {

namespace v1 = ::vorlan::io::api::v1alpha1;
namespace ext = ::vorlan::io::api::apiextensions::v1alpha1;
namespace clusters = ::vorlan::io::api::clusters::v1alpha1;
namespace core = ::vorlan::io::api::core::v1alpha1;
namespace rbac = ::vorlan::io::api::rbac::v1alpha1;
namespace types = ::vorlan::io::api::types;
using nlohmann::json;

// Parsing stops after the seconds, so the trailing "Z" is not read, and timegm takes the fields as
// UTC whatever the local time zone: "2024-01-02T00:00:00Z" gives 1704153600. Text that does not
// match, including a missing timestamp, gives 0.
int64_t ParseTime(const std::string& text) {
  std::tm tm{};
  if (strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm) == nullptr) return 0;
  return static_cast<int64_t>(timegm(&tm));
}

// `total` counts the items of all pages, not those on this one; page and page_size are echoed
// exactly as the client sent them, even when PageRange treats them differently. 5 items at size 2
// give (5 + 1) / 2 = 3 pages.
void FillPagination(types::Pagination* p, int32_t total, int32_t page, int32_t page_size) {
  p->set_total(total);
  p->set_page(page);
  p->set_page_size(page_size);
  // Rounded up in 64 bits: total + page_size - 1 overflows 32 bits for the "all items" page size.
  const int64_t pages = page_size > 0 ? (int64_t{total} + page_size - 1) / page_size : (total > 0 ? 1 : 0);
  // The cast back cannot lose anything: with a page size of at least 1 there are never more pages
  // than items.
  p->set_pages(static_cast<int32_t>(pages));
}

// The slice [begin, end) of a page of n items; page_size <= 0 means everything.
std::pair<size_t, size_t> PageRange(size_t n, int32_t page, int32_t page_size) {
  if (page_size <= 0) return {0, n};
  // Pages count from 1; an unset page arrives as 0 and is served as the first page.
  int64_t p = page < 1 ? 1 : page;
  // The product needs 64 bits: page 2147483647 at size 2147483647 begins near 4.6e18, which
  // int64_t still holds.
  int64_t begin = (p - 1) * static_cast<int64_t>(page_size);
  // A page past the end is an empty slice, not an error, so the caller's loop simply does not run.
  if (begin >= static_cast<int64_t>(n)) return {n, n};
  // Cuts a short last page: 5 items, page 3, size 2 give begin 4 and end min(5, 6) = 5.
  int64_t end = std::min<int64_t>(static_cast<int64_t>(n), begin + page_size);
  return {static_cast<size_t>(begin), static_cast<size_t>(end)};
}

}  // namespace

// gRPC metadata keys are lower case, so an exact lookup is enough. If the client sent the key
// several times, one of the values is returned.
std::string VorlanCall::Authorization() const {
  auto it = metadata.find("authorization");
  return it == metadata.end() ? "" : it->second;
}

// Being nested in FakeVorlan, the service classes can reach its private store_. Their owner_
// pointers are not owning and stay valid because FakeVorlan itself holds this struct.
struct FakeVorlan::Services {
  class Apiextensions final : public v1::Apiextensions::Service {
   public:
    explicit Apiextensions(FakeVorlan* owner) : owner_(owner) {}

    // Turns "type not known to the store" into NOT_FOUND, which the handlers pass on through
    // TARNIX_ASSIGN_OR_RETURN. The resource is the plural lower-case name, such as "backups", not
    // the kind.
    StatusOr<ResourceType> TypeOf(const std::string& group, const std::string& version, const std::string& resource) {
      auto t = owner_->store_->FindType(group, version, resource);
      if (!t) {
        return grpc::Status(grpc::StatusCode::NOT_FOUND, "the server could not find the requested resource (" + group +
                                                             "/" + version + ", " + resource + ")");
      }
      return *t;
    }

    // The order matters: filter, then sort, then cut the page. Pages are therefore slices of one
    // sorted result, and the total counts every match rather than the items returned.
    grpc::Status ListCustomResources(grpc::ServerContext* ctx, const ext::ListCustomResourcesRequest* req,
                                     ext::ListCustomResourcesResponse* resp) override {
      TARNIX_RETURN_IF_ERROR(owner_->Record("ListCustomResources", ctx, *req));
      TARNIX_ASSIGN_OR_RETURN(auto type, TypeOf(req->group(), req->version(), req->resource()));
      TARNIX_ASSIGN_OR_RETURN(auto items, owner_->store_->List(req->cluster(), type, req->namespace_()));
      std::vector<std::string> fuzzy;
      // An empty name means no name filter, so it must not reach FilterObjects as a pattern.
      if (!req->name().empty()) fuzzy.push_back(req->name());
      TARNIX_ASSIGN_OR_RETURN(auto filtered,
                              FilterObjects(std::move(items), req->label_selector(), req->field_selector(), fuzzy));
      // Without a sort key the order left by the store and the filter is kept. The sort key
      // travels as the enum's name, and desc is the enum's zero value, so a request that sets
      // sort_by but not sort_dir is sorted descending.
      if (req->sort_by() != types::SORT_BY_UNSPECIFIED) {
        SortObjects(filtered, types::SortBy_Name(req->sort_by()), req->sort_dir() == types::desc);
      }
      auto [begin, end] = PageRange(filtered.size(), req->page(), req->page_size());
      for (size_t i = begin; i < end; ++i) {
        const json& obj = filtered[i];
        auto* item = resp->add_items();
        item->set_kind(obj.value("kind", ""));
        item->set_api_version(obj.value("apiVersion", ""));
        // Indexing a const json requires the key to exist, so this relies on the objects in the
        // store having "metadata". The optional fields go through value() with a default instead.
        const json& meta = obj["metadata"];
        item->set_name(meta.value("name", ""));
        item->set_namespace_(meta.value("namespace", ""));
        item->set_creation_timestamp(ParseTime(meta.value("creationTimestamp", "")));
        if (meta.contains("labels") && meta["labels"].is_object()) {
          for (const auto& [k, v] : meta["labels"].items()) {
            // The response map holds strings only; get<std::string>() would throw on a label of
            // another JSON type, so such labels are left out.
            if (v.is_string()) (*item->mutable_labels())[k] = v.get<std::string>();
          }
        }
        // The full object is sent only on request; otherwise `data` stays empty and the client
        // sees just the summary fields above.
        if (req->show_detail()) item->set_data(obj.dump());
      }
      FillPagination(resp->mutable_pagination(), static_cast<int32_t>(filtered.size()), req->page(), req->page_size());
      return grpc::Status::OK;
    }

    grpc::Status GetCustomResourceJSON(grpc::ServerContext* ctx, const ext::GetCustomResourceJSONRequest* req,
                                       ext::GetCustomResourceJSONResponse* resp) override {
      TARNIX_RETURN_IF_ERROR(owner_->Record("GetCustomResourceJSON", ctx, *req));
      TARNIX_ASSIGN_OR_RETURN(auto type, TypeOf(req->group(), req->version(), req->resource()));
      TARNIX_ASSIGN_OR_RETURN(auto obj, owner_->store_->Get(req->cluster(), type, req->namespace_(), req->name()));
      resp->set_data(obj.dump());
      return grpc::Status::OK;
    }

    // The `false` argument makes the parser return a discarded value instead of throwing. Valid
    // JSON that is not an object, such as [1], is refused too, because the callers go on to read
    // it by key.
    StatusOr<json> ParseData(const std::string& data) {
      json obj = json::parse(data, nullptr, false);
      if (obj.is_discarded() || !obj.is_object()) {
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "data is not a JSON object");
      }
      return obj;
    }

    grpc::Status CreateCustomResource(grpc::ServerContext* ctx, const ext::CreateCustomResourceRequest* req,
                                      ext::CreateCustomResourceResponse* resp) override {
      TARNIX_RETURN_IF_ERROR(owner_->Record("CreateCustomResource", ctx, *req));
      TARNIX_ASSIGN_OR_RETURN(auto type, TypeOf(req->group(), req->version(), req->resource()));
      TARNIX_ASSIGN_OR_RETURN(auto obj, ParseData(req->data()));
      TARNIX_ASSIGN_OR_RETURN(auto created,
                              owner_->store_->Create(req->cluster(), type, req->namespace_(), std::move(obj)));
      // Sends back what the store returned, not the request's data, so the client learns the name
      // made from generateName.
      resp->set_data(created.dump());
      return grpc::Status::OK;
    }

    grpc::Status UpdateCustomResource(grpc::ServerContext* ctx, const ext::UpdateCustomResourceRequest* req,
                                      ext::UpdateCustomResourceResponse* resp) override {
      TARNIX_RETURN_IF_ERROR(owner_->Record("UpdateCustomResource", ctx, *req));
      TARNIX_ASSIGN_OR_RETURN(auto type, TypeOf(req->group(), req->version(), req->resource()));
      TARNIX_ASSIGN_OR_RETURN(auto obj, ParseData(req->data()));
      // Indexing adds a null "metadata" when it is missing, and value() throws on anything but an
      // object. Replacing it with {} lets such a request reach the name check below as an object
      // without a name.
      if (!obj["metadata"].is_object()) obj["metadata"] = json::object();
      if (obj["metadata"].value("name", "") != req->name()) {
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                            "the name of the object (" + obj["metadata"].value("name", "") +
                                ") does not match the name on the URL (" + req->name() + ")");
      }
      TARNIX_ASSIGN_OR_RETURN(auto updated,
                              owner_->store_->Update(req->cluster(), type, req->namespace_(), std::move(obj)));
      resp->set_data(updated.dump());
      return grpc::Status::OK;
    }

    // The patch type decides how the store reads the same data field: a list of operations for a
    // JSON patch, a partial object for a merge patch. Another type is refused before the data is
    // parsed.
    grpc::Status PatchCustomResource(grpc::ServerContext* ctx, const ext::PatchCustomResourceRequest* req,
                                     ext::PatchCustomResourceResponse* resp) override {
      TARNIX_RETURN_IF_ERROR(owner_->Record("PatchCustomResource", ctx, *req));
      TARNIX_ASSIGN_OR_RETURN(auto type, TypeOf(req->group(), req->version(), req->resource()));
      bool json_patch;
      if (req->patch_type() == ext::PatchCustomResourceRequest::PATCH_TYPE_JSON) {
        json_patch = true;
      } else if (req->patch_type() == ext::PatchCustomResourceRequest::PATCH_TYPE_MERGE) {
        json_patch = false;
      } else {
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                            "unsupported patch type " + std::to_string(req->patch_type()));
      }
      // ParseData does not fit here, since it accepts only objects and a JSON patch is an array.
      // Only text that is not JSON is refused at this point.
      json patch = json::parse(req->data(), nullptr, false);
      if (patch.is_discarded()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "patch is not JSON");
      TARNIX_ASSIGN_OR_RETURN(
          auto patched, owner_->store_->Patch(req->cluster(), type, req->namespace_(), req->name(), patch, json_patch));
      resp->set_data(patched.dump());
      return grpc::Status::OK;
    }

    grpc::Status DeleteCustomResource(grpc::ServerContext* ctx, const ext::DeleteCustomResourceRequest* req,
                                      google::protobuf::Empty*) override {
      TARNIX_RETURN_IF_ERROR(owner_->Record("DeleteCustomResource", ctx, *req));
      TARNIX_ASSIGN_OR_RETURN(auto type, TypeOf(req->group(), req->version(), req->resource()));
      // The response message is empty, so the store's status is the whole answer.
      return owner_->store_->Delete(req->cluster(), type, req->namespace_(), req->name());
    }

    // Creates the objects one after another and stops at the first failure. Nothing here undoes
    // the earlier ones: if the second of three texts is bad, the first object has already been
    // created and the third is never tried.
    grpc::Status CreateResource(grpc::ServerContext* ctx, const ext::CreateResourceRequest* req,
                                ext::CreateResourceResponse* resp) override {
      TARNIX_RETURN_IF_ERROR(owner_->Record("CreateResource", ctx, *req));
      for (const auto& data : req->data()) {
        TARNIX_ASSIGN_OR_RETURN(auto obj, ParseData(data));
        // This request names no resource, so the type comes from each object's own apiVersion and
        // kind, for example "velero.io/v1" and "Backup". One request can mix types.
        auto type = owner_->store_->FindTypeByKind(obj.value("apiVersion", ""), obj.value("kind", ""));
        if (!type) {
          return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no matches for kind \"" + obj.value("kind", "") +
                                                                      "\" in version \"" + obj.value("apiVersion", "") +
                                                                      "\"");
        }
        TARNIX_ASSIGN_OR_RETURN(auto created,
                                owner_->store_->Create(req->cluster(), *type, req->namespace_(), std::move(obj)));
        resp->add_data(created.dump());
      }
      return grpc::Status::OK;
    }

   private:
    FakeVorlan* owner_;
  };

  class Cluster final : public v1::Cluster::Service {
   public:
    explicit Cluster(FakeVorlan* owner) : owner_(owner) {}

    grpc::Status ListClusters(grpc::ServerContext* ctx, const clusters::ListClustersRequest* req,
                              clusters::ListClustersResponse* resp) override {
      TARNIX_RETURN_IF_ERROR(owner_->Record("ListClusters", ctx, *req));
      auto all = owner_->store_->Clusters();
      // Any sort key has the same effect: descending reverses the store's order, ascending keeps
      // it. The sort_by test is needed because desc is the zero value; without it a request with
      // no sorting at all would come back reversed.
      if (req->sort_dir() == types::desc && req->sort_by() != types::SORT_BY_UNSPECIFIED) {
        std::reverse(all.begin(), all.end());
      }
      auto [begin, end] = PageRange(all.size(), req->page(), req->page_size());
      for (size_t i = begin; i < end; ++i) {
        auto* c = resp->add_items();
        c->mutable_metadata()->set_name(all[i].name);
        for (const auto& [k, v] : all[i].labels) (*c->mutable_metadata()->mutable_labels())[k] = v;
        // This is the only condition set, so clients and tests find it at index 0. A stopped
        // cluster is still listed, with status "False".
        auto* cond = c->mutable_status()->add_conditions();
        cond->set_type("Running");
        cond->set_status(all[i].running ? "True" : "False");
      }
      FillPagination(resp->mutable_pagination(), static_cast<int32_t>(all.size()), req->page(), req->page_size());
      return grpc::Status::OK;
    }

    grpc::Status ListClusterPreferredResources(grpc::ServerContext* ctx,
                                               const clusters::ListClusterPreferredResourcesRequest* req,
                                               clusters::ListClusterPreferredResourcesResponse* resp) override {
      TARNIX_RETURN_IF_ERROR(owner_->Record("ListClusterPreferredResources", ctx, *req));
      // Checked explicitly because the type list below is not asked for per cluster and could not
      // reveal an unknown one. Every known cluster gets the same types.
      if (!owner_->store_->HasCluster(req->cluster())) {
        return grpc::Status(grpc::StatusCode::NOT_FOUND, "cluster \"" + req->cluster() + "\" not found");
      }
      // Keyed by group/version, so types of one group and version share a list and the lists come
      // out sorted. A list is created only after the scope filter, so none is empty.
      std::map<std::string, clusters::APIResourceList> lists;
      for (const auto& t : owner_->store_->Types()) {
        if (t.namespaced != req->namespaced()) continue;
        // The core group has an empty name and is written as "v1" alone; others become, for
        // example, "velero.io/v1".
        std::string gv = t.group.empty() ? t.version : t.group + "/" + t.version;
        auto& list = lists[gv];
        list.set_groupversion(gv);
        auto* r = list.add_resources();
        r->set_name(t.resource);
        r->set_namespaced(t.namespaced);
        r->set_group(t.group);
        r->set_version(t.version);
        r->set_kind(t.kind);
      }
      for (auto& [gv, list] : lists) *resp->add_resources() = std::move(list);
      return grpc::Status::OK;
    }

   private:
    FakeVorlan* owner_;
  };

  class Core final : public v1::Core::Service {
   public:
    explicit Core(FakeVorlan* owner) : owner_(owner) {}

    grpc::Status ListClusterNamespaceSummary(grpc::ServerContext* ctx,
                                             const core::ListClusterNamespaceSummaryRequest* req,
                                             core::ListClusterNamespaceSummaryResponse* resp) override {
      TARNIX_RETURN_IF_ERROR(owner_->Record("ListClusterNamespaceSummary", ctx, *req));
      // The dereference below relies on the store knowing core v1 namespaces. They are
      // cluster-scoped, hence the empty namespace given to List.
      auto type = owner_->store_->FindType("", "v1", "namespaces");
      TARNIX_ASSIGN_OR_RETURN(auto items, owner_->store_->List(req->cluster(), *type, ""));
      for (const auto& ns : items) {
        auto* s = resp->add_data();
        s->set_name(ns["metadata"].value("name", ""));
        s->set_cluster(req->cluster());
        std::string phase =
            ns.contains("status") && ns["status"].is_object() ? ns["status"].value("phase", "Active") : "Active";
        // NamespacePhase_Parse leaves `value` alone when it does not know the text, so an unknown
        // phase is reported as Active, like a missing one.
        core::NamespacePhase value = core::Active;
        core::NamespacePhase_Parse(phase, &value);
        s->set_phase(value);
      }
      resp->set_access_scope(core::ListClusterNamespaceSummaryResponse::Cluster);
      return grpc::Status::OK;
    }

   private:
    FakeVorlan* owner_;
  };

  class Rbac final : public v1::RBAC::Service {
   public:
    explicit Rbac(FakeVorlan* owner) : owner_(owner) {}

    grpc::Status ListAllUserRoleSummary(grpc::ServerContext* ctx, const rbac::ListAllUserRoleSummaryRequest* req,
                                        rbac::ListAllUserRoleSummaryResponse* resp) override {
      TARNIX_RETURN_IF_ERROR(owner_->Record("ListAllUserRoleSummary", ctx, *req));
      // The store decides which clusters exist; a summary set for a cluster it does not know still
      // gives NOT_FOUND.
      if (!owner_->store_->HasCluster(req->cluster())) {
        return grpc::Status(grpc::StatusCode::NOT_FOUND, "cluster \"" + req->cluster() + "\" not found");
      }
      // RoleSummary takes the mutex itself. That works because Record has already released it; a
      // handler must not hold it here.
      resp->ParseFromString(owner_->RoleSummary(req->cluster()));
      return grpc::Status::OK;
    }

   private:
    FakeVorlan* owner_;
  };

  explicit Services(FakeVorlan* owner) : apiextensions(owner), cluster(owner), core(owner), rbac(owner) {}

  Apiextensions apiextensions;
  Cluster cluster;
  Core core;
  Rbac rbac;
};

// The members are all constructed before this body runs, so a handler may start as soon as the
// server does. RegisterService does not take ownership: the services must outlive server_, which
// the member order ensures, since server_ is declared after services_ and destroyed before it.
FakeVorlan::FakeVorlan(std::shared_ptr<ResourceStore> store, int port)
    : store_(std::move(store)), services_(std::make_unique<Services>(this)) {
  grpc::ServerBuilder builder;
  // Bearer tokens with group claims reach tens of KiB, as vorlan accepts them.
  builder.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, 128 * 1024);
  // With port 0 the system picks a free port. gRPC writes the bound port to port_ during
  // BuildAndStart, so address() means nothing before that.
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(), &port_);
  builder.RegisterService(&services_->apiextensions);
  builder.RegisterService(&services_->cluster);
  builder.RegisterService(&services_->core);
  builder.RegisterService(&services_->rbac);
  server_ = builder.BuildAndStart();
  // A failed bind shows as a null server or as port_ still 0. Throwing here means a constructed
  // FakeVorlan is always listening.
  if (!server_ || port_ == 0)
    throw std::runtime_error("FakeVorlan: cannot listen on 127.0.0.1:" + std::to_string(port));
}

FakeVorlan::~FakeVorlan() {
  if (server_) {
    // Must happen in the destructor body: calls_, errors_, roles_ and mu_ are declared after
    // server_ and so are destroyed before it, while handlers still use them. Running calls get one
    // second before they are cancelled, and Wait returns once the handlers are done.
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    server_->Wait();
  }
}

std::string FakeVorlan::address() const { return "127.0.0.1:" + std::to_string(port_); }

void FakeVorlan::InjectError(const std::string& method, grpc::Status status, int times) {
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces any earlier injection for the method, including its remaining count. The key must
  // equal the bare name the handler gives to Record, such as "ListClusters", without the service.
  errors_[method] = Injected{std::move(status), times};
}

void FakeVorlan::ClearError(const std::string& method) {
  std::lock_guard<std::mutex> lock(mu_);
  errors_.erase(method);
}

void FakeVorlan::SetRoleSummary(const std::string& cluster, const std::string& serialized_response) {
  std::lock_guard<std::mutex> lock(mu_);
  // The bytes are stored unparsed; ListAllUserRoleSummary parses them on each call.
  roles_[cluster] = serialized_response;
}

std::string FakeVorlan::RoleSummary(const std::string& cluster) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = roles_.find(cluster);
  return it == roles_.end() ? "" : it->second;
}

// Gives a snapshot: later calls do not appear in it. The request messages are shared with the log,
// not copied, and stay alive after ClearCalls.
std::vector<VorlanCall> FakeVorlan::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

std::vector<VorlanCall> FakeVorlan::CallsOf(const std::string& method) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<VorlanCall> out;
  for (const auto& c : calls_) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}

void FakeVorlan::ClearCalls() {
  std::lock_guard<std::mutex> lock(mu_);
  // Injected errors and role summaries are kept.
  calls_.clear();
}

// `server_context` must point to a grpc::ServerContext or be null, as the cast cannot check it;
// null records the call without metadata.
grpc::Status FakeVorlan::Record(const std::string& method, const void* server_context,
                                const google::protobuf::Message& request) {
  VorlanCall call;
  call.method = method;
  if (server_context != nullptr) {
    const auto* ctx = static_cast<const grpc::ServerContext*>(server_context);
    for (const auto& [k, v] : ctx->client_metadata()) {
      // gRPC's string_ref need not end in a null byte, so the size is passed. Repeated keys are
      // all kept.
      call.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
  }
  // New() makes a message of the request's concrete type, which lets RequestAs<T> succeed later.
  // The copy is needed because the original does not outlive the handler.
  std::shared_ptr<google::protobuf::Message> copy(request.New());
  copy->CopyFrom(request);
  call.request = std::move(copy);
  std::lock_guard<std::mutex> lock(mu_);
  // Logged before the error lookup, so a call that fails by injection is recorded too.
  calls_.push_back(std::move(call));
  auto it = errors_.find(method);
  if (it == errors_.end()) return grpc::Status::OK;
  // Copied first, because the erase below destroys the entry. With times = 2 the first call leaves
  // 1, the second reaches 0 and removes it, and the third succeeds; a negative count is never
  // lowered.
  grpc::Status status = it->second.status;
  if (it->second.times > 0 && --it->second.times == 0) errors_.erase(it);
  return status;
}

}  // namespace tarnix::testsupport
