// The registered shape of the tarnix API: files, services, methods and their HTTP rules, and the
// wire numbers that differ between sibling messages.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/empty.pb.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "google/api/annotations.pb.h"
#include "tarnix.io/api/v1alpha1/tarnix.grpc.pb.h"
#include "tarnix.io/api/velero/v1alpha1/backup.pb.h"
#include "tarnix.io/api/velero/v1alpha1/backupstoragelocation.pb.h"
#include "tarnix.io/api/velero/v1alpha1/restore.pb.h"
#include "tarnix.io/api/velero/v1alpha1/schedule.pb.h"
#include "testsupport/status_matchers.h"

namespace {
using ::tarnix::testing::IsOk;
using ::tarnix::testing::StatusIs;

namespace velero = ::tarnix::io::api::velero::v1alpha1;
namespace service = ::tarnix::io::api::v1alpha1;
using google::protobuf::DescriptorPool;

// Descriptor lookups take the import path as the proto compiler saw it, not a path on disk.
constexpr char kServiceFile[] = "tarnix.io/api/v1alpha1/tarnix.proto";

// Looks up each listed file in the generated pool, which holds the descriptors of the generated
// code linked into this binary, and compares package, syntax and imports. Adding, dropping or
// reordering an import in one of these files needs the same change in its row.
TEST(Files, RegisteredUnderTheirNamesWithImportsInOrder) {
  struct File {
    std::string path, package;
    // Compared as a sequence, so the same imports in another order fail.
    std::vector<std::string> imports;
  };
  const std::string types = "tarnix.io/api/types/";
  const std::string velero_dir = "tarnix.io/api/velero/v1alpha1/";
  const File files[] = {
      {types + "objectmeta.proto", "tarnix.io.api.types", {}},
      {types + "page.proto", "tarnix.io.api.types", {}},
      {types + "types.proto", "tarnix.io.api.types", {}},
      {"tarnix.io/api/core/v1alpha1/namespace.proto", "tarnix.io.api.core.v1alpha1", {types + "page.proto"}},
      {"tarnix.io/api/tarnixcluster/v1alpha1/tarnixcluster.proto",
       "tarnix.io.api.tarnixcluster.v1alpha1",
       {types + "page.proto"}},
      {"tarnix.io/api/storage/v1alpha1/volumesnapshotclass.proto",
       "tarnix.io.api.storage.v1alpha1",
       {types + "objectmeta.proto", types + "page.proto"}},
      {velero_dir + "backup.proto",
       "tarnix.io.api.velero.v1alpha1",
       {types + "objectmeta.proto", types + "page.proto"}},
      {velero_dir + "schedule.proto",
       "tarnix.io.api.velero.v1alpha1",
       {types + "objectmeta.proto", types + "page.proto", velero_dir + "backup.proto"}},
      {velero_dir + "restore.proto",
       "tarnix.io.api.velero.v1alpha1",
       {types + "objectmeta.proto", types + "page.proto"}},
      {velero_dir + "backupstoragelocation.proto",
       "tarnix.io.api.velero.v1alpha1",
       {types + "objectmeta.proto", types + "page.proto"}},
      {kServiceFile,
       "tarnix.io.api.v1alpha1",
       {velero_dir + "backup.proto", velero_dir + "schedule.proto", velero_dir + "restore.proto",
        velero_dir + "backupstoragelocation.proto", "tarnix.io/api/tarnixcluster/v1alpha1/tarnixcluster.proto",
        "tarnix.io/api/storage/v1alpha1/volumesnapshotclass.proto", "tarnix.io/api/core/v1alpha1/namespace.proto",
        "google/api/annotations.proto", "google/api/empty.proto"}},
  };
  for (const auto& want : files) {
    SCOPED_TRACE(want.path);
    // A name that is not registered gives null. The ASSERT then ends the test before the pointer
    // is used, and the trace tells which row was at fault.
    const auto* file = DescriptorPool::generated_pool()->FindFileByName(want.path);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), want.package);
    EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
    std::vector<std::string> imports;
    for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
    EXPECT_EQ(imports, want.imports);
    // A public import would hand its types on to every file that imports this one, so a file here
    // has to name each dependency itself.
    EXPECT_EQ(file->public_dependency_count(), 0);
    EXPECT_EQ(file->weak_dependency_count(), 0);
  }
  // The service file declares no messages, enumerations or extensions of its own, so the types its
  // methods use must come from its imports.
  const auto* service_file = DescriptorPool::generated_pool()->FindFileByName(kServiceFile);
  ASSERT_NE(service_file, nullptr);
  EXPECT_EQ(service_file->message_type_count(), 0);
  EXPECT_EQ(service_file->enum_type_count(), 0);
  EXPECT_EQ(service_file->extension_count(), 0);
}

