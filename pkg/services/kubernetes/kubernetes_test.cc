/*
 * Runs the real cluster service against a fake vorlan and a fake ingress that share one resource
 * store, so an object put into the store can be read through either door. A test first fills the
 * store, then calls the service, then checks the answer and, where the route matters, the calls
 * that the fakes recorded. Errors injected into a fake stay until they are cleared, so a test that
 * goes through several failures clears them in between. Expected texts and patches are mostly
 * written out as literals, which makes a changed wording in the service show up here.
 */
#include "pkg/services/kubernetes/kubernetes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "pkg/engine/instance_manager.h"
#include "pkg/engine/vorlan_client.h"
#include "pkg/kube/errors.h"
#include "pkg/util/contextutil/root_context.h"
#include "testsupport/fake_ingress.h"
#include "testsupport/fake_vorlan.h"
#include "testsupport/status_matchers.h"

namespace tarnix::services::kubernetes {
namespace {

using ::tarnix::testing::IsOk;
using ::tarnix::testing::StatusIs;

using nlohmann::json;
using testsupport::FakeIngress;
using testsupport::FakeVorlan;
using testsupport::ResourceStore;

// sizeof counts the terminating zero byte of the array, hence the "- 1". An edit that changes a
// patch's length stops the build here; one that keeps the length is caught by
// SnapshotClassPatchesAreSentVerbatim, which compares the whole text.
static_assert(sizeof(kEnableVolumeSnapshotClassPatch) - 1 == 69);
static_assert(sizeof(kDisableVolumeSnapshotClassPatch) - 1 == 79);

// How much of a Velero installation a cluster has.
struct VeleroSetup {
  // The defaults together describe a working installation, so a test case states just the piece in
  // which it differs.
  bool ns = true;
  bool deployment = true;
  int replicas = 1;
  int readyReplicas = 1;
  bool daemon_set = true;
  // The daemon set counts as ready when these two agree and are not zero; the probe cases cover 1
  // of 2 and 0 of 0.
  int desired = 2;
  int numberReady = 2;
  // name -> (default, phase, message), created in this order (the store lists them by name).
  std::vector<std::tuple<std::string, bool, std::string, std::string>> locations = {{"default", true, "Available", ""}};
};

// Puts the volumes at spec.template.spec.volumes, where a deployment's pod template holds them.
// The replica count goes into both spec and status, so the ready count is the one number that can
// differ from it.
json DeploymentObject(int replicas, int ready, json volumes) {
  return json{{"apiVersion", "apps/v1"},
              {"kind", "Deployment"},
              {"metadata", {{"name", "velero"}, {"namespace", "velero"}}},
              {"spec", {{"replicas", replicas}, {"template", {{"spec", {{"volumes", std::move(volumes)}}}}}}},
              {"status", {{"replicas", replicas}, {"readyReplicas", ready}}}};
}

// The volume's name and the secret's name are separate arguments because GetS3Config must find the
// volume by the first and read the secret by the second. The double braces around "secretName"
// matter: with single braces nlohmann::json would build a two-element array instead of an object.
json SecretVolume(const std::string& name, const std::string& secret) {
  return json{{"name", name}, {"secret", {{"secretName", secret}}}};
}

// Holds one service with its fakes. The members are built in the order of their declaration, and
// that order carries dependencies: both fakes need the store, the manager needs the ingress's
// address, and the service keeps a reference to the manager. Being declared last, the service
// pointer is also released first.
class KubernetesServiceTest : public ::testing::Test {
 protected:
  KubernetesServiceTest() : store_(std::make_shared<ResourceStore>()), vorlan_(store_), ingress_(store_) {
    auto client = engine::New(root_, vorlan_.address());
    // EXPECT rather than ASSERT, because a fatal googletest assertion contains a return statement,
    // which a constructor does not allow.
    EXPECT_THAT(client, IsOk());
    services_ = New(manager_, std::move(*client));
    // The cluster most tests work in. Other names must be added before use: ListNamespaces answers
    // not-found for a cluster the store does not know.
    store_->AddCluster("c1");
  }

