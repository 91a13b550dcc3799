// Checks of the cluster-operations and platform message files: every file is in the generated
// descriptor pool under its registered name with its package, imports and declaration order, and the
// messages with field-number gaps, oneofs and maps keep their wire form.

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorlan.io/api/cloudshell/v1alpha1/cloudshell.pb.h"
#include "vorlan.io/api/clusterlcm/v1alpha1/clusterlcm.pb.h"
#include "vorlan.io/api/dunmere/v1alpha1/image.pb.h"
#include "vorlan.io/api/etcdbackuprestore/v1alpha1/etcdbackuprestore.pb.h"
#include "vorlan.io/api/networking/v1alpha1/ingress.pb.h"
#include "vorlan.io/api/networking/v1alpha1/metallb.pb.h"
#include "vorlan.io/api/networking/v1alpha1/networkpolicy.pb.h"
#include "vorlan.io/api/quorvel/v1alpha1/workspace.pb.h"
#include "vorlan.io/api/registry/v1alpha1/registry.pb.h"
#include "vorlan.io/api/storage/v1alpha1/snapshot.pb.h"
#include "vorlan.io/api/storage/v1alpha1/storageclass.pb.h"
#include "vorlan.io/api/stream/v1alpha1/stream.pb.h"
#include "vorlan.io/api/vistrel/v1alpha1/metric.pb.h"
#include "vorlan.io/api/vistrel/v1alpha1/type.pb.h"
#include "vorlan.io/api/vistrel/v1alpha1/vistrel.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

namespace clusterlcm = vorlan::io::api::clusterlcm::v1alpha1;
namespace etcd = vorlan::io::api::etcdbackuprestore::v1alpha1;
namespace networking = vorlan::io::api::networking::v1alpha1;
namespace registry = vorlan::io::api::registry::v1alpha1;
namespace storage = vorlan::io::api::storage::v1alpha1;
namespace stream = vorlan::io::api::stream::v1alpha1;
namespace vistrel = vorlan::io::api::vistrel::v1alpha1;

// One expected file. Names are kept as vectors instead of joined text, so they can be compared
// directly and a mismatch is printed element by element. An empty vector is an expectation too:
// nothing of that kind may be declared at file level.
struct FileCase {
  std::string name;
  std::string package;
  // Registered file names in the order of the import statements. Files without imports, such as
  // the registry one, have an empty list.
  std::vector<std::string> imports;
  std::vector<std::string> messages;  // top-level, in declaration order
  std::vector<std::string> enums;     // top-level, in declaration order
};

// Shared by many rows, which copy the text when the table is built. These are registered names
// inside the descriptor pool, so they have to agree with the import statements in the schemas.
const std::string kObjectMeta = "vorlan.io/api/types/objectmeta.proto";
const std::string kPage = "vorlan.io/api/types/page.proto";