// One expected method. The members point at string literals or at the constant arrays below, which
// live as long as the program, so a row can be copied freely. The request and response names may
// lack their package; FullTypeName completes them before they are compared.
struct Route {
  const char* service;
  const char* method;
  const char* verb;
  const char* path;
  const char* request;
  const char* response;
};

// These are macros because only literals join at compile time: P "backups/{name}" becomes
// "/apis/tarnix.io/v1alpha1/clusters/{cluster}/backups/{name}". They are undefined right after the
// table so that such short names do not leak into later code.
#define V "tarnix.io.api.velero.v1alpha1."
#define P "/apis/tarnix.io/v1alpha1/clusters/{cluster}/"
constexpr char kEmpty[] = "google.protobuf.Empty";
constexpr char kCluster[] = "tarnix.io.api.tarnixcluster.v1alpha1.";
constexpr char kStorage[] = "tarnix.io.api.storage.v1alpha1.";

// The rows stand in the order in which the service file declares its services and, within each,
// its methods. The test below pairs rows and methods by position alone, so a method added in the
// middle of a service needs its row at the same place, and the expected total of 29 has to grow
// with it.
const std::vector<Route>& Routes() {
  // Built on the first call and deliberately not deleted, so no destructor runs at exit and the
  // references handed out stay valid.
  static const auto* routes = new std::vector<Route>{
      {"Kubernetes", "ListNamespacesSummary", "GET", P "namespacessummary",
       "tarnix.io.api.core.v1alpha1.ListNamespacesSummaryRequest",
       "tarnix.io.api.core.v1alpha1.ListNamespacesSummaryResponse"},
      {"Kubernetes", "ListTarnixClusters", "GET", "/apis/tarnix.io/v1alpha1/tarnixclusters",
       "ListTarnixClustersRequest", "ListTarnixClustersResponse"},
      {"Kubernetes", "ListVolumeSnapshotClasses", "GET", P "volumesnapshotclasss", "ListVolumeSnapshotClassesRequest",
       "ListVolumeSnapshotClassesResponse"},
      {"Kubernetes", "EnableVolumeSnapshotClass", "POST", P "enablevolumesnapshotclass/{name}:enable",
       "EnableVolumeSnapshotClassRequest", "VolumeSnapshotClass"},
      {"Kubernetes", "ListAllUserRoleSummary", "GET", "/apis/tarnix.io/v1alpha1/rolesummary",
       "ListAllUserRoleSummaryRequest", "ListAllUserRoleSummaryResponse"},
      {"Kubernetes", "ListClusterPreferredResources", "GET", P "preferredresources",
       "ListClusterPreferredResourcesRequest", "ListClusterPreferredResourcesResponse"},
      {"Kubernetes", "CreateResource", "POST", P "namespaces/{namespace}/resources", "CreateResourceRequest",
       "CreateResourceResponse"},
      {"BackupStorageLocation", "ListBackupStorageLocations", "GET", P "backupstoragelocations",
       V "ListBackupStorageLocationsRequest", V "ListBackupStorageLocationsResponse"},
      {"BackupStorageLocation", "ListBackupStorageLocationsWithIdenticalBackend", "GET",
       P "backupstoragelocationswithidenticalbackend", V "ListBackupStorageLocationsWithIdenticalBackendRequest",
       V "ListBackupStorageLocationsWithIdenticalBackendResponse"},
      {"BackupStorageLocation", "GetBackupStorageLocation", "GET", P "backupstoragelocations/{name}",
       V "GetBackupStorageLocationRequest", V "BackupStorageLocation"},
      {"BackupStorageLocation", "CreateBackupStorageLocation", "POST", P "backupstoragelocations",
       V "CreateBackupStorageLocationRequest", V "BackupStorageLocation"},
      {"BackupStorageLocation", "UpdateBackupStorageLocation", "PUT", P "backupstoragelocations/{name}",
       V "UpdateBackupStorageLocationRequest", V "BackupStorageLocation"},
      {"BackupStorageLocation", "DeleteBackupStorageLocation", "DELETE", P "backupstoragelocations/{name}",
       V "DeleteBackupStorageLocationRequest", kEmpty},
      {"Restore", "ListRestores", "GET", P "restores", V "ListRestoresRequest", V "ListRestoresResponse"},
      {"Restore", "GetRestore", "GET", P "restores/{name}", V "GetRestoreRequest", V "Restore"},
      {"Restore", "CreateRestore", "POST", P "restores", V "CreateRestoreRequest", V "Restore"},
      {"Restore", "DeleteRestore", "DELETE", P "restores/{name}", V "DeleteRestoreRequest", kEmpty},
      {"Schedule", "ListSchedules", "GET", P "schedules", V "ListSchedulesRequest", V "ListSchedulesResponse"},
      {"Schedule", "GetSchedule", "GET", P "schedules/{name}", V "GetScheduleRequest", V "Schedule"},
      {"Schedule", "CreateSchedule", "POST", P "schedules", V "CreateScheduleRequest", V "Schedule"},
      {"Schedule", "UpdateSchedule", "PUT", P "schedules/{name}", V "UpdateScheduleRequest", V "Schedule"},
      {"Schedule", "DeleteSchedule", "DELETE", P "schedules/{name}", V "DeleteScheduleRequest", kEmpty},
      {"Schedule", "PauseSchedule", "POST", P "schedules/{name}:pause", V "PauseScheduleRequest", V "Schedule"},
      {"Schedule", "ResumeSchedule", "POST", P "schedules/{name}:resume", V "ResumeScheduleRequest", V "Schedule"},
      {"Backup", "ListBackups", "GET", P "backups", V "ListBackupsRequest", V "ListBackupsResponse"},
      {"Backup", "GetBackup", "GET", P "backups/{name}", V "GetBackupRequest", V "Backup"},
      {"Backup", "CreateBackup", "POST", P "backups", V "CreateBackupRequest", V "Backup"},
      {"Backup", "UpdateBackup", "PUT", P "backups/{name}", V "UpdateBackupRequest", V "Backup"},
      {"Backup", "DeleteBackup", "DELETE", P "backups/{name}", V "DeleteBackupRequest", kEmpty},
  };
  return *routes;
}
#undef V
#undef P

