/*
 * Checks Client and ResourceClient end to end over real HTTP, mostly against a fake ingress whose
 * resource store a fixture fills. Requests go out through typed or dynamic reads, and the tests
 * compare the decoded objects, the exact error code and text, the requests or connections the
 * ingress saw, and the bytes charged to an answer budget. Failures are staged by injecting answers
 * at an API path, storing oversized or misshapen objects, or pointing a client at a listener that
 * never answers. Building a client already sends the discovery requests, so tests that count
 * requests or charges have to separate those from their own.
 */
#include "pkg/kube/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "pkg/kube/errors.h"
#include "pkg/util/net/answer_budget.h"
#include "testsupport/eventually.h"
#include "testsupport/fake_ingress.h"
#include "testsupport/hung_listener.h"
#include "testsupport/snapshot_class_list.h"
#include "testsupport/status_matchers.h"
#include "testsupport/tcp_connections.h"

namespace tarnix::kube {
namespace {
using ::tarnix::testing::IsOk;
using ::tarnix::testing::StatusIs;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using nlohmann::json;

// Gives each test its own store, ingress and discovered client for cluster c1, since googletest
// constructs a new fixture object per test. Objects a test puts in and answers it injects
// therefore never reach another test.
class ClientTest : public ::testing::Test {
 protected:
  // Fills the store before the client is built. The expectations below depend on these exact
  // objects: c1 holds five snapshot classes and c2 one, so a test that needs more objects should
  // add them itself instead of extending this list.
  ClientTest() : store_(std::make_shared<testsupport::ResourceStore>()), ingress_(store_) {
    store_->AddCluster("c1");
    store_->AddCluster("c2");
    Put("c1", {{"apiVersion", "v1"},
               {"kind", "Namespace"},
               {"metadata", {{"name", "velero"}}},
               {"status", {{"phase", "Active"}}}});
    // The replica counts differ (2 wanted, 1 ready), so a reader that mixed up the two fields
    // would be caught. Of the two volumes only the first comes from a secret, which covers both
    // the set and the unset state of the optional member.
    Put("c1", {{"apiVersion", "apps/v1"},
               {"kind", "Deployment"},
               {"metadata", {{"name", "velero"}, {"namespace", "velero"}}},
               {"spec",
                {{"template",
                  {{"spec",
                    {{"volumes",
                      {{{"name", "cloud-credentials"}, {"secret", {{"secretName", "cloud-secret"}}}},
                       {{"name", "scratch"}, {"emptyDir", json::object()}}}}}}}}}},
               {"status", {{"replicas", 2}, {"readyReplicas", 1}}}});
    Put("c1", {{"apiVersion", "apps/v1"},
               {"kind", "DaemonSet"},
               {"metadata", {{"name", "node-agent"}, {"namespace", "velero"}}},
               {"status", {{"desiredNumberScheduled", 3}, {"numberReady", 3}}}});
    Put("c1", {{"apiVersion", "v1"},
               {"kind", "Secret"},
               {"metadata", {{"name", "cloud-secret"}, {"namespace", "velero"}}},
               {"data", {{"cloud", "W2RlZmF1bHRdCmF3c19hY2Nlc3Nfa2V5X2lkID0gQUtJRA=="}}}});
    // The names are out of alphabetical order on purpose of the sorting cases: sorted they read
    // bronze, gold, silver, snap-a, snap-b.
    for (const char* name : {"gold", "silver", "bronze", "snap-a", "snap-b"}) {
      // The tier label looks at two letters because "silver" also starts with "s". Only snap-a and
      // snap-b start with "sn" and get "snap"; the other three get "metal".
      Put("c1", {{"apiVersion", "snapshot.storage.k8s.io/v1"},
                 {"kind", "VolumeSnapshotClass"},
                 {"metadata",
                  {{"name", name}, {"labels", {{"tier", name[0] == 's' && name[1] == 'n' ? "snap" : "metal"}}}}}});
    }
    // The single object of c2 must stay out of lists made through c1 and appear in the
    // all-clusters view.
    Put("c2", {{"apiVersion", "snapshot.storage.k8s.io/v1"},
               {"kind", "VolumeSnapshotClass"},
               {"metadata", {{"name", "other"}}}});
    Config config;
    config.host = "http://" + ingress_.address() + "/apis/scrivo.vorlan.io/v1alpha1/clusters/c1";
    // A negative QPS turns the rate limiter off. With the default of 5 per second and burst 10,
    // the tests that send many requests would spend their time waiting for tokens.
    config.qps = -1;
    auto client = Client::Create(config);
    EXPECT_THAT(client, IsOk());
    client_ = *client;
  }