  // Stores just the pieces the setup asks for and removes nothing, so a case that needs a piece to
  // be missing must start from a fresh cluster. The credentials secret that the deployment's
  // volume names is not created here; tests add it with PutSecret. A failed assertion leaves this
  // helper, not the calling test.
  void install(const std::string& cluster, const VeleroSetup& setup) {
    if (setup.ns) {
      ASSERT_THAT(
          store_->Put(cluster, {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "velero"}}}}),
          IsOk());
    }
    if (setup.deployment) {
      ASSERT_THAT(
          store_->Put(cluster, DeploymentObject(setup.replicas, setup.readyReplicas,
                                                json::array({SecretVolume("cloud-credentials", "cloud-credentials")}))),
          IsOk());
    }
    if (setup.daemon_set) {
      ASSERT_THAT(
          store_->Put(cluster,
                      {{"apiVersion", "apps/v1"},
                       {"kind", "DaemonSet"},
                       {"metadata", {{"name", "node-agent"}, {"namespace", "velero"}}},
                       {"status", {{"desiredNumberScheduled", setup.desired}, {"numberReady", setup.numberReady}}}}),
          IsOk());
    }
    // spec.default marks a location as a default one; more than one may carry it, which the
    // probe's "first default counts" case uses.
    for (const auto& [name, is_default, phase, message] : setup.locations) {
      ASSERT_THAT(store_->Put(cluster, {{"apiVersion", "velero.io/v1"},
                                        {"kind", "BackupStorageLocation"},
                                        {"metadata", {{"name", name}, {"namespace", "velero"}}},
                                        {"spec", {{"default", is_default}, {"provider", "aws"}}},
                                        {"status", {{"phase", phase}, {"message", message}}}}),
                  IsOk());
    }
  }

  // Writes the secret into namespace "velero", where GetS3Config looks for it. Storing the same
  // name again replaces the earlier secret, on which the credentials cases rely.
  void PutSecret(const std::string& cluster, const std::string& name, const std::string& key, const std::string& text) {
    // Secret data travels Base64-encoded; kube::Secret's JSON form encodes it.
    kube::Secret secret;
    secret.metadata.name = name;
    secret.metadata.namespace_ = "velero";
    secret.data[key] = text;
    json object = secret;
    ASSERT_THAT(store_->Put(cluster, object), IsOk());
  }

  // The class has no namespace because snapshot classes are cluster-wide.
  void PutClass(const std::string& cluster, const std::string& name, bool labelled) {
    json object{{"apiVersion", "snapshot.storage.k8s.io/v1"},
                {"kind", "VolumeSnapshotClass"},
                {"metadata", {{"name", name}}},
                {"driver", "csi.example.com"},
                {"deletionPolicy", "Delete"}};
    // An unlabelled class has no labels map at all, so enabling it must create the map as well as
    // the label. Disabling needs a labelled class, since a JSON patch "remove" requires its path
    // to exist.
    if (labelled) object["metadata"]["labels"] = {{kVolumeSnapshotClassLabel, "true"}};
    ASSERT_THAT(store_->Put(cluster, object), IsOk());
  }

  // The caller's authorization; tests compare it with what the fake vorlan received to show that
  // the service passes it on.
  contextutil::Context ctx_{"Bearer t0ken"};
  contextutil::RootContext root_;
  std::shared_ptr<ResourceStore> store_;
  FakeVorlan vorlan_;
  FakeIngress ingress_;
  engine::InstanceManager manager_{ingress_.address()};
  std::shared_ptr<Services> services_;
};

// One row of the probe table: what the cluster holds, and the two halves of the answer expected
// for it.
struct ProbeCase {
  std::string name;
  VeleroSetup setup;
  bool installed;
  std::string error;  // "" for none
};

