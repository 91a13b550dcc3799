// The BackupStorageLocation service end to end: gRPC and HTTP/JSON calls to the whole server in
// this process, which reaches the vorlan stand-in over gRPC and the ingress stand-in over HTTP.
#include "pkg/apiserver/bff/backupstoragelocation_handler.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testsupport/bff/server_stage.h"
#include "testsupport/status_matchers.h"

namespace tarnix::bff {
namespace {

using ::tarnix::testing::IsOk;
using ::tarnix::testing::StatusIs;

using nlohmann::json;
using testsupport::bff::ServerStage;
namespace v1 = ::tarnix::io::api::velero::v1alpha1;
namespace apiext = ::vorlan::io::api::apiextensions::v1alpha1;

// Builds a location in Velero's own JSON form, as a cluster would hold it. It deliberately
// includes caCert, validationFrequency and lastSyncedTime: a location that is read through the API
// and converted back no longer has them, and the update test relies on that.
json StoredLocation(const std::string& name, bool isDefault, const std::string& phase, const std::string& bucket,
                    const std::string& s3Url) {
  return {{"apiVersion", "velero.io/v1"},
          {"kind", "BackupStorageLocation"},
          {"metadata", {{"name", name}, {"namespace", "velero"}}},
          {"spec",
           {{"provider", "aws"},
            {"default", isDefault},
            {"objectStorage", {{"bucket", bucket}, {"prefix", "p"}, {"caCert", "Q0VSVA=="}}},
            {"config", {{"s3Url", s3Url}, {"region", "us-east-1"}}},
            {"validationFrequency", "1m0s"}}},
          {"status", {{"phase", phase}, {"lastSyncedTime", "2024-05-01T01:00:00Z"}}}};
}

// The tests work on the stage that ServerStage::Get returns. SetUp clears the recorded calls, so
// counts and back() refer to the running test, but it does not remove stored objects. That is why
// each test uses its own object names, such as "idb-", "lgd-" or "upd-"; a new test should do the
// same.
class StorageLocationEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { stage.vorlan().ClearCalls(); }
  ServerStage& stage = ServerStage::Get();
};

TEST_F(StorageLocationEndToEnd, IdenticalBackendOverHttpAndItsPermissionCheck) {
  // c1 and c2 hold the same bucket, prefix and URL, while c3 differs only in the port, 9001
  // instead of 9000. The expected answer is therefore c1, the asked cluster itself, and c2.
  stage.Put("c1", StoredLocation("idb-default", true, "Available", "idb-bucket", "http://minio:9000"));
  stage.Put("c2", StoredLocation("idb-default", true, "Available", "idb-bucket", "http://minio:9000"));
  stage.Put("c3", StoredLocation("idb-default", true, "Available", "idb-bucket", "http://minio:9001"));

  auto answer = stage.Http("GET", "/apis/tarnix.io/v1alpha1/clusters/c1/backupstoragelocationswithidenticalbackend");
  ASSERT_EQ(answer.status, 200) << answer.body;
  json names = answer.json()["clusterName"];
  std::vector<std::string> got = names.get<std::vector<std::string>>();
  // Sorted first so that the comparison does not depend on the order in which the clusters are
  // answered.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"c1", "c2"}));
  // One recorded list call is expected although three clusters hold locations: it is the
  // permission check, made with the caller's token on the asked cluster alone.
  auto probes = stage.vorlan().CallsOf("ListCustomResources");
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].Authorization(), testsupport::bff::kToken);
  EXPECT_EQ(probes[0].RequestAs<apiext::ListCustomResourcesRequest>()->cluster(), "c1");

  // vorlan refuses the caller: the refusal is the answer, with vorlan's code.
  stage.vorlan().InjectError("ListCustomResources", grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "not yours"), 1);
  v1::ListBackupStorageLocationsWithIdenticalBackendRequest req;
  req.set_cluster("c1");
  v1::ListBackupStorageLocationsWithIdenticalBackendResponse res;
  auto ctx = ServerStage::Call();
  grpc::Status status = stage.Locations()->ListBackupStorageLocationsWithIdenticalBackend(ctx.get(), req, &res);
  EXPECT_THAT(status, StatusIs(grpc::StatusCode::PERMISSION_DENIED, "not yours"));
  // A refusal must not carry any cluster names along with it.
  EXPECT_EQ(res.cluster_name_size(), 0);

  // Reserved and dot names are refused with code 3 before the permission check or any other call.
  stage.vorlan().ClearCalls();
  for (const std::string name : {"__ALL_VORLAN_CLUSTER__", ".", ".."}) {
    v1::ListBackupStorageLocationsWithIdenticalBackendRequest reserved;
    reserved.set_cluster(name);
    v1::ListBackupStorageLocationsWithIdenticalBackendResponse none;
    // A gRPC client context serves one call only, so each pass makes its own.
    auto call = ServerStage::Call();
    grpc::Status refused =
        stage.Locations()->ListBackupStorageLocationsWithIdenticalBackend(call.get(), reserved, &none);
    EXPECT_THAT(refused, StatusIs(grpc::StatusCode::INVALID_ARGUMENT)) << name;
    // The text quotes the refused name, so ".." is expected to give: invalid cluster name "..".
    EXPECT_EQ(refused.error_message(), "invalid cluster name \"" + name + "\"");
  }
  // Checked once after the loop: the calls were cleared before it, so this covers all three names.
  EXPECT_TRUE(stage.vorlan().Calls().empty());
}

