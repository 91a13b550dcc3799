// The vorlan descriptors as the process registers them: every message file of the client core under
// its registered name with its package, imports and declarations, and the service file with its
// services and methods in order.
#include <gmock/gmock.h>
#include <google/api/annotations.pb.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "vorlan.io/api/v1alpha1/vorlan.grpc.pb.h"

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using ::testing::ElementsAreArray;

// One expected row of the MessageFiles table. The rows are filled by position, so a new field in
// the middle of this struct shifts every value after it in the table.
struct FileShape {
  std::string name;
  std::string package;
  // Registered names of the imported files, compared in order with the descriptor's dependency
  // list, so swapping two imports in the proto file is enough to fail the test.
  std::vector<std::string> imports;
  // Counts declarations at the top level of the file only. Messages or enums nested inside another
  // message are not part of these two numbers.
  int messages;
  int enums;
  // The first and last top-level messages in declaration order. Both are empty strings when
  // messages is 0, as in the types.proto row, and are then not compared. A file with one message,
  // such as page.proto, names it twice.
  std::string first_message;
  std::string last_message;
};

// The vector is built on the first call and never deleted, so the returned reference stays valid
// for the rest of the process and no destructor runs at exit. Callers share this one const table.
const std::vector<FileShape>& MessageFiles() {
  static const auto* files = new std::vector<FileShape>{
      {"vorlan.io/api/types/objectmeta.proto", "vorlan.io.api.types", {}, 8, 1, "OwnerReference", "Condition"},
      {"vorlan.io/api/types/page.proto", "vorlan.io.api.types", {}, 1, 2, "Pagination", "Pagination"},
      {"vorlan.io/api/types/types.proto", "vorlan.io.api.types", {}, 0, 1, "", ""},
      {"vorlan.io/api/apiextensions/v1alpha1/custom_resource_definition.proto",
       "vorlan.io.api.apiextensions.v1alpha1",
       {"vorlan.io/api/types/objectmeta.proto", "vorlan.io/api/types/page.proto", "google/protobuf/any.proto"},
       47,
       1,
       "CustomResourceDefinition",
       "CreateResourceResponse"},
      {"vorlan.io/api/core/v1alpha1/namespace.proto",
       "vorlan.io.api.core.v1alpha1",
       {"vorlan.io/api/types/objectmeta.proto", "vorlan.io/api/types/page.proto"},
       24,
       3,
       "Namespace",
       "DisableNamespacePodSecurityRequest"},
      {"vorlan.io/api/core/v1alpha1/pod.proto",
       "vorlan.io.api.core.v1alpha1",
       {"vorlan.io/api/types/objectmeta.proto", "vorlan.io/api/types/page.proto"},
       73,
       1,
       "PodTemplateSpec",
       "ListPodsResponse"},
      {"vorlan.io/api/setting/v1alpha1/setting.proto",
       "vorlan.io.api.setting.v1alpha1",
       {},
       5,
       0,
       "GPUSettingResponse",
       "ResourceRange"},
      {"vorlan.io/api/clustersetting/v1alpha1/clustersetting.proto",
       "vorlan.io.api.clustersetting.v1alpha1",
       {"vorlan.io/api/core/v1alpha1/pod.proto", "vorlan.io/api/setting/v1alpha1/setting.proto"},
       14,
       1,
       "Plugin",
       "ListGPUSettingResponse"},
      {"vorlan.io/api/clusters/v1alpha1/cluster.proto",
       "vorlan.io.api.clusters.v1alpha1",
       {"google/protobuf/wrappers.proto", "vorlan.io/api/clustersetting/v1alpha1/clustersetting.proto",
        "vorlan.io/api/types/objectmeta.proto", "vorlan.io/api/types/page.proto"},
       32,
       3,
       "ListClustersRequest",
       "APIResource"},
      {"vorlan.io/api/clusters/v1alpha1/gpu.proto",
       "vorlan.io.api.clusters.v1alpha1",
       {"google/protobuf/wrappers.proto", "vorlan.io/api/types/page.proto"},
       2,
       0,
       "ListAllClusterGPUInfoResponse",
       "GPUSpec"},
      {"vorlan.io/api/rbac/v1alpha1/common.proto",
       "vorlan.io.api.rbac.v1alpha1",
       {"vorlan.io/api/types/objectmeta.proto", "vorlan.io/api/types/page.proto"},
       16,
       0,
       "RoleRef",
       "AggregationRule"},
      {"vorlan.io/api/rbac/v1alpha1/clusterrole.proto",
       "vorlan.io.api.rbac.v1alpha1",
       {"vorlan.io/api/types/objectmeta.proto", "vorlan.io/api/types/page.proto",
        "vorlan.io/api/rbac/v1alpha1/common.proto"},
       8,
       0,
       "ClusterRole",
       "UpdateClusterRoleResponse"},
      {"vorlan.io/api/rbac/v1alpha1/clusterrolebinding.proto",
       "vorlan.io.api.rbac.v1alpha1",
       {"vorlan.io/api/types/objectmeta.proto", "vorlan.io/api/types/page.proto",
        "vorlan.io/api/rbac/v1alpha1/common.proto"},
       5,
       0,
       "ClusterRoleBinding",
       "CreateClusterRoleBindingRequest"},
      {"vorlan.io/api/rbac/v1alpha1/role.proto",
       "vorlan.io.api.rbac.v1alpha1",
       {"vorlan.io/api/types/objectmeta.proto", "vorlan.io/api/types/page.proto",
        "vorlan.io/api/rbac/v1alpha1/common.proto"},
       8,
       0,
       "Role",
       "UpdateRoleResponse"},
      {"vorlan.io/api/rbac/v1alpha1/rolebinding.proto",
       "vorlan.io.api.rbac.v1alpha1",
       {"vorlan.io/api/types/objectmeta.proto", "vorlan.io/api/types/page.proto",
        "vorlan.io/api/rbac/v1alpha1/common.proto"},
       5,
       0,
       "RoleBinding",
       "CreateRoleBindingRequest"},
  };
  return *files;
}