// Hands out a reference to one shared table, so callers can iterate over it without copying and
// must not modify it.
const std::vector<FileCase>& Files() {
  // A function-local static is built on the first call and stays alive until the program ends, so
  // the returned reference remains valid. Rows are filled by position, in the field order of
  // FileCase.
  static const std::vector<FileCase> files = {
      {"vorlan.io/api/clusterlcm/v1alpha1/clusterlcm.proto",
       "vorlan.io.api.clusterlcm.v1alpha1",
       {kObjectMeta, kPage, "vorlan.io/api/addon/v1alpha1/helmrelease.proto"},
       {"CreateClusterRequest",
        "GetClusterSettingsRequest",
        "ClusterSettings",
        "AddonInfo",
        "UpgradeClusterRequest",
        "KubesprayArgs",
        "DNSConfig",
        "GetClusterlcmOpsRequest",
        "GetClusterlcmOpsJSONRequest",
        "GetClusterlcmOpsJSONResponse",
        "ListClusterlcmOpsRequest",
        "ListClusterlcmOpsResponse",
        "DeleteMoltRakClusterOpsRequest",
        "NodeConfig",
        "NodeInfo",
        "SSHInfo",
        "NTPConfig",
        "NetworkConfig",
        "CommonNetworkConfig",
        "CiliumConfig",
        "CalicoConfig",
        "CalicoAutoDetectionMethod",
        "FlannelConfig",
        "KubeOvnConfig",
        "ResetClusterRequest",
        "RemoveNodeRequest",
        "BatchAddNodeRequest",
        "NodeKubesprayArgs",
        "ClusterlcmResponse",
        "ClusterlcmOps",
        "ClusterlcmOpsSpec",
        "JobRef",
        "ClusterlcmOpsStatus",
        "ListKubeVersionsRequest",
        "ListKubeVersionsResponse",
        "ListRuntimeVersionsRequest",
        "ListRuntimeVersionsResponse",
        "YumRepoInfo",
        "DockerRepoInfo",
        "CheckClusterRequest",
        "CheckClusterResponse",
        "PreCheckClusterRequest",
        "GetPreCheckClusterInfoRequest",
        "GetPreCheckClusterInfoResponse",
        "PreCheckYumRepoInfo",
        "PreCheckNodeInfo"},
       {"ActionType", "Phase", "OsRepoType"}},
      {"vorlan.io/api/cloudshell/v1alpha1/cloudshell.proto",
       "vorlan.io.api.cloudshell.v1alpha1",
       {kObjectMeta},
       {"CloudShell", "CloudShellSpec", "LocalSecretReference", "CloudShellStatus", "CreateCloudShellRequest",
        "GetCloudShellRequest", "DeleteCloudShellRequest"},
       {"CloudShellType"}},
      {"vorlan.io/api/etcdbackuprestore/v1alpha1/etcdbackuprestore.proto",
       "vorlan.io.api.etcdbackuprestore.v1alpha1",
       {kObjectMeta, kPage},
       {"EtcdBackupStrategy",
        "EtcdBackupStrategySpec",
        "EtcdBackupStrategyConfig",
        "EtcdBackupStrategyStatus",
        "EtcdConnectionConfig",
        "SnapshotterConfig",
        "S3Config",
        "SnapStoreConfig",
        "CreateOrUpdateEtcdBackupStrategyRequest",
        "GetEtcdBackupStrategyRequest",
        "GetEtcdBackupStrategyJSONRequest",
        "GetEtcdBackupStrategyJSONResponse",
        "ListEtcdBackupStrategiesRequest",
        "ListEtcdBackupStrategiesResponse",
        "PauseEtcdBackupStrategyRequest",
        "PauseEtcdBackupStrategyResponse",
        "ResumeEtcdBackupStrategyRequest",
        "ResumeEtcdBackupStrategyResponse",
        "ExecuteEtcdBackupStrategyRequest",
        "ExecuteEtcdBackupStrategyResponse",
        "DeleteEtcdBackupStrategyRequest",
        "ListEtcdSnapshotsRequest",
        "Snapshot",
        "ListEtcdSnapshotsResponse",
        "DeleteEtcdSnapshotRequest",
        "VerifySnapStoreConfigRequest",
        "VerifySnapStoreConfigResponse",
        "VerifyEtcdConnectionRequest",
        "VerifyEtcdConnectionResponse"},
       {}},
      {"vorlan.io/api/quorvel/v1alpha1/workspace.proto",
       "vorlan.io.api.quorvel.v1alpha1",
       {},
       {"WorkspaceInfo", "ListWorkspacesRequest", "ListWorkspacesResponse", "ListGlobalRolesRequest",
        "ListGlobalRolesResponse", "BindResourceToWorkspaceRequest", "BindResourceToWorkspaceResponse",
        "UnbindResourceFromWorkspaceRequest", "UnbindResourceFromWorkspaceResponse"},
       {}},
      {"vorlan.io/api/vistrel/v1alpha1/metric.proto",
       "vorlan.io.api.vistrel.v1alpha1",
       {},
       {"Sample", "SampleStream", "samplePair", "PrometheusQueryRequest", "PrometheusQueryRangeRequest",
        "PrometheusQueryResult", "PrometheusQueryRangeResult", "BatchQueryRangeRequestParam", "BatchQueryRequestParam",
        "MatchLabel", "BatchQueryRequest", "BatchQueryResponse", "BatchQueryResult", "BatchQueryRangeRequest",
        "BatchQueryRangeResponse", "BatchQueryRangeResult"},
       {"requestStatus"}},
      {"vorlan.io/api/vistrel/v1alpha1/vistrel.proto",
       "vorlan.io.api.vistrel.v1alpha1",
       {kPage, "vorlan.io/api/vistrel/v1alpha1/metric.proto"},
       {"GetPodContainerLogRequest", "GetPodContainerLogResponse", "ClusterMetricsRangeRequest",
        "ClusterMetricsRequest", "MetricRangeResponse", "MetricResponse", "PublicMetricRangeRequest",
        "PublicMetricRangeResponse", "PublicMetricRequest", "PublicMetricResponse"},
       {}},
      {"vorlan.io/api/vistrel/v1alpha1/type.proto", "vorlan.io.api.vistrel.v1alpha1", {}, {}, {"NodeMetric"}},
      {"vorlan.io/api/dunmere/v1alpha1/image.proto",
       "vorlan.io.api.dunmere.v1alpha1",
       {kPage},
       {"ListRegistriesRequest", "ListRegistriesResponse", "Registry", "ListProjectsRequest", "ListProjectsResponse",
        "ListRepositoriesRequest", "ListRepositoriesResponse", "Repository", "ListArtifactsRequest",
        "ListArtifactsResponse", "Artifact", "Tag", "DetectDunmereRequest", "DetectDunmereResponse"},
       {}},
      {"vorlan.io/api/networking/v1alpha1/ingress.proto",
       "vorlan.io.api.networking.v1alpha1",
       {kObjectMeta, kPage},
       {"Ingress",
        "IngressSpec",
        "IngressStatus",
        "LoadBalancerStatus",
        "LoadBalancerIngress",
        "PortStatus",
        "IngressBackend",
        "IngressTLS",
        "IngressRule",
        "HTTPIngressRuleValue",
        "HTTPIngressPath",
        "IngressServiceBackend",
        "IngressServiceBackendPort",
        "TypedLocalObjectReference",
        "ListClusterIngressesRequest",
        "ListClusterIngressesResponse",
        "ListIngressesRequest",
        "ListIngressesResponse",
        "GetIngressRequest",
        "GetIngressJSONRequest",
        "GetIngressJSONResponse",
        "CreateIngressRequest",
        "CreateIngressResponse",
        "UpdateIngressRequest",
        "UpdateIngressResponse",
        "PatchIngressRequest",
        "PatchIngressResponse",
        "DeleteIngressRequest",
        "ListIngressClassSummaryRequest",
        "ListIngressClassSummaryResponse",
        "IngressClassSummary"},
       {"Protocol"}},
      {"vorlan.io/api/networking/v1alpha1/networkpolicy.proto",
       "vorlan.io.api.networking.v1alpha1",
       {kObjectMeta, kPage, "vorlan.io/api/networking/v1alpha1/ingress.proto"},
       {"NetworkPolicy", "NetworkPolicySpec", "NetworkPolicyIngressRule", "NetworkPolicyEgressRule",
        "NetworkPolicyPort", "NetworkPolicyPeer", "IPBlock", "ListClusterNetworkPoliciesRequest",
        "ListClusterNetworkPoliciesResponse", "ListNetworkPoliciesRequest", "ListNetworkPoliciesResponse",
        "GetNetworkPolicyRequest", "GetNetworkPolicyJSONRequest", "GetNetworkPolicyJSONResponse",
        "CreateNetworkPolicyRequest", "CreateNetworkPolicyResponse", "UpdateNetworkPolicyRequest",
        "UpdateNetworkPolicyResponse", "DeleteNetworkPolicyRequest"},
       {}},
      {"vorlan.io/api/networking/v1alpha1/metallb.proto",
       "vorlan.io.api.networking.v1alpha1",
       {kObjectMeta, kPage},
       {"MetallbIPPool", "MetallbIPPoolSpec", "ListMetallbIPPoolRequest", "ListMetallbIPPoolResponse"},
       {}},
      {"vorlan.io/api/registry/v1alpha1/registry.proto",
       "vorlan.io.api.registry.v1alpha1",
       {},
       {"VerifyRegistryRequest", "VerifyRegistryResponse", "VerifyImageRequest", "VerifyImageResponse",
        "ListImageTagsRequest", "ListImageTagsResponse"},
       {}},
      {"vorlan.io/api/storage/v1alpha1/storageclass.proto",
       "vorlan.io.api.storage.v1alpha1",
       {kObjectMeta, kPage},
       {"StorageClass", "ListStorageClassesRequest", "ListAllStorageClassesRequest", "ListAllStorageClassesResponse",
        "ListStorageClassesResponse", "GetStorageClassJSONRequest", "GetStorageClassJSONResponse",
        "GetStorageClassRequest", "CreateStorageClassRequest", "CreateStorageClassResponse",
        "UpdateStorageClassRequest", "UpdateStorageClassResponse", "DeleteStorageClassRequest"},
       {}},
      {"vorlan.io/api/storage/v1alpha1/snapshot.proto",
       "vorlan.io.api.storage.v1alpha1",
       {kObjectMeta, kPage, "vorlan.io/api/core/v1alpha1/pod.proto"},
       {"VolumeSnapshot", "VolumeSnapshotSpec", "VolumeSnapshotSource", "VolumeSnapshotStatus",
        "CreateVolumeSnapshotRequest", "CreateVolumeSnapshotResponse", "DeleteVolumeSnapshotRequest",
        "ListVolumeSnapshotsRequest", "ListVolumeSnapshotsResponse", "ListClusterVolumeSnapshotsRequest",
        "ListClusterVolumeSnapshotsResponse", "GetVolumeSnapshotJSONRequest", "GetVolumeSnapshotJSONResponse",
        "UpdateVolumeSnapshotRequest", "UpdateVolumeSnapshotResponse"},
       {}},
      {"vorlan.io/api/stream/v1alpha1/stream.proto",
       "vorlan.io.api.stream.v1alpha1",
       {"vorlan.io/api/clusters/v1alpha1/cluster.proto"},
       {"ClusterStreamRequest", "ClusterStreamResponse"},
       {"Message"}},
  };
  return files;
}