TEST_F(StorageLocationEndToEnd, ListGetAndDelete) {
  // c3 may also hold locations of other tests; the shared "lgd-" in these names lets the query
  // below match just these two.
  stage.Put("c3", StoredLocation("lgd-a", false, "Available", "x", "http://s3"));
  stage.Put("c3", StoredLocation("lgd-b", false, "Unavailable", "y", "http://s3"));

  auto answer = stage.Http("GET",
                           "/apis/tarnix.io/v1alpha1/clusters/c3/"
                           "backupstoragelocations?fuzzy_name=lgd-&page_size=1&sort_by=field_name&sort_dir=asc");
  ASSERT_EQ(answer.status, 200) << answer.body;
  json body = answer.json();
  // Two matches at a page size of 1 make two pages. The URL names no page, and the answer still
  // reports page 1.
  EXPECT_EQ(body["pagination"], json({{"total", 2}, {"page", 1}, {"pageSize", 1}, {"pages", 2}}));
  ASSERT_EQ(body["items"].size(), 1u);
  EXPECT_EQ(body["items"][0]["metadata"]["name"], "lgd-a");
  // Shows that the filter and the sorting are handed on to vorlan: fuzzy_name arrives as the
  // request's name, and the sort texts arrive as vorlan's own enumeration values.
  const auto* list =
      stage.vorlan().CallsOf("ListCustomResources").back().RequestAs<apiext::ListCustomResourcesRequest>();
  EXPECT_EQ(list->name(), "lgd-");
  EXPECT_EQ(list->sort_by(), ::vorlan::io::api::types::field_name);
  EXPECT_EQ(list->sort_dir(), ::vorlan::io::api::types::asc);

  v1::GetBackupStorageLocationRequest get;
  get.set_cluster("c3");
  get.set_name("lgd-b");
  v1::BackupStorageLocation location;
  auto ctx = ServerStage::Call();
  ASSERT_THAT(stage.Locations()->GetBackupStorageLocation(ctx.get(), get, &location), IsOk());
  // StoredLocation writes no cluster into the object, so this value has to be added on the way
  // from the store to the answer.
  EXPECT_EQ(location.metadata().cluster(), "c3");
  EXPECT_EQ(location.status().phase(), v1::BackupStorageLocationStatus::Unavailable);
  EXPECT_EQ(location.spec().object_storage().bucket(), "y");

  answer = stage.Http("DELETE", "/apis/tarnix.io/v1alpha1/clusters/c3/backupstoragelocations/lgd-b");
  EXPECT_EQ(answer.status, 200) << answer.body;
  // Looks into the store itself, since a status of 200 alone would not prove that the object is
  // gone.
  EXPECT_TRUE(stage.Stored("c3", "backupstoragelocations", "lgd-b").is_null());
}