// Looks up each table row in the generated pool and compares the file's header, imports and
// top-level counts. The names of the first and last message are compared too, which ties the
// counts to actual positions in the file.
TEST(VorlanDescriptorTest, PoolHoldsEveryMessageFileUnderItsRegisteredName) {
  // The generated pool holds the descriptors of the proto files whose generated code is linked
  // into this binary. A file is found only under the exact path string it was registered with.
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  for (const auto& want : MessageFiles()) {
    // The loop runs the same assertions for every row, so a failing line number alone would not
    // say which file was meant. The trace adds the file name to each failure message.
    SCOPED_TRACE(want.name);
    const FileDescriptor* file = pool->FindFileByName(want.name);
    // FindFileByName returns null for an unknown name and the next lines dereference the result,
    // so this has to be an ASSERT. It leaves the whole test, which means the rows after a missing
    // file are not compared.
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(file->package(), want.package);
    // Collects the import names in the order the file declares them, because ElementsAreArray
    // compares length and order as well as content. An empty expected list, as for page.proto,
    // requires a file with no imports.
    std::vector<std::string> imports;
    for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
    EXPECT_THAT(imports, ElementsAreArray(want.imports));
    EXPECT_EQ(file->message_type_count(), want.messages);
    EXPECT_EQ(file->enum_type_count(), want.enums);
    // Services are expected in the service file only, so a service declared in one of these
    // message files fails here.
    EXPECT_EQ(file->service_count(), 0);
    // A file with no messages has no index 0, and messages - 1 would be -1. The types.proto row,
    // which declares one enum and no message, takes this way out.
    if (want.messages > 0) {
      EXPECT_EQ(file->message_type(0)->name(), want.first_message);
      // Indices start at zero, so the 73 messages expected in pod.proto put ListPodsResponse at
      // index 72.
      EXPECT_EQ(file->message_type(want.messages - 1)->name(), want.last_message);
    }
  }
}

// Covers details the shape table leaves open: messages in the middle of two files, the JSON
// spelling of single fields, and the Go package option of two files.
TEST(VorlanDescriptorTest, DeclarationDetailsThatCallersRelyOn) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  const auto* crd = pool->FindFileByName("vorlan.io/api/apiextensions/v1alpha1/custom_resource_definition.proto");
  ASSERT_NE(crd, nullptr);
  // The index is the position among the file's top-level messages. Adding, removing or moving a
  // message ahead of position 18 shifts this name and the one at 31, even if the total of 47 stays
  // the same.
  EXPECT_EQ(crd->message_type(18)->name(), "CustomResource");
  EXPECT_EQ(crd->message_type(31)->name(), "ListCustomResourcesRequest");
  // The lookup takes the fully qualified name. No enclosing message appears between the package
  // and Version, so the message has to be declared at top level and not nested.
  ASSERT_NE(pool->FindMessageTypeByName("vorlan.io.api.apiextensions.v1alpha1.Version"), nullptr);

  const auto* pod = pool->FindFileByName("vorlan.io/api/core/v1alpha1/pod.proto");
  ASSERT_NE(pod, nullptr);
  // Indices 10 and 11, and later 66 and 67, are neighbours, so each pair also shows that no other
  // top-level message is declared between the two.
  EXPECT_EQ(pod->message_type(10)->name(), "PodSpec");
  EXPECT_EQ(pod->message_type(11)->name(), "EphemeralContainer");
  EXPECT_EQ(pod->message_type(66)->name(), "PodAntiAffinity");
  EXPECT_EQ(pod->message_type(67)->name(), "DeletePodRequest");

  // Field names of unusual form keep their JSON names.
  struct JsonName {
    // Fully qualified message name without a leading dot, the form FindMessageTypeByName expects.
    const char* message;
    // The field is found by its number, the part of a field that identifies it in the binary
    // encoding. Each row therefore ties that number to the spelling used in JSON.
    int number;
    const char* json;
  };
  // The comparison is case sensitive, and the capitals differ from row to row: Finalizers and
  // APIGroup start with one, while workspaceAlias and cpuUsageRate do not. A change in the proto
  // field name can alter the JSON name, because protobuf derives it from the field name unless the
  // proto file sets it explicitly.
  for (const JsonName& c : std::vector<JsonName>{
           {"vorlan.io.api.types.ObjectMeta", 11, "workspaceAlias"},
           {"vorlan.io.api.core.v1alpha1.NamespaceSpec", 1, "Finalizers"},
           {"vorlan.io.api.core.v1alpha1.EnvVarSource", 3, "ConfigMapKeyRef"},
           {"vorlan.io.api.core.v1alpha1.PodStatus", 10, "cpuUsageRate"},
           {"vorlan.io.api.clusters.v1alpha1.GetClusterAdminKubeConfigRequest", 2, "kubeSystemID"},
           {"vorlan.io.api.rbac.v1alpha1.RoleRef", 1, "APIGroup"},
           {"vorlan.io.api.rbac.v1alpha1.PolicyRule", 5, "nonResourceUrls"},
           {"vorlan.io.api.core.v1alpha1.ListClusterNamespaceSummaryRequest", 12, "phase"},
           {"vorlan.io.api.clusters.v1alpha1.ListClusterPreferredResourcesResponse", 2, "resources"},
       }) {
    SCOPED_TRACE(c.message);
    const auto* message = pool->FindMessageTypeByName(c.message);
    ASSERT_NE(message, nullptr);
    const auto* field = message->FindFieldByNumber(c.number);
    // FindFieldByNumber returns null when the message has no field with that number, so a
    // renumbered or removed field stops the test here, before the name is read.
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->json_name(), c.json);
  }
  for (const char* option_file :
       {"vorlan.io/api/rbac/v1alpha1/role.proto", "vorlan.io/api/rbac/v1alpha1/rolebinding.proto"}) {
    // In go_package the part before the semicolon is the Go import path and the part after it is
    // the Go package name. The option is compared as one whole string.
    EXPECT_EQ(pool->FindFileByName(option_file)->options().go_package(), "vorlan.io/api/rbac/v1alpha1;v1alpha1");
  }
}

