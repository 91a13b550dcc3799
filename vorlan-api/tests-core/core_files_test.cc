// Every core-resource, Helm and batch file is in the generated descriptor pool under its registered name,
// with its package, imports in order, its top-level messages and enumerations in declaration order, and the
// number of message types that the file registers (nested messages and map entries included).

#include <algorithm>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

// The path constants are the names under which the generated code registers its files, not paths
// looked up on disk. File lookups and import comparisons match them character for character,
// including the leading vorlan.io part.
constexpr const char* kObjectMeta = "vorlan.io/api/types/objectmeta.proto";
constexpr const char* kPage = "vorlan.io/api/types/page.proto";
constexpr const char* kTypes = "vorlan.io/api/types/types.proto";
constexpr const char* kPod = "vorlan.io/api/core/v1alpha1/pod.proto";
// Besides naming its own row in the table, this value is an expected import of the
// persistentvolume and service rows, so changing it affects three rows at once.
constexpr const char* kEvent = "vorlan.io/api/core/v1alpha1/event.proto";
// Packages are written with dots while file names use slashes. The build-order test also compares
// this value with the package of an import to tell core files from the rest.
constexpr const char* kCore = "vorlan.io.api.core.v1alpha1";
constexpr const char* kAddon = "vorlan.io.api.addon.v1alpha1";
constexpr const char* kBatch = "vorlan.io.api.batch.v1alpha1";

// One row of expectations for a single file. The values are literals and are not computed from the
// descriptors, so a change in a schema shows up as a difference here and needs a matching edit of
// the row. Rows are filled by position, so reordering these fields means reordering the values in
// the table as well.
struct FileCase {
  std::string name;
  std::string package;
  // Compared as a whole vector, so swapping two import statements in the schema fails the test
  // just as adding or dropping one does.
  std::vector<std::string> imports;
  // Must have the exact form that Join produces: one space between names and none at either end.
  // Long lists are split over adjacent string literals, which the compiler glues together without
  // a separator, so a broken piece has to end in a space before its closing quote.
  std::string messages;  // top-level messages in declaration order, space separated
  // An empty string means that no enumeration is declared at file level. The file can still hold
  // nested ones: the cronjob row has an empty string here and 1 in enum_types, for CronJobState
  // inside CronJobStatus.
  std::string enums;     // top-level enumerations in declaration order
  // Exceeds the number of names in messages by the count of nested types. The configmap row lists
  // 15 names and expects 18, so three message types sit inside other messages, map entries
  // included.
  int message_types;     // every message type of the file, nested ones and map entries included
  // The event row names one enumeration, EventType, and expects 2, because Kind is declared inside
  // ListEventsRequest.
  int enum_types;        // every enumeration of the file, nested ones included
};