  // Kept as a separate function returning void because ASSERT_TRUE leaves its function with a
  // plain return, which googletest does not support in a constructor. A failure is recorded and
  // ends only this call, not the test that made it.
  void Put(const std::string& cluster, json obj) { ASSERT_TRUE(store_->Put(cluster, std::move(obj)).ok()); }

  // The order of these members matters: the ingress is constructed from store_, and destruction
  // runs backwards, so client_ lets go of its client before the ingress it talks to is torn down.
  std::shared_ptr<testsupport::ResourceStore> store_;
  testsupport::FakeIngress ingress_;
  std::shared_ptr<const Client> client_;
  const contextutil::Context ctx_;  // outside any request
};

TEST_F(ClientTest, DiscoveryAndTypedReads) {
  bool has_snapshots = false;
  for (const auto& gv : client_->discovery().group_versions) {
    for (const auto& r : gv.resources) {
      // Becomes true only when the resource is listed and is cluster-scoped, so the check below
      // fails both for a missing entry and for one wrongly read as namespaced.
      if (gv.group == "snapshot.storage.k8s.io" && r.name == "volumesnapshotclasses") has_snapshots = !r.namespaced;
    }
  }
  EXPECT_TRUE(has_snapshots);

  auto ns = client_->GetNamespace(ctx_, "velero");
  ASSERT_THAT(ns, IsOk());
  EXPECT_EQ(ns->status.phase, "Active");
  auto deployment = client_->GetDeployment(ctx_, "velero", "velero");
  ASSERT_THAT(deployment, IsOk());
  EXPECT_EQ(deployment->status.readyReplicas, 1);
  EXPECT_EQ(deployment->status.replicas, 2);
  ASSERT_EQ(deployment->spec.template_.spec.volumes.size(), 2u);
  EXPECT_EQ(deployment->spec.template_.spec.volumes[0].secret->secretName, "cloud-secret");
  EXPECT_FALSE(deployment->spec.template_.spec.volumes[1].secret.has_value());
  auto ds = client_->GetDaemonSet(ctx_, "velero", "node-agent");
  ASSERT_THAT(ds, IsOk());
  EXPECT_EQ(ds->status.numberReady, 3);
  auto secret = client_->GetSecret(ctx_, "velero", "cloud-secret");
  ASSERT_THAT(secret, IsOk());
  // The store holds this value in base64, as Kubernetes sends it; the typed read hands out the
  // decoded bytes, line break included.
  EXPECT_EQ(secret->data["cloud"], "[default]\naws_access_key_id = AKID");
}

TEST_F(ClientTest, NotFoundToldApartWithTheStatusText) {
  auto missing = client_->GetDaemonSet(ctx_, "velero", "restic");
  EXPECT_TRUE(IsNotFound(missing.status()));
  // The code is UNKNOWN for an absent object just as for the forbidden one below, so callers
  // cannot tell absence by the gRPC code. IsNotFound has to be asked, and the HTTP code stays
  // readable through HttpCodeOf.
  EXPECT_THAT(missing.status(), StatusIs(grpc::StatusCode::UNKNOWN, "daemonsets.apps \"restic\" not found"));
  EXPECT_EQ(HttpCodeOf(missing.status()), 404);

  ingress_.InjectError("c1", "/api/v1/namespaces/velero", 403, "namespaces \"velero\" is forbidden");
  auto forbidden = client_->GetNamespace(ctx_, "velero");
  EXPECT_FALSE(IsNotFound(forbidden.status()));
  EXPECT_THAT(forbidden.status(), StatusIs(grpc::StatusCode::UNKNOWN, "namespaces \"velero\" is forbidden"));
  // An error built locally with NotFoundError is not a Kubernetes 404 answer. If IsNotFound
  // accepted it, code that treats an absent object as normal would also swallow vorlan's own
  // failures.
  EXPECT_FALSE(IsNotFound(NotFoundError("vorlan's own")));
  EXPECT_FALSE(IsNotFound(UnknownError("plain")));
}

TEST_F(ClientTest, UnsafeNamesRefusedBeforeAnyRequest) {
  // Discovery has already sent requests while the fixture was built. They are cleared here so that
  // an empty record at the end proves the refusals happened before anything was sent.
  ingress_.ClearRequests();
  // "a%2Fb" is refused along with "a/b" because it decodes to the same text, and the dot names
  // because URL normalisation would climb or drop a path segment. Each is tried as an object name
  // and as a namespace, since both become path segments.
  for (const std::string name : {"..", ".", "a/b", "a%2Fb"}) {
    EXPECT_THAT(client_->GetNamespace(ctx_, name).status(), StatusIs(grpc::StatusCode::INVALID_ARGUMENT)) << name;
    EXPECT_THAT(client_->GetSecret(ctx_, name, "x").status(), StatusIs(grpc::StatusCode::INVALID_ARGUMENT)) << name;
  }
  EXPECT_THAT(client_->GetNamespace(ctx_, "").status(), StatusIs(grpc::StatusCode::INVALID_ARGUMENT));
  EXPECT_TRUE(ingress_.Requests().empty());
}

TEST_F(ClientTest, ListsWithSearchLabelsLimitAndContinue) {
  auto classes = client_->Resource({"snapshot.storage.k8s.io", "v1", "volumesnapshotclasses"});
  struct Case {
    ListOptions options;
    std::vector<std::string> want;
    std::optional<int64_t> want_remaining;
  };
  // The continue value acts as an offset into the sorted matches. In the first case offset 0 and
  // limit 2 take bronze and gold of five, leaving 3. In the second the descending order is snap-b,
  // snap-a, silver, gold, bronze, so offset 4 leaves only bronze and a count of 0. The last two do
  // not ask for a count and get none, which is different from 0. In the fourth, tier=metal matches
  // three and the field selector removes gold.
  const Case cases[] = {
      {{"search.fleetscope.io/orderby=name,search.fleetscope.io/with-remaining-count=true", "", 2, "0"},
       {"bronze", "gold"},
       3},
      {{"search.fleetscope.io/orderby=name_desc,search.fleetscope.io/with-remaining-count=true", "", 2, "4"},
       {"bronze"},
       0},
      {{"internalstorage.fleetscope.io/fuzzy-name=snap,search.fleetscope.io/orderby=name_desc", "", 0, ""},
       {"snap-b", "snap-a"},
       std::nullopt},
      {{"tier=metal,search.fleetscope.io/orderby=name", "metadata.name!=gold", 0, ""},
       {"bronze", "silver"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto list = classes.List(ctx_, c.options);
    ASSERT_THAT(list, IsOk()) << c.options.labelSelector;
    std::vector<std::string> names;
    for (const auto& item : (*list)["items"]) names.push_back(item["metadata"]["name"]);
    EXPECT_EQ(names, c.want) << c.options.labelSelector;
    EXPECT_EQ(RemainingItemCount(*list), c.want_remaining) << c.options.labelSelector;
  }
}

TEST_F(ClientTest, AllClustersViewAnnotatesTheCluster) {
  Config config;
  // Without the "/clusters/c1" ending the same client code reads across clusters; only the base
  // URL selects the view.
  config.host = "http://" + ingress_.address() + "/apis/scrivo.vorlan.io/v1alpha1";
  auto all = Client::Create(config);
  ASSERT_THAT(all, IsOk());
  auto list = (*all)->Resource({"snapshot.storage.k8s.io", "v1", "volumesnapshotclasses"}).List(ctx_, {});
  ASSERT_THAT(list, IsOk());
  // Five classes from c1 and one from c2. The annotation checked next is what tells a reader which
  // cluster an item belongs to.
  ASSERT_EQ((*list)["items"].size(), 6u);
  std::set<std::string> clusters;
  for (const auto& item : (*list)["items"]) {
    clusters.insert(item["metadata"]["annotations"]["shadow.fleetscope.io/cluster-name"].get<std::string>());
  }
  EXPECT_EQ(clusters, (std::set<std::string>{"c1", "c2"}));
}

TEST_F(ClientTest, CreateAndTransportErrors) {
  auto restores = client_->Resource({"velero.io", "v1", "restores"}).Namespace("velero");
  // The object carries generateName and no name, so the name has to be taken from the returned
  // object. Reading it back by that name shows that the answer describes what was really stored.
  auto created = restores.Create(
      ctx_, {{"apiVersion", "velero.io/v1"}, {"kind", "Restore"}, {"metadata", {{"generateName", "r-"}}}});
  ASSERT_THAT(created, IsOk());
  std::string name = (*created)["metadata"]["name"];
  EXPECT_EQ(name.rfind("r-", 0), 0u);
  EXPECT_THAT(restores.Get(ctx_, name), IsOk());

  Config config;
  // Nothing is expected to listen on port 1 of the loopback address, so connecting fails. The URL
  // in the error ends in "/api" because that is the first discovery request. The text after the
  // prefix comes from the transport and is left unchecked.
  config.host = "http://127.0.0.1:1/apis/scrivo.vorlan.io/v1alpha1/clusters/c1";
  auto unreachable = Client::Create(config);
  EXPECT_THAT(unreachable.status(),
              StatusIs(grpc::StatusCode::UNKNOWN,
                       StartsWith("Get \"http://127.0.0.1:1/apis/scrivo.vorlan.io/v1alpha1/clusters/c1/api\": ")));
}

// Answers over the limit, with and without a length, fail the request naming the URL (and so the
// cluster); an answer within it passes, and the client's connections serve on afterwards.
TEST_F(ClientTest, AnswersOverTheLimitFailWithResourceExhaustedNamingTheCluster) {
  constexpr std::size_t kMiB = 1 << 20;
  auto config_map = [](const std::string& name, std::size_t bytes) {
    return json{{"apiVersion", "v1"},
                {"kind", "ConfigMap"},
                {"metadata", {{"name", name}, {"namespace", "velero"}}},
                {"data", {{"blob", std::string(bytes, 'x')}}}};
  };
  Put("c1", config_map("huge", 5 * kMiB));
  // The blob stays 4096 bytes below the limit of 1048576 to leave room for the rest of the JSON,
  // since the limit counts the whole body and not just the data.
  Put("c1", config_map("under", kMiB - 4096));
  // The letter A repeated 4 MiB times is well-formed base64, its length being a multiple of 4, so
  // the size is the only reason for this read to fail.
  Put("c1", {{"apiVersion", "v1"},
             {"kind", "Secret"},
             {"metadata", {{"name", "huge"}, {"namespace", "velero"}}},
             {"data", {{"blob", std::string(4 * kMiB, 'A')}}}});
  Config config = client_->config();
  // The limit is per client and also covers the discovery answers, which must fit in 1 MiB for the
  // build below to succeed.
  config.limits.max_answer_bytes = kMiB;
  auto capped = Client::Create(config);
  ASSERT_THAT(capped, IsOk());
  auto configmaps = (*capped)->Resource({"", "v1", "configmaps"}).Namespace("velero");
  const std::string prefix =
      "Get \"http://" + ingress_.address() + "/apis/scrivo.vorlan.io/v1alpha1/clusters/c1/api/v1/namespaces/velero/";
  // With a Content-Length the size is known before the body arrives; with chunked encoding it
  // shows only while bytes come in. Both ways must end in the same code and text.
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with Content-Length");
    ingress_.SetChunked(chunked);
    EXPECT_THAT(configmaps.Get(ctx_, "huge").status(),
                StatusIs(grpc::StatusCode::RESOURCE_EXHAUSTED,
                         prefix + "configmaps/huge\": the answer is larger than 1048576 bytes"));
    // The list is too large as a whole because it contains the 5 MiB object, although "under"
    // alone would pass.
    EXPECT_THAT(configmaps.List(ctx_, {}).status(),
                StatusIs(grpc::StatusCode::RESOURCE_EXHAUSTED,
                         prefix + "configmaps\": the answer is larger than 1048576 bytes"));
    EXPECT_THAT((*capped)->GetSecret(ctx_, "velero", "huge").status(),
                StatusIs(grpc::StatusCode::RESOURCE_EXHAUSTED,
                         prefix + "secrets/huge\": the answer is larger than 1048576 bytes"));
    auto under = configmaps.Get(ctx_, "under");
    ASSERT_THAT(under, IsOk());
    EXPECT_EQ((*under)["data"]["blob"].get_ref<const std::string&>().size(), kMiB - 4096);
    // Made straight after refused answers, this read shows that a transfer broken off midway does
    // not spoil the client for later requests.
    EXPECT_THAT((*capped)->GetNamespace(ctx_, "velero"), IsOk());
  }
  ingress_.SetChunked(false);
  // The default limit (32 MiB) takes the 5 MiB answer.
  EXPECT_THAT(client_->Resource({"", "v1", "configmaps"}).Namespace("velero").Get(ctx_, "huge"), IsOk());
}

// A list read item by item takes exactly the JSON texts the tree parse takes, hands over every
// element of "items" alone and in order, and keeps the list's own members.
TEST_F(ClientTest, ListsReadItemByItemAsTheTreeParseReadsThem) {
  struct Case {
    const char* answer;
    std::vector<std::string> items;  // each as dumped
    const char* rest;                // as dumped; null: the read fails
  };
  // Expected texts are in dump order, which sorts object keys, so "apiVersion" precedes "kind"
  // whatever the answer's order. For a repeated key the last value wins, both inside an item
  // ({"k":1,"k":2} gives {"k":2}) and for the list's metadata. Items that are not an array stay in
  // the rest, and "items" nested in a top-level array is not visited. The failing texts cover a
  // cut-off array, trailing characters, a number too large for a double, a lone surrogate, a
  // trailing comma and an empty body.
  const Case cases[] = {
      {R"({"kind":"VolumeSnapshotClassList","apiVersion":"v1","metadata":{"continue":"c"},)"
       R"("items":[{"a":1},null,3,[1,{"b":[]}],"s"],"extra":{"deep":[1,2,{"x":null}]},"n":1})",
       {R"({"a":1})", "null", "3", R"([1,{"b":[]}])", R"("s")"},
       R"({"apiVersion":"v1","kind":"VolumeSnapshotClassList","metadata":{"continue":"c"}})"},
      {R"({"items":[]})", {}, "{}"},
      {R"({"items":{"a":1}})", {}, R"({"items":{"a":1}})"},
      {R"({"items":null,"metadata":{"remainingItemCount":1},"metadata":{"continue":"x"}})", {},
       R"({"items":null,"metadata":{"continue":"x"}})"},
      {R"({"items":[{"k":1,"k":2}]})", {R"({"k":2})"}, "{}"},
      {R"([1,{"items":[2]}])", {}, R"([1,{"items":[2]}])"},
      {R"("text")", {}, R"("text")"},
      {R"({"items":[1,2)", {}, nullptr},
      {R"({"items":[]} x)", {}, nullptr},
      {R"({"items":[1e999]})", {}, nullptr},
      {R"({"items":["\ud800"]})", {}, nullptr},
      {R"({"extra":[1,2,]})", {}, nullptr},
      {"", {}, nullptr},
  };
  const std::string url = "http://" + ingress_.address() +
                          "/apis/scrivo.vorlan.io/v1alpha1/clusters/c1/apis/snapshot.storage.k8s.io/v1/"
                          "volumesnapshotclasses";
  auto classes = client_->Resource({"snapshot.storage.k8s.io", "v1", "volumesnapshotclasses"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    ingress_.ClearErrors();
    ingress_.InjectAnswer("c1", "/apis/snapshot.storage.k8s.io/v1/volumesnapshotclasses", 200, c.answer);
    std::vector<std::string> items;
    auto rest = classes.ListEach(ctx_, {}, [&items](json& item, std::size_t index, const json&) {
      // Comparing the index with the number of items taken so far proves that the numbering starts
      // at 0 and has no gaps or repeats.
      EXPECT_EQ(index, items.size());
      items.push_back(item.dump());
      return grpc::Status::OK;
    });
    // The tree parse agrees on what is JSON.
    EXPECT_EQ(json::parse(c.answer, nullptr, false).is_discarded(), c.rest == nullptr);
    if (c.rest == nullptr) {
      // Items may already have been handed over when the fault is found, as with [1,2 cut short,
      // so a visitor's results count only once the read has succeeded. The test leaves them
      // unchecked here.
      EXPECT_THAT(rest, StatusIs(grpc::StatusCode::UNKNOWN, "invalid JSON in the answer to Get \"" + url + "\""));
      continue;
    }
    ASSERT_THAT(rest, IsOk());
    EXPECT_EQ(items, c.items);
    EXPECT_EQ(rest->dump(), c.rest);
  }
  ingress_.ClearErrors();
}

// What the parse of an answer allocates is charged to the cluster's account and kept until the
// request ends; the answer's body only while it is read and parsed.
TEST_F(ClientTest, TheParseIsChargedToTheClusterUntilTheRequestEnds) {
  util::net::AnswerBudget budget(std::size_t{256} << 20, std::size_t{128} << 20);
  Config config = client_->config();
  config.limits.account = budget.For("c1");
  auto client = Client::Create(config);
  ASSERT_THAT(client, IsOk());
  EXPECT_EQ(budget.in_use(), 0u);  // the discovery's trees went with the build, outside any request

  // The test keeps its own reference to the holdings, so it decides when the request ends: the
  // charge must outlive the Context below and go only when this last reference is dropped.
  auto holdings = std::make_shared<contextutil::Holdings>();
  {
    const contextutil::Context request("", contextutil::Context::Clock::time_point::max(), nullptr,
                                       contextutil::Context::Clock::time_point(), holdings);
    std::vector<json> kept;
    auto rest = (*client)->Resource({"snapshot.storage.k8s.io", "v1", "volumesnapshotclasses"})
                    .ListEach(request, {}, [&kept](json& item, std::size_t, const json&) {
                      // Moving the element out is allowed and makes its memory outlive the visitor
                      // call, so all five trees stand at once.
                      kept.push_back(std::move(item));
                      return grpc::Status::OK;
                    });
    ASSERT_THAT(rest, IsOk());
    EXPECT_EQ(kept.size(), 5u);
    // A deliberately loose lower bound, one json value per item, because the exact bytes depend on
    // the library's allocations.
    EXPECT_GT(budget.in_use("c1"), 5 * sizeof(json));
    const std::size_t held = budget.in_use("c1");
    ASSERT_THAT((*client)->GetDeployment(request, "velero", "velero"), IsOk());
    // The typed read adds its own charge on top of the list's, which shows that charges of one
    // request add up and do not replace each other.
    EXPECT_GT(budget.in_use("c1"), held);
  }
  // The vector and the answer are already destroyed here, yet the charge stands: it follows the
  // request, not the life of the JSON values.
  EXPECT_GT(budget.in_use("c1"), 0u);  // the request has not ended yet
  holdings.reset();
  EXPECT_EQ(budget.in_use("c1"), 0u);
  EXPECT_EQ(budget.in_use(), 0u);
}

// A parse that would take the cluster past its part stops there: code 8 naming the request and the
// cluster, the account never past its part, and nothing left charged.
TEST_F(ClientTest, AParsePastTheClustersPartFailsWithCode8) {
  constexpr std::size_t kPart = std::size_t{4} << 20;
  // The whole budget is 64 MiB against a part of 4 MiB, so the cluster's part is reached first and
  // the refusal names the cluster.
  util::net::AnswerBudget budget(std::size_t{64} << 20, kPart);
  Config config = client_->config();
  config.limits.account = budget.For("c1");
  auto client = Client::Create(config);
  ASSERT_THAT(client, IsOk());
  ingress_.InjectAnswer("c1", "/apis/snapshot.storage.k8s.io/v1/volumesnapshotclasses", 200,
                        testsupport::SnapshotClassList(4000));  // 3 MB of text: its tree is several times that
  const std::string request =
      "Get \"http://" + ingress_.address() +
      "/apis/scrivo.vorlan.io/v1alpha1/clusters/c1/apis/snapshot.storage.k8s.io/v1/volumesnapshotclasses\": ";
  const std::string why = "the answers of cluster \"c1\" would hold more than its part of 4194304 bytes of the answer "
                          "budget";
  auto classes = (*client)->Resource({"snapshot.storage.k8s.io", "v1", "volumesnapshotclasses"});
  // Forgets the peak reached during discovery, so that the check further down measures the list
  // reads alone.
  budget.ResetPeak();
  std::size_t read = 0;
  std::vector<json> kept;
  EXPECT_THAT(classes.ListEach(ctx_, {},
                               [&](json& item, std::size_t, const json&) {
                                 ++read;
                                 kept.push_back(std::move(item));
                                 return grpc::Status::OK;
                               }),
              StatusIs(grpc::StatusCode::RESOURCE_EXHAUSTED, request + why));
  // Some items but not all were handed over: the body itself, about 3 MB, fits into the 4 MiB
  // part, and the refusal comes while the remaining room fills with kept items.
  EXPECT_GT(read, 0u);
  EXPECT_LT(read, 4000u);
  kept.clear();
  EXPECT_THAT(classes.List(ctx_, {}), StatusIs(grpc::StatusCode::RESOURCE_EXHAUSTED, request + why));
  // The peak is checked as well as the final use, because an account that overshot for a moment
  // and then gave everything back would still end at 0.
  EXPECT_LE(budget.peak("c1"), kPart);
  EXPECT_EQ(budget.in_use(), 0u);
  // Items that are let go as they are read cost their own size only: the list goes through.
  auto rest = classes.ListEach(ctx_, {}, [](json&, std::size_t, const json&) { return grpc::Status::OK; });
  EXPECT_THAT(rest, IsOk());
  ingress_.ClearErrors();
}

// An answer of the wrong shape names the object and the request, in the words of the field at fault,
// without the JSON library's own tags.
TEST_F(ClientTest, WrongShapedAnswersNameTheObject) {
  Put("c1", {{"apiVersion", "apps/v1"},
             {"kind", "Deployment"},
             {"metadata", {{"name", "broken"}, {"namespace", "velero"}}},
             {"spec", {{"replicas", "three"}}}});
  Put("c1", {{"apiVersion", "apps/v1"},
             {"kind", "DaemonSet"},
             {"metadata", {{"name", "broken"}, {"namespace", "velero"}, {"labels", {{"a", 1}}}}}});
  // The text has 11 characters, so the decoder's complaint is about the length not being a
  // multiple of 4, not about the blank or the exclamation mark.
  Put("c1", {{"apiVersion", "v1"},
             {"kind", "Secret"},
             {"metadata", {{"name", "broken"}, {"namespace", "velero"}}},
             {"data", {{"cloud", "not base64!"}}}});
  Put("c1",
      {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "broken"}}}, {"status", {{"phase", 7}}}});
  const std::string base = "http://" + ingress_.address() + "/apis/scrivo.vorlan.io/v1alpha1/clusters/c1";
  struct Case {
    grpc::Status status;
    std::string text;
  };
  // The reads run while this array is initialised; the loop afterwards only compares. Each text
  // leads from the object through the request to the path of fields, and a Namespace is named
  // without a "namespace/" prefix because it is cluster-scoped.
  const Case cases[] = {
      {client_->GetDeployment(ctx_, "velero", "broken").status(),
       "cannot read the Deployment \"velero/broken\" from Get \"" + base +
           "/apis/apps/v1/namespaces/velero/deployments/broken\": spec: replicas: type must be number, but is string"},
      {client_->GetDaemonSet(ctx_, "velero", "broken").status(),
       "cannot read the DaemonSet \"velero/broken\" from Get \"" + base +
           "/apis/apps/v1/namespaces/velero/daemonsets/broken\": metadata: labels: type must be string, but is number"},
      {client_->GetSecret(ctx_, "velero", "broken").status(),
       "cannot read the Secret \"velero/broken\" from Get \"" + base +
           "/api/v1/namespaces/velero/secrets/broken\": data: cloud: illegal base64 data: length is not a multiple "
           "of 4"},
      {client_->GetNamespace(ctx_, "broken").status(),
       "cannot read the Namespace \"broken\" from Get \"" + base +
           "/api/v1/namespaces/broken\": status: phase: type must be string, but is number"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(c.status, StatusIs(grpc::StatusCode::UNKNOWN, c.text));
    EXPECT_EQ(c.status.error_message().find("[json.exception"), std::string::npos);
  }
}

TEST_F(ClientTest, AWrongShapedDiscoveryDocumentIsNamedWithoutTheLibrarysTag) {
  // Injected after the fixture's client was built, so only the new Create below meets the bad
  // document. The name is a number where discovery needs a string, and that one resource list is
  // enough to fail the whole build.
  ingress_.InjectAnswer("c1", "/api/v1", 200, R"({"kind":"APIResourceList","resources":[{"name":5}]})");
  Config config = client_->config();
  const std::string url = config.host + "/api/v1";
  EXPECT_THAT(Client::Create(config).status(),
              StatusIs(grpc::StatusCode::UNKNOWN,
                       "invalid API discovery document from Get \"" + url + "\": type must be string, but is number"));
}

// Covers the two sources of a time limit, the Config's and the caller's deadline. The first
// request of discovery is the one that hangs, hence "/api" at the end of the expected URL.
TEST(ClientLimits, AHungIngressEndsWithDeadlineExceededNamingTheCluster) {
  testsupport::HungListener hung;
  Config config;
  config.host = "http://" + hung.address() + "/apis/scrivo.vorlan.io/v1alpha1/clusters/stuck";
  config.qps = -1;
  config.limits = util::net::Limits{std::chrono::milliseconds(300), std::chrono::milliseconds(300)};
  // Each limit with seconds for a loaded machine; the Config's default (30 s) is far off.
  constexpr auto kMargin = std::chrono::seconds(3);
  auto start = std::chrono::steady_clock::now();
  auto client = Client::Create(config);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300) + kMargin);
  EXPECT_THAT(client.status(), StatusIs(grpc::StatusCode::DEADLINE_EXCEEDED, HasSubstr("/clusters/stuck/api")));