// Expected methods of one service. Both the service and its methods are given by short name,
// without the package, as the descriptor's name() returns them.
struct ServiceMethods {
  std::string service;
  std::vector<std::string> methods;
};

// The twenty services of the vorlan API with their methods, in descriptor order.
const std::vector<ServiceMethods>& AllServices() {
  // The tests pair entry i of this table with service i of the file by index, not by name. A new
  // service therefore goes in at its declared position, and the constants 20 and 345 in the tests
  // below change with it. Names are case sensitive, so the lower-case vistrel has to stay as it
  // is. Like MessageFiles, the vector is built once and never deleted.
  static const auto* services = new std::vector<ServiceMethods>{
      {"Apiextensions",
       {"ListCustomResourceDefinitions",
        "ListCustomResourceDefinitionGroups",
        "GetCustomResourceDefinition",
        "GetCustomResourceDefinitionJSON",
        "CreateCustomResourceDefinition",
        "UpdateCustomResourceDefinition",
        "DeleteCustomResourceDefinition",
        "ListClusterCustomResources",
        "GetClusterCustomResource",
        "GetClusterCustomResourceJSON",
        "CreateClusterCustomResource",
        "UpdateClusterCustomResource",
        "UpdateClusterCustomResourceStatus",
        "DeleteClusterCustomResource",
        "ListCustomResources",
        "GetCustomResource",
        "GetCustomResourceJSON",
        "CreateCustomResource",
        "UpdateCustomResource",
        "UpdateCustomResourceStatus",
        "PatchCustomResource",
        "DeleteCustomResource",
        "CreateResource"}},
      {"Apps",
       {"ListClusterDeployments",
        "GetDeployment",
        "PatchDeployment",
        "DeleteDeployment",
        "PauseDeployment",
        "ResumeDeployment",
        "RestartDeployment",
        "StartDeployment",
        "StopDeployment",
        "RollbackDeployment",
        "ListClusterReplicaSets",
        "ListReplicaSets",
        "GetReplicaSet",
        "GetReplicaSetJSON",
        "UpdateReplicaSet",
        "DeleteReplicaSet",
        "ListClusterStatefulSets",
        "GetStatefulSet",
        "PatchStatefulSet",
        "DeleteStatefulSet",
        "RestartStatefulSet",
        "StartStatefulSet",
        "StopStatefulSet",
        "RollbackStatefulSet",
        "ListControllerRevisions",
        "ListClusterDaemonSets",
        "GetDaemonSet",
        "PatchDaemonSet",
        "DeleteDaemonSet",
        "RestartDaemonSet",
        "RollbackDaemonSet",
        "ListAllDaemonSets",
        "ListAllStatefulSets",
        "ListAllDeployments",
        "ListDaemonSets",
        "ListDeployments",
        "ListStatefulSets",
        "GetWorkloadJSON",
        "CreateWorkloadByJSON",
        "UpdateWorkloadByJSON",
        "ListSecretsRelatedWorkloads",
        "ListConfigMapsRelatedWorkloads"}},
      {"Batch",
       {"ListAllCronJobs", "ListCronJobs", "ListClusterCronJobs", "GetCronJob", "PauseCronJob", "ResumeCronJob",
        "DeleteCronJob", "ListJobsByCronJobsName", "ListAllJobs", "ListJobs", "ListClusterJobs", "GetJob", "RestartJob",
        "DeleteJob"}},
      {"Cluster",
       {"ListClusters", "ListClusterSummary", "GetCluster", "GetClusterKubeConfig", "ValidateKubeConfig",
        "ValidateCluster", "CreateCluster", "UpdateClusters", "EditClusterLabels", "DeleteCluster",
        "CreateOpenAPIClusterCert", "GetClusterAdminKubeConfig", "CreateOpenAPIClusterCertByKubeSystemID",
        "ListAllClusterGPU", "ListClusterPreferredResources"}},
      {"vistrel",
       {"GetPodContainerLog", "QueryClusterMetricsRange", "QueryClusterMetrics", "QueryPublicUsage",
        "QueryPublicRangeUsage"}},
      {"Core",
       {"ListNodes",
        "ListClusterNodeSummary",
        "ListClusterSriovAllocatedResources",
        "GetNode",
        "GetNodeJSON",
        "UpdateNode",
        "PutNodeLabels",
        "PutNodeTaints",
        "UpdateNodeAnnotations",
        "CordonNode",
        "UnCordonNode",
        "BatchBindNodeToNamespace",
        "UnbindNodeToNamespace",
        "ListAllPods",
        "ListPods",
        "GetPod",
        "ListClusterPods",
        "ListPodsByNode",
        "ListContainersByPod",
        "DeletePod",
        "ListNamespaces",
        "ListClusterNamespaces",
        "ListClusterNamespaceSummary",
        "GetNamespaceJSON",
        "GetNamespace",
        "DeleteNamespace",
        "CreateNamespace",
        "UpdateNamespace",
        "PatchNamespace",
        "EnableNamespacePodSecurity",
        "DisableNamespacePodSecurity",
        "ListServiceAccounts",
        "GetServiceAccount",
        "DeleteServiceAccount",
        "CreateServiceAccount",
        "UpdateServiceAccount",
        "ListResourceQuotas",
        "GetResourceQuota",
        "GetResourceQuotaJSON",
        "ComputeResourceQuota",
        "CreateResourceQuota",
        "UpdateResourceQuota",
        "ListClusterLimitRanges",
        "ListLimitRanges",
        "GetLimitRange",
        "GetLimitRangeJSON",
        "CreateLimitRange",
        "UpdateLimitRange",
        "DeleteLimitRange",
        "ListPersistentVolumeClaims",
        "ListClusterPersistentVolumeClaims",
        "GetPersistentVolumeClaim",
        "DeletePersistentVolumeClaim",
        "GetPersistentVolumeClaimJSON",
        "UpdatePersistentVolumeClaimLabels",
        "UpdatePersistentVolumeClaimAnnotations",
        "UpdatePersistentVolumeClaim",
        "ScalePersistentVolumeClaim",
        "CreatePersistentVolumeClaim",
        "ListPersistentVolumes",
        "GetPersistentVolume",
        "GetPersistentVolumeJSON",
        "CreatePersistentVolume",
        "UpdatePersistentVolume",
        "DeletePersistentVolume",
        "GetSecretJSON",
        "UpdateSecret",
        "DeleteSecret",
        "GetSecret",
        "ListClusterSecrets",
        "ListSecrets",
        "CreateSecret",
        "PatchSecret",
        "ListClusterEvents",
        "ListClusterEventKinds",
        "ListEvents",
        "ListClusterConfigMaps",
        "ListConfigMaps",
        "GetConfigMap",
        "GetConfigMapJSON",
        "CreateConfigMap",
        "UpdateConfigMap",
        "PatchConfigMap",
        "DeleteConfigMap",
        "ListClusterServices",
        "ListServices",
        "GetService",
        "GetServiceJSON",
        "CreateService",
        "UpdateService",
        "PatchService",
        "DeleteService",
        "ListNodeGPU",
        "UpdateNodeGPUMode",
        "ListClusterGPUSummary",
        "GetNodeGPUStats"}},
      {"Networking",
       {"ListClusterIngresses", "ListIngresses", "GetIngress", "GetIngressJSON", "CreateIngress", "UpdateIngress",
        "PatchIngress", "DeleteIngress", "ListMetallbIPAddressPools", "ListClusterNetworkPolicies",
        "ListNetworkPolicies", "GetNetworkPolicy", "GetNetworkPolicyJSON", "CreateNetworkPolicy", "UpdateNetworkPolicy",
        "DeleteNetworkPolicy", "ListIngressClassSummary"}},
      {"RBAC",
       {"ListUsers",
        "ListGroups",
        "ListRoleBindings",
        "DeleteRoleBinding",
        "CreateRoleBinding",
        "ListRoles",
        "DeleteRole",
        "CreateRole",
        "GetRole",
        "UpdateRole",
        "ListClusterRoles",
        "DeleteClusterRole",
        "CreateClusterRole",
        "GetClusterRole",
        "UpdateClusterRole",
        "ListClusterRoleBindings",
        "DeleteClusterRoleBinding",
        "CreateClusterRoleBinding",
        "ListAllUserRoleSummary",
        "ListAdminClusterSummary"}},
      {"Autoscaling",
       {"ListHorizontalPodAutoscalers",
        "GetHorizontalPodAutoscalerJSON",
        "DeleteHorizontalPodAutoscaler",
        "CreateHorizontalPodAutoscaler",
        "UpdateHorizontalPodAutoscaler",
        "ListCronHorizontalPodAutoscalers",
        "GetCronHorizontalPodAutoscalerJSON",
        "DeleteCronHorizontalPodAutoscaler",
        "CreateCronHorizontalPodAutoscaler",
        "UpdateCronHorizontalPodAutoscaler",
        "ListVerticalPodAutoscalers",
        "GetVerticalPodAutoscalerJSON",
        "CreateVerticalPodAutoscaler",
        "UpdateVerticalPodAutoscaler",
        "DeleteVerticalPodAutoscaler",
        "ListCustomMetricSummary",
        "ListMetricValues",
        "GetClusterResourceOverride",
        "DeleteClusterResourceOverride",
        "CreateClusterResourceOverride",
        "UpdateClusterResourceOverride"}},
      {"Storage",
       {"ListAccessibleStorageClasses", "ListStorageClasses", "CreateStorageClass", "DeleteStorageClass",
        "GetStorageClassJSON", "GetStorageClass", "UpdateStorageClass", "CreateVolumeSnapshot", "ListVolumeSnapshots",
        "DeleteVolumeSnapshot", "GetVolumeSnapshotJSON", "UpdateVolumeSnapshot", "ListClusterVolumeSnapshots"}},
      {"Registry", {"VerifyRegistry", "VerifyImage", "ListImageTags"}},
      {"Image", {"DetectDunmere", "ListRegistries", "ListProjects", "ListRepositories", "ListArtifacts"}},
      {"Workspace",
       {"ListWorkspaces", "BindResourceToWorkspace", "UnbindResourceFromWorkspace", "ListGlobalRolesForCurrentUser"}},
      {"ClusterSetting",
       {"GetClusterSetting", "UpdateClusterSetting", "ListPlugins", "EnablePlugin", "DisablePlugin", "ListGPUSetting"}},
      {"CloudShell", {"CreateCloudShell", "GetCloudShell", "DeleteCloudShell"}},
      {"Clusterlcm",
       {"CreateCluster", "ListKubeVersions", "ListRuntimeVersions", "UpgradeCluster", "ResetCluster", "CheckCluster",
        "RemoveNode", "BatchAddNode", "PreCheckCluster", "GetPreCheckClusterInfo", "ListClusterlcmOps",
        "GetClusterlcmOps", "GetClusterlcmOpsJSON", "DeleteClusterlcmOps", "GetClusterlcmSettings"}},
      {"Addon", {"ValidateHelmRepo",     "CreateHelmRepo",           "ListHelmRepos",
                 "GetHelmRepo",          "GetHelmRepoJSON",          "UpdateHelmRepo",
                 "RefreshHelmRepo",      "DeleteHelmRepo",           "ListHelmCharts",
                 "GetHelmChart",         "GetHelmChartDisplay",      "ListClusterInstalledHelmChart",
                 "GetHelmInstallConfig", "ListClusterHelmReleases",  "ListHelmReleases",
                 "GetHelmRelease",       "ListHelmReleaseResources", "ListHelmReleaseRevisions",
                 "GetHelmReleaseJSON",   "CreateHelmRelease",        "UpdateHelmRelease",
                 "RollbackHelmRelease",  "DeleteHelmRelease",        "ListClusterHelmOperations",
                 "ListHelmOperations",   "GetHelmOperation",         "GetHelmOperationJSON",
                 "DeleteHelmOperation"}},
      {"EtcdBackupRestore",
       {"CreateEtcdBackupStrategy", "GetEtcdBackupStrategy", "GetEtcdBackupStrategyJSON", "ListEtcdBackupStrategies",
        "PauseEtcdBackupStrategy", "ResumeEtcdBackupStrategy", "ExecuteEtcdBackupStrategy", "UpdateEtcdBackupStrategy",
        "DeleteEtcdBackupStrategy", "ListEtcdSnapshots", "DeleteEtcdSnapshot", "VerifySnapStoreConfig",
        "VerifyEtcdConnection"}},
      {"StreamService", {"ClusterUpdateStream"}},
      {"SettingService", {"GPUSetting"}},
  };
  return *services;
}

