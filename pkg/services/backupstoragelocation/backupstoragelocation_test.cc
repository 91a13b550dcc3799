/*
 * Checks the backend comparison and the cluster selection as plain functions on hand-built
 * locations, then the whole service against a staged vorlan and ingress. The service tests put
 * JSON documents into the stage under a cluster name, call the service, and examine the result
 * together with the recorded calls or the stored document. They pin down the order of the
 * permission probe and the ingress read, the way errors are passed on, and which fields an update
 * leaves alone.
 */
#include "pkg/services/backupstoragelocation/backupstoragelocation.h"

#include <gtest/gtest.h>

#include "testsupport/services/stage.h"
#include "testsupport/status_matchers.h"

namespace tarnix::services::backupstoragelocation {
namespace {

using ::tarnix::testing::IsOk;
using ::tarnix::testing::StatusIs;

using nlohmann::json;
namespace apiext = ::vorlan::io::api::apiextensions::v1alpha1;

// Passing nullopt leaves the object storage or the "s3Url" entry out altogether, which the
// comparison treats differently from a present but empty value.
velero::BackupStorageLocation Location(const std::string& phase, bool is_default, std::optional<std::string> bucket,
                                       std::optional<std::string> s3_url) {
  velero::BackupStorageLocation location;
  location.status.phase = phase;
  location.spec.default_ = is_default;
  if (bucket) location.spec.objectStorage = velero::ObjectStorageLocation{*bucket, "", ""};
  if (s3_url) location.spec.config["s3Url"] = *s3_url;
  return location;
}

TEST(IsAvailableSameBackend, Table) {
  const auto base = Location("Available", true, "b", "http://s3");
  struct Case {
    const char* what;
    velero::BackupStorageLocation base;
    velero::BackupStorageLocation candidate;
    bool want;
  };
  // Differs from `base` in prefix and provider only, so a match proves that neither takes part in
  // the comparison.
  auto with_prefix = Location("Available", true, "b", "http://s3");
  with_prefix.spec.objectStorage->prefix = "other";
  with_prefix.spec.provider = "gcp";
  // Each failing row breaks one condition, on one side where possible, so a wrong result points at
  // a single check. The last row has equal sides that both lack the URL, which must still not
  // match.
  const Case cases[] = {
      {"same backend", base, Location("Available", true, "b", "http://s3"), true},
      {"provider and prefix are not compared", base, with_prefix, true},
      {"base not available", Location("Unavailable", true, "b", "http://s3"), base, false},
      {"candidate not available", base, Location("", true, "b", "http://s3"), false},
      {"candidate not default", base, Location("Available", false, "b", "http://s3"), false},
      {"other bucket", base, Location("Available", true, "B", "http://s3"), false},
      {"candidate without object storage", base, Location("Available", true, std::nullopt, "http://s3"), false},
      {"base without object storage", Location("Available", true, std::nullopt, "http://s3"), base, false},
      {"candidate without s3Url", base, Location("Available", true, "b", std::nullopt), false},
      {"base without s3Url", Location("Available", true, "b", std::nullopt), base, false},
      {"s3Url differs in case", base, Location("Available", true, "b", "http://S3"), false},
      {"s3Url differs by a blank", base, Location("Available", true, "b", "http://s3 "), false},
      {"both without s3Url", Location("Available", true, "b", std::nullopt),
       Location("Available", true, "b", std::nullopt), false},
  };
  // Uses EXPECT rather than ASSERT so that one failing row does not hide the others; `c.what`
  // names the row.
  for (const Case& c : cases) EXPECT_EQ(isAvailableSameBackend(c.base, c.candidate), c.want) << c.what;
}

TEST(IdenticalBackendClusters, ChoosesTheBaseAndIgnoresLocationsWithoutACluster) {
  // An empty `cluster` adds no annotation at all. The present but empty annotation is a separate
  // case and is built by hand below.
  auto in = [](std::string cluster, velero::BackupStorageLocation location) {
    if (!cluster.empty()) location.metadata.annotations["shadow.fleetscope.io/cluster-name"] = cluster;
    return location;
  };
  velero::BackupStorageLocationList list;
  // The first c1 entry would give a different bucket and URL if it were taken as base, so c2 in
  // the result shows that it was passed over.
  list.items = {
      in("c1", Location("Available", false, "x", "http://other")),  // not default: not the base
      in("c1", Location("Available", true, "b", "http://s3")),      // the base
      in("c2", Location("Available", true, "b", "http://s3")),
      in("c2", Location("Available", true, "b", "http://s3")),  // c2 once
      in("c3", Location("Unavailable", true, "b", "http://s3")),
      in("", Location("Available", true, "b", "http://s3")),  // no annotation
  };
  // Matches the base in everything but its cluster name; without the check for empty names, the
  // result would begin with an empty string.
  velero::BackupStorageLocation empty_name = Location("Available", true, "b", "http://s3");
  empty_name.metadata.annotations["shadow.fleetscope.io/cluster-name"] = "";
  list.items.push_back(empty_name);

  // With the second entry as base, c1 matches itself, c2 matches twice but is listed once, and c3
  // fails on its phase.
  EXPECT_EQ(IdenticalBackendClusters(list, "c1"), (std::vector<std::string>{"c1", "c2"}));
  // The c3 entry is a default location and so becomes the base, but its phase fails every
  // comparison, including the one with itself.
  EXPECT_EQ(IdenticalBackendClusters(list, "c3"), std::vector<std::string>{});  // base not available
  EXPECT_EQ(IdenticalBackendClusters(list, "c9"), std::vector<std::string>{});  // no base
}

// The document carries no cluster-name annotation; the tests give the cluster separately, as the
// first argument of `stage.Put`. The caCert entry is there for the update test, which checks that
// it survives.
json StoredLocation(const std::string& name, bool is_default, const std::string& phase, const std::string& bucket,
                    const std::string& s3_url) {
  return {{"apiVersion", "velero.io/v1"},
          {"kind", "BackupStorageLocation"},
          {"metadata", {{"name", name}, {"namespace", "velero"}}},
          {"spec",
           {{"provider", "aws"},
            {"default", is_default},
            {"objectStorage", {{"bucket", bucket}, {"caCert", "Q0VSVA=="}}},
            {"config", {{"s3Url", s3_url}}}}},
          {"status", {{"phase", phase}}}};
}

// `stage` is declared before `service`, so it is built first and destroyed last; the service keeps
// a reference to the stage's manager. Each test gets a fresh fixture, so stored objects and
// recorded calls do not carry over.
class StorageLocationServiceTest : public ::testing::Test {
 protected:
  testsupport::services::Stage stage;
  std::shared_ptr<Services> service = New(stage.manager(), stage.client());
};

TEST_F(StorageLocationServiceTest, IdenticalBackendAcrossClusters) {
  stage.Put("c1", StoredLocation("default", true, "Available", "b", "http://minio:9000"));
  stage.Put("c2", StoredLocation("default", true, "Available", "b", "http://minio:9000"));
  // Shares the URL with c1 but not the bucket, so a match on the URL alone would wrongly add c3.
  stage.Put("c3", StoredLocation("default", true, "Available", "other", "http://minio:9000"));

  auto clusters = service->ListBackupStorageLocationsWithIdenticalBackend(stage.ctx(), "c1");
  ASSERT_THAT(clusters, IsOk());
  EXPECT_EQ(*clusters, (std::vector<std::string>{"c1", "c2"}));

  // The caller's right to read the cluster's locations was asked of vorlan with the caller's token:
  // one item of the cluster's storage locations.
  auto probes = stage.vorlan().CallsOf("ListCustomResources");
  // Stops the test here if the count is wrong, since the lines below index the first call.
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].Authorization(), testsupport::services::kToken);
  const auto* req = probes[0].RequestAs<apiext::ListCustomResourcesRequest>();
  EXPECT_EQ(req->cluster(), "c1");
  EXPECT_EQ(req->resource(), "backupstoragelocations");
  EXPECT_EQ(req->namespace_(), "velero");
  EXPECT_EQ(req->page_size(), 1);