// Builds the table anew on each call and returns it by value. The range-based loop in the test
// keeps that temporary alive until the loop ends, so the references to its rows stay valid inside
// the loop body.
std::vector<FileCase> Files() {
  return {
      {"vorlan.io/api/core/v1alpha1/configmap.proto",
       kCore,
       {kObjectMeta, kPage},
       "ConfigMap ListClusterConfigMapsRequest ListClusterConfigMapsResponse ListConfigMapsRequest "
       "ListConfigMapsResponse GetConfigMapRequest GetConfigMapJSONRequest GetConfigMapJSONResponse "
       "CreateConfigMapRequest CreateConfigMapResponse UpdateConfigMapRequest UpdateConfigMapResponse "
       "PatchConfigMapRequest PatchConfigMapResponse DeleteConfigMapRequest",
       "",
       18,
       0},
      {kEvent,
       kCore,
       {kObjectMeta, kPage},
       "Event ObjectReference EventSource ListClusterEventsRequest ListClusterEventsResponse "
       "ListClusterEventKindsRequest ListClusterEventKindsResponse ListEventsRequest ListEventsResponse",
       "EventType",
       9,
       2},
      {"vorlan.io/api/core/v1alpha1/gpu.proto",
       kCore,
       {kObjectMeta, kPage, kTypes, kPod},
       "GPU GPUInfo MigSpec GPUSummary ListNodeGPURequest ListNodeGPUResponse UpdateNodeGPUModeRequest "
       "UpdateNodeGPUModeResponse ListClusterGPUSummaryRequest ListClusterGPUSummaryResponese "
       "GetNodeGPUStatsRequest GetNodeGPUStatsResponse FullGPUNodeStats VGPUNodeStats MIGNodeStats",
       "GPUModel",
       15,
       1},
      {"vorlan.io/api/core/v1alpha1/limitrange.proto",
       kCore,
       {kObjectMeta, kPage},
       "LimitRange LimitRangeSpec LimitRangeItem ListClusterLimitRangesRequest ListClusterLimitRangesResponse "
       "ListLimitRangesRequest ListLimitRangesResponse GetLimitRangeRequest GetLimitRangeJSONRequest "
       "GetLimitRangeJSONResponse CreateLimitRangeRequest CreateLimitRangeResponse UpdateLimitRangeRequest "
       "UpdateLimitRangeResponse DeleteLimitRangeRequest",
       "",
       20,
       0},
      {"vorlan.io/api/core/v1alpha1/node.proto",
       kCore,
       {kObjectMeta, kPage, kTypes, kPod},
       "Node NodeSpec NodeStatus NodeCondition Taint NodeSystemInfo NodeAddress GetNodeRequest "
       "ListPodsByNodeRequest ListPodsByNodeResponse ListNodesRequest ListNodesResponse GetNodeJSONRequest "
       "GetNodeJSONResponse UpdateNodeRequest UpdateNodeResponse PutNodeLabelsRequest PutNodeLabelsResponse "
       "PutNodeTaintsRequest PutNodeTaintsResponse UpdateNodeAnnotationsRequest UpdateNodeAnnotationsResponse "
       "CordonNodeRequest NodeSummary ListClusterNodeSummaryRequest ListClusterNodeSummaryResponse "
       "BatchBindNodeToNamespaceRequest BatchBindNodeToNamespaceResponse BindNodeToNamespaceResult "
       "UnbindNodeToNamespaceRequest UnbindNodeToNamespaceResponse ListClusterSriovAllocatedResourcesRequest "
       "ListClusterSriovAllocatedResourcesResponse AllocatedResource",
       "TaintEffect NodePhase",
       39,
       3},
      {"vorlan.io/api/core/v1alpha1/persistentvolume.proto",
       kCore,
       {kObjectMeta, kPage, kPod, kEvent},
       "PersistentVolume PersistentVolumeSpec VolumeNodeAffinity PersistentVolumeStatus "
       "ListPersistentVolumesRequest ListPersistentVolumesResponse GetPersistentVolumeRequest "
       "GetPersistentVolumeJSONRequest GetPersistentVolumeJSONResponse CreatePersistentVolumeRequest "
       "CreatePersistentVolumeResponse UpdatePersistentVolumeRequest UpdatePersistentVolumeResponse "
       "DeletePersistentVolumeRequest",
       "PersistentVolumeMode PersistentVolumeReclaimPolicy PersistentVolumeAccessMode",
       15,
       4},
      {"vorlan.io/api/core/v1alpha1/persistentvolumeclaim.proto",
       kCore,
       {kObjectMeta, kPage, "vorlan.io/api/core/v1alpha1/persistentvolume.proto", kPod},
       "PersistentVolumeClaim PersistentVolumeClaimSpec PersistentVolumeClaimStatus "
       "PersistentVolumeClaimCondition TypedLocalObjectReference TypedObjectReference "
       "ListPersistentVolumeClaimsRequest ListPersistentVolumeClaimsResponse "
       "ListClusterPersistentVolumeClaimsRequest ListClusterPersistentVolumeClaimsResponse "
       "GetPersistentVolumeClaimRequest UpdatePersistentVolumeClaimLabelsRequest "
       "UpdatePersistentVolumeClaimLabelsResponse UpdatePersistentVolumeClaimAnnotationsRequest "
       "UpdatePersistentVolumeClaimAnnotationsResponse CreatePersistentVolumeClaimRequest "
       "CreatePersistentVolumeClaimResponse CreatePersistentVolumeClaimSnapshotRequest "
       "CreatePersistentVolumeClaimSnapshotResponse DeletePersistentVolumeClaimRequest "
       "ScalePersistentVolumeClaimRequest ScalePersistentVolumeClaimResponse "
       "GetPersistentVolumeClaimSnapshotJSONRequest GetPersistentVolumeClaimSnapshotJSONResponse "
       "GetPersistentVolumeClaimJSONRequest GetPersistentVolumeClaimJSONResponse "
       "DeletePersistentVolumeClaimSnapshotRequest UpdatePersistentVolumeClaimRequest "
       "UpdatePersistentVolumeClaimResponse",
       "",
       33,
       2},
      {"vorlan.io/api/core/v1alpha1/resourcequota.proto",
       kCore,
       {kObjectMeta, kPage},
       "ResourceQuota ResourceQuotaSpec ResourceQuotaStatus ListResourceQuotasRequest ListResourceQuotasResponse "
       "GetResourceQuotaRequest GetResourceQuotaJSONRequest GetResourceQuotaJSONResponse "
       "ComputeResourceQuotaRequest CreateResourceQuotaRequest CreateResourceQuotaResponse "
       "UpdateResourceQuotaRequest UpdateResourceQuotaResponse",
       "",
       16,
       0},
      {"vorlan.io/api/core/v1alpha1/secret.proto",
       kCore,
       {kObjectMeta, kPage},
       "Secret ListClusterSecretsRequest ListClusterSecretsResponse ListSecretsRequest ListSecretsResponse "
       "GetSecretRequest GetSecretJSONRequest GetSecretJSONResponse CreateSecretRequest CreateSecretResponse "
       "UpdateSecretRequest UpdateSecretResponse DeleteSecretRequest PatchSecretRequest PatchSecretResponse",
       "",
       18,
       0},
      {"vorlan.io/api/core/v1alpha1/service.proto",
       kCore,
       {kObjectMeta, kPage, kPod, kEvent},
       "Service ServiceSpec ServicePort ServiceStatus LoadBalancerStatus LoadBalancerIngress PortStatus "
       "ListClusterServicesRequest ListClusterServicesResponse ListServicesRequest ListServicesResponse "
       "GetServiceRequest ListPodsByServiceRequest ListPodsByServiceResponse GetServiceJSONRequest "
       "GetServiceJSONResponse CreateServiceRequest CreateServiceResponse UpdateServiceRequest "
       "UpdateServiceResponse PatchServiceRequest PatchServiceResponse DeleteServiceRequest",
       "ServiceType",
       24,
       2},
      {"vorlan.io/api/core/v1alpha1/serviceaccount.proto",
       kCore,
       {kObjectMeta, kPage},
       "ServiceAccount ListServiceAccountsRequest ListServiceAccountsResponse GetServiceAccountRequest "
       "CreateServiceAccountRequest CreateServiceAccountResponse UpdateServiceAccountRequest "
       "UpdateServiceAccountResponse DeleteServiceAccountRequest",
       "",
       9,
       0},
      {"vorlan.io/api/addon/v1alpha1/helmchart.proto",
       kAddon,
       {kObjectMeta, kPage},
       "HelmChartVersion HelmChartVersions Metadata Maintainer Dependency ListHelmChartsRequest "
       "ListHelmChartsResponse GetHelmChartRequest GetHelmChartResponse GetHelmChartDisplayRequest "
       "GetHelmChartDisplayResponse ListClusterInstalledHelmChartRequest ListClusterInstalledHelmChartResponse",
       "Category",
       16,
       1},
      {"vorlan.io/api/addon/v1alpha1/helmrepo.proto",
       kAddon,
       {kObjectMeta, kPage},
       "HelmRepo RepoSpec RepoStatus ValidateHelmRepoRequest ValidateHelmRepoResponse CreateHelmRepoRequest "
       "ListHelmReposRequest ListHelmReposResponse GetHelmRepoRequest GetHelmRepoJSONRequest "
       "GetHelmRepoJSONResponse UpdateHelmRepoRequest RefreshHelmRepoRequest DeleteHelmRepoRequest",
       "RepoPhase VerificationMethod",
       21,
       2},
      {"vorlan.io/api/addon/v1alpha1/helmrelease.proto",
       kAddon,
       {"google/protobuf/wrappers.proto", kObjectMeta, kPage, "vorlan.io/api/addon/v1alpha1/helmchart.proto"},
       "HelmRelease ReleaseStatus Summary ReleaseSpec ReleaseInfo HelmChart ReleaseResource Resource "
       "ListClusterHelmReleasesRequest ListClusterHelmReleasesResponse ListHelmReleasesRequest "
       "ListHelmReleasesResponse HelmChartInstall CreateHelmReleaseRequest CreateHelmReleaseResponse "
       "GetHelmReleaseRequest ListHelmReleaseResourcesRequest ListHelmReleaseResourcesResponse "
       "ListHelmReleaseRevisionsRequest ListHelmReleaseRevisionsResponse Revision GetHelmReleaseJSONRequest "
       "GetHelmReleaseJSONResponse DeleteHelmReleaseRequest DeleteHelmReleaseResponse HelmChartUpgrade "
       "UpdateHelmReleaseRequest UpdateHelmReleaseResponse RollbackHelmReleaseRequest "
       "RollbackHelmReleaseResponse GetHelmInstallConfigRequest HelmInstallConfig",
       "ReleasePhase ResourcePhase",
       36,
       2},
      {"vorlan.io/api/addon/v1alpha1/helmoperation.proto",
       kAddon,
       {kObjectMeta, kPage},
       "HelmOperation HelmOperationStatus ListClusterHelmOperationsRequest ListClusterHelmOperationsResponse "
       "ListHelmOperationsRequest ListHelmOperationsResponse GetHelmOperationRequest GetHelmOperationJSONRequest "
       "GetHelmOperationJSONResponse DeleteHelmOperationRequest",
       "",
       12,
       1},
      {"vorlan.io/api/batch/v1alpha1/job.proto",
       kBatch,
       {kObjectMeta, kPage, kPod},
       "Job JobSpec JobStatus ListPodsByJobNameRequest ListPodsByJobNameResponse GetJobRequest ListBatchRequest "
       "ListClusterJobsResponse ListJobsResponse ListAllBatchRequest DeleteJobRequest RestartJobRequest "
       "RestartJobResponse",
       "",
       13,
       1},
      {"vorlan.io/api/batch/v1alpha1/cronjob.proto",
       kBatch,
       {kObjectMeta, kPage, "vorlan.io/api/batch/v1alpha1/job.proto"},
       "CronJob CronJobSpec CronJobStatus CronJobsJob GetCronJobRequest ListClusterCronJobsResponse "
       "ListCronJobsResponse ListJobsByCronJobNameResponse ListJobsByCronJobNameRequest DeleteCronJobRequest "
       "PauseCronJobRequest PauseCronJobResponse ResumeCronJobRequest ResumeCronJobResponse",
       "",
       15,
       1},
  };
}

