// Wire and JSON forms where the core-resource, Helm and batch tables hold something unusual: numbering gaps, a
// oneof, a BoolValue with presence, packed enumerations and field names outside the usual snake case.

#include <string>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "vorlan.io/api/addon/v1alpha1/helmchart.pb.h"
#include "vorlan.io/api/addon/v1alpha1/helmoperation.pb.h"
#include "vorlan.io/api/addon/v1alpha1/helmrelease.pb.h"
#include "vorlan.io/api/addon/v1alpha1/helmrepo.pb.h"
#include "vorlan.io/api/batch/v1alpha1/cronjob.pb.h"
#include "vorlan.io/api/core/v1alpha1/event.pb.h"
#include "vorlan.io/api/core/v1alpha1/node.pb.h"
#include "vorlan.io/api/core/v1alpha1/persistentvolumeclaim.pb.h"
#include "vorlan.io/api/core/v1alpha1/service.pb.h"

namespace {

namespace addon = vorlan::io::api::addon::v1alpha1;
namespace batch = vorlan::io::api::batch::v1alpha1;
namespace core = vorlan::io::api::core::v1alpha1;
using google::protobuf::DescriptorPool;

// Renders a message with the JSON mapping the tests compare against. A failed conversion is
// recorded without stopping the test, and whatever is in the output string is still returned.
std::string ToJson(const google::protobuf::Message& m) {
  google::protobuf::util::JsonPrintOptions options;
  // Without this option a plain scalar holding its default would be missing from the text. It does
  // not force out unset message fields or unset oneof members, and the presence tests below depend
  // on that difference.
  options.always_print_primitive_fields = true;
  std::string out;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(m, &out, options).ok());
  return out;
}

// Lists field numbers in declaration order, not sorted by number, so moving a field in the schema
// changes the result even when its number stays the same.
std::vector<int> FieldNumbers(const char* full_name) {
  const auto* d = DescriptorPool::generated_pool()->FindMessageTypeByName(full_name);
  // The fatal ASSERT macros need a function returning void, so this check only records the
  // failure. The null test in the loop condition then skips the loop, and an unknown name gives an
  // empty list.
  EXPECT_NE(d, nullptr) << full_name;
  std::vector<int> out;
  for (int i = 0; d && i < d->field_count(); ++i) out.push_back(d->field(i)->number());
  return out;
}

TEST(VorlanCoreWire, NumberingGapsStay) {
  // Number 4 is absent here. Renumbering the later fields to close such a gap would make data that
  // is already encoded decode into the wrong fields.
  EXPECT_EQ(FieldNumbers("vorlan.io.api.addon.v1alpha1.RepoStatus"), (std::vector<int>{1, 2, 3, 5, 6, 7}));
  EXPECT_EQ(FieldNumbers("vorlan.io.api.addon.v1alpha1.HelmOperationStatus"),
            (std::vector<int>{2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15}));
  EXPECT_EQ(FieldNumbers("vorlan.io.api.addon.v1alpha1.UpdateHelmReleaseRequest"),
            (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 16}));
  EXPECT_EQ(FieldNumbers("vorlan.io.api.batch.v1alpha1.CronJobsJob"), (std::vector<int>{1, 3, 4, 5, 6, 7}));
  EXPECT_EQ(FieldNumbers("vorlan.io.api.core.v1alpha1.CreatePersistentVolumeClaimRequest"),
            (std::vector<int>{1, 2, 4}));

  // The field after each gap is written under its own number.
  struct KeyCase {
    // Filled by lambdas called on the spot, each setting one field of a fresh message, so the
    // bytes hold a single key and its value.
    std::string bytes;
    std::string want;
  } cases[] = {
      {[] {
         // The key is the field number times 8 plus the wire type: 5 * 8 + 0 = 40, which is 0x28,
         // followed by the varint 1.
         addon::RepoStatus m;
         m.set_download_time(1);
         return m.SerializeAsString();
       }(),
       std::string("\x28\x01", 2)},
      {[] {
         // Field 2 with a length-delimited value gives 2 * 8 + 2 = 18, or 0x12. The expected
         // literal is split before the letter because a hex escape takes in all hex digits that
         // follow, and \x01a would be read as the single byte 0x1a.
         addon::HelmOperationStatus m;
         m.set_action("a");
         return m.SerializeAsString();
       }(),
       "\x12\x01"
       "a"},
      {[] {
         // Field 8, the first after the gap at 7: 8 * 8 + 2 = 66, which is 0x42.
         addon::HelmOperationStatus m;
         m.set_token("t");
         return m.SerializeAsString();
       }(),
       "\x42\x01"
       "t"},
      {[] {
         // Field 13 follows the gap at 12: 13 * 8 + 0 = 104, which is 0x68, then the varint 3.
         addon::UpdateHelmReleaseRequest m;
         m.set_max_history(3);
         return m.SerializeAsString();
       }(),
       "\x68\x03"},
      {[] {
         // A repeated string writes a key for each element, so one image gives one entry under
         // field 3: 3 * 8 + 2 = 26, which is 0x1a.
         batch::CronJobsJob m;
         m.add_images("i");
         return m.SerializeAsString();
       }(),
       "\x1a\x01"
       "i"},
      {[] {
         // Field 4 gives 4 * 8 + 2 = 34, or 0x22. The letter d is a hex digit too, so this literal
         // needs its split as well.
         core::CreatePersistentVolumeClaimRequest m;
         m.set_data("d");
         return m.SerializeAsString();
       }(),
       "\x22\x01"
       "d"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.bytes, c.want);
}