// Returns null if the service file is not registered in this binary, so each caller asserts on the
// result before using it. The descriptor belongs to the pool and must not be deleted.
const FileDescriptor* ServiceFile() {
  return DescriptorPool::generated_pool()->FindFileByName("vorlan.io/api/v1alpha1/vorlan.proto");
}

// Establishes that the file's services line up by index with AllServices, the pairing that
// MethodsInDescriptorOrder relies on when it compares methods.
TEST(VorlanServiceFileTest, HeaderAndServiceOrder) {
  const FileDescriptor* file = ServiceFile();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "vorlan.io.api.v1alpha1");
  EXPECT_EQ(file->options().go_package(), "vorlan.io/api/v1alpha1");
  // The service file declares no messages or enums of its own, so the request and response types
  // of its methods come from the files it imports.
  EXPECT_EQ(file->message_type_count(), 0);
  EXPECT_EQ(file->enum_type_count(), 0);
  // This must be an ASSERT, because the loop below reads index 0 to 19 from both the file and the
  // table.
  ASSERT_EQ(file->service_count(), 20);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(file->service(i)->name(), AllServices()[i].service);
  // The next two checks count back from the end of the import list, so at least two imports must
  // exist or the index would be negative.
  ASSERT_GE(file->dependency_count(), 2);
  EXPECT_EQ(file->dependency(file->dependency_count() - 2)->name(), "google/api/annotations.proto");
  EXPECT_EQ(file->dependency(file->dependency_count() - 1)->name(), "google/api/empty.proto");
}

