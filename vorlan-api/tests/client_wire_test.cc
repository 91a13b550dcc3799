// The eleven vorlan methods that the server calls, exercised through the generated client stubs
// against a small in-process vorlan server on 127.0.0.1. The server records every request as it
// arrived on the wire, so the tests see field numbers and values, not our own accessors.
#include <gmock/gmock.h>
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/status_matchers.h"
#include "vorlan.io/api/v1alpha1/vorlan.grpc.pb.h"

namespace {
using ::tarnix::testing::IsOk;
using ::tarnix::testing::StatusIs;

namespace apiext = vorlan::io::api::apiextensions::v1alpha1;
namespace clusters = vorlan::io::api::clusters::v1alpha1;
namespace core = vorlan::io::api::core::v1alpha1;
namespace rbac = vorlan::io::api::rbac::v1alpha1;
namespace v1 = vorlan::io::api::v1alpha1;
using google::protobuf::Empty;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Renders an encoded message as "number:value" per field, in wire order: varints in decimal,
// length-delimited fields as their raw bytes.
std::vector<std::string> WireFields(const std::string& bytes) {
  // Parsing into an UnknownFieldSet needs no schema, so the numbers come from the encoding itself
  // and not from the generated accessors. Empty input parses successfully and gives an empty
  // vector, which is how a request with no fields set shows up in the tests.
  google::protobuf::UnknownFieldSet set;
  // The one-element marker cannot match a list of numbered fields, so a parse failure shows as a
  // mismatch instead of passing for an empty message.
  if (!set.ParseFromString(bytes)) return {"<unparsable>"};
  std::vector<std::string> out;
  for (int i = 0; i < set.field_count(); ++i) {
    const auto& f = set.field(i);
    std::string value;
    switch (f.type()) {
      // Bools and enums are varints too, so true renders as 1 and an enum as its number: a set
      // show_detail comes out as "13:1".
      case google::protobuf::UnknownField::TYPE_VARINT: value = std::to_string(f.varint()); break;
      // Strings, bytes and nested messages share this wire type; a nested message would appear as
      // its undecoded bytes.
      case google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED: value = f.length_delimited(); break;
      // Fixed-width fields and groups land here. Their number is still reported, but their value
      // is not.
      default: value = "<other wire type>";
    }
    // A repeated string field yields one entry per element under the same number, for example two
    // entries starting with "3:" for CreateResource.
    out.push_back(std::to_string(f.number()) + ":" + value);
  }
  return out;
}

// Adjacent raw literals join into one string with no line breaks. The non-ASCII namespace name
// lets the tests notice any change to the UTF-8 bytes on the way through.
constexpr char kBackupJson[] =
    R"({"apiVersion":"velero.io/v1","kind":"Backup","metadata":{"name":"b1","namespace":"velero",)"
    R"("labels":{"velero.io/storage-location":"default"}},"spec":{"includedNamespaces":["ä-ns"]}})";

// What the fake answers and what it has seen. Guarded by mu.
struct Recorder {
  // Handlers run on gRPC server threads while the test body reads and writes from its own thread,
  // so both sides take this lock before touching the two members below.
  std::mutex mu;
  // A later call to the same method replaces the earlier entry, so a test that calls a method
  // twice has to check the first request before making the second call.
  std::map<std::string, std::string> requests;  // method name -> request bytes as received
  std::optional<grpc::Status> failure;          // returned by every method when set