TEST_F(KubernetesServiceTest, IsVeleroInstalledTellsMissingFromBrokenVelero) {
  // Starts from the working installation and applies the one change, so each row shows its
  // departure and nothing else.
  auto setup = [](auto change) {
    VeleroSetup s;
    change(s);
    return s;
  };
  // Missing pieces expect {false, no error}; pieces that exist but do not work expect {true,
  // text}. In "1 of 2 ready" replicas becomes 2 while readyReplicas keeps its default 1. The "0 of
  // 0" rows show that equal counts are not enough: an installation scaled to zero is not ready.
  const std::vector<ProbeCase> cases = {
      {"no namespace", setup([](VeleroSetup& s) { s = VeleroSetup{false, false, 0, 0, false, 0, 0, {}}; }), false, ""},
      {"no deployment", setup([](VeleroSetup& s) { s.deployment = false; }), false, ""},
      {"no node agent", setup([](VeleroSetup& s) { s.daemon_set = false; }), false, ""},
      {"1 of 2 ready", setup([](VeleroSetup& s) { s.replicas = 2; }), true, "velero deployment velero was not ready"},
      {"0 of 0 ready", setup([](VeleroSetup& s) { s.replicas = s.readyReplicas = 0; }), true,
       "velero deployment velero was not ready"},
      {"node agent 1 of 2", setup([](VeleroSetup& s) { s.numberReady = 1; }), true,
       "velero ds node-agent was not ready"},
      {"node agent 0 of 0", setup([](VeleroSetup& s) { s.desired = s.numberReady = 0; }), true,
       "velero ds node-agent was not ready"},
      {"no locations", setup([](VeleroSetup& s) { s.locations.clear(); }), true, "cluster has not default BSL"},
      {"no default location", setup([](VeleroSetup& s) {
         // A location exists and is available, but it is not a default one, so the answer is the
         // same as with no locations.
         s.locations = {{"a", false, "Available", ""}};
       }),
       true, "cluster has not default BSL"},
      {"first default counts", setup([](VeleroSetup& s) {
         // In name order "a" is passed over as not default, and "b" is the first default and
         // decides. The available default "c" does not rescue the result, and the text ends with
         // the message of "b".
         s.locations = {
             {"a", false, "Available", ""}, {"b", true, "Unavailable", "bucket gone"}, {"c", true, "Available", ""}};
       }),
       true, "default BSL is not available because of bucket gone"},
      {"phase is compared exactly", setup([](VeleroSetup& s) {
         // Lower-case "available" differs from "Available" and so counts as unavailable. The
         // message is empty, which is why the expected text ends right after "of ".
         s.locations = {{"a", true, "available", ""}};
       }),
       true, "default BSL is not available because of "},
      {"ready", VeleroSetup{}, true, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new cluster for each row, p0 to p11, keeps the pieces installed for one row out of the
    // next.
    std::string cluster = "p" + std::to_string(n++);
    store_->AddCluster(cluster);
    install(cluster, c.setup);
    VeleroInstallation got = services_->IsVeleroInstalled(ctx_, cluster);
    EXPECT_EQ(got.installed, c.installed) << c.name;
    EXPECT_EQ(got.error.error_message(), c.error) << c.name;
    // The texts that the service words itself come with code 2 (UNKNOWN).
    if (!c.error.empty()) {
      EXPECT_THAT(got.error, StatusIs(grpc::StatusCode::UNKNOWN)) << c.name;
    }
  }
}

TEST_F(KubernetesServiceTest, IsVeleroInstalledReportsFailedLookups) {
  install("c1", VeleroSetup{});
  // The installation is complete, so the injected 500 is the sole reason for the error. A failure
  // other than not-found leaves `installed` true: the probe could not show that Velero is missing.
  // Only the namespace lookup adds its own words and the cluster's name before the API's text.
  ingress_.InjectError("c1", "/api/v1/namespaces/velero", 500, "etcd is down");
  VeleroInstallation got = services_->IsVeleroInstalled(ctx_, "c1");
  EXPECT_TRUE(got.installed);
  EXPECT_EQ(got.error.error_message(), "fail to get default velero namespace of cluster c1, err: etcd is down");

  // Without this the namespace error would still be in force and hide the daemon set's.
  ingress_.ClearErrors();
  ingress_.InjectError("c1", "/apis/apps/v1/namespaces/velero/daemonsets", 500, "ds read failed");
  got = services_->IsVeleroInstalled(ctx_, "c1");
  EXPECT_TRUE(got.installed);
  EXPECT_EQ(got.error.error_message(), "ds read failed");

  // The storage-location resource itself is missing: Velero is not installed.
  ingress_.ClearErrors();
  // A 404 on the list means that the cluster does not know the resource type. That differs from a
  // known type with no objects, which the table above expects as installed with "cluster has not
  // default BSL".
  ingress_.InjectError("c1", "/apis/velero.io/v1/namespaces/velero/backupstoragelocations", 404,
                       "the server could not find the requested resource");
  got = services_->IsVeleroInstalled(ctx_, "c1");
  EXPECT_FALSE(got.installed);
  EXPECT_THAT(got.error, IsOk());

  // No client for the cluster: not installed, with the reason.
  ingress_.ClearErrors();
  // A separate cluster is needed because the client for "c1" has already been built and may come
  // from the cache, in which case failing discovery would change nothing.
  ingress_.FailDiscovery("c1-broken", true);
  store_->AddCluster("c1-broken");
  got = services_->IsVeleroInstalled(ctx_, "c1-broken");
  EXPECT_FALSE(got.installed);
  EXPECT_FALSE(got.error.ok());
}

TEST_F(KubernetesServiceTest, GetS3ConfigReadsTheCredentialsSecret) {
  struct Case {
    std::string name;
    std::string text;
    std::string id, key, error;
  };
  // Lines are split at the first "=", so " ab/c+d==" keeps its trailing signs and loses just the
  // blank. Trimming also removes the carriage return of CRLF lines. "[default]" has no "=" and
  // sets nothing; for the same reason "aws_access_key_id AKID4" leaves the id empty, and one empty
  // value is enough for the error.
  const std::vector<Case> cases = {
      {"credentials file", "[default]\naws_access_key_id = AKID1\naws_secret_access_key = s3cr3t\n", "AKID1", "s3cr3t",
       ""},
      {"value holding '='", "[default]\naws_access_key_id=AKID2\naws_secret_access_key = ab/c+d==\n", "AKID2",
       "ab/c+d==", ""},
      {"later line wins, CRLF", "aws_access_key_id = old\r\naws_access_key_id = new\r\naws_secret_access_key = k\r\n",
       "new", "k", ""},
      {"only the key id", "[default]\naws_access_key_id = AKID3\n", "", "",
       "aws_access_key_id or aws_secret_access_key not found"},
      {"line without '='", "aws_access_key_id AKID4\naws_secret_access_key = k\n", "", "",
       "aws_access_key_id or aws_secret_access_key not found"},
  };
  install("c1", VeleroSetup{});
  for (const auto& c : cases) {
    // Overwrites the same secret each round, so the cases also show that every GetS3Config call
    // reads the secret afresh.
    PutSecret("c1", "cloud-credentials", "cloud", c.text);
    auto got = services_->GetS3Config(ctx_, "c1", "velero", "velero");
    if (c.error.empty()) {
      ASSERT_THAT(got, IsOk()) << c.name << ": " << got.status().error_message();
      EXPECT_EQ(got->AccessKeyID, c.id) << c.name;
      EXPECT_EQ(got->SecretAccessKey, c.key) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.status().error_message(), c.error) << c.name;
    }
  }
  // The values found so far stay with the parse error.
  S3Credentials partial;
  // Called directly because GetS3Config gives back either credentials or an error, so the
  // half-filled struct cannot be seen through it.
  EXPECT_FALSE(ParseS3Credentials("[default]\naws_access_key_id = AKID3", partial).ok());
  EXPECT_EQ(partial.AccessKeyID, "AKID3");
  EXPECT_EQ(partial.SecretAccessKey, "");
}