  // When the base location is not available, nothing matches.
  stage.Put("c1", StoredLocation("default", true, "Unavailable", "b", "http://minio:9000"));
  // c2 is still available and unchanged, yet it is no longer reported either, because every
  // comparison needs an available base.
  clusters = service->ListBackupStorageLocationsWithIdenticalBackend(stage.ctx(), "c1");
  ASSERT_THAT(clusters, IsOk());
  EXPECT_TRUE(clusters->empty());
}

TEST_F(StorageLocationServiceTest, IdenticalBackendRefusedByVorlanReadsNothingThroughTheIngress) {
  stage.Put("c1", StoredLocation("default", true, "Available", "b", "http://minio:9000"));
  // Makes the probe itself fail, so the test covers the path that returns before the all-clusters
  // client is requested.
  stage.vorlan().InjectError("ListCustomResources", grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "forbidden"));
  auto clusters = service->ListBackupStorageLocationsWithIdenticalBackend(stage.ctx(), "c1");
  EXPECT_THAT(clusters.status(), StatusIs(grpc::StatusCode::PERMISSION_DENIED, "forbidden"));
  // An equal status alone would not show that the listing was skipped; the empty request log does.
  EXPECT_TRUE(stage.ingress().Requests().empty());
}

TEST_F(StorageLocationServiceTest, IdenticalBackendIngressFailureIsReturned) {
  stage.Put("c1", StoredLocation("default", true, "Available", "b", "http://minio:9000"));
  // The probe goes to vorlan and is unaffected, so the failure arises in the second read, after
  // permission was granted.
  stage.ingress().InjectError("", "/apis/velero.io", 500, "etcd is down");
  auto clusters = service->ListBackupStorageLocationsWithIdenticalBackend(stage.ctx(), "c1");
  EXPECT_THAT(clusters.status(), StatusIs(grpc::StatusCode::UNKNOWN));
  // Looks for the server's text inside the message, leaving the wording around it open.
  EXPECT_NE(clusters.status().error_message().find("etcd is down"), std::string::npos)
      << clusters.status().error_message();
}

