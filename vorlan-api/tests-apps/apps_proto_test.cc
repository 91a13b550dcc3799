// The vorlan workload and autoscaling message files: each one is registered under its own name with
// its imports and declarations in order, and the odd field numbers and names reach the wire as declared.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorlan.io/api/apps/v1alpha1/controllerrevision.pb.h"
#include "vorlan.io/api/apps/v1alpha1/daemonset.pb.h"
#include "vorlan.io/api/apps/v1alpha1/deployment.pb.h"
#include "vorlan.io/api/apps/v1alpha1/replicaset.pb.h"
#include "vorlan.io/api/apps/v1alpha1/request.pb.h"
#include "vorlan.io/api/apps/v1alpha1/resourcerelated.pb.h"
#include "vorlan.io/api/apps/v1alpha1/statefulset.pb.h"
#include "vorlan.io/api/autoscaling/v1alpha1/clusterresourceoverride.pb.h"
#include "vorlan.io/api/autoscaling/v1alpha1/cronhorizontalpodautoscaler.pb.h"
#include "vorlan.io/api/autoscaling/v1alpha1/custommetric.pb.h"
#include "vorlan.io/api/autoscaling/v1alpha1/horizontalpodautoscaler.pb.h"
#include "vorlan.io/api/autoscaling/v1alpha1/verticalpodautoscaler.pb.h"

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
namespace apps = vorlan::io::api::apps::v1alpha1;
namespace autoscaling = vorlan::io::api::autoscaling::v1alpha1;

// Dotted package names as the .proto files declare them; protoc turns each dot into a C++
// namespace level, which gives the two aliases above.
constexpr char kApps[] = "vorlan.io.api.apps.v1alpha1";
constexpr char kAutoscaling[] = "vorlan.io.api.autoscaling.v1alpha1";
// Import paths shared by many entries below. They must match the registered file names character
// for character, since imports are compared as plain strings.
constexpr char kObjectMeta[] = "vorlan.io/api/types/objectmeta.proto";
constexpr char kPage[] = "vorlan.io/api/types/page.proto";
constexpr char kPod[] = "vorlan.io/api/core/v1alpha1/pod.proto";

// What one .proto file is expected to declare. The three lists are compared as ordered vectors, so
// both a missing entry and a swapped pair fail.
struct FileCase {
  std::string name;
  std::string package;
  // Direct imports only, in the order of the import statements. The order differs between files:
  // replicaset.proto has page before pod, deployment.proto has pod before page.
  std::vector<std::string> imports;
  // Top-level messages only; a message nested in another one does not belong here. The spelling is
  // the declared one, so "ControlleRrevision" has to stay as it is.
  std::vector<std::string> messages;
  // Top-level enums only. An empty list is itself a check that the file declares none at that
  // level; enums nested in messages are covered by the nested types test.
  std::vector<std::string> enums;
};