  // Each fake handler ends here. The message gRPC has already parsed is serialized again and
  // stored under the method name, and the returned status becomes the result of the call. The
  // request is stored even when a failure is configured, so a failing call can still be checked
  // for what it sent.
  grpc::Status Record(const std::string& method, const google::protobuf::Message& request) {
    std::lock_guard<std::mutex> lock(mu);
    requests[method] = request.SerializeAsString();
    // An unset failure yields OK; a set one is copied, so it keeps applying to later calls.
    return failure.value_or(grpc::Status::OK);
  }
};

// The handlers fill the response first and let Record choose the status. With a non-OK status gRPC
// does not deliver the response message, so the canned data never reaches the client in the
// failure test.
class FakeApiextensions final : public v1::Apiextensions::Service {
 public:
  // Keeps a reference, not a copy, so the Recorder has to outlive this service.
  explicit FakeApiextensions(Recorder& r) : r_(r) {}
  grpc::Status ListCustomResources(grpc::ServerContext*, const apiext::ListCustomResourcesRequest* req,
                                   apiext::ListCustomResourcesResponse* resp) override {
    auto* item = resp->add_items();
    item->set_name("b1");
    item->set_data(kBackupJson);
    // The second item carries data but no name, and its JSON differs from the first, so the test
    // can tell the two items apart and check their order.
    resp->add_items()->set_data(R"({"kind":"Backup","metadata":{"name":"b2"}})");
    // The totals are independent of the two items returned, so the test proves that they are read
    // from the pagination message and not counted from the list.
    resp->mutable_pagination()->set_total(42);
    resp->mutable_pagination()->set_pages(3);
    return r_.Record("ListCustomResources", *req);
  }
  grpc::Status GetCustomResourceJSON(grpc::ServerContext*, const apiext::GetCustomResourceJSONRequest* req,
                                     apiext::GetCustomResourceJSONResponse* resp) override {
    resp->set_data(kBackupJson);
    return r_.Record("GetCustomResourceJSON", *req);
  }
  grpc::Status CreateCustomResource(grpc::ServerContext*, const apiext::CreateCustomResourceRequest* req,
                                    apiext::CreateCustomResourceResponse* resp) override {
    // Echoes the document, so one comparison in the test covers the data field of both the request
    // and the response.
    resp->set_data(req->data());
    return r_.Record("CreateCustomResource", *req);
  }
  grpc::Status UpdateCustomResource(grpc::ServerContext*, const apiext::UpdateCustomResourceRequest* req,
                                    apiext::UpdateCustomResourceResponse* resp) override {
    resp->set_data(req->data());
    return r_.Record("UpdateCustomResource", *req);
  }
  grpc::Status PatchCustomResource(grpc::ServerContext*, const apiext::PatchCustomResourceRequest* req,
                                   apiext::PatchCustomResourceResponse* resp) override {
    // A fixed answer that does not depend on the patch sent, so a JSON patch and a merge patch
    // both get the same document back.
    resp->set_data(R"({"metadata":{"labels":{"velero.io/csi-volumesnapshot-class":"true"}}})");
    return r_.Record("PatchCustomResource", *req);
  }
  grpc::Status DeleteCustomResource(grpc::ServerContext*, const apiext::DeleteCustomResourceRequest* req,
                                    Empty*) override {
    return r_.Record("DeleteCustomResource", *req);
  }
  grpc::Status CreateResource(grpc::ServerContext*, const apiext::CreateResourceRequest* req,
                              apiext::CreateResourceResponse* resp) override {
    // The prefix shows that the text passed through the handler, and one output per input in the
    // same order lets the test check ordering.
    for (const auto& d : req->data()) resp->add_data("created " + d);
    return r_.Record("CreateResource", *req);
  }

 private:
  Recorder& r_;
};

class FakeCluster final : public v1::Cluster::Service {
 public:
  explicit FakeCluster(Recorder& r) : r_(r) {}
  grpc::Status ListClusters(grpc::ServerContext*, const clusters::ListClustersRequest* req,
                            clusters::ListClustersResponse* resp) override {
    auto* running = resp->add_items();
    // mutable_metadata creates the submessage on first use, which also makes it present on the
    // wire.
    running->mutable_metadata()->set_name("c1");
    auto* cond = running->mutable_status()->add_conditions();
    cond->set_type("Running");
    cond->set_status("True");
    resp->add_items()->mutable_metadata()->set_name("c2");  // no status at all
    return r_.Record("ListClusters", *req);
  }
  grpc::Status ListClusterPreferredResources(grpc::ServerContext*,
                                             const clusters::ListClusterPreferredResourcesRequest* req,
                                             clusters::ListClusterPreferredResourcesResponse* resp) override {
    auto* list = resp->add_resources();
    list->set_groupversion("velero.io/v1");
    auto* res = list->add_resources();
    res->set_name("backups");
    res->set_namespaced(true);
    res->set_group("velero.io");
    res->set_version("v1");
    res->set_kind("Backup");
    return r_.Record("ListClusterPreferredResources", *req);
  }