TEST_F(StorageLocationServiceTest, UpdateKeepsTheCACertificateAndStatus) {
  stage.Put("c1", StoredLocation("default", true, "Available", "b", "http://minio:9000"));
  // Built from scratch rather than from a read, so it lacks the certificate and whatever else the
  // stored document holds.
  velero::BackupStorageLocation update;
  update.metadata.name = "default";
  update.spec.provider = "aws";
  update.spec.default_ = true;
  update.spec.objectStorage = velero::ObjectStorageLocation{"b2", "", ""};
  update.spec.config = {{"s3Url", "http://minio:9001"}};
  update.status.phase = "Unavailable";  // not the caller's to write
  auto updated = service->UpdateBackupStorageLocation(stage.ctx(), "c1", update);
  ASSERT_THAT(updated, IsOk());

  json stored = stage.Stored("c1", "backupstoragelocations", "default");
  // Compares the whole object: the bucket is replaced, the certificate kept, and the empty prefix
  // of the request must not appear as a key.
  EXPECT_EQ(stored["spec"]["objectStorage"], json({{"bucket", "b2"}, {"caCert", "Q0VSVA=="}}));
  EXPECT_EQ(stored["spec"]["config"]["s3Url"], "http://minio:9001");
  // The request asked for "Unavailable"; the stored phase stays because the update rule has no
  // entry for status.
  EXPECT_EQ(stored["status"]["phase"], "Available");
  // The returned object must show the merged result, not echo the request.
  EXPECT_EQ(updated->spec.objectStorage->caCert, "Q0VSVA==");
}

}  // namespace
}  // namespace tarnix::services::backupstoragelocation