const std::vector<FileCase>& Files() {
  static const std::vector<FileCase> files = {
      {"vorlan.io/api/apps/v1alpha1/controllerrevision.proto",
       kApps,
       {kObjectMeta, kPage, "vorlan.io/api/apps/v1alpha1/deployment.proto"},
       {"ControlleRrevision", "ListControllerRevisionsRequest", "ListControllerRevisionsResponse"},
       {}},
      {"vorlan.io/api/apps/v1alpha1/daemonset.proto",
       kApps,
       {kObjectMeta, kPage, "vorlan.io/api/apps/v1alpha1/controllerrevision.proto", kPod},
       {"DaemonSet", "DaemonSetSpec", "DaemonSetStatus", "DeleteDaemonSetRequest", "RestartDaemonSetRequest",
        "ListRevisionsByDaemonSetRequest", "ListRevisionsByDaemonSetResponse", "RestartDaemonSetResponse",
        "RollbackDaemonSetRequest", "RollbackDaemonSetResponse", "ListDaemonSetsResponse", "ListAllDaemonSetsRequest",
        "ListDaemonSetsRequest", "ListClusterDaemonSetsRequest", "PatchDaemonSetRequest", "PatchDaemonSetResponse"},
       {}},
      {"vorlan.io/api/apps/v1alpha1/replicaset.proto",
       kApps,
       {kObjectMeta, kPage, kPod},
       {"ReplicaSet", "ReplicaSetSpec", "ReplicaSetStatus", "ReplicaSetCondition", "ListClusterReplicaSetsRequest",
        "ListClusterReplicaSetsResponse", "ListReplicaSetsRequest", "ListReplicaSetsResponse", "GetReplicaSetRequest",
        "GetReplicaSetJSONRequest", "GetReplicaSetJSONResponse", "UpdateReplicaSetRequest", "UpdateReplicaSetResponse",
        "DeleteReplicaSetRequest"},
       {}},
      {"vorlan.io/api/apps/v1alpha1/deployment.proto",
       kApps,
       {kObjectMeta, kPod, kPage},
       {"Deployment",
        "DeploymentSpec",
        "DeploymentStatus",
        "DeleteDeploymentRequest",
        "PauseDeploymentRequest",
        "PauseDeploymentResponse",
        "ResumeDeploymentRequest",
        "ResumeDeploymentResponse",
        "RestartDeploymentRequest",
        "RestartDeploymentResponse",
        "StartDeploymentRequest",
        "StartDeploymentResponse",
        "StopDeploymentRequest",
        "StopDeploymentResponse",
        "RollbackDeploymentRequest",
        "RollbackDeploymentResponse",
        "ListDeploymentsResponse",
        "ListAllDeploymentsRequest",
        "ListDeploymentsRequest",
        "ListClusterDeploymentsRequest",
        "PatchDeploymentRequest",
        "PatchDeploymentResponse"},
       {}},
      {"vorlan.io/api/apps/v1alpha1/statefulset.proto",
       kApps,
       {kObjectMeta, kPage, "vorlan.io/api/apps/v1alpha1/controllerrevision.proto", kPod,
        "vorlan.io/api/core/v1alpha1/persistentvolumeclaim.proto"},
       {"StatefulSet",
        "StatefulSetSpec",
        "StatefulSetStatus",
        "DeleteStatefulSetRequest",
        "StatefulSetUpdateStrategy",
        "VolumeClaimTemplatesSpecResourcesRequests",
        "VolumeClaimTemplatesSpecResources",
        "VolumeClaimTemplatesSpec",
        "RestartStatefulSetRequest",
        "RestartStatefulSetResponse",
        "StartStatefulSetRequest",
        "StartStatefulSetResponse",
        "StopStatefulSetRequest",
        "StopStatefulSetResponse",
        "RollbackStatefulSetRequest",
        "RollbackStatefulSetResponse",
        "ListStatefulSetsResponse",
        "ListAllStatefulSetsRequest",
        "ListStatefulSetsRequest",
        "ListClusterStatefulSetsRequest",
        "PatchStatefulSetRequest",
        "PatchStatefulSetResponse"},
       {}},
      {"vorlan.io/api/apps/v1alpha1/request.proto",
       kApps,
       {kObjectMeta, kPage, kPod, "vorlan.io/api/core/v1alpha1/event.proto",
        "vorlan.io/api/core/v1alpha1/persistentvolumeclaim.proto", "vorlan.io/api/core/v1alpha1/service.proto",
        "vorlan.io/api/apps/v1alpha1/replicaset.proto"},
       {"GetWorkloadRequest", "ListPodsByDeploymentRequest", "ListPodsByStatefulSetRequest",
        "ListPodsByDaemonSetRequest", "ListServicesByDeploymentRequest", "ListServicesByStatefulSetRequest",
        "ListServicesByDaemonSetRequest", "ListServicesByWorkloadNameResponse", "ListPodsByWorkloadNameResponse",
        "ListPodContainerRequest", "ListPodContainerResponse", "ListClusterWorkloadsRequest",
        "CreateWorkloadByJSONRequest", "GetWorkloadJSONRequest", "UpdateWorkloadByJSONRequest", "WorkloadJSON"},
       {"WorkloadKind"}},
      {"vorlan.io/api/apps/v1alpha1/resourcerelated.proto",
       kApps,
       {kObjectMeta, kPage, "vorlan.io/api/core/v1alpha1/service.proto", "vorlan.io/api/apps/v1alpha1/daemonset.proto",
        "vorlan.io/api/apps/v1alpha1/deployment.proto", "vorlan.io/api/apps/v1alpha1/statefulset.proto",
        "vorlan.io/api/batch/v1alpha1/job.proto", kPod, "vorlan.io/api/apps/v1alpha1/replicaset.proto"},
       {"ListSecretRelatedWorkloadsResponse", "ListSecretRelatedWorkloadsRequest",
        "ListConfigMapRelatedWorkloadsResponse", "ListConfigMapRelatedWorkloadsRequest"},
       {}},
      {"vorlan.io/api/autoscaling/v1alpha1/horizontalpodautoscaler.proto",
       kAutoscaling,
       {kObjectMeta, kPage},
       {"HorizontalPodAutoscaler",
        "CrossVersionObjectReference",
        "HorizontalPodAutoscalerSpec",
        "MetricSpec",
        "HorizontalPodAutoscalerBehavior",
        "HPAScalingRules",
        "ObjectMetricSource",
        "MetricTarget",
        "MetricValueStatus",
        "ObjectMetricStatus",
        "PodsMetricStatus",
        "ResourceMetricStatus",
        "ExternalMetricStatus",
        "MetricStatus",
        "MetricIdentifier",
        "PodsMetricSource",
        "ResourceMetricSource",
        "ExternalMetricSource",
        "HorizontalPodAutoscalerStatus",
        "ListHorizontalPodAutoscalersRequest",
        "ListHorizontalPodAutoscalersResponse",
        "CreateHorizontalPodAutoscalerRequest",
        "CreateHorizontalPodAutoscalerResponse",
        "GetHorizontalPodAutoscalerJSONRequest",
        "GetHorizontalPodAutoscalerJSONResponse",
        "UpdateHorizontalPodAutoscalerRequest",
        "UpdateHorizontalPodAutoscalerResponse",
        "DeleteHorizontalPodAutoscalerRequest"},
       {"MetricSourceType", "MetricTargetType", "ResourceName"}},
      {"vorlan.io/api/autoscaling/v1alpha1/verticalpodautoscaler.proto",
       kAutoscaling,
       {kObjectMeta, kPage, "vorlan.io/api/types/types.proto", kPod,
        "vorlan.io/api/autoscaling/v1alpha1/horizontalpodautoscaler.proto"},
       {"VerticalPodAutoscaler", "VerticalPodAutoscalerSpec", "PodUpdatePolicy", "PodResourcePolicy",
        "ContainerResourcePolicy", "VerticalPodAutoscalerRecommenderSelector", "VerticalPodAutoscalerStatus",
        "RecommendedPodResources", "RecommendedContainerResources", "VerticalPodAutoscalerCondition",
        "ListVerticalPodAutoscalersRequest", "ListVerticalPodAutoscalersResponse",
        "GetVerticalPodAutoscalerJSONRequest", "GetVerticalPodAutoscalerJSONResponse",
        "CreateVerticalPodAutoscalerRequest", "CreateVerticalPodAutoscalerResponse",
        "UpdateVerticalPodAutoscalerRequest", "UpdateVerticalPodAutoscalerResponse",
        "DeleteVerticalPodAutoscalerRequest"},
       {"UpdateMode", "ContainerControlledValues", "VerticalPodAutoscalerConditionType"}},
      {"vorlan.io/api/autoscaling/v1alpha1/clusterresourceoverride.proto",
       kAutoscaling,
       {},
       {"ClusterResourceOverride", "CreateClusterResourceOverrideRequest", "UpdateClusterResourceOverrideRequest",
        "GetClusterResourceOverrideRequest", "DeleteClusterResourceOverrideRequest"},
       {}},
      {"vorlan.io/api/autoscaling/v1alpha1/custommetric.proto",
       kAutoscaling,
       {kPage},
       {"ListCustomMetricSummaryRequest", "ListCustomMetricSummaryResponse", "ListMetricValuesRequest",
        "ListMetricValuesResponse", "CustomMetricValue"},
       {"MetricResourceKind"}},
      {"vorlan.io/api/autoscaling/v1alpha1/cronhorizontalpodautoscaler.proto",
       kAutoscaling,
       {kObjectMeta, kPage, "vorlan.io/api/autoscaling/v1alpha1/horizontalpodautoscaler.proto"},
       {"CronHorizontalPodAutoscaler", "CronHorizontalPodAutoscalerSpec", "CronHPAJob",
        "CronHorizontalPodAutoscalerStatus", "CronHPACondition", "ListCronHorizontalPodAutoscalersRequest",
        "ListCronHorizontalPodAutoscalersResponse", "CreateCronHorizontalPodAutoscalerRequest",
        "CreateCronHorizontalPodAutoscalerResponse", "GetCronHorizontalPodAutoscalerJSONRequest",
        "GetCronHorizontalPodAutoscalerJSONResponse", "UpdateCronHorizontalPodAutoscalerRequest",
        "UpdateCronHorizontalPodAutoscalerResponse", "DeleteCronHorizontalPodAutoscalerRequest"},
       {}},
  };
  return files;
}