// The Kubernetes rows name their types without a package where the package follows from the type.
std::string FullTypeName(const char* name) {
  std::string text = name;
  // A dot means the row already carries a package, as the velero rows, kEmpty and the namespace
  // summary types do.
  if (text.find('.') != std::string::npos) return text;
  // A substring test, so the list types match too: "ListVolumeSnapshotClassesRequest" contains
  // "VolumeSnapshotClass" and gets the storage package, while "CreateResourceRequest" falls
  // through to the cluster package.
  if (text.find("VolumeSnapshotClass") != std::string::npos) return kStorage + text;
  return kCluster + text;
}

// Reduces a rule to a pair that can be compared with a row in one step. The pattern is a oneof, so
// at most one of the verbs is set and pattern_case() tells which.
std::pair<std::string, std::string> VerbAndPath(const google::api::HttpRule& rule) {
  switch (rule.pattern_case()) {
    case google::api::HttpRule::kGet: return {"GET", rule.get()};
    case google::api::HttpRule::kPut: return {"PUT", rule.put()};
    case google::api::HttpRule::kPost: return {"POST", rule.post()};
    // The accessor has a trailing underscore because delete is a C++ keyword.
    case google::api::HttpRule::kDelete: return {"DELETE", rule.delete_()};
    case google::api::HttpRule::kPatch: return {"PATCH", rule.patch()};
    // Covers a custom verb and a rule with no pattern. No row uses "OTHER", so either one fails
    // the comparison instead of passing unnoticed.
    default: return {"OTHER", ""};
  }
}