TEST(VorlanCoreWire, UnusedNumberIsKeptAsUnknownField) {
  // Field 3 of a claim creation request is not data: it survives decoding and re-encoding untouched.
  const std::string wire = "\x1a\x01x\x22\x01y";
  core::CreatePersistentVolumeClaimRequest m;
  ASSERT_TRUE(m.ParseFromString(wire));
  EXPECT_EQ(m.data(), "y");
  // The trailing underscore is there because namespace is a reserved word in C++.
  EXPECT_EQ(m.namespace_(), "");
  // The order differs from the input: the known field 4 is written first and the preserved field 3
  // is appended after it. Code comparing encoded bytes cannot expect the original order back once
  // unknown fields are involved.
  EXPECT_EQ(m.SerializeAsString(), std::string("\x22\x01y") + "\x1a\x01x");
}

TEST(VorlanCoreWire, OneofMemberSetToEmptyIsWritten) {
  addon::ValidateHelmRepoResponse unset;
  EXPECT_EQ(unset.SerializeAsString(), "");
  EXPECT_EQ(ToJson(unset), R"({"success":false})");

  addon::ValidateHelmRepoResponse set;
  // Assigning a oneof member selects it even when the value equals the default, which a plain
  // proto3 string would not record.
  set.set_error("");
  EXPECT_EQ(set.error_message_case(), addon::ValidateHelmRepoResponse::kError);
  // Key 0x12 is field 2, length-delimited, and the length is 0. The size argument is needed
  // because the literal contains a zero byte, at which construction from a bare character pointer
  // would stop.
  EXPECT_EQ(set.SerializeAsString(), std::string("\x12\x00", 2));
  EXPECT_EQ(ToJson(set), R"({"success":false,"error":""})");

  addon::ValidateHelmRepoResponse back;
  ASSERT_TRUE(back.ParseFromString(set.SerializeAsString()));
  EXPECT_TRUE(back.has_error());
  addon::ValidateHelmRepoResponse from_json;
  // An empty string in JSON also selects the member, so presence survives this format as well as
  // the binary one.
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(R"({"error":""})", &from_json).ok());
  EXPECT_TRUE(from_json.has_error());
}