// Compares the descriptors compiled into the binary with the table. Reordering declarations leaves
// the wire format alone but still fails here, because order is part of what is pinned.
TEST(AppsProtoFilesTest, EachFileIsRegisteredWithItsImportsAndDeclarationsInOrder) {
  for (const FileCase& want : Files()) {
    SCOPED_TRACE(want.name);
    // The generated pool holds only files whose generated code is linked into this binary, and the
    // lookup uses the path given to protoc, not a path on disk.
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(want.name);
    // The pointer is used right below, so a missing file has to stop here. The assertion leaves
    // the whole test, and the entries after it are then not checked.
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), want.package);
    // The wire tests below lean on proto3 rules: a plain scalar field holding zero is not written,
    // and repeated enums are packed by default.
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
    std::vector<std::string> imports;
    for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
    EXPECT_EQ(imports, want.imports);
    std::vector<std::string> messages;
    for (int i = 0; i < file->message_type_count(); ++i) messages.push_back(file->message_type(i)->name());
    EXPECT_EQ(messages, want.messages);
    std::vector<std::string> enums;
    for (int i = 0; i < file->enum_type_count(); ++i) enums.push_back(file->enum_type(i)->name());
    EXPECT_EQ(enums, want.enums);
    // These files carry messages and enums only; a service added to one of them would fail here.
    EXPECT_EQ(file->service_count(), 0);
  }
}