 private:
  Recorder& r_;
};

class FakeCore final : public v1::Core::Service {
 public:
  explicit FakeCore(Recorder& r) : r_(r) {}
  grpc::Status ListClusterNamespaceSummary(grpc::ServerContext*, const core::ListClusterNamespaceSummaryRequest* req,
                                           core::ListClusterNamespaceSummaryResponse* resp) override {
    // The names are deliberately not in alphabetical order here, so an ordered match on the client
    // side would notice sorting.
    for (const char* name : {"velero", "default", "kube-system"}) {
      auto* s = resp->add_data();
      s->set_name(name);
      s->set_phase(core::Active);
    }
    resp->set_access_scope(core::ListClusterNamespaceSummaryResponse::Cluster);
    return r_.Record("ListClusterNamespaceSummary", *req);
  }

 private:
  Recorder& r_;
};

class FakeRBAC final : public v1::RBAC::Service {
 public:
  explicit FakeRBAC(Recorder& r) : r_(r) {}
  grpc::Status ListAllUserRoleSummary(grpc::ServerContext*, const rbac::ListAllUserRoleSummaryRequest* req,
                                      rbac::ListAllUserRoleSummaryResponse* resp) override {
    // Indexing the map inserts an empty summary for the key; the reference then fills it in place,
    // so nothing has to be written back.
    auto& summary = (*resp->mutable_items())["alice"];
    summary.add_cluster_roles("admin");
    (*summary.mutable_roles())["velero"].add_names("backup-operator");
    return r_.Record("ListAllUserRoleSummary", *req);
  }

 private:
  Recorder& r_;
};

class VorlanClientWireTest : public ::testing::Test {
 protected:
  // Starts a fresh server for each test and builds the stubs against it. The order matters:
  // services are registered before the server is built, and the port is known only after it has
  // started.
  void SetUp() override {
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 asks the system for a free port, so parallel runs do not collide. The chosen number
    // is written to port during BuildAndStart, which is why it is still 0 here and is checked
    // further down.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    // The builder takes plain pointers and does not own the services, so the fixture members must
    // stay alive for as long as the server does.
    builder.RegisterService(&apiextensions_);
    builder.RegisterService(&cluster_);
    builder.RegisterService(&core_);
    builder.RegisterService(&rbac_);
    server_ = builder.BuildAndStart();
    // A fatal assertion, because the code after it needs a running server; a failure here also
    // skips the test body.
    ASSERT_NE(server_, nullptr);
    ASSERT_GT(port, 0);
    // Creating a channel does not wait for a connection; that happens with the first call. The
    // four stubs share this one channel.
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    apiextensions_client_ = v1::Apiextensions::NewStub(channel_);
    cluster_client_ = v1::Cluster::NewStub(channel_);
    core_client_ = v1::Core::NewStub(channel_);
    rbac_client_ = v1::RBAC::NewStub(channel_);
  }
  void TearDown() override {
    // TearDown runs even after a fatal failure in SetUp, when server_ may still be null. Shutdown
    // waits for running handlers to finish, so none of them touches the fakes or the recorder
    // while the fixture is being destroyed.
    if (server_) server_->Shutdown();
  }

  // Gives the last request recorded for a method in rendered form. There are distinct results for
  // a method that was not called ("<not called>"), one called with an empty request (an empty
  // vector) and one called with fields set (one entry per field).
  std::vector<std::string> Received(const std::string& method) {
    // Takes recorder_.mu itself, so a caller must not already hold it: the mutex is not recursive.
    std::lock_guard<std::mutex> lock(recorder_.mu);
    auto it = recorder_.requests.find(method);
    if (it == recorder_.requests.end()) return {"<not called>"};
    return WireFields(it->second);
  }