TEST_F(KubernetesServiceTest, GetS3ConfigFindsTheSecretThroughTheDeployment) {
  install("c1", VeleroSetup{});
  // No key "cloud" in the secret.
  PutSecret("c1", "cloud-credentials", "other", "x");
  // The deployment, its volume and the secret are all found here; the error names the key that the
  // secret lacks.
  auto got = services_->GetS3Config(ctx_, "c1", "velero", "velero");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().error_message(), "cloud not found");

  // The volume is not a secret volume.
  ASSERT_THAT(
      store_->Put("c1",
                  DeploymentObject(1, 1, json::array({{{"name", "cloud-credentials"}, {"emptyDir", json::object()}}}))),
      IsOk());
  // The volume's name matches, but an emptyDir names no secret, so the lookup ends before any
  // secret is read.
  got = services_->GetS3Config(ctx_, "c1", "velero", "velero");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().error_message(), "secret not found");

  // The first secret volume of that name decides; the secret it names is missing.
  ASSERT_THAT(store_->Put("c1", DeploymentObject(1, 1,
                                                 json::array({SecretVolume("plugins", "cloud-credentials"),
                                                              SecretVolume("cloud-credentials", "velero-creds")}))),
              IsOk());
  // The "plugins" volume comes first and points at the secret that does exist, with key "other".
  // Had the search taken the first secret volume whatever its name, the error would be the missing
  // key and not the missing secret.
  got = services_->GetS3Config(ctx_, "c1", "velero", "velero");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(kube::IsNotFound(got.status())) << got.status().error_message();
  PutSecret("c1", "velero-creds", "cloud", "aws_access_key_id=a\naws_secret_access_key=b");
  // The same call succeeds once the named secret exists. The text also covers lines without blanks
  // around "=" and a last line without a newline.
  got = services_->GetS3Config(ctx_, "c1", "velero", "velero");
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->AccessKeyID, "a");
  EXPECT_EQ(got->SecretAccessKey, "b");

  // No deployment at all.
  got = services_->GetS3Config(ctx_, "c1", "velero", "missing");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(kube::IsNotFound(got.status()));
}