// Counts a message together with its whole subtree of nested messages, depth first. The argument
// must not be null. Types declared at file level are reached only through the caller, which adds
// up one call per top-level message.
int CountMessages(const Descriptor* d) {
  // Starting at 1 counts the message itself, so a message with two plain nested types gives 1 + 1
  // + 1 = 3 and a message with none gives 1, which also ends the recursion.
  int n = 1;
  // The schema compiler turns a map field into a synthetic nested entry message, which
  // nested_type_count includes. Adding a map field to a schema therefore raises the expected
  // message_types by one, though no new message was written.
  for (int i = 0; i < d->nested_type_count(); ++i) n += CountMessages(d->nested_type(i));
  return n;
}

// Counts the enumerations declared inside a message at any depth. Those at file level have no
// containing message and are not seen here, so the caller has to add them.
int CountEnums(const Descriptor* d) {
  // Unlike CountMessages, the count does not start at 1, since the message is not an enumeration
  // itself. A message without enumerations adds 0 but is still descended into, because a nested
  // message may declare some.
  int n = d->enum_type_count();
  for (int i = 0; i < d->nested_type_count(); ++i) n += CountEnums(d->nested_type(i));
  return n;
}

// Produces the space-separated form used in the table. Message and enumeration names cannot
// contain spaces, so two different lists cannot give the same text. An empty vector gives an empty
// string, which matches the rows that expect no enumerations.
std::string Join(const std::vector<std::string>& v) {
  std::string out;
  // The separator goes in front of a name only once something has been written: TaintEffect and
  // NodePhase become "TaintEffect NodePhase", with no space at either end. The conditional yields
  // a plain character pointer, and adding the string s to it makes the result a string.
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

TEST(VorlanCoreFiles, EveryFileIsRegisteredWithItsDeclarations) {
  // The generated pool knows the files whose generated code is linked into the test binary. No
  // generated header is included above, so the build has to link those files for the lookups below
  // to succeed.
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  for (const FileCase& c : Files()) {
    // Adds the file name to failures reported in this iteration; without it a differing count
    // would not tell which row it belongs to.
    SCOPED_TRACE(c.name);
    const FileDescriptor* f = pool->FindFileByName(c.name);
    // A null descriptor would crash the checks that follow, so this one is fatal. It leaves the
    // whole test, which means that the rows after a file that is not found are not checked in that
    // run.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->package(), c.package);
    // Proto3 rules decide that repeated enumerations are packed and that plain scalars holding
    // their default are left out of the encoding. The byte strings expected in the wire tests
    // depend on both.
    EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO3);
    std::vector<std::string> imports, messages, enums;
    // Dependencies come back in the order of the import statements, which is what lets the
    // comparison below check order as well as content.
    for (int i = 0; i < f->dependency_count(); ++i) imports.push_back(f->dependency(i)->name());
    EXPECT_EQ(imports, c.imports);
    // The enumeration count starts from the file-level ones because CountEnums covers only those
    // inside messages. For the node file that is 2 at file level plus NodeStatus.Role, giving the
    // expected 3.
    int message_types = 0, enum_types = f->enum_type_count();
    for (int i = 0; i < f->message_type_count(); ++i) {
      messages.push_back(f->message_type(i)->name());
      // Each top-level message contributes itself and its nested types, so the sum covers the
      // whole file. For configmap, 15 top-level messages and 3 nested types give 18.
      message_types += CountMessages(f->message_type(i));
      enum_types += CountEnums(f->message_type(i));
    }
    for (int i = 0; i < f->enum_type_count(); ++i) enums.push_back(f->enum_type(i)->name());
    // Comparing the joined text checks names, order and number of declarations in one step, and a
    // failure prints both complete lists.
    EXPECT_EQ(Join(messages), c.messages);
    EXPECT_EQ(Join(enums), c.enums);
    EXPECT_EQ(message_types, c.message_types);
    EXPECT_EQ(enum_types, c.enum_types);
    // The files in the table carry messages and enumerations only; declaring an RPC service in one
    // of them fails here.
    EXPECT_EQ(f->service_count(), 0);
  }
}