TEST(VorlanCoreWire, BoolValueKeepsPresence) {
  addon::CreateHelmReleaseRequest absent;
  EXPECT_EQ(absent.SerializeAsString(), "");
  // The wrapper is a message field, so ToJson leaves it out while it is unset, even with default
  // scalars being printed.
  EXPECT_EQ(ToJson(absent).find("checkReleaseName"), std::string::npos);

  addon::CreateHelmReleaseRequest present_false;
  present_false.mutable_check_release_name()->set_value(false);
  // Key 0x5a is 11 * 8 + 2, field 11. The length is 0 because false is the default inside the
  // wrapper and is not written there; the empty wrapper alone carries the fact that a value was
  // given.
  EXPECT_EQ(present_false.SerializeAsString(), std::string("\x5a\x00", 2));
  // JSON shows a wrapper as its bare value, not as an object with a value member.
  EXPECT_NE(ToJson(present_false).find(R"("checkReleaseName":false)"), std::string::npos);

  addon::CreateHelmReleaseRequest parsed;
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(R"({"checkReleaseName":false})", &parsed).ok());
  EXPECT_TRUE(parsed.has_check_release_name());
  EXPECT_FALSE(parsed.check_release_name().value());
  // ParseFromString clears the message first, so nothing remains of the JSON input. The wrapper is
  // 2 bytes long: key 0x08 for its field 1 and the value 1 for true.
  ASSERT_TRUE(parsed.ParseFromString(std::string("\x5a\x02\x08\x01", 4)));
  EXPECT_TRUE(parsed.check_release_name().value());
}

TEST(VorlanCoreWire, RepeatedEnumerationsArePacked) {
  core::ListClusterEventsRequest events;
  events.add_type(core::Normal);
  events.add_type(core::Warning);
  // One key covers the whole list: 6 * 8 + 2 = 50, which is 0x32, then a length of 2 and the
  // values 1 and 2.
  EXPECT_EQ(events.SerializeAsString(), "\x32\x02\x01\x02");

  core::NodeStatus node;
  node.add_roles(core::NodeStatus::CONTROL_PLANE);
  node.add_roles(core::NodeStatus::WORKER);
  EXPECT_EQ(node.SerializeAsString(), "\x1a\x02\x01\x02");

  // The unpacked form is read as well.
  core::ListClusterEventsRequest unpacked;
  // Here each value has its own key, 6 * 8 + 0 = 48 or 0x30, with the varint wire type. A parser
  // has to accept both forms of a repeated enumeration.
  ASSERT_TRUE(unpacked.ParseFromString("\x30\x01\x30\x02"));
  ASSERT_EQ(unpacked.type_size(), 2);
  EXPECT_EQ(unpacked.type(1), core::Warning);
}

// The expected names follow the usual derivation: an underscore is dropped, the letter after it is
// capitalised and other letters stay as they are. So gpu_i_id becomes gpuIId, and IP_families
// becomes IPFamilies with its leading capital intact.
TEST(VorlanCoreWire, JsonNamesKeepTheSchemaSpelling) {
  struct NameCase {
    const char* message;
    const char* field;
    const char* json;
  } cases[] = {
      {"vorlan.io.api.core.v1alpha1.ServiceSpec", "clusterIP", "clusterIP"},
      {"vorlan.io.api.core.v1alpha1.ServiceSpec", "clusterIPs", "clusterIPs"},
      {"vorlan.io.api.core.v1alpha1.ServiceSpec", "externalIPs", "externalIPs"},
      {"vorlan.io.api.core.v1alpha1.ServiceSpec", "load_balancerIP", "loadBalancerIP"},
      {"vorlan.io.api.core.v1alpha1.ServiceSpec", "IP_families", "IPFamilies"},
      {"vorlan.io.api.core.v1alpha1.ServiceSpec", "session_affinity", "sessionAffinity"},
      {"vorlan.io.api.core.v1alpha1.ListServiceAccountsRequest", "namesapce", "namesapce"},
      {"vorlan.io.api.core.v1alpha1.Event", "involved_object", "involvedObject"},
      {"vorlan.io.api.core.v1alpha1.Event", "lastTimestamp", "lastTimestamp"},
      {"vorlan.io.api.core.v1alpha1.Event", "firstTimestamp", "firstTimestamp"},
      {"vorlan.io.api.core.v1alpha1.MigSpec", "gpu_i_id", "gpuIId"},
      {"vorlan.io.api.core.v1alpha1.NodeSpec", "podCIDR", "podCIDR"},
      {"vorlan.io.api.core.v1alpha1.ListClusterSriovAllocatedResourcesResponse", "allocatedResources",
       "allocatedResources"},
      {"vorlan.io.api.core.v1alpha1.LimitRangeItem", "max_limit_request_ratio", "maxLimitRequestRatio"},
      {"vorlan.io.api.addon.v1alpha1.RepoSpec", "insecure_skipTLS_verify", "insecureSkipTLSVerify"},
      {"vorlan.io.api.addon.v1alpha1.ListHelmChartsResponse.CategoryItem", "dataService_nums", "dataServiceNums"},
      {"vorlan.io.api.addon.v1alpha1.ListHelmReleaseRevisionsRequest", "helmrelease", "helmrelease"},
      {"vorlan.io.api.batch.v1alpha1.Job", "executionTimestamp", "executionTimestamp"},
      {"vorlan.io.api.batch.v1alpha1.RestartJobRequest", "resourceVersion", "resourceVersion"},
      {"vorlan.io.api.batch.v1alpha1.CronJobsJob", "execute_timestamp", "executeTimestamp"},
  };
  for (const auto& c : cases) {
    const auto* d = DescriptorPool::generated_pool()->FindMessageTypeByName(c.message);
    ASSERT_NE(d, nullptr) << c.message;
    // The lookup takes the name exactly as the schema spells it, not the JSON name or the
    // lower-cased C++ accessor name.
    const auto* f = d->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr) << c.message << "." << c.field;
    EXPECT_EQ(f->json_name(), c.json) << c.message << "." << c.field;
  }

  core::ServiceSpec spec;
  spec.set_type(core::NodePort);
  // Generated C++ accessors are lower-cased, so IP_families is reached through add_ip_families
  // while the printed JSON uses IPFamilies.
  spec.add_ip_families("IPv4");
  const std::string json = ToJson(spec);
  EXPECT_NE(json.find(R"("type":"NodePort")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("IPFamilies":["IPv4"])"), std::string::npos) << json;
}