// The methods of every service in descriptor order.
TEST(VorlanServiceFileTest, MethodsInDescriptorOrder) {
  const FileDescriptor* file = ServiceFile();
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(file->service_count(), 20);
  // Sums what the descriptor reports, not the sizes of the expected lists, so the check against
  // 345 is independent of the table.
  int total = 0;
  for (int i = 0; i < 20; ++i) {
    const auto* service = file->service(i);
    const auto& want = AllServices()[i].methods;
    SCOPED_TRACE(service->name());
    // Cursor into the expected list; it only moves forward. The inner loop skips expected names
    // until one matches, so a gap is tolerated in this pass while a wrong order is not. Take
    // Registry with ListImageTags declared before VerifyImage: VerifyRegistry matches entry 0,
    // ListImageTags skips entry 1 and matches entry 2, and the search for VerifyImage then starts
    // at 3, the end of the list, and fails.
    size_t next = 0;
    for (int m = 0; m < service->method_count(); ++m) {
      const std::string& name = service->method(m)->name();
      while (next < want.size() && want[next] != name) ++next;
      // Reaching the end of the list means the name is either unlisted or was already passed by.
      // The ASSERT leaves the test at once, so the message gives the first offending method.
      ASSERT_LT(next, want.size()) << name << " out of order or unknown";
      // Moves past the matched entry, so one expected name accounts for at most one method.
      ++next;
    }
    total += service->method_count();
  }
  // The table adds up to the same number: the seven services in HeldClientsAndTheirMethodCounts
  // give 213 and the other thirteen give 132.
  EXPECT_EQ(total, 345);
  // Counts all imports of the service file, including the two that HeaderAndServiceOrder expects
  // in the last places.
  EXPECT_EQ(file->dependency_count(), 56);
  // The first pass accepts a descriptor that lacks some expected methods. This pass compares the
  // complete lists, so a missing name shows up as well. It uses EXPECT, so differences in several
  // services are reported in one run.
  for (int i = 0; i < 20; ++i) {
    std::vector<std::string> got;
    for (int m = 0; m < file->service(i)->method_count(); ++m) got.push_back(file->service(i)->method(m)->name());
    EXPECT_THAT(got, ElementsAreArray(AllServices()[i].methods)) << file->service(i)->name();
  }
}