// Walks the table and compares what the pool reports with each row. Only top-level declarations
// are compared here; a nested message or enumeration can change without failing this test.
TEST(PlatformApiFiles, RegisteredWithImportsAndDeclarationOrder) {
  for (const FileCase& want : Files()) {
    // Ties a failure in this iteration to its file name.
    SCOPED_TRACE(want.name);
    const FileDescriptor* file = DescriptorPool::generated_pool()->FindFileByName(want.name);
    // Fatal because the lines below dereference the descriptor. It ends the whole test, so later
    // rows are left unchecked when a file is not registered.
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->package(), want.package);
    // The wire tests below rely on proto3 behaviour, such as plain scalars with default values
    // being left out of the encoding.
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);

    std::vector<std::string> imports;
    // The index follows the import statements, so the vector equality below checks order as well
    // as content.
    for (int i = 0; i < file->dependency_count(); ++i) imports.push_back(file->dependency(i)->name());
    EXPECT_EQ(imports, want.imports);

    std::vector<std::string> messages;
    for (int i = 0; i < file->message_type_count(); ++i) messages.push_back(file->message_type(i)->name());
    // For type.proto both sides are empty: that file declares the NodeMetric enumeration and no
    // message.
    EXPECT_EQ(messages, want.messages);

    std::vector<std::string> enums;
    for (int i = 0; i < file->enum_type_count(); ++i) enums.push_back(file->enum_type(i)->name());
    EXPECT_EQ(enums, want.enums);
  }
}