// The thirteen core files build in this order: a file's same-package imports come first and a built file is
// skipped, so pod.proto is built on the way to gpu.proto.
TEST(VorlanCoreFiles, CorePackageBuildsInItsRegistrationOrder) {
  // Base names without directory or extension; the loop adds both back. An entry may stand only
  // after its imports from the same package: persistentvolumeclaim imports persistentvolume and
  // pod, and both come earlier.
  const std::vector<std::string> order = {"configmap",
                                          "event",
                                          "pod",
                                          "gpu",
                                          "limitrange",
                                          "namespace",
                                          "node",
                                          "persistentvolume",
                                          "persistentvolumeclaim",
                                          "resourcequota",
                                          "secret",
                                          "service",
                                          "serviceaccount"};
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  // Holds the base names already passed, in the same short form as the order list, so that an
  // import can be looked up in it.
  std::vector<std::string> built;
  for (const std::string& base : order) {
    const FileDescriptor* f = pool->FindFileByName("vorlan.io/api/core/v1alpha1/" + base + ".proto");
    ASSERT_NE(f, nullptr) << base;
    for (int i = 0; i < f->dependency_count(); ++i) {
      const FileDescriptor* dep = f->dependency(i);
      // Imports from other packages, such as the page and object metadata files, are not part of
      // this order and would not be found in built.
      if (dep->package() != kCore) continue;
      // Keeps what follows the last slash, so the registered name of the pod file becomes
      // pod.proto. For a name without a slash, rfind returns npos, and adding 1 wraps to 0, which
      // keeps the whole name.
      std::string dep_base = dep->name().substr(dep->name().rfind('/') + 1);
      // Drops the six characters of the .proto suffix: pod.proto has 9 characters and is cut to 3,
      // leaving pod. This relies on the name ending in that suffix.
      dep_base.resize(dep_base.size() - 6);
      // Not fatal, so one run reports all misplaced imports of the files it reaches rather than
      // just the first.
      EXPECT_NE(std::find(built.begin(), built.end(), dep_base), built.end())
          << base << " imports " << dep_base << ", which the order puts after it";
    }
    // Added only after its imports were checked, so a file does not count as its own predecessor.
    built.push_back(base);
  }
  // The go_package option of the secret and service files.
  for (const char* name : {"vorlan.io/api/core/v1alpha1/secret.proto", "vorlan.io/api/core/v1alpha1/service.proto"}) {
    // In a go_package option the part before the semicolon is the Go import path and the part
    // after it is the Go package name. The result is used without a null check because the loop
    // above has already asserted that both files exist.
    EXPECT_EQ(pool->FindFileByName(name)->options().go_package(), "vorlan.io/api/core/v1alpha1;v1alpha1");
  }
}