// Walks through every method to pin the streaming kinds and the number of distinct message types,
// then checks the exact request and response of a chosen sample by full name.
TEST(VorlanServiceFileTest, MethodSignatures) {
  const FileDescriptor* file = ServiceFile();
  ASSERT_NE(file, nullptr);
  // Request and response names go into the same set, so a type used by several methods, or on both
  // sides, counts once. That is why 345 methods, with 690 type references, come to only 605 names.
  std::set<std::string> types;
  int streaming = 0;
  for (int i = 0; i < file->service_count(); ++i) {
    for (int m = 0; m < file->service(i)->method_count(); ++m) {
      const auto* method = file->service(i)->method(m);
      types.insert(method->input_type()->full_name());
      types.insert(method->output_type()->full_name());
      EXPECT_FALSE(method->client_streaming()) << method->full_name();
      if (method->server_streaming()) {
        ++streaming;
        // This check and the count of 1 after the loop work together. The name check rejects any
        // other server-streaming method, and the count fails if ClusterUpdateStream stops being
        // one.
        EXPECT_EQ(method->full_name(), "vorlan.io.api.v1alpha1.StreamService.ClusterUpdateStream");
      }
    }
  }
  EXPECT_EQ(streaming, 1);
  EXPECT_EQ(types.size(), 605u);

  // One expected signature. The method is written as service and method name without the package,
  // while both types are full names that include theirs.
  struct Signature {
    const char* method;
    const char* request;
    const char* response;
  };
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  // Several rows have types that cannot be inferred from the method name. UnCordonNode takes
  // CordonNodeRequest, Batch.ListJobs takes a request from the apps package, and GetStatefulSet
  // takes the general GetWorkloadRequest.
  for (const Signature& s : std::vector<Signature>{
           {"Cluster.ListAllClusterGPU", "google.protobuf.Empty",
            "vorlan.io.api.clusters.v1alpha1.ListAllClusterGPUInfoResponse"},
           {"Core.ListContainersByPod", "vorlan.io.api.apps.v1alpha1.ListPodContainerRequest",
            "vorlan.io.api.apps.v1alpha1.ListPodContainerResponse"},
           {"Core.ListClusterGPUSummary", "vorlan.io.api.core.v1alpha1.ListClusterGPUSummaryRequest",
            "vorlan.io.api.core.v1alpha1.ListClusterGPUSummaryResponese"},
           {"Core.UnCordonNode", "vorlan.io.api.core.v1alpha1.CordonNodeRequest", "vorlan.io.api.core.v1alpha1.Node"},
           {"Apps.GetStatefulSet", "vorlan.io.api.apps.v1alpha1.GetWorkloadRequest",
            "vorlan.io.api.apps.v1alpha1.StatefulSet"},
           {"Batch.ListJobs", "vorlan.io.api.apps.v1alpha1.ListClusterWorkloadsRequest",
            "vorlan.io.api.batch.v1alpha1.ListJobsResponse"},
           {"Cluster.UpdateClusters", "vorlan.io.api.clusters.v1alpha1.UpdateClusterRequest",
            "vorlan.io.api.clusters.v1alpha1.CreateOrUpdateClusterResponse"},
           {"Apiextensions.DeleteCustomResource", "vorlan.io.api.apiextensions.v1alpha1.DeleteCustomResourceRequest",
            "google.protobuf.Empty"},
           {"SettingService.GPUSetting", "google.protobuf.Empty", "vorlan.io.api.setting.v1alpha1.GPUSettingResponse"},
           {"vistrel.QueryPublicUsage", "vorlan.io.api.vistrel.v1alpha1.PublicMetricRequest",
            "vorlan.io.api.vistrel.v1alpha1.MetricResponse"},
       }) {
    SCOPED_TRACE(s.method);
    // FindMethodByName needs the full name, so the package is put in front: Core.UnCordonNode
    // becomes vorlan.io.api.v1alpha1.Core.UnCordonNode. The std::string is required because two C
    // strings cannot be joined with a plus sign.
    const auto* method = pool->FindMethodByName(std::string("vorlan.io.api.v1alpha1.") + s.method);
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(method->input_type()->full_name(), s.request);
    EXPECT_EQ(method->output_type()->full_name(), s.response);
  }
}