  // Declared before the fakes because they bind references to it. Members are destroyed in reverse
  // order, so the stubs, channel and server go first, then the fakes, and the recorder last.
  Recorder recorder_;
  FakeApiextensions apiextensions_{recorder_};
  FakeCluster cluster_{recorder_};
  FakeCore core_{recorder_};
  FakeRBAC rbac_{recorder_};
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<v1::Apiextensions::Stub> apiextensions_client_;
  std::unique_ptr<v1::Cluster::Stub> cluster_client_;
  std::unique_ptr<v1::Core::Stub> core_client_;
  std::unique_ptr<v1::RBAC::Stub> rbac_client_;
};

// Gives each of the thirteen fields a non-default value, since proto3 leaves default scalars off
// the wire and a missing entry would hide a wrong number.
TEST_F(VorlanClientWireTest, ListCustomResourcesSendsEveryQueryFieldUnderItsNumber) {
  apiext::ListCustomResourcesRequest req;
  req.set_cluster("c1");
  req.set_group("velero.io");
  req.set_version("v1");
  // The generated setter has a trailing underscore because namespace is a C++ keyword; the field
  // still travels as number 4.
  req.set_namespace_("velero");
  req.set_resource("backups");
  req.set_page(2);
  req.set_page_size(20);
  req.set_name("nightly");
  // Enums travel as numbers: created_at is expected as "9:6" and asc as "10:1".
  req.set_sort_by(vorlan::io::api::types::created_at);
  req.set_sort_dir(vorlan::io::api::types::asc);
  req.set_label_selector("velero.io/schedule-name=daily");
  req.set_field_selector("metadata.name=b1");
  req.set_show_detail(true);
  grpc::ClientContext ctx;
  apiext::ListCustomResourcesResponse resp;
  ASSERT_THAT(apiextensions_client_->ListCustomResources(&ctx, req, &resp), IsOk());

  EXPECT_THAT(Received("ListCustomResources"),
              ElementsAre("1:c1", "2:velero.io", "3:v1", "4:velero", "5:backups", "6:2", "7:20", "8:nightly", "9:6",
                          "10:1", "11:velero.io/schedule-name=daily", "12:metadata.name=b1", "13:1"));
  // Fatal, because the indexed reads below would be out of range with fewer items.
  ASSERT_EQ(resp.items_size(), 2);
  EXPECT_EQ(resp.items(0).data(), kBackupJson);
  // The byte comparison above shows the text is unchanged; parsing it also shows that it is still
  // valid JSON with the non-ASCII name intact.
  EXPECT_EQ(nlohmann::json::parse(resp.items(0).data())["spec"]["includedNamespaces"][0], "ä-ns");
  EXPECT_EQ(nlohmann::json::parse(resp.items(1).data())["metadata"]["name"], "b2");
  EXPECT_EQ(resp.pagination().total(), 42);
  EXPECT_EQ(resp.pagination().pages(), 3);
}

// Runs four methods in separate scopes, each with its own request, response and context. Fields 1
// to 5 mean the same in all four, but field 6 is the name for get, update and delete and the
// document for create.
TEST_F(VorlanClientWireTest, SingleObjectMethodsCarryNamespaceAsFourAndResourceAsFive) {
  {
    apiext::GetCustomResourceJSONRequest req;
    req.set_cluster("c1");
    req.set_group("velero.io");
    req.set_version("v1");
    req.set_namespace_("velero");
    req.set_resource("backups");
    req.set_name("b1");
    // A ClientContext serves a single call and cannot be reused, hence a new one in each block.
    grpc::ClientContext ctx;
    apiext::GetCustomResourceJSONResponse resp;
    ASSERT_THAT(apiextensions_client_->GetCustomResourceJSON(&ctx, req, &resp), IsOk());
    EXPECT_THAT(Received("GetCustomResourceJSON"),
                ElementsAre("1:c1", "2:velero.io", "3:v1", "4:velero", "5:backups", "6:b1"));
    EXPECT_EQ(resp.data(), kBackupJson);
  }
  {
    apiext::CreateCustomResourceRequest req;
    req.set_cluster("c1");
    req.set_group("velero.io");
    req.set_version("v1");
    req.set_namespace_("velero");
    req.set_resource("deletebackuprequests");
    // No name is set on the request; the object's name travels only inside the JSON, and the
    // document takes number 6.
    req.set_data(kBackupJson);
    grpc::ClientContext ctx;
    apiext::CreateCustomResourceResponse resp;
    ASSERT_THAT(apiextensions_client_->CreateCustomResource(&ctx, req, &resp), IsOk());
    EXPECT_THAT(Received("CreateCustomResource"),
                ElementsAre("1:c1", "2:velero.io", "3:v1", "4:velero", "5:deletebackuprequests",
                            std::string("6:") + kBackupJson));
    EXPECT_EQ(resp.data(), kBackupJson);
  }
  {
    apiext::UpdateCustomResourceRequest req;
    req.set_cluster("c1");
    req.set_group("velero.io");
    req.set_version("v1");
    req.set_namespace_("velero");
    req.set_resource("schedules");
    req.set_name("daily");
    // With a name present at 6, the document moves to 7, unlike in the create request.
    req.set_data(R"({"spec":{"paused":true}})");
    grpc::ClientContext ctx;
    apiext::UpdateCustomResourceResponse resp;
    ASSERT_THAT(apiextensions_client_->UpdateCustomResource(&ctx, req, &resp), IsOk());
    EXPECT_THAT(Received("UpdateCustomResource"), ElementsAre("1:c1", "2:velero.io", "3:v1", "4:velero", "5:schedules",
                                                              "6:daily", R"(7:{"spec":{"paused":true}})"));
    EXPECT_EQ(resp.data(), R"({"spec":{"paused":true}})");
  }
  {
    apiext::DeleteCustomResourceRequest req;
    req.set_cluster("c1");
    req.set_group("velero.io");
    req.set_version("v1");
    req.set_namespace_("velero");
    req.set_resource("restores");
    req.set_name("r1");
    grpc::ClientContext ctx;
    Empty resp;
    ASSERT_THAT(apiextensions_client_->DeleteCustomResource(&ctx, req, &resp), IsOk());
    // The unspecified propagation policy puts nothing under number 7.
    EXPECT_THAT(Received("DeleteCustomResource"),
                ElementsAre("1:c1", "2:velero.io", "3:v1", "4:velero", "5:restores", "6:r1"));
    EXPECT_EQ(resp.ByteSizeLong(), 0u);
  }
}

TEST_F(VorlanClientWireTest, PatchCarriesTypeAsSevenAndDocumentAsEight) {
  // One patch variant: the enum value to send, the document to send, and the expected rendering of
  // the enum on the wire.
  struct Case {
    apiext::PatchCustomResourceRequest::PatchType type;
    std::string document;
    std::string type_field;
  };
  // In the JSON patch path, "~1" is the JSON Pointer escape for a slash, needed because the label
  // key itself contains one. The text must arrive with that escape untouched.
  const std::vector<Case> cases = {
      {apiext::PatchCustomResourceRequest::PATCH_TYPE_JSON,
       R"([{"op":"remove","path":"/metadata/labels/velero.io~1csi-volumesnapshot-class"}])", "7:1"},
      {apiext::PatchCustomResourceRequest::PATCH_TYPE_MERGE,
       R"({"metadata":{"labels":{"velero.io/csi-volumesnapshot-class":"true"}}})", "7:2"},
  };
  // Both rounds write the same recorder entry, so the expectations inside the loop read the
  // request of the current round.
  for (const auto& c : cases) {
    apiext::PatchCustomResourceRequest req;
    req.set_cluster("c1");
    req.set_group("snapshot.storage.k8s.io");
    req.set_version("v1");
    req.set_resource("volumesnapshotclasses");
    req.set_name("csi-rbd");
    req.set_patch_type(c.type);
    req.set_data(c.document);
    grpc::ClientContext ctx;
    apiext::PatchCustomResourceResponse resp;
    ASSERT_THAT(apiextensions_client_->PatchCustomResource(&ctx, req, &resp), IsOk());
    // No namespace (4) and no subresources (9) travel.
    EXPECT_THAT(Received("PatchCustomResource"),
                ElementsAre("1:c1", "2:snapshot.storage.k8s.io", "3:v1", "5:volumesnapshotclasses", "6:csi-rbd",
                            c.type_field, "8:" + c.document));
    // The fake returns the same document for both patch types, so this checks the response field
    // and not the effect of the patch.
    EXPECT_EQ(resp.data(), R"({"metadata":{"labels":{"velero.io/csi-volumesnapshot-class":"true"}}})");
  }
}

// A repeated string is written as one record per element, so two texts give two entries numbered
// 3. The namespace is number 2 in this request, not 4 as in the custom resource ones.
TEST_F(VorlanClientWireTest, CreateResourceKeepsTheTextsInOrder) {
  apiext::CreateResourceRequest req;
  req.set_cluster("c1");
  req.set_namespace_("apps");
  req.add_data(R"({"kind":"ConfigMap","metadata":{"name":"a"}})");
  req.add_data(R"({"kind":"Secret","metadata":{"name":"b"}})");
  grpc::ClientContext ctx;
  apiext::CreateResourceResponse resp;
  ASSERT_THAT(apiextensions_client_->CreateResource(&ctx, req, &resp), IsOk());
  EXPECT_THAT(Received("CreateResource"),
              ElementsAre("1:c1", "2:apps", R"(3:{"kind":"ConfigMap","metadata":{"name":"a"}})",
                          R"(3:{"kind":"Secret","metadata":{"name":"b"}})"));
  EXPECT_THAT(resp.data(), ElementsAre(R"(created {"kind":"ConfigMap","metadata":{"name":"a"}})",
                                       R"(created {"kind":"Secret","metadata":{"name":"b"}})"));
}

TEST_F(VorlanClientWireTest, ClusterMethods) {
  {
    clusters::ListClustersRequest req;
    req.set_page(1);
    req.set_page_size(10);
    // field_name has the value 1 and is therefore written, giving "10:1"; together with page and
    // page size it accounts for the three expected entries.
    req.set_sort_by(vorlan::io::api::types::field_name);
    req.set_sort_dir(vorlan::io::api::types::desc);  // the zero value: not written
    grpc::ClientContext ctx;
    clusters::ListClustersResponse resp;
    ASSERT_THAT(cluster_client_->ListClusters(&ctx, req, &resp), IsOk());
    EXPECT_THAT(Received("ListClusters"), ElementsAre("2:1", "3:10", "10:1"));
    ASSERT_EQ(resp.items_size(), 2);
    EXPECT_EQ(resp.items(0).metadata().name(), "c1");
    ASSERT_EQ(resp.items(0).status().conditions_size(), 1);
    EXPECT_EQ(resp.items(0).status().conditions(0).type(), "Running");
    EXPECT_EQ(resp.items(0).status().conditions(0).status(), "True");
    // Presence is tracked for submessages, so a cluster without a status differs from one with an
    // empty status.
    EXPECT_FALSE(resp.items(1).has_status());
    // Reading an unset submessage returns its default instance, so callers may go through status()
    // without checking has_status first.
    EXPECT_THAT(resp.items(1).status().conditions(), IsEmpty());
  }
  {
    clusters::ListClusterPreferredResourcesRequest req;
    req.set_cluster("c1");
    // Set to true because false is the default and would leave no entry for number 2.
    req.set_namespaced(true);
    grpc::ClientContext ctx;
    clusters::ListClusterPreferredResourcesResponse resp;
    ASSERT_THAT(cluster_client_->ListClusterPreferredResources(&ctx, req, &resp), IsOk());
    EXPECT_THAT(Received("ListClusterPreferredResources"), ElementsAre("1:c1", "2:1"));
    ASSERT_EQ(resp.resources_size(), 1);
    EXPECT_EQ(resp.resources(0).groupversion(), "velero.io/v1");
    ASSERT_EQ(resp.resources(0).resources_size(), 1);
    EXPECT_EQ(resp.resources(0).resources(0).kind(), "Backup");
    // The list travels as field 2 of the response; it has no field 1.
    EXPECT_EQ(WireFields(resp.SerializeAsString()).at(0).substr(0, 2), "2:");
  }
}

TEST_F(VorlanClientWireTest, NamespaceSummaryAndRoleSummary) {
  {
    core::ListClusterNamespaceSummaryRequest req;
    req.set_cluster("c1");
    grpc::ClientContext ctx;
    core::ListClusterNamespaceSummaryResponse resp;
    ASSERT_THAT(core_client_->ListClusterNamespaceSummary(&ctx, req, &resp), IsOk());
    EXPECT_THAT(Received("ListClusterNamespaceSummary"), ElementsAre("1:c1"));
    // Collects the names into a plain vector so that one ordered match checks both the content and
    // the sequence.
    std::vector<std::string> names;
    for (const auto& s : resp.data()) names.push_back(s.name());
    EXPECT_THAT(names, ElementsAre("velero", "default", "kube-system"));
    EXPECT_EQ(resp.data(0).phase(), core::Active);
  }
  {
    rbac::ListAllUserRoleSummaryRequest req;
    req.set_cluster("c1");
    req.set_namespace_("velero");
    grpc::ClientContext ctx;
    rbac::ListAllUserRoleSummaryResponse resp;
    ASSERT_THAT(rbac_client_->ListAllUserRoleSummary(&ctx, req, &resp), IsOk());
    EXPECT_THAT(Received("ListAllUserRoleSummary"), ElementsAre("1:c1", "2:velero"));
    // Fatal, because at() below requires the key to exist.
    ASSERT_EQ(resp.items().count("alice"), 1u);
    const auto& summary = resp.items().at("alice");
    EXPECT_THAT(summary.cluster_roles(), ElementsAre("admin"));
    // The roles map is keyed by namespace, while cluster roles are a flat list beside it.
    EXPECT_THAT(summary.roles().at("velero").names(), ElementsAre("backup-operator"));
  }
}

// Sets one failure for the whole recorder, then calls each of the eleven methods with an empty
// request and compares code, message and details with what the server returned.
TEST_F(VorlanClientWireTest, AStatusFromVorlanReachesTheCallerUnchanged) {
  // The message contains quotes to show that it arrives unescaped. The details literal is split
  // because a hex escape takes as many hex digits as follow, and "abc" would be swallowed by the
  // one before it. The explicit length of 5 covers the two escaped bytes and the three letters.
  const grpc::Status vorlan_status(grpc::StatusCode::NOT_FOUND, R"(backups.velero.io "b1" not found)",
                                   std::string("\x0a\x03"
                                               "abc",
                                               5));
  {
    // The lock is held only for the assignment. Keeping it during a call would deadlock: the
    // handler would wait for it in Record while the test waits for the handler.
    std::lock_guard<std::mutex> lock(recorder_.mu);
    recorder_.failure = vorlan_status;
  }
  using Call = std::function<grpc::Status(grpc::ClientContext*)>;
  // Each entry pairs a method name with a call that hides the differing stub, request and response
  // types. The name must equal the key its handler passes to Record, because Received looks it up
  // later. The {} argument creates an empty request of the right type.
  const std::vector<std::pair<std::string, Call>> calls = {
      {"ListCustomResources",
       [&](grpc::ClientContext* c) {
         apiext::ListCustomResourcesResponse r;
         grpc::Status st = apiextensions_client_->ListCustomResources(c, {}, &r);
         // EXPECT is needed here, since the ASSERT macros return without a value and would not
         // compile in a lambda that returns a Status.
         EXPECT_EQ(r.ByteSizeLong(), 0u) << "a failed call leaves the response empty";
         return st;
       }},
      {"GetCustomResourceJSON",
       [&](grpc::ClientContext* c) {
         apiext::GetCustomResourceJSONResponse r;
         grpc::Status st = apiextensions_client_->GetCustomResourceJSON(c, {}, &r);
         EXPECT_EQ(r.ByteSizeLong(), 0u) << "a failed call leaves the response empty";
         return st;
       }},
      {"CreateCustomResource",
       [&](grpc::ClientContext* c) {
         apiext::CreateCustomResourceResponse r;
         grpc::Status st = apiextensions_client_->CreateCustomResource(c, {}, &r);
         EXPECT_EQ(r.ByteSizeLong(), 0u) << "a failed call leaves the response empty";
         return st;
       }},
      {"UpdateCustomResource",
       [&](grpc::ClientContext* c) {
         apiext::UpdateCustomResourceResponse r;
         grpc::Status st = apiextensions_client_->UpdateCustomResource(c, {}, &r);
         EXPECT_EQ(r.ByteSizeLong(), 0u) << "a failed call leaves the response empty";
         return st;
       }},
      {"PatchCustomResource",
       [&](grpc::ClientContext* c) {
         apiext::PatchCustomResourceResponse r;
         grpc::Status st = apiextensions_client_->PatchCustomResource(c, {}, &r);
         EXPECT_EQ(r.ByteSizeLong(), 0u) << "a failed call leaves the response empty";
         return st;
       }},
      {"DeleteCustomResource",
       [&](grpc::ClientContext* c) {
         Empty r;
         grpc::Status st = apiextensions_client_->DeleteCustomResource(c, {}, &r);
         EXPECT_EQ(r.ByteSizeLong(), 0u) << "a failed call leaves the response empty";
         return st;
       }},
      {"CreateResource",
       [&](grpc::ClientContext* c) {
         apiext::CreateResourceResponse r;
         grpc::Status st = apiextensions_client_->CreateResource(c, {}, &r);
         EXPECT_EQ(r.ByteSizeLong(), 0u) << "a failed call leaves the response empty";
         return st;
       }},
      {"ListClusters",
       [&](grpc::ClientContext* c) {
         clusters::ListClustersResponse r;
         grpc::Status st = cluster_client_->ListClusters(c, {}, &r);
         EXPECT_EQ(r.ByteSizeLong(), 0u) << "a failed call leaves the response empty";
         return st;
       }},
      {"ListClusterPreferredResources",
       [&](grpc::ClientContext* c) {
         clusters::ListClusterPreferredResourcesResponse r;
         grpc::Status st = cluster_client_->ListClusterPreferredResources(c, {}, &r);
         EXPECT_EQ(r.ByteSizeLong(), 0u) << "a failed call leaves the response empty";
         return st;
       }},
      {"ListClusterNamespaceSummary",
       [&](grpc::ClientContext* c) {
         core::ListClusterNamespaceSummaryResponse r;
         grpc::Status st = core_client_->ListClusterNamespaceSummary(c, {}, &r);
         EXPECT_EQ(r.ByteSizeLong(), 0u) << "a failed call leaves the response empty";
         return st;
       }},
      {"ListAllUserRoleSummary",
       [&](grpc::ClientContext* c) {
         rbac::ListAllUserRoleSummaryResponse r;
         grpc::Status st = rbac_client_->ListAllUserRoleSummary(c, {}, &r);
         EXPECT_EQ(r.ByteSizeLong(), 0u) << "a failed call leaves the response empty";
         return st;
       }},
  };
  for (const auto& [name, call] : calls) {
    // Adds the method name to any failure message from this round, as the checks below are shared
    // by the whole list.
    SCOPED_TRACE(name);
    grpc::ClientContext ctx;
    const grpc::Status got = call(&ctx);
    EXPECT_THAT(got, StatusIs(vorlan_status.error_code(), vorlan_status.error_message()));
    // The details are compared separately, as the matcher above is given only the code and the
    // message.
    EXPECT_EQ(got.error_details(), vorlan_status.error_details());
    EXPECT_THAT(Received(name), IsEmpty());  // an empty request was sent
  }
}

// Bypasses the generated client stub, so the path is spelled out as text. The server matches
// method paths exactly, and a difference in case would end in an UNIMPLEMENTED status instead of
// reaching the handler.
TEST_F(VorlanClientWireTest, FullMethodNamesKeepTheDescriptorsCase) {
  // A generic call under the literal full name reaches the typed handler.
  grpc::GenericStub generic(channel_);
  rbac::ListAllUserRoleSummaryRequest req;
  req.set_cluster("c9");
  const std::string bytes = req.SerializeAsString();
  grpc::Slice slice(bytes);
  // The generic stub works on raw buffers, so the request is serialized by hand and wrapped as a
  // single slice.
  grpc::ByteBuffer request(&slice, 1);
  grpc::ClientContext ctx;
  std::mutex mu;
  std::condition_variable cv;
  // Records completion separately from the notification, which is lost if it fires before the test
  // starts waiting.
  bool done = false;
  grpc::Status status;
  grpc::ByteBuffer response;
  // Returns at once and reports through the callback on another thread. The context, both buffers
  // and the captured locals must stay alive until then, which the wait below ensures.
  generic.UnaryCall(&ctx, "/vorlan.io.api.v1alpha1.RBAC/ListAllUserRoleSummary", grpc::StubOptions(), &request,
                    &response, [&](grpc::Status s) {
                      std::lock_guard<std::mutex> lock(mu);
                      status = std::move(s);
                      done = true;
                      // Notifying while the lock is held keeps the test thread from leaving the
                      // wait and destroying cv before this call has finished.
                      cv.notify_one();
                    });
  std::unique_lock<std::mutex> lock(mu);
  // The predicate covers both a callback that ran before the wait began and a spurious wakeup.
  cv.wait(lock, [&] { return done; });
  EXPECT_THAT(status, IsOk());
  // The value c9 is not used elsewhere, so finding it here shows that the typed handler parsed
  // this very request.
  EXPECT_THAT(Received("ListAllUserRoleSummary"), ElementsAre("1:c9"));
}

}  // namespace