TEST(VorlanCoreWire, EnumerationValuesKeepTheirNamesAndUnknownNumbers) {
  // Names that differ only in case are distinct values of the addon package.
  // The generated pool loads a file on first use of one of its descriptors; package-scope enum
  // values are not indexed before that, so load the three files first.
  ASSERT_NE(addon::ReleasePhase_descriptor(), nullptr);
  // The call matters for its effect of loading the file; the null check merely uses the result.
  ASSERT_NE(addon::ResourcePhase_descriptor(), nullptr);
  ASSERT_NE(addon::RepoPhase_descriptor(), nullptr);
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  for (const auto& [value, type] : std::vector<std::pair<std::string, std::string>>{
           {"unknown", "ReleasePhase"}, {"Unknown", "ResourcePhase"}, {"UNKNOWN", "RepoPhase"}}) {
    // Enumeration values live in the scope that encloses their enumeration, so the lookup joins
    // the package with the value and leaves out the type name.
    const auto* found = pool->FindEnumValueByName("vorlan.io.api.addon.v1alpha1." + value);
    ASSERT_NE(found, nullptr) << value;
    // Shows that each spelling leads to its own enumeration and that the lookup does not fold
    // case.
    EXPECT_EQ(found->type()->name(), type);
  }
  EXPECT_EQ(core::ListEventsRequest_Kind_Name(core::ListEventsRequest::GroupVersionResource), "GroupVersionResource");
  EXPECT_EQ(core::NodePhase_Name(core::Not_Ready), "Not_Ready");
  EXPECT_EQ(addon::ReleasePhase_Name(addon::pending_rollback), "pending_rollback");
  EXPECT_EQ(batch::CronJobStatus::CronJobState_Name(batch::CronJobStatus::CRONJOB_STATE_UNSPECIFIED),
            "CRONJOB_STATE_UNSPECIFIED");

  // A number that no value declares stays in the field through a round trip.
  core::ServiceSpec spec;
  // Proto3 enumerations are open: the field stores the number 7 as given, and it is written as an
  // ordinary varint.
  spec.set_type(static_cast<core::ServiceType>(7));
  core::ServiceSpec back;
  ASSERT_TRUE(back.ParseFromString(spec.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(back.type()), 7);
  // Confirms that 7 is undeclared. If the schema gained a value with that number, the round trip
  // above would no longer test an unknown one.
  EXPECT_EQ(core::ServiceType_descriptor()->FindValueByNumber(7), nullptr);
}

}  // namespace