// Enum values live in the scope that encloses their enum, not inside the enum. That is why several
// requests can each have a nested Kind with a "Deployment" value, and why the one in the apps
// package does not collide with the Deployment message.
TEST(AppsProtoFilesTest, NestedTypesKeepTheirOwnFullNames) {
  struct NestedCase {
    std::string full_name;
    // Value names in declaration order; the position in this list is also the expected number.
    std::vector<std::string> values;
  };
  // Besides the nested enums, the list holds three top-level ones: MetricTargetType,
  // MetricSourceType and WorkloadKind. WorkloadKind has no unspecified entry, so its zero value is
  // "deployments" and an unset kind reads as that.
  const std::vector<NestedCase> cases = {
      {"vorlan.io.api.apps.v1alpha1.ListControllerRevisionsRequest.Kind",
       {"KIND_UNSPECIFIED", "StatefulSet", "DaemonSet"}},
      {"vorlan.io.api.apps.v1alpha1.ListReplicaSetsRequest.Kind", {"KIND_UNSPECIFIED", "Deployment"}},
      {"vorlan.io.api.autoscaling.v1alpha1.HorizontalPodAutoscalerStatus.Phase",
       {"PHASE_UNSPECIFIED", "Ready", "NotReady"}},
      {"vorlan.io.api.autoscaling.v1alpha1.ListHorizontalPodAutoscalersRequest.Kind",
       {"KIND_UNSPECIFIED", "Deployment", "StatefulSet", "ReplicaSet"}},
      {"vorlan.io.api.autoscaling.v1alpha1.ContainerResourcePolicy.ContainerScalingMode",
       {"CONTAINER_SCALING_MODE_UNSPECIFIED", "Auto", "Off"}},
      {"vorlan.io.api.autoscaling.v1alpha1.ListVerticalPodAutoscalersRequest.Kind",
       {"KIND_UNSPECIFIED", "Deployment", "StatefulSet", "DaemonSet", "ReplicaSet", "Job", "CronJob",
        "ReplicationController"}},
      {"vorlan.io.api.autoscaling.v1alpha1.CronHPACondition.JobState",
       {"JOB_STATE_UNSPECIFIED", "Succeed", "Failed", "Submitted"}},
      {"vorlan.io.api.autoscaling.v1alpha1.ListCronHorizontalPodAutoscalersRequest.Kind",
       {"KIND_UNSPECIFIED", "Deployment", "StatefulSet", "ReplicaSet"}},
      {"vorlan.io.api.autoscaling.v1alpha1.MetricTargetType",
       {"MetricTargetType_UNSPECIFIED", "Utilization", "Value", "AverageValue"}},
      {"vorlan.io.api.autoscaling.v1alpha1.MetricSourceType",
       {"METRICS_SOURCE_TYPE_UNSPECIFIED", "Object", "Pods", "Resource", "External"}},
      {"vorlan.io.api.apps.v1alpha1.WorkloadKind",
       {"deployments", "statefulsets", "daemonsets", "jobs", "cronjobs", "pods", "replicasets"}},
  };
  for (const NestedCase& want : cases) {
    SCOPED_TRACE(want.full_name);
    // The lookup takes the full dotted name without a leading dot; a nested enum has its message's
    // name in the path.
    const auto* type = DescriptorPool::generated_pool()->FindEnumTypeByName(want.full_name);
    ASSERT_NE(type, nullptr);
    std::vector<std::string> values;
    for (int i = 0; i < type->value_count(); ++i) {
      // Requires numbers to run from 0 without gaps in declaration order. For example, "Off" in
      // ContainerScalingMode is third in the list and must therefore be 2.
      EXPECT_EQ(type->value(i)->number(), i);
      values.push_back(type->value(i)->name());
    }
    EXPECT_EQ(values, want.values);
  }
  // This message is nested, so the file table, which sees top-level messages only, cannot catch
  // its loss.
  EXPECT_NE(DescriptorPool::generated_pool()->FindMessageTypeByName(
                "vorlan.io.api.autoscaling.v1alpha1.CustomMetricValue.DescribedObject"),
            nullptr);
  // The misspelt revision message is what both revision lists hold.
  EXPECT_EQ(apps::ListRevisionsByDaemonSetResponse::descriptor()->FindFieldByName("items")->message_type(),
            apps::ControlleRrevision::descriptor());
}