TEST_F(KubernetesServiceTest, ListCustomResourcesPagesThroughTheSearchLabels) {
  for (int i = 0; i < 45; ++i) {
    char name[16];
    // The two-digit padding makes name order equal number order from vsc-00 to vsc-44; the sorted
    // page below depends on it.
    std::snprintf(name, sizeof name, "vsc-%02d", i);
    PutClass("c1", name, false);
  }
  std::vector<json> items;
  // Checks that items arrive in order and without gaps: the index must equal the number collected
  // so far. Because the vector is shared between reads, it has to be cleared before each one, or
  // the first index, 0, would not match.
  auto collect = [&items](json& item, std::size_t index, const json&) {
    EXPECT_EQ(index, items.size());
    items.push_back(std::move(item));
    return grpc::Status::OK;
  };
  // Page 1 with 10 items and no sorting.
  query::QueryPage page = query::NewPage({query::CommonPageOpts(1, 10, "", "")});
  auto list = services_->ListCustomResources(ctx_, "c1", "", kSnapshotGroup, kSnapshotVersion,
                                             kVolumeSnapshotClassResource, &page, collect);
  ASSERT_THAT(list, IsOk());
  EXPECT_EQ(items.size(), 10u);
  // The items went to the visitor one by one; what comes back is the rest of the list object.
  EXPECT_FALSE(list->contains("items"));
  EXPECT_EQ((*list)["kind"], "VolumeSnapshotClassList");
  // 10 items read and 35 remaining make 45, and 45 items at 10 a page need 5 pages.
  EXPECT_EQ(page.Total, 45);
  EXPECT_EQ(page.Pages, 5);

  // Page 2 of 20, names descending: page 1 would hold vsc-44 to vsc-25, so this one starts at
  // vsc-24 and ends at vsc-05. Five remain after it, so the total is 20 + 20 + 5 = 45, in 3 pages.
  page = query::NewPage({query::CommonPageOpts(2, 20, "field_name", "desc")});
  // Drops the requests of the first read, so that the last recorded one belongs to this read.
  ingress_.ClearRequests();
  items.clear();
  list = services_->ListCustomResources(ctx_, "c1", "", kSnapshotGroup, kSnapshotVersion, kVolumeSnapshotClassResource,
                                        &page, collect);
  ASSERT_THAT(list, IsOk());
  ASSERT_EQ(items.size(), 20u);
  EXPECT_EQ(items[0]["metadata"]["name"], "vsc-24");
  EXPECT_EQ(page.Total, 45);
  EXPECT_EQ(page.Pages, 3);
  auto requests = ingress_.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().api_path, "/apis/snapshot.storage.k8s.io/v1/volumesnapshotclasses");

  // Without a page: everything, totals untouched.
  items.clear();
  list = services_->ListCustomResources(ctx_, "c1", "", kSnapshotGroup, kSnapshotVersion, kVolumeSnapshotClassResource,
                                        nullptr, collect);
  ASSERT_THAT(list, IsOk());
  EXPECT_EQ(items.size(), 45u);

  // The visitor's error ends the read and is the read's error.
  items.clear();
  // The visitor stores the item before it returns, so failing at index 2 leaves exactly three
  // items; a fourth would mean that the read went on after the error.
  list = services_->ListCustomResources(ctx_, "c1", "", kSnapshotGroup, kSnapshotVersion, kVolumeSnapshotClassResource,
                                        nullptr, [&items](json& item, std::size_t index, const json&) {
                                          items.push_back(std::move(item));
                                          return index == 2 ? UnknownError("third") : grpc::Status::OK;
                                        });
  EXPECT_THAT(list, StatusIs(grpc::StatusCode::UNKNOWN, "third"));
  EXPECT_EQ(items.size(), 3u);
}