TEST_F(StorageLocationEndToEnd, CreateSendsVeleroJSON) {
  // The body leaves out apiVersion, kind and namespace on purpose; the object sent to vorlan must
  // have them all the same.
  const json body = json::parse(R"({"backup_storage_location": {
      "metadata": {"name": "crt-1"},
      "spec": {"provider": "aws", "default": true, "accessMode": "ReadWrite",
               "objectStorage": {"bucket": "b", "prefix": "p"}, "config": {"s3Url": "http://minio:9000"},
               "credential": {"name": "cloud", "key": "secret"}}}})");
  auto answer = stage.Http("POST", "/apis/tarnix.io/v1alpha1/clusters/c2/backupstoragelocations", body.dump());
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto* req =
      stage.vorlan().CallsOf("CreateCustomResource").back().RequestAs<apiext::CreateCustomResourceRequest>();
  EXPECT_EQ(req->resource(), "backupstoragelocations");
  // Both sides are parsed, so key order and spacing do not matter. Comparing the whole object also
  // catches extra fields: no status may appear, and no "optional" in the credential, because a
  // false there stays unset.
  EXPECT_EQ(json::parse(req->data()), json::parse(R"({"apiVersion": "velero.io/v1", "kind": "BackupStorageLocation",
      "metadata": {"name": "crt-1", "namespace": "velero"},
      "spec": {"provider": "aws", "default": true, "accessMode": "ReadWrite",
               "objectStorage": {"bucket": "b", "prefix": "p"}, "config": {"s3Url": "http://minio:9000"},
               "credential": {"name": "cloud", "key": "secret"}}})"));
  json created = answer.json();
  // The request had no resourceVersion, so finding one shows that the answer is the stored object
  // and not the request's own body.
  EXPECT_FALSE(created["metadata"]["resourceVersion"].get<std::string>().empty());
  EXPECT_EQ(created["spec"]["accessMode"], "ReadWrite");
}

TEST_F(StorageLocationEndToEnd, UpdateKeepsWhatTheAPICannotCarry) {
  stage.Put("c2", StoredLocation("upd-loc", true, "Available", "b", "http://minio:9000"));
  const std::string path = "/apis/tarnix.io/v1alpha1/clusters/c2/backupstoragelocations/upd-loc";

  // Read, change the bucket, write back: what the API cannot show survives.
  auto read = stage.Http("GET", path);
  ASSERT_EQ(read.status, 200) << read.body;
  json location = read.json();
  // Only the bucket changes; the rest of the body, its resourceVersion included, is what the read
  // returned.
  location["spec"]["objectStorage"]["bucket"] = "b2";
  auto answer = stage.Http("PUT", path, json({{"backup_storage_location", location}}).dump());
  ASSERT_EQ(answer.status, 200) << answer.body;

  json stored = stage.Stored("c2", "backupstoragelocations", "upd-loc");
  // The converter towards Velero leaves caCert empty, so its presence here shows that the update
  // keeps the stored value where the message has none.
  EXPECT_EQ(stored["spec"]["objectStorage"], json({{"bucket", "b2"}, {"prefix", "p"}, {"caCert", "Q0VSVA=="}}));
  EXPECT_EQ(stored["spec"]["validationFrequency"], "1m0s");
  EXPECT_EQ(stored["status"]["lastSyncedTime"], "2024-05-01T01:00:00Z");
  EXPECT_EQ(answer.json()["spec"]["objectStorage"]["bucket"], "b2");

  // Another name in the body than in the path: refused with code 3, nothing written.
  location["metadata"]["name"] = "someone-else";
  // The successful update above is already recorded; without clearing it, the check that nothing
  // was written would fail.
  stage.vorlan().ClearCalls();
  answer = stage.Http("PUT", path, json({{"backup_storage_location", location}}).dump());
  // Over HTTP, code 3 appears as status 400, while the body keeps the gRPC code.
  EXPECT_EQ(answer.status, 400) << answer.body;
  EXPECT_EQ(answer.json()["code"], 3);
  EXPECT_TRUE(stage.vorlan().CallsOf("UpdateCustomResource").empty());

  // A stale resourceVersion is vorlan's conflict, unchanged.
  location["metadata"]["name"] = "upd-loc";
  // The path's name is back in the body, so the name check passes and the call gets as far as
  // vorlan. The resourceVersion is still that of the first read, which the successful update has
  // made stale, hence code 10 and HTTP status 409.
  answer = stage.Http("PUT", path, json({{"backup_storage_location", location}}).dump());
  EXPECT_EQ(answer.status, 409) << answer.body;
  EXPECT_EQ(answer.json()["code"], 10);
}

}  // namespace
}  // namespace tarnix::bff