// Walks the services and their methods in declaration order alongside Routes(), and checks names,
// types, streaming and the HTTP rule of each pair.
TEST(Services, FiveServicesWithTheirMethodsAndHttpRules) {
  const auto* file = DescriptorPool::generated_pool()->FindFileByName(kServiceFile);
  ASSERT_NE(file, nullptr);
  const std::vector<std::string> service_names = {"Kubernetes", "BackupStorageLocation", "Restore", "Schedule",
                                                  "Backup"};
  // An ASSERT, because the loop indexes service_names by service number and a sixth service would
  // read past its end.
  ASSERT_EQ(file->service_count(), 5);
  // Runs on across services and is not reset: the seven Kubernetes methods use rows 0 to 6, so
  // BackupStorageLocation starts at row 7.
  std::size_t row = 0;
  for (int s = 0; s < file->service_count(); ++s) {
    const auto* svc = file->service(s);
    EXPECT_EQ(svc->name(), service_names[s]);
    EXPECT_EQ(svc->full_name(), "tarnix.io.api.v1alpha1." + service_names[s]);
    for (int m = 0; m < svc->method_count(); ++m, ++row) {
      // Stops before the table is indexed out of range when the file declares more methods than
      // there are rows.
      ASSERT_LT(row, Routes().size());
      const Route& want = Routes()[row];
      const auto* method = svc->method(m);
      SCOPED_TRACE(method->full_name());
      EXPECT_EQ(svc->name(), want.service);
      EXPECT_EQ(method->name(), want.method);
      // This is the path a gRPC client sends, such as "/tarnix.io.api.v1alpha1.Backup/GetBackup";
      // renaming the package, service or method breaks existing callers.
      EXPECT_EQ("/" + svc->full_name() + "/" + method->name(),
                std::string("/tarnix.io.api.v1alpha1.") + want.service + "/" + want.method);
      // Both flags false means a plain unary call, one request and one response.
      EXPECT_FALSE(method->client_streaming());
      EXPECT_FALSE(method->server_streaming());
      EXPECT_EQ(method->input_type()->full_name(), FullTypeName(want.request));
      EXPECT_EQ(method->output_type()->full_name(), FullTypeName(want.response));

      // Without the annotation GetExtension would return an empty default rule, and the checks
      // below would report a wrong verb rather than the real cause.
      ASSERT_TRUE(method->options().HasExtension(google::api::http));
      const auto& rule = method->options().GetExtension(google::api::http);
      EXPECT_EQ(VerbAndPath(rule), std::make_pair(std::string(want.verb), std::string(want.path)));
      // A body of "*" maps every field not bound by the path to the JSON body. GET and DELETE have
      // no body, so there the remaining fields travel as query parameters.
      const bool has_body = std::string(want.verb) == "POST" || std::string(want.verb) == "PUT";
      EXPECT_EQ(rule.body(), has_body ? "*" : "");
      EXPECT_EQ(rule.response_body(), "");
      // Additional bindings would open further HTTP routes to the same method that the table does
      // not show.
      EXPECT_EQ(rule.additional_bindings_size(), 0);
      EXPECT_EQ(rule.selector(), "");
    }
  }
  // Catches what the loop cannot: if the last service lost its final method, each remaining pair
  // would still match, but row would end at 28.
  EXPECT_EQ(row, 29u);
  EXPECT_EQ(Routes().size(), 29u);
}

// Compares descriptor pointers, not names. The generated pool holds one descriptor per type, so
// equality means the very message that C++ callers know as google::protobuf::Empty.
TEST(Services, DeleteMethodsAnswerTheWellKnownEmptyMessage) {
  const auto* pool = DescriptorPool::generated_pool();
  for (const char* name :
       {"tarnix.io.api.v1alpha1.Backup.DeleteBackup", "tarnix.io.api.v1alpha1.Schedule.DeleteSchedule",
        "tarnix.io.api.v1alpha1.Restore.DeleteRestore",
        "tarnix.io.api.v1alpha1.BackupStorageLocation.DeleteBackupStorageLocation"}) {
    // The pool wants dots all the way through, unlike the slash form used in a gRPC call.
    const auto* method = pool->FindMethodByName(name);
    ASSERT_NE(method, nullptr) << name;
    EXPECT_EQ(method->output_type(), google::protobuf::Empty::descriptor()) << name;
  }
}

// Sibling messages put `name` under different numbers; the bytes are what peers see.
TEST(Wire, NameAndObjectFieldNumbers) {
  // Both lambdas take the message by value and work for any type with these setters, so one pair
  // serves all the request types below.
  auto encode = [](auto message) { return message.SerializeAsString(); };
  auto with = [](auto message) {
    message.set_cluster("c");
    message.set_name("n");
    return message;
  };
  // Each field starts with a tag byte, number * 8 + 2 for a length-delimited one: 0x0a is field 1
  // (cluster) and 0x1a is field 3 (name), each followed by length 1 and its letter. The literal is
  // split because "\x01c" would be read as one hex escape, 0x1c.
  const std::string name_in_3(
      "\x0a\x01"
      "c"
      "\x1a\x01"
      "n",
      6);
  // The same message with name in field 2, whose tag is 2 * 8 + 2 = 0x12.
  const std::string name_in_2(
      "\x0a\x01"
      "c"
      "\x12\x01"
      "n",
      6);
  // The numbers follow no pattern by verb: getting a schedule uses 3 and deleting one uses 2,
  // while for restores it is the other way round. Do not infer one message's number from its
  // sibling.
  EXPECT_EQ(encode(with(velero::GetBackupRequest())), name_in_3);
  EXPECT_EQ(encode(with(velero::DeleteBackupRequest())), name_in_3);
  EXPECT_EQ(encode(with(velero::GetScheduleRequest())), name_in_3);
  EXPECT_EQ(encode(with(velero::DeleteRestoreRequest())), name_in_3);
  EXPECT_EQ(encode(with(velero::GetRestoreRequest())), name_in_2);
  EXPECT_EQ(encode(with(velero::DeleteScheduleRequest())), name_in_2);
  EXPECT_EQ(encode(with(velero::PauseScheduleRequest())), name_in_2);
  EXPECT_EQ(encode(with(velero::ResumeScheduleRequest())), name_in_2);
  EXPECT_EQ(encode(with(velero::UpdateBackupRequest())), name_in_2);
  EXPECT_EQ(encode(with(velero::GetBackupStorageLocationRequest())), name_in_2);

  velero::CreateBackupStorageLocationRequest create;
  create.set_cluster("c");
  // Calling the mutable accessor is enough to mark the submessage as present, so it is written
  // with its tag and length 0 even though nothing in it is set.
  create.mutable_backup_storage_location();
  // The explicit length 5 is needed because the last byte is zero; without it the string would end
  // after four bytes.
  EXPECT_EQ(create.SerializeAsString(), std::string("\x0a\x01"
                                                    "c"
                                                    "\x1a\x00",
                                                    5));

  // A field 2 where the message declares only 3 is kept aside, and name stays empty.
  velero::GetBackupRequest get;
  ASSERT_TRUE(get.ParseFromString(name_in_2));
  EXPECT_EQ(get.name(), "");
  // Unknown fields are written after the known ones. Cluster, field 1, comes first anyway, so the
  // output equals the input byte for byte.
  EXPECT_EQ(get.SerializeAsString(), name_in_2);
}