// The seven services whose clients the server holds, with their generated stubs.
TEST(VorlanServiceFileTest, HeldClientsAndTheirMethodCounts) {
  namespace v1 = vorlan::io::api::v1alpha1;
  // The names come from the generated gRPC classes instead of string literals, so removing or
  // renaming one of these services breaks the build before the test can run.
  const std::vector<std::pair<const char*, int>> held = {
      {v1::Apiextensions::service_full_name(), 23}, {v1::Apps::service_full_name(), 42},
      {v1::Cluster::service_full_name(), 15},       {v1::Core::service_full_name(), 96},
      {v1::RBAC::service_full_name(), 20},          {v1::Storage::service_full_name(), 13},
      {v1::Workspace::service_full_name(), 4},
  };
  int total = 0;
  for (const auto& [name, count] : held) {
    const auto* service = DescriptorPool::generated_pool()->FindServiceByName(name);
    ASSERT_NE(service, nullptr) << name;
    EXPECT_EQ(service->method_count(), count) << name;
    total += service->method_count();
  }
  // The sum of 23, 42, 15, 96, 20, 13 and 4. When a method is added to one of these services, its
  // count above, this total, the 345 and the AllServices table all have to change.
  EXPECT_EQ(total, 213);
  // The stubs exist for methods beyond the eleven that are called.
  static_assert(std::is_member_function_pointer_v<decltype(&v1::Apps::Stub::ListStatefulSets)>);
  // Evaluated by the compiler alone: decltype only inspects the type of the member, so no stub or
  // channel is created. If the method is gone from the generated stub, this file does not compile.
  static_assert(std::is_member_function_pointer_v<decltype(&v1::Storage::Stub::ListClusterVolumeSnapshots)>);
  static_assert(std::is_member_function_pointer_v<decltype(&v1::Workspace::Stub::ListGlobalRolesForCurrentUser)>);
  static_assert(std::is_member_function_pointer_v<decltype(&v1::Core::Stub::ListContainersByPod)>);
}

// Every method but two carries one HTTP rule under the API's prefix.
TEST(VorlanServiceFileTest, HttpRuleCounts) {
  const FileDescriptor* file = ServiceFile();
  ASSERT_NE(file, nullptr);
  std::map<std::string, int> rules;  // verb, plus " body" when the rule has one
  std::vector<std::string> delete_with_body;
  for (int i = 0; i < file->service_count(); ++i) {
    for (int m = 0; m < file->service(i)->method_count(); ++m) {
      const auto* method = file->service(i)->method(m);
      // Methods without the annotation are left out of the counts. The totals below add up to 343,
      // which is 345 methods less the two without a rule.
      if (!method->options().HasExtension(google::api::http)) continue;
      const auto& rule = method->options().GetExtension(google::api::http);
      std::string verb, path;
      // The pattern of an HttpRule is a oneof, so at most one verb is set and its accessor holds
      // the path. The one for delete ends in an underscore because delete is a C++ keyword.
      switch (rule.pattern_case()) {
        case google::api::HttpRule::kGet: verb = "get", path = rule.get(); break;
        case google::api::HttpRule::kPost: verb = "post", path = rule.post(); break;
        case google::api::HttpRule::kPut: verb = "put", path = rule.put(); break;
        case google::api::HttpRule::kPatch: verb = "patch", path = rule.patch(); break;
        case google::api::HttpRule::kDelete: verb = "delete", path = rule.delete_(); break;
        // Reached for a custom verb or for a rule with no pattern set. The path stays empty, so
        // the prefix check fails, and the additional key "other" makes the map comparison fail
        // too.
        default: verb = "other"; break;
      }
      // With a start position of 0, rfind can match only at the beginning of the string. It
      // returns 0 if the path starts with the prefix and npos otherwise, without searching the
      // rest of the path.
      EXPECT_EQ(path.rfind("/apis/vorlan.io/v1alpha1/", 0), 0u) << method->full_name();
      // An empty response_body means that the whole response message becomes the HTTP response
      // body.
      EXPECT_TRUE(rule.response_body().empty()) << method->full_name();
      EXPECT_EQ(rule.additional_bindings_size(), 0) << method->full_name();
      if (!rule.body().empty()) {
        // A body of "*" maps the request fields that are not bound by the path to the HTTP body.
        EXPECT_EQ(rule.body(), "*") << method->full_name();
        // The suffix is added before the verb is used as a key, so a post with a body counts under
        // "post body" and one without under "post". The test for "delete body" below depends on
        // this order.
        verb += " body";
      }
      if (verb == "delete body") delete_with_body.push_back(method->full_name());
      ++rules[verb];
    }
  }
  // The maps must be equal key by key, so an unexpected key fails as much as a wrong number. There
  // is no plain "put" or "patch" key, which means each put and patch rule has to carry a body,
  // while "get body" must not occur.
  EXPECT_EQ(rules, (std::map<std::string, int>{{"get", 174},
                                               {"post body", 65},
                                               {"post", 16},
                                               {"put body", 39},
                                               {"delete", 37},
                                               {"delete body", 3},
                                               {"patch body", 9}}));
  // Names the methods behind the count of 3 for "delete body", so replacing one such method with
  // another is noticed even though the number stays the same.
  EXPECT_THAT(delete_with_body, ::testing::UnorderedElementsAre("vorlan.io.api.v1alpha1.Cluster.DeleteCluster",
                                                                "vorlan.io.api.v1alpha1.CloudShell.DeleteCloudShell",
                                                                "vorlan.io.api.v1alpha1.Addon.DeleteHelmRelease"));
}