TEST_F(KubernetesServiceTest, SnapshotClassPatchesAreSentVerbatim) {
  PutClass("c1", "a", false);
  PutClass("c1", "b", true);
  auto enabled = services_->EnableVolumeSnapshotClass(ctx_, "c1", "a");
  ASSERT_THAT(enabled, IsOk());
  // Class "a" started without a labels map, so this also shows that the merge patch creates it.
  EXPECT_EQ(json::parse(*enabled)["metadata"]["labels"][kVolumeSnapshotClassLabel], "true");
  ASSERT_THAT(services_->DisableVolumeSnapshotClass(ctx_, "c1", "b"), IsOk());
  // Disabling returns just a status, so the result is read back from the store.
  auto b =
      store_->Get("c1", *store_->FindType(kSnapshotGroup, kSnapshotVersion, kVolumeSnapshotClassResource), "", "b");
  ASSERT_THAT(b, IsOk());
  // Accepts both an absent labels map and a map without this label, as either means the label is
  // gone.
  EXPECT_FALSE(b->at("metadata").contains("labels") && b->at("metadata")["labels"].contains(kVolumeSnapshotClassLabel));

  namespace ext = ::vorlan::io::api::apiextensions::v1alpha1;
  // One patch call per switch, recorded in the order made: enable first, then disable.
  auto calls = vorlan_.CallsOf("PatchCustomResource");
  ASSERT_EQ(calls.size(), 2u);
  const auto* enable = calls[0].RequestAs<ext::PatchCustomResourceRequest>();
  const auto* disable = calls[1].RequestAs<ext::PatchCustomResourceRequest>();
  ASSERT_NE(enable, nullptr);
  ASSERT_NE(disable, nullptr);
  EXPECT_EQ(enable->patch_type(), ext::PatchCustomResourceRequest::PATCH_TYPE_MERGE);
  // The patch is written out instead of using the constant; comparing the constant with itself
  // would pass after any edit to it.
  EXPECT_EQ(enable->data(), R"({"metadata":{"labels":{"velero.io/csi-volumesnapshot-class":"true"}}})");
  EXPECT_EQ(disable->patch_type(), ext::PatchCustomResourceRequest::PATCH_TYPE_JSON);
  EXPECT_EQ(disable->data(), R"([{"op":"remove","path":"/metadata/labels/velero.io~1csi-volumesnapshot-class"}])");
  // Both patches must address the same resource type: the empty namespace means cluster-wide, and
  // no sub-resource means that the class itself is patched.
  for (const auto* request : {enable, disable}) {
    EXPECT_EQ(request->cluster(), "c1");
    EXPECT_EQ(request->group(), "snapshot.storage.k8s.io");
    EXPECT_EQ(request->version(), "v1");
    EXPECT_EQ(request->resource(), "volumesnapshotclasses");
    EXPECT_EQ(request->namespace_(), "");
    EXPECT_EQ(request->sub_resources_size(), 0);
  }
  EXPECT_EQ(calls[0].Authorization(), "Bearer t0ken");

  // A vorlan refusal comes back unchanged.
  vorlan_.InjectError("PatchCustomResource", grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "forbidden"));
  // Both the code and the text must survive, since callers hand vorlan's status on.
  grpc::Status refused = services_->DisableVolumeSnapshotClass(ctx_, "c1", "a");
  EXPECT_THAT(refused, StatusIs(grpc::StatusCode::PERMISSION_DENIED, "forbidden"));
}