// Field numbers that do not follow declaration order or leave gaps.
TEST(AppsProtoWireTest, OutOfOrderAndGappedNumbersReachTheWire) {
  // A field's tag byte is its number times 8 plus the wire type, 0 for varints and 2 for
  // length-delimited data. Phase is number 4, so 4 * 8 + 0 = 32, or 0x20. Only the three fields
  // set here appear in the bytes, as the others hold their defaults.
  apps::ListPodsByDaemonSetRequest daemon;
  daemon.set_page(2);
  // The setter takes the enum type and C++ does not convert an int to it implicitly, hence the
  // cast. The value must not be 0, or the field would be left out of the bytes.
  daemon.set_phase(static_cast<vorlan::io::api::core::v1alpha1::PodStatus_Phase>(1));
  daemon.set_sort_dir(vorlan::io::api::types::asc);
  // Serialised in number order: phase (4), page (8), sort_dir (11).
  EXPECT_EQ(daemon.SerializeAsString(), std::string("\x20\x01\x40\x02\x58\x01", 6));
  // Reading the bytes back shows that the parser uses the same numbers as the serialiser.
  apps::ListPodsByDaemonSetRequest daemon_back;
  ASSERT_TRUE(daemon_back.ParseFromString(daemon.SerializeAsString()));
  EXPECT_EQ(daemon_back.page(), 2);
  EXPECT_EQ(daemon_back.sort_dir(), vorlan::io::api::types::asc);

  // Here number 4 is page, while in the daemon set request above it is phase. The requests look
  // alike but are not interchangeable on the wire: these two bytes read as a daemon set request
  // would give phase 2 and no page.
  apps::ListPodsByDeploymentRequest deployment;
  deployment.set_page(2);
  EXPECT_EQ(deployment.SerializeAsString(), std::string("\x20\x02", 2));

  // Phase is number 5 (5 * 8 = 0x28) and sort_by is number 8 (8 * 8 = 0x40); created_at has the
  // value 6.
  apps::ListClusterDeploymentsRequest cluster_deployments;
  cluster_deployments.set_phase(vorlan::io::api::types::Running);
  cluster_deployments.set_sort_by(vorlan::io::api::types::created_at);
  EXPECT_EQ(cluster_deployments.SerializeAsString(), std::string("\x28\x01\x40\x06", 4));
  // The same two settings as above, but sort_by is number 6 here, so its tag is 6 * 8 = 0x30. The
  // final 0x06 is the value created_at and matches the field number only by coincidence.
  apps::ListClusterDaemonSetsRequest cluster_daemons;
  cluster_daemons.set_phase(vorlan::io::api::types::Running);
  cluster_daemons.set_sort_by(vorlan::io::api::types::created_at);
  EXPECT_EQ(cluster_daemons.SerializeAsString(), std::string("\x28\x01\x30\x06", 4));
  // Parsing the deployments bytes as a workloads request recovers sort_by, which shows that this
  // message also gives it number 8, not the daemon set request's 6.
  apps::ListClusterWorkloadsRequest cluster_workloads;
  ASSERT_TRUE(cluster_workloads.ParseFromString(cluster_deployments.SerializeAsString()));
  EXPECT_EQ(cluster_workloads.sort_by(), vorlan::io::api::types::created_at);

  // Metadata is number 3 and spec number 4, both length-delimited: 3 * 8 + 2 = 0x1a and 4 * 8 + 2
  // = 0x22. The metadata body is 4 bytes long, made of name's tag, its length 2 and "rs"; the spec
  // body is 2 bytes, replicas as number 1 with the value 3.
  apps::ReplicaSet replica_set;
  replica_set.mutable_metadata()->set_name("rs");
  replica_set.mutable_spec()->set_replicas(3);
  EXPECT_EQ(replica_set.SerializeAsString(), std::string("\x1a\x04\x0a\x02rs\x22\x02\x08\x03", 10));

  // Name is number 5 (5 * 8 + 2 = 0x2a) and sort_by number 7 (7 * 8 = 0x38), with state having the
  // value 2.
  apps::ListReplicaSetsRequest replica_sets;
  replica_sets.set_name("n");
  replica_sets.set_sort_by(vorlan::io::api::types::state);
  EXPECT_EQ(replica_sets.SerializeAsString(), std::string("\x2a\x01n\x38\x02", 5));

  // Declared third, numbered 1.
  const auto* revisions = apps::ListRevisionsByDaemonSetRequest::descriptor();
  // The index passed to field() is the zero-based declaration position, not the field number, so 2
  // means the third field.
  EXPECT_EQ(revisions->field(2)->name(), "daemonset");
  EXPECT_EQ(revisions->field(2)->number(), 1);
  apps::ListRevisionsByDaemonSetRequest revisions_request;
  // Cluster is set first but comes second in the bytes, because it is number 2 (tag 0x12) and
  // daemonset is number 1 (tag 0x0a).
  revisions_request.set_cluster("c");
  revisions_request.set_daemonset("d");
  // The literal is split after each \x01 because a hex escape takes in every hex digit that
  // follows, and "d" and "c" are hex digits. Joined up, \x01d would be read as one character.
  EXPECT_EQ(revisions_request.SerializeAsString(), std::string("\x0a\x01"
                                                               "d\x12\x01"
                                                               "c",
                                                               6));
}