// Field numbers of the messages whose numbering has gaps or does not start at 1.
TEST(PlatformApiFiles, FieldNumberGaps) {
  // Pairs a full message name, nested ones included, with the field numbers it must declare. The
  // numbers are the wire contract: reusing a skipped one could give old data a new meaning.
  struct Case {
    std::string message;
    // In declaration order. KubesprayArgs starts at 3, skips 7 to 10 and 12, and ends at 22.
    std::vector<int> numbers;
  };
  const std::vector<Case> cases = {
      {"vorlan.io.api.clusterlcm.v1alpha1.KubesprayArgs", {3, 4, 5, 6, 11, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22}},
      {"vorlan.io.api.clusterlcm.v1alpha1.ListClusterlcmOpsRequest", {1, 2, 3, 4, 6, 7, 8, 9, 10, 11}},
      {"vorlan.io.api.clusterlcm.v1alpha1.SSHInfo", {1, 3, 4, 5}},
      {"vorlan.io.api.clusterlcm.v1alpha1.ListRuntimeVersionsResponse", {1, 2, 5}},
      {"vorlan.io.api.clusterlcm.v1alpha1.ListRuntimeVersionsResponse.PreferredVersion", {3, 4}},
      {"vorlan.io.api.etcdbackuprestore.v1alpha1.EtcdBackupStrategyConfig", {4, 5, 6}},
      {"vorlan.io.api.etcdbackuprestore.v1alpha1.S3Config", {1, 2, 3, 4, 5, 7, 8}},
      {"vorlan.io.api.networking.v1alpha1.ListIngressesRequest", {1, 2, 3, 4, 5, 6, 7, 11, 12, 13}},
      {"vorlan.io.api.networking.v1alpha1.ListNetworkPoliciesRequest", {1, 2, 3, 4, 5, 6, 7, 11, 12}},
      {"vorlan.io.api.registry.v1alpha1.ListImageTagsResponse", {3}},
      {"vorlan.io.api.storage.v1alpha1.StorageClass", {1, 2, 4, 5, 6, 7, 8, 9}},
      {"vorlan.io.api.storage.v1alpha1.ListAllStorageClassesRequest", {1, 2, 3, 5, 6, 7, 8, 9, 10, 11}},
      {"vorlan.io.api.storage.v1alpha1.UpdateStorageClassRequest", {1, 3, 4}},
      {"vorlan.io.api.storage.v1alpha1.DeleteStorageClassRequest", {1, 3}},
      {"vorlan.io.api.storage.v1alpha1.CreateVolumeSnapshotRequest", {1, 2, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Descriptor* d = DescriptorPool::generated_pool()->FindMessageTypeByName(c.message);
    ASSERT_NE(d, nullptr);
    std::vector<int> numbers;
    // The descriptor returns fields as declared, not sorted by number, so reordering declarations
    // fails this check although the numbers stay the same. Members of a oneof are included: in
    // SSHInfo, 3 and 4 are the two members used in the oneof test below.
    for (int i = 0; i < d->field_count(); ++i) numbers.push_back(d->field(i)->number());
    EXPECT_EQ(numbers, c.numbers);
  }
}

// Field names that keep an unusual spelling, with the JSON names they travel under.
TEST(PlatformApiFiles, UnusualFieldAndValueNames) {
  // The full message name, the field name as the schema spells it and the expected JSON name.
  struct Case {
    std::string message, field, json;
  };
  const std::vector<Case> cases = {
      {"vorlan.io.api.clusterlcm.v1alpha1.JobRef", "namesapce", "namesapce"},
      {"vorlan.io.api.clusterlcm.v1alpha1.CommonNetworkConfig", "podIPv4CIDR", "podIPv4CIDR"},
      {"vorlan.io.api.clusterlcm.v1alpha1.ListRuntimeVersionsRequest", "kube_version", "kubeVersion"},
      {"vorlan.io.api.clusterlcm.v1alpha1.PreCheckClusterRequest", "kubeVersion", "kubeVersion"},
      {"vorlan.io.api.networking.v1alpha1.MetallbIPPoolSpec", "auto_Assign", "autoAssign"},
      {"vorlan.io.api.networking.v1alpha1.MetallbIPPoolSpec", "avoid_BuggyIPs", "avoidBuggyIPs"},
      {"vorlan.io.api.storage.v1alpha1.StorageClass", "allowVolumeExpansion", "allowVolumeExpansion"},
      {"vorlan.io.api.vistrel.v1alpha1.GetPodContainerLogResponse.Data", "timeStamp", "timeStamp"},
      {"vorlan.io.api.vistrel.v1alpha1.MatchLabel", "extraLabel", "extraLabel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + "." + c.field);
    const Descriptor* d = DescriptorPool::generated_pool()->FindMessageTypeByName(c.message);
    ASSERT_NE(d, nullptr);
    // Matching is exact and case-sensitive, so auto_Assign is found only with its capital A.
    const auto* field = d->FindFieldByName(c.field);
    ASSERT_NE(field, nullptr);
    // The JSON name comes from dropping underscores and capitalising the letter after each:
    // avoid_BuggyIPs becomes avoidBuggyIPs, and a name without underscores stays unchanged. The
    // fields kube_version and kubeVersion both end up as kubeVersion, which works here because
    // they belong to different messages.
    EXPECT_EQ(field->json_name(), c.json);
  }
  // The spelling of a value is part of the JSON and text forms, so renaming one would break
  // readers of those forms even though its number stays the same. The binary form carries only the
  // number.
  EXPECT_EQ(clusterlcm::NodeInfo_Role_Name(clusterlcm::NodeInfo::ROlE_UNSPECIFIED), "ROlE_UNSPECIFIED");
  EXPECT_EQ(storage::StorageClass_ReclaimPolicy_Name(storage::StorageClass::RECLAIM_AOLICY_UNSPECIFIED),
            "RECLAIM_AOLICY_UNSPECIFIED");
  // The function name joins the containing message and the enumeration, because nested
  // enumerations get file-scope helpers in C++.
  EXPECT_EQ(etcd::SnapshotterConfig_GarbageCollectingPolicy_Name(etcd::SnapshotterConfig::ETCD_BACKUP_TYPE_UNSPECIFIED),
            "ETCD_BACKUP_TYPE_UNSPECIFIED");
  EXPECT_EQ(vistrel::NodeMetric_Name(vistrel::node_load15), "node_load15");
  // Pins that no metric is declared under 104, so adding a value with that number has to be a
  // deliberate change here too.
  EXPECT_EQ(vistrel::NodeMetric_descriptor()->FindValueByNumber(104), nullptr);
  // Message is an enumeration of the stream package here, unrelated to the protobuf base class of
  // the same name.
  EXPECT_EQ(stream::Message_descriptor()->full_name(), "vorlan.io.api.stream.v1alpha1.Message");
}

// Builds an expected encoding from single byte values. Unlike a string literal it can hold zero
// bytes without a separate length, and a letter following a byte cannot be absorbed into a hex
// escape. A constant above 255 does not compile, because braces forbid narrowing to unsigned char.
std::string Bytes(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }

// Encodes a message and decodes the bytes into a new one of the same type. What comes back
// therefore shows only what the wire form preserves.
template <typename M>
M RoundTrip(const M& in) {
  M out;
  // Not fatal, since the function returns a value. After a failed parse the caller still receives
  // a message, and its own checks run on that.
  EXPECT_TRUE(out.ParseFromString(in.SerializeAsString()));
  // The result is returned by value. References taken from an unnamed result, as in
  // RoundTrip(tags).data(0), last only until the end of the full expression, so keep the message
  // in a variable when it is read more than once.
  return out;
}

TEST(PlatformApiWire, GapsKeepTheirNumbers) {
  clusterlcm::KubesprayArgs args;
  args.set_runtime(clusterlcm::KubesprayArgs::docker);
  args.set_high_level_params("x");
  // Field 3 gives the key 3 * 8 + 0 = 24, or 0x18, and docker is 2. Field 22 gives 22 * 8 + 2 =
  // 178, which does not fit in the 7 bits of one varint byte: the low bits with the continuation
  // bit form 0xb2, and the rest is 0x01. The last two bytes are the length 1 and the letter.
  EXPECT_EQ(args.SerializeAsString(), Bytes({0x18, 0x02, 0xb2, 0x01, 0x01, 'x'}));  // fields 3 and 22

  clusterlcm::ListRuntimeVersionsResponse versions;
  // Calling the mutable accessor is what creates the nested message; setting its field then fills
  // it.
  versions.mutable_preferred_version()->set_docker_version("d");
  // The outer key is 5 * 8 + 2 = 42, or 0x2a. Its length of 3 covers the inner key 0x22, the inner
  // length 1 and the letter d.
  EXPECT_EQ(versions.SerializeAsString(), Bytes({0x2a, 0x03, 0x22, 0x01, 'd'}));  // field 5 holding field 4

  registry::ListImageTagsResponse tags;
  // An empty repeated field leaves no trace on the wire, so a reader cannot tell an empty list
  // from one that was not set.
  EXPECT_EQ(tags.SerializeAsString(), "");
  tags.add_data("v1");
  // The only field has number 3, so the key is 3 * 8 + 2 = 26, or 0x1a, followed by the length 2
  // and both characters.
  EXPECT_EQ(tags.SerializeAsString(), Bytes({0x1a, 0x02, 'v', '1'}));

  storage::DeleteStorageClassRequest del;
  del.set_cluster("c");
  del.set_name("n");
  // Keys 0x0a and 0x1a stand for fields 1 and 3. If name were renumbered to 2, its key would
  // become 0x12 and existing readers would miss it.
  EXPECT_EQ(del.SerializeAsString(), Bytes({0x0a, 0x01, 'c', 0x1a, 0x01, 'n'}));

  // A number the message does not declare survives a round trip as an unknown field only.
  storage::DeleteStorageClassRequest parsed;
  // Key 0x12 addresses field 2, which this message does not declare. Parsing still succeeds, and
  // the entry must not end up in cluster or name.
  ASSERT_TRUE(parsed.ParseFromString(Bytes({0x12, 0x01, 'z', 0x1a, 0x01, 'n'})));
  EXPECT_EQ(parsed.name(), "n");
  EXPECT_EQ(parsed.cluster(), "");

  stream::ClusterStreamResponse empty;
  // A freshly constructed message has nothing set and encodes to zero bytes.
  EXPECT_EQ(empty.SerializeAsString(), "");
}

TEST(PlatformApiWire, OneofsHoldOneMember) {
  clusterlcm::SSHInfo ssh;
  ssh.set_pass("secret");
  // Choosing a second member of a oneof clears the first, so the order of these two setters
  // decides which value is kept.
  ssh.set_secret_name("key");
  EXPECT_EQ(ssh.pass_data_case(), clusterlcm::SSHInfo::kSecretName);
  // Reading a member that is not selected gives its default, so an empty result does not show
  // whether it was set. Ask the case accessor first.
  EXPECT_EQ(ssh.pass(), "");
  EXPECT_EQ(RoundTrip(ssh).secret_name(), "key");

  // The last member on the wire wins.
  clusterlcm::SSHInfo both;
  // Key 0x22 is field 4, the secret name, and 0x1a is field 3, the password. The password comes
  // later in the input, so it replaces the secret name although its number is lower.
  ASSERT_TRUE(both.ParseFromString(Bytes({0x22, 0x01, 'k', 0x1a, 0x01, 'p'})));
  EXPECT_EQ(both.pass_data_case(), clusterlcm::SSHInfo::kPass);
  EXPECT_EQ(both.pass(), "p");

  etcd::SnapStoreConfig store;
  store.set_provider(etcd::SnapStoreConfig::S3);
  // Selects s3_config for the moment; the next setter drops it together with the bucket.
  store.mutable_s3_config()->set_bucket("b");
  store.set_temp_dir("");  // an empty member still counts as set
  // The provider lies outside the oneof and stays: key 0x08 with the value 2. Then comes field 5,
  // key 0x2a with length 0. Nothing of the bucket is written.
  EXPECT_EQ(store.SerializeAsString(), Bytes({0x08, 0x02, 0x2a, 0x00}));
  etcd::SnapStoreConfig back = RoundTrip(store);
  EXPECT_EQ(back.ConnectionConfig_case(), etcd::SnapStoreConfig::kTempDir);
  // The has accessor of a oneof member compares the current case, so it is false once another
  // member has been selected.
  EXPECT_FALSE(back.has_s3_config());
  // An untouched message reports the not-set case, which code switching over the members has to
  // handle.
  EXPECT_EQ(etcd::SnapStoreConfig().ConnectionConfig_case(), etcd::SnapStoreConfig::CONNECTIONCONFIG_NOT_SET);

  clusterlcm::NetworkConfig net;
  net.set_cni(clusterlcm::NetworkConfig::calico);
  // The cni value says calico while the selected configuration is the Kube-OVN one. The message
  // accepts this, because the enumeration and the oneof are independent; keeping them consistent
  // is left to the code that fills them.
  net.mutable_kube_ovn_config()->set_default_vlan_id("100");
  EXPECT_EQ(RoundTrip(net).Cni_config_case(), clusterlcm::NetworkConfig::kKubeOvnConfig);
  // The schema spells the oneof with a capital C, and the lookup is case-sensitive. The generated
  // Cni_config_case accessor keeps the same capital.
  const auto* oneof = clusterlcm::NetworkConfig::descriptor()->FindOneofByName("Cni_config");
  ASSERT_NE(oneof, nullptr);
  // Pins the number of alternatives and which one comes first, so adding or reordering members
  // fails here.
  EXPECT_EQ(oneof->field_count(), 4);
  EXPECT_EQ(oneof->field(0)->name(), "cilium_config");
}

TEST(PlatformApiWire, MapsRoundTrip) {
  clusterlcm::GetPreCheckClusterInfoResponse info;
  (*info.mutable_nodes())["node-1"].set_os_family("RedHat");
  (*(*info.mutable_nodes())["node-1"].mutable_os_type())["kernel"] = "5.14";
  // An enumeration inside a singular nested message, set next to the map so that both kinds of
  // field are checked in the same round trip.
  info.mutable_yum_repo_info()->set_os_repo_type(clusterlcm::External);
  clusterlcm::GetPreCheckClusterInfoResponse back = RoundTrip(info);
  // Fatal, because the at() calls below require the key to be present. The unsigned literal
  // matches the type that count returns.
  ASSERT_EQ(back.nodes().count("node-1"), 1u);
  EXPECT_EQ(back.nodes().at("node-1").os_family(), "RedHat");
  // The value of the outer map is a message that holds a map itself, so this checks two levels of
  // entries.
  EXPECT_EQ(back.nodes().at("node-1").os_type().at("kernel"), "5.14");
  EXPECT_EQ(back.yum_repo_info().os_repo_type(), clusterlcm::External);

  networking::PatchIngressRequest patch;
  (*patch.mutable_data())["k"] = "v";
  // A map entry travels as a nested message with the key in field 1 and the value in field 2. Key
  // 0x22 is field 4, and the length 6 covers three bytes for k and three for v. One entry is used
  // because the order of map entries on the wire is not defined, so exact bytes for several could
  // not be compared.
  EXPECT_EQ(patch.SerializeAsString(), Bytes({0x22, 0x06, 0x0a, 0x01, 'k', 0x12, 0x01, 'v'}));
  EXPECT_EQ(RoundTrip(patch).data().at("k"), "v");

  storage::StorageClass sc;
  (*sc.mutable_parameters())["type"] = "ssd";
  sc.set_reclaim_policy(storage::StorageClass::Retain);
  // C++ accessors are lower-cased, so the field allowVolumeExpansion is set through this name,
  // while JSON keeps the capitals.
  sc.set_allowvolumeexpansion(true);
  // Stored in a variable because several checks read from it.
  storage::StorageClass sc_back = RoundTrip(sc);
  EXPECT_EQ(sc_back.parameters().at("type"), "ssd");
  EXPECT_EQ(sc_back.reclaim_policy(), storage::StorageClass::Retain);
  EXPECT_TRUE(sc_back.allowvolumeexpansion());

  vistrel::GetPodContainerLogResponse logs;
  // The returned pointer refers to an element owned by logs, so it must not be deleted and is
  // usable only while logs exists.
  auto* line = logs.add_data();
  // Sets the field that the schema names timeStamp.
  line->set_timestamp("2024-01-01T00:00:00Z");
  (*line->mutable_labels())["pod"] = "p";
  // The decoded message is a temporary, and at() returns a reference into it. The comparison
  // finishes within the same full expression; binding that reference to a variable instead would
  // leave it dangling.
  EXPECT_EQ(RoundTrip(logs).data(0).labels().at("pod"), "p");
}

}  // namespace