TEST_F(KubernetesServiceTest, ListNamespacesComesFromTheVorlanSummary) {
  for (const auto& [name, phase] :
       std::vector<std::pair<std::string, std::string>>{{"default", "Active"}, {"old", "Terminating"}}) {
    ASSERT_THAT(store_->Put("c1", {{"apiVersion", "v1"},
                                   {"kind", "Namespace"},
                                   {"metadata", {{"name", name}}},
                                   {"status", {{"phase", phase}}}}),
                IsOk());
  }
  auto list = services_->ListNamespaces(ctx_, "c1");
  ASSERT_THAT(list, IsOk());
  ASSERT_EQ(list->items.size(), 2u);
  // The order is that of vorlan's summary, and name and phase are the two fields the service
  // fills.
  EXPECT_EQ(list->items[0].metadata.name, "default");
  EXPECT_EQ(list->items[0].status.phase, "Active");
  EXPECT_EQ(list->items[1].metadata.name, "old");
  EXPECT_EQ(list->items[1].status.phase, "Terminating");
  auto calls = vorlan_.CallsOf("ListClusterNamespaceSummary");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Authorization(), "Bearer t0ken");
  // No request reached the ingress, which carries no credentials; the list came from vorlan alone,
  // under the caller's authorization.
  EXPECT_TRUE(ingress_.Requests().empty());

  auto unknown = services_->ListNamespaces(ctx_, "nope");
  EXPECT_THAT(unknown.status(), StatusIs(grpc::StatusCode::NOT_FOUND));
}

TEST_F(KubernetesServiceTest, CheckVolumeSnapshotClassAccessAsksVorlanWithTheCallersAuthorization) {
  EXPECT_THAT(services_->CheckVolumeSnapshotClassAccess(ctx_, "c1"), IsOk());
  auto calls = vorlan_.CallsOf("ListCustomResources");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Authorization(), "Bearer t0ken");
  namespace ext = ::vorlan::io::api::apiextensions::v1alpha1;
  const auto* request = calls[0].RequestAs<ext::ListCustomResourcesRequest>();
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->cluster(), "c1");
  // The snapshot classes themselves (cluster-wide), not Velero's resources, which the cluster may lack.
  EXPECT_EQ(request->group(), "snapshot.storage.k8s.io");
  EXPECT_EQ(request->version(), "v1");
  EXPECT_EQ(request->resource(), "volumesnapshotclasses");
  EXPECT_EQ(request->namespace_(), "");
  // One item is enough because the content of the list does not matter, just whether vorlan lets
  // the caller read it.
  EXPECT_EQ(request->page(), 1);
  EXPECT_EQ(request->page_size(), 1);

  vorlan_.InjectError("ListCustomResources", grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no access to c1"));
  grpc::Status refused = services_->CheckVolumeSnapshotClassAccess(ctx_, "c1");
  EXPECT_THAT(refused, StatusIs(grpc::StatusCode::PERMISSION_DENIED, "no access to c1"));

  // Names that would reach another path of the ingress are refused before any call.
  vorlan_.ClearCalls();
  for (const std::string name : {"__ALL_VORLAN_CLUSTER__", ".", ".."}) {
    grpc::Status invalid = services_->CheckVolumeSnapshotClassAccess(ctx_, name);
    EXPECT_THAT(invalid, StatusIs(grpc::StatusCode::INVALID_ARGUMENT)) << name;
    EXPECT_EQ(invalid.error_message(), "invalid cluster name \"" + name + "\"");
  }
  // The recorded calls were cleared before the loop, so an empty record of all methods proves that
  // the names were refused before vorlan was asked anything.
  EXPECT_TRUE(vorlan_.Calls().empty());
}

}  // namespace
}  // namespace tarnix::services::kubernetes