// Proto3 parsers must accept both encodings of a repeated scalar field, so data from a writer that
// does not pack stays readable.
TEST(AppsProtoWireTest, RepeatedEnumIsPackedAndAcceptsTheUnpackedForm) {
  autoscaling::ContainerResourcePolicy policy;
  // Packed form: one tag for number 5 with wire type 2 (5 * 8 + 2 = 0x2a), the payload length 2,
  // then the values cpu = 1 and memory = 2.
  policy.add_controlled_resources(autoscaling::cpu);
  policy.add_controlled_resources(autoscaling::memory);
  EXPECT_EQ(policy.SerializeAsString(), std::string("\x2a\x02\x01\x02", 4));
  autoscaling::ContainerResourcePolicy unpacked;
  // Unpacked form: the tag with wire type 0 (5 * 8 = 0x28) is repeated before each value.
  ASSERT_TRUE(unpacked.ParseFromString(std::string("\x28\x01\x28\x02", 4)));
  // The count is asserted before element 1 is read, since reading past the end of a repeated field
  // is not allowed.
  ASSERT_EQ(unpacked.controlled_resources_size(), 2);
  EXPECT_EQ(unpacked.controlled_resources(1), autoscaling::memory);
}

TEST(AppsProtoJsonTest, NamesAndZeroValuesAsDeclared) {
  google::protobuf::util::JsonPrintOptions options;
  // Without this option, fields holding zero, an empty text or an empty list are dropped from the
  // JSON. Singular message fields that are not set stay absent even with it.
  options.always_print_primitive_fields = true;
  struct JsonCase {
    // Not owned. It points at the local messages below, which are declared before the table and so
    // outlive it.
    const google::protobuf::Message* message;
    std::string want;
  };

  // Left untouched on purpose, to show the defaults: kind prints as "deployments", the name of its
  // zero value.
  apps::GetWorkloadJSONRequest workload;
  autoscaling::ContainerResourcePolicy policy;
  policy.set_mode(autoscaling::ContainerResourcePolicy_ContainerScalingMode_Off);
  // The odd spelling carries over into the JSON key "controlleValues", so clients see it too.
  policy.set_controlle_values(autoscaling::RequestsOnly);
  apps::StatefulSetSpec spec;
  // The default conversion only capitalises letters after an underscore and would give
  // "revisionhistoryLimit". The expected "revisionHistoryLimit" therefore depends on a JSON name
  // set explicitly in the .proto file.
  spec.set_revisionhistory_limit(4);
  apps::StatefulSetStatus status;
  status.set_ready_replicas(1);
  autoscaling::CronHPACondition condition;
  condition.set_job_state(autoscaling::CronHPACondition_JobState_Succeed);
  // The JSON mapping writes 64-bit integers as quoted strings, so this number is expected as
  // "1700000000", while the 0 of targetSize has no quotes.
  condition.set_last_probe_time(1700000000);

  const std::vector<JsonCase> cases = {
      {&workload, R"({"cluster":"","namespace":"","kind":"deployments","name":"","stable":false})"},
      {&policy, R"({"containerName":"","mode":"Off","controlledResources":[],"controlleValues":"RequestsOnly"})"},
      {&spec, R"({"replicas":0,"podManagementPolicy":"","revisionHistoryLimit":4,"serviceName":"",)"
              R"("volumeClaimTemplates":[]})"},
      {&status, R"({"replicas":0,"readyReplicas":1,"state":"WORKLOAD_STATE_UNSPECIFIED","conditions":[]})"},
      {&condition, R"({"name":"","jobId":"","schedule":"","targetSize":0,"runOnce":false,"jobState":"Succeed",)"
                   R"("lastProbeTime":"1700000000","message":""})"},
  };
  for (const JsonCase& c : cases) {
    SCOPED_TRACE(c.message->GetTypeName());
    std::string json;
    // Conversion reports problems through a status and not an exception; a failed one ends the
    // test before the possibly incomplete text is compared.
    ASSERT_TRUE(google::protobuf::util::MessageToJsonString(*c.message, &json, options).ok());
    // The comparison is on raw text, so key order and the absence of whitespace count as well as
    // the values.
    EXPECT_EQ(json, c.want);
  }
  // The same word numbers differently in the two mode enumerations.
  EXPECT_EQ(autoscaling::Off, 1);
  EXPECT_EQ(autoscaling::Auto, 4);
  // Values of a nested enum are generated with the message and enum names as a prefix, which lets
  // them share a namespace with the plain Off and Auto. Mixing the two up changes the meaning: 1
  // is Off in one enum and Auto in the other.
  EXPECT_EQ(autoscaling::ContainerResourcePolicy_ContainerScalingMode_Auto, 1);
  EXPECT_EQ(autoscaling::ContainerResourcePolicy_ContainerScalingMode_Off, 2);
}

}  // namespace