  // The caller's deadline cuts the limit of the Config.
  config.limits.total = std::chrono::seconds(30);
  contextutil::Context ctx("", contextutil::Context::Clock::now() + std::chrono::milliseconds(300), nullptr);
  start = std::chrono::steady_clock::now();
  client = Client::Create(config, ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300) + kMargin);
  EXPECT_THAT(client.status(), StatusIs(grpc::StatusCode::DEADLINE_EXCEEDED));
}

TEST(ClientLimits, CancellationEndsTheRequestAtOnce) {
  testsupport::HungListener hung;
  Config config;
  config.host = "http://" + hung.address() + "/apis/scrivo.vorlan.io/v1alpha1/clusters/stuck";
  config.qps = -1;
  auto cancellation = std::make_shared<contextutil::Cancellation>();
  contextutil::Context ctx("", contextutil::Context::Clock::time_point::max(), cancellation);
  // Create blocks, so it runs on another thread. The lambda refers to locals declared earlier, and
  // if the assertion below returns early, the future's destructor waits for the thread before
  // those locals go.
  auto pending = std::async(std::launch::async, [&] { return Client::Create(config, ctx); });
  // Waiting for an accepted connection makes sure the cancellation hits a request in progress, not
  // one that has yet to start.
  ASSERT_TRUE(testsupport::Eventually([&] { return hung.Accepted() >= 1; }));
  auto start = std::chrono::steady_clock::now();
  cancellation->Cancel();
  auto client = pending.get();
  // At once: seconds for a loaded machine, against the Config's limit of 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_THAT(client.status(), StatusIs(grpc::StatusCode::CANCELLED));
  // The connection is closed on the client's side at once; the listener sees it soon after.
  EXPECT_EQ(testsupport::OpenConnectionsTo(hung.port()), 0);
  EXPECT_TRUE(testsupport::Eventually([&] { return hung.Open() == 0; }, std::chrono::seconds(10))) << hung.Open();
}

// Runs 6 rounds of 64 threads with 5 reads each, 1920 requests in all, through one shared client.
// The bound on accepted connections holds only while the idle pool of the Config (256 by default)
// is at least as large as the number of threads.
TEST_F(ClientTest, SteadyConcurrentLoadOpensNoNewConnections) {
  constexpr int kThreads = 64;
  auto round = [&] {
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        for (int j = 0; j < 5; ++j) EXPECT_THAT(client_->GetNamespace(ctx_, "velero"), IsOk());
      });
    }
    for (auto& t : threads) t.join();
  };
  // However the rounds overlap, no more connections are ever opened than requests run at once
  // (each idle one is kept and reused); a client that threw surplus ones away would open more with
  // every round.
  for (int i = 0; i < 6; ++i) round();
  EXPECT_LE(ingress_.Accepted(), kThreads);
  EXPECT_GE(client_->IdleConnections(), 1u);
}

}  // namespace
}  // namespace tarnix::kube