// Index paths that callers of the legacy descriptor accessors rely on.
TEST(VorlanCoreFiles, DeclarationIndexes) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  // Pairs a full message name with its zero-based position among the top-level messages of its
  // file. PatchSecretResponse is the last of the 15 messages of the secret file, hence 14.
  // Inserting or moving a declaration shifts the ones after it, while appending at the end leaves
  // existing indexes alone.
  struct IndexCase {
    const char* full_name;
    int index;
  } cases[] = {
      {"vorlan.io.api.core.v1alpha1.PatchSecretResponse", 14},
      {"vorlan.io.api.core.v1alpha1.DeleteServiceRequest", 22},
      {"vorlan.io.api.core.v1alpha1.TypedObjectReference", 5},
      {"vorlan.io.api.core.v1alpha1.ListEventsRequest", 7},
      {"vorlan.io.api.batch.v1alpha1.ListJobsByCronJobNameResponse", 7},
      {"vorlan.io.api.batch.v1alpha1.ListJobsByCronJobNameRequest", 8},
  };
  for (const auto& c : cases) {
    const Descriptor* d = pool->FindMessageTypeByName(c.full_name);
    ASSERT_NE(d, nullptr) << c.full_name;
    EXPECT_EQ(d->index(), c.index) << c.full_name;
  }
  // A nested type is looked up through the name of its containing message, joined with a dot.
  const auto* kind = pool->FindEnumTypeByName("vorlan.io.api.core.v1alpha1.ListServicesRequest.Kind");
  ASSERT_NE(kind, nullptr);
  // ListServicesRequest is the tenth message of the service file, so its index is 9. Together with
  // the enumeration's own index of 0 this gives the full path to Kind.
  EXPECT_EQ(kind->containing_type()->index(), 9);
  EXPECT_EQ(kind->index(), 0);
  const auto* role = pool->FindEnumTypeByName("vorlan.io.api.core.v1alpha1.NodeStatus.Role");
  ASSERT_NE(role, nullptr);
  EXPECT_EQ(role->containing_type()->index(), 2);
  const auto* status = pool->FindMessageTypeByName("vorlan.io.api.core.v1alpha1.NodeStatus.Status");
  ASSERT_NE(status, nullptr);
  // For a nested type the index counts within the containing message, not within the file. Nested
  // messages and nested enumerations are numbered separately, so Role does not take a position
  // away from Status.
  EXPECT_EQ(status->index(), 0);
}

}  // namespace