// The generated service code answers under the full method names of the table.
class PauseOnly final : public service::Schedule::Service {
 public:
  // Echoes the name and cluster, which lets the caller see that the request was decoded and the
  // reply carried back. The methods not overridden keep the generated default, which answers
  // UNIMPLEMENTED.
  grpc::Status PauseSchedule(grpc::ServerContext*, const velero::PauseScheduleRequest* request,
                             velero::Schedule* response) override {
    response->mutable_metadata()->set_name(request->name());
    response->mutable_metadata()->set_cluster(request->cluster());
    response->mutable_spec()->set_paused(true);
    return grpc::Status::OK;
  }
};

// Runs a real server on loopback and calls it once by a path written out as text and once through
// the generated stub.
TEST(Services, FullMethodNameReachesTheImplementation) {
  PauseOnly impl;
  int port = 0;
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose a free port. The number is stored in port only when
  // BuildAndStart runs, so the channel must be created after that.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  // The builder keeps only the pointer, so impl has to outlive the server; being declared first,
  // it is destroyed last.
  builder.RegisterService(&impl);
  auto server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());

  // The generic stub takes the method as a string, so this call checks the literal path
  // independently of the names compiled into the generated stub.
  grpc::TemplatedGenericStub<velero::PauseScheduleRequest, velero::Schedule> stub(channel);
  grpc::CompletionQueue cq;
  grpc::ClientContext context;
  velero::PauseScheduleRequest request;
  request.set_cluster("c1");
  request.set_name("nightly");
  velero::Schedule reply;
  grpc::Status status;
  // Only prepares the call; nothing is sent until StartCall.
  auto call = stub.PrepareUnaryCall(&context, "/tarnix.io.api.v1alpha1.Schedule/PauseSchedule", request, &cq);
  call->StartCall();
  // Asks for the reply and status to be filled in. Both must stay alive until the queue returns
  // the tag, whose value is arbitrary since only one operation is pending.
  call->Finish(&reply, &status, reinterpret_cast<void*>(1));
  void* tag = nullptr;
  bool ok = false;
  // Blocks until that operation completes; reply and status may be read only after it.
  ASSERT_TRUE(cq.Next(&tag, &ok));
  ASSERT_TRUE(ok);
  ASSERT_THAT(status, IsOk());
  EXPECT_EQ(reply.metadata().name(), "nightly");
  EXPECT_EQ(reply.metadata().cluster(), "c1");
  EXPECT_TRUE(reply.spec().paused());

  // A method the implementation leaves out answers UNIMPLEMENTED through the generated stub.
  auto client = service::Schedule::NewStub(channel);
  // A ClientContext serves a single call, so the second one needs its own.
  grpc::ClientContext resume_context;
  velero::ResumeScheduleRequest resume;
  EXPECT_THAT(client->ResumeSchedule(&resume_context, resume, &reply), StatusIs(grpc::StatusCode::UNIMPLEMENTED));

  server->Shutdown();
  // A completion queue must be shut down and drained before it is destroyed; Next returns false
  // once it is empty.
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
}

}  // namespace