TEST(VorlanServiceFileTest, HttpRulesOfTheCalledMethods) {
  // One expected rule. The path is the complete template, with request field names in braces, and
  // an empty body string means that the rule must not set a body.
  struct Rule {
    const char* method;
    const char* verb;
    const char* path;
    const char* body;
  };
  // Verb and path have to be read together, since several rows share a template.
  // ListCustomResources and CreateCustomResource differ only in get and post, and the update,
  // patch and delete rows share the longer path ending in {name}.
  const std::vector<Rule> rules = {
      {"Apiextensions.ListCustomResources", "get",
       "/apis/vorlan.io/v1alpha1/clusters/{cluster}/gvr/{group}/{version}/namespaces/{namespace}/{resource}", ""},
      {"Apiextensions.GetCustomResourceJSON", "get",
       "/apis/vorlan.io/v1alpha1/clusters/{cluster}/gvr/{group}/{version}/namespaces/{namespace}/{resource}/{name}/"
       "json",
       ""},
      {"Apiextensions.CreateCustomResource", "post",
       "/apis/vorlan.io/v1alpha1/clusters/{cluster}/gvr/{group}/{version}/namespaces/{namespace}/{resource}", "*"},
      {"Apiextensions.UpdateCustomResource", "put",
       "/apis/vorlan.io/v1alpha1/clusters/{cluster}/gvr/{group}/{version}/namespaces/{namespace}/{resource}/{name}",
       "*"},
      {"Apiextensions.PatchCustomResource", "patch",
       "/apis/vorlan.io/v1alpha1/clusters/{cluster}/gvr/{group}/{version}/namespaces/{namespace}/{resource}/{name}",
       "*"},
      {"Apiextensions.DeleteCustomResource", "delete",
       "/apis/vorlan.io/v1alpha1/clusters/{cluster}/gvr/{group}/{version}/namespaces/{namespace}/{resource}/{name}",
       ""},
      {"Apiextensions.CreateResource", "post",
       "/apis/vorlan.io/v1alpha1/clusters/{cluster}/namespaces/{namespace}/resources", "*"},
      {"Cluster.ListClusters", "get", "/apis/vorlan.io/v1alpha1/clusters", ""},
      {"Cluster.ListClusterPreferredResources", "get", "/apis/vorlan.io/v1alpha1/clusters/{cluster}/preferredresources",
       ""},
      {"Core.ListClusterNamespaceSummary", "get", "/apis/vorlan.io/v1alpha1/clusters/{cluster}/namespacesummary", ""},
      {"RBAC.ListAllUserRoleSummary", "get", "/apis/vorlan.io/v1alpha1/rolesummary", ""},
  };
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  for (const Rule& r : rules) {
    SCOPED_TRACE(r.method);
    const auto* method = pool->FindMethodByName(std::string("vorlan.io.api.v1alpha1.") + r.method);
    ASSERT_NE(method, nullptr);
    // GetExtension returns a default HttpRule if the method has no annotation. Its pattern is
    // unset, so verb and path stay empty and the comparisons below fail, since every row expects a
    // non-empty verb.
    const auto& rule = method->options().GetExtension(google::api::http);
    std::string verb, path;
    switch (rule.pattern_case()) {
      case google::api::HttpRule::kGet: verb = "get", path = rule.get(); break;
      case google::api::HttpRule::kPost: verb = "post", path = rule.post(); break;
      case google::api::HttpRule::kPut: verb = "put", path = rule.put(); break;
      case google::api::HttpRule::kPatch: verb = "patch", path = rule.patch(); break;
      case google::api::HttpRule::kDelete: verb = "delete", path = rule.delete_(); break;
      default: break;
    }
    EXPECT_EQ(verb, r.verb);
    EXPECT_EQ(path, r.path);
    EXPECT_EQ(rule.body(), r.body);
    EXPECT_EQ(rule.additional_bindings_size(), 0);
  }
  // Two methods carry no rule at all.
  for (const char* bare : {"vorlan.io.api.v1alpha1.Cluster.GetClusterAdminKubeConfig",
                           "vorlan.io.api.v1alpha1.StreamService.ClusterUpdateStream"}) {
    const auto* method = pool->FindMethodByName(bare);
    if (method == nullptr) continue;  // not in the file yet
    // HasExtension is needed here because GetExtension would return a default rule and could not
    // tell a missing annotation from an empty one. These are the two methods by which the rule
    // count falls short of 345.
    EXPECT_FALSE(method->options().HasExtension(google::api::http)) << bare;
  }
}

}  // namespace
