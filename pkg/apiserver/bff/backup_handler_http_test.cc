// The backup and restore services over HTTP/JSON through the whole server (multiplexer, HTTP server,
// gateway, handlers called in process) against the vorlan, ingress and S3 stand-ins.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/apiserver/apiserver.h"
#include "testsupport/bff/backup_restore_stage.h"
#include "testsupport/bff/in_process_server.h"
#include "testsupport/http_exchange.h"
#include "testsupport/status_matchers.h"
#include "testsupport/vorlan_stage.h"
#include "vorlan.io/api/apiextensions/v1alpha1/custom_resource_definition.pb.h"

namespace tarnix::bff {
namespace {

using ::tarnix::testing::IsOk;

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace t = ::tarnix::testsupport::bff;

// One HTTP reply as the tests compare it: the status code and the body parsed as JSON, so that
// checks are made on fields and not on text.
struct Answer {
  long status = 0;
  nlohmann::json json;
};

class ServerOverHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = &t::StartInProcessServer(root_, stand_ins_.vorlan().address(), stand_ins_.ingress().address());
  }

  // Seeds an object straight into the store, without going through the server's API. The assertion
  // returns from this helper and not from the calling test: a failed seed marks the test as
  // failed, but its next lines still run.
  void Put(nlohmann::json object) { ASSERT_THAT(stand_ins_.store().Put(t::kCluster, std::move(object)), IsOk()); }

  // Sends one request with the token of the test stage. The path is appended right after the port,
  // so it must begin with a slash and carry its own query string.
  Answer Http(const std::string& method, const std::string& path, const std::string& body = "") {
    testsupport::HttpAnswer answer = testsupport::HttpExchange(
        method, "http://127.0.0.1:" + std::to_string(server_->Port()) + path, body, t::kToken);
    return {answer.status, answer.json()};
  }

  contextutil::RootContext root_;
  // The request paths in the tests spell the cluster as c1, so seeded objects are found only while
  // t::kCluster has that same value.
  testsupport::VorlanStage stand_ins_{t::kCluster};
  apiserver::APIServer* server_ = nullptr;  // runs until the process ends
};

// Follows links from the API answer to the stored bytes. The object keys differ by kind: a
// backup's log is backups/b1/b1-logs.gz, while a restore's files repeat the kind in the file name,
// as in restores/r1/restore-r1-logs.gz.
TEST_F(ServerOverHttp, BackupsAndRestoresWithLinks) {
  testsupport::S3Server s3(t::kAccessKey, t::kSecretKey, t::kRegion,
                           {{"bucket-a", "backups/b1/b1-logs.gz", "b1 log"},
                            {"bucket-a", "restores/r1/restore-r1-logs.gz", "r1 log"},
                            {"bucket-a", "restores/r1/restore-r1-results.gz", "r1 results"}});
  // Signed links need these credentials; a cluster without them gets a download address instead,
  // and the check of the bucket address below would not hold.
  t::PutVeleroCredentials(stand_ins_.store(), t::kCluster);
  Put(t::StorageLocation("loc-a", "bucket-a", s3.endpoint()));
  Put(t::VeleroBackup("b1", "loc-a"));
  Put(t::VeleroBackup("b2", "loc-a"));  // its log was not uploaded
  // The restore names its backup b1 and no storage location, while its two files lie in the bucket
  // of b1's location.
  Put(t::VeleroRestore("r1", "b1"));

  // One item per page over two backups: the total counts both, and 2 items at 1 per page make 2
  // pages. Sorting by name in ascending order makes b1 the item on page 1.
  Answer list =
      Http("GET", "/apis/tarnix.io/v1alpha1/clusters/c1/backups?page=1&page_size=1&sort_by=field_name&sort_dir=asc");
  ASSERT_EQ(list.status, 200) << list.json.dump();
  ASSERT_EQ(list.json["items"].size(), 1u);
  EXPECT_EQ(list.json["items"][0]["metadata"]["name"], "b1");
  EXPECT_EQ(list.json["pagination"], nlohmann::json({{"total", 2}, {"page", 1}, {"pageSize", 1}, {"pages", 2}}));
  // The conversion to a string throws when the field is missing or null, which fails the test here
  // and not at a later comparison.
  const std::string logUrl = list.json["items"][0]["status"]["logUrl"];
  // The address is endpoint, bucket, then key. The closing question mark pins the end of the key
  // and requires a query after it, which is where a presigned link carries its signature.
  EXPECT_THAT(logUrl, StartsWith(s3.endpoint() + "/bucket-a/backups/b1/b1-logs.gz?"));
  // Fetching the link proves that it leads to the object; the prefix would also match a link that
  // the store refuses.
  EXPECT_EQ(t::HttpGet(logUrl).body, "b1 log");

  Answer b2 = Http("GET", "/apis/tarnix.io/v1alpha1/clusters/c1/backups/b2");
  ASSERT_EQ(b2.status, 200);
  // A missing log gives an empty link and leaves the call successful. An absent field would read
  // as null here, which is not equal to the empty string, so the field must be present.
  EXPECT_EQ(b2.json["status"]["logUrl"], "");
  EXPECT_EQ(b2.json["metadata"]["cluster"], "c1");
  EXPECT_EQ(b2.json["status"]["phase"], "Completed");

  Answer r1 = Http("GET", "/apis/tarnix.io/v1alpha1/clusters/c1/restores/r1");
  ASSERT_EQ(r1.status, 200);
  EXPECT_EQ(t::HttpGet(r1.json["status"]["logUrl"]).body, "r1 log");
  EXPECT_EQ(t::HttpGet(r1.json["status"]["resultsUrl"]).body, "r1 results");
  // A presigned link may show the access key's id, but the secret key serves only to compute the
  // signature and must not appear anywhere in the answer.
  EXPECT_THAT(r1.json.dump(), ::testing::Not(HasSubstr(t::kSecretKey)));

  Answer missing = Http("GET", "/apis/tarnix.io/v1alpha1/clusters/c1/backups/absent");
  EXPECT_EQ(missing.status, 404);
}

// The steps build on each other: the backup created first is the one updated, named by the restore
// and finally deleted, so their order matters.
TEST_F(ServerOverHttp, CreateUpdateAndDelete) {
  Answer created =
      Http("POST", "/apis/tarnix.io/v1alpha1/clusters/c1/backups",
           R"({"backup":{"metadata":{"name":"nightly"},"spec":{"includedNamespaces":["app"],"ttl":"3600"}}})");
  ASSERT_EQ(created.status, 200) << created.json.dump();
  EXPECT_EQ(created.json["metadata"]["name"], "nightly");
  // The lifetime is a 64-bit count of seconds, which the proto3 JSON mapping writes as a string,
  // hence "3600" in quotes.
  EXPECT_EQ(created.json["spec"]["ttl"], "3600");

  Answer refused = Http("POST", "/apis/tarnix.io/v1alpha1/clusters/c1/backups", R"({"backup":{"spec":{}}})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json["message"], "copy from is invalid");

  // The metadata object is empty but present: the name then comes from the path, whereas a body
  // without metadata is refused like the create above. The list sent replaces the stored one, so
  // "app" has to be repeated to be kept.
  Answer updated = Http("PUT", "/apis/tarnix.io/v1alpha1/clusters/c1/backups/nightly",
                        R"({"backup":{"metadata":{},"spec":{"includedNamespaces":["app","db"]}}})");
  ASSERT_EQ(updated.status, 200) << updated.json.dump();
  EXPECT_EQ(updated.json["spec"]["includedNamespaces"], nlohmann::json::array({"app", "db"}));

  Answer wrongName = Http("PUT", "/apis/tarnix.io/v1alpha1/clusters/c1/backups/nightly",
                          R"({"backup":{"metadata":{"name":"other"}}})");
  EXPECT_EQ(wrongName.status, 400);

  Answer restore = Http("POST", "/apis/tarnix.io/v1alpha1/clusters/c1/restores",
                        R"({"restore":{"metadata":{"name":"back"},"spec":{"backupName":"nightly"}}})");
  ASSERT_EQ(restore.status, 200) << restore.json.dump();
  EXPECT_EQ(restore.json["spec"]["backupName"], "nightly");

  EXPECT_EQ(Http("DELETE", "/apis/tarnix.io/v1alpha1/clusters/c1/restores/back").status, 200);
  EXPECT_EQ(Http("DELETE", "/apis/tarnix.io/v1alpha1/clusters/c1/backups/nightly").status, 200);
  testsupport::ResourceStore& store = stand_ins_.store();
  // Deleting a backup leaves a request object for Velero, so the test looks into the store for it.
  // The two assertions that follow guard the dereference and the index: on failure they end the
  // test before the first element is read.
  auto requests = store.List(t::kCluster, *store.FindType("velero.io", "v1", "deletebackuprequests"), "velero");
  ASSERT_THAT(requests, IsOk());
  ASSERT_EQ(requests->size(), 1u);
  EXPECT_EQ((*requests)[0]["spec"]["backupName"], "nightly");
}

// A create or update body without its message or the message's metadata is the caller's mistake:
// code 3 and HTTP 400, whatever the kind, and nothing is written.
TEST_F(ServerOverHttp, BodiesWithoutTheirMessageAreRefusedAsInvalid) {
  struct Route {
    // The wrapper is the JSON name of the body field that holds the message.
    std::string method, path, wrapper;
  };
  // Nothing is seeded, so b1, s1 and l1 do not exist. Status 400 for the PUT routes therefore also
  // shows that the body is checked before the object is looked up.
  const std::vector<Route> routes = {
      {"POST", "/apis/tarnix.io/v1alpha1/clusters/c1/backups", "backup"},
      {"PUT", "/apis/tarnix.io/v1alpha1/clusters/c1/backups/b1", "backup"},
      {"POST", "/apis/tarnix.io/v1alpha1/clusters/c1/restores", "restore"},
      {"POST", "/apis/tarnix.io/v1alpha1/clusters/c1/schedules", "schedule"},
      {"PUT", "/apis/tarnix.io/v1alpha1/clusters/c1/schedules/s1", "schedule"},
      {"POST", "/apis/tarnix.io/v1alpha1/clusters/c1/backupstoragelocations", "backupStorageLocation"},
      {"PUT", "/apis/tarnix.io/v1alpha1/clusters/c1/backupstoragelocations/l1", "backupStorageLocation"},
  };
  for (const auto& route : routes) {
    // The four forms are an empty object, no body at all, an empty message, and a message with
    // settings but no metadata. For the first route the last one reads {"backup":{"spec":{}}}.
    const std::vector<std::string> bodies = {"{}", "", R"({")" + route.wrapper + R"(":{}})",
                                             R"({")" + route.wrapper + R"(":{"spec":{}}})"};
    for (const std::string& body : bodies) {
      SCOPED_TRACE(route.method + " " + route.path + " " + body);
      Answer answer = Http(route.method, route.path, body);
      EXPECT_EQ(answer.status, 400) << answer.json.dump();
      EXPECT_EQ(answer.json["code"], 3);
      EXPECT_EQ(answer.json["message"], "copy from is invalid");
    }
  }
  // The call log is not cleared between requests, so this one check covers the 28 requests of 7
  // routes with 4 bodies each.
  EXPECT_EQ(stand_ins_.vorlan().Calls().size(), 0u) << "nothing reaches vorlan";
}

// Request bodies are read by the proto3 JSON mapping, strictly: what it refuses is answered 400
// with code 3 and a text that says what is wrong and where, and nothing reaches vorlan.
TEST_F(ServerOverHttp, BodiesTheJsonMappingRefusesReachNothing) {
  const std::string backups = "/apis/tarnix.io/v1alpha1/clusters/c1/backups";
  const std::string resources = "/apis/tarnix.io/v1alpha1/clusters/c1/namespaces/ops/resources";
  // The text before the fields is 44 bytes long, so with positions counted from 0 the fields start
  // at byte 44. The key "storageLocation" with its quotes takes bytes 44 to 60 and the colon byte
  // 61, so its value starts at byte 62, the position expected for a single-quoted value. Changing
  // this prefix shifts the expected positions.
  auto backup_with = [](const std::string& fields) {
    return R"({"backup":{"metadata":{"name":"b1"},"spec":{)" + fields + "}}}";
  };
  const std::string quotes = R"(unexpected "'" (strings and keys take double quotes))";
  struct Case {
    std::string path, body, message;
  };
  // A repeated field is reported under the spelling of its second occurrence, and the hint about
  // two spellings is added only where the two forms differ, so not for spec. List positions count
  // from 0. The control characters are written in ordinary literals because a raw literal would
  // send a backslash and a letter, a valid JSON escape in the case of the tab. The last body lacks
  // one closing brace.
  const std::vector<Case> cases = {
      {backups, backup_with(R"("storageLocation":"a","storageLocation":"b")"),
       "field backup.spec.storageLocation: given twice (storage_location and storageLocation name one field)"},
      {backups, backup_with(R"("storageLocation":"a","storage_location":"b")"),
       "field backup.spec.storage_location: given twice (storage_location and storageLocation name one field)"},
      {backups, R"({"backup":{"metadata":{"name":"b1"},"spec":{"ttl":"60"},"spec":{"snapshotVolumes":true}}})",
       "field backup.spec: given twice"},
      {backups, backup_with(R"("includedNamespaces":["a"],"includedNamespaces":["b"])"),
       "field backup.spec.includedNamespaces: given twice (included_namespaces and includedNamespaces name one "
       "field)"},
      {backups, R"({'backup':{"metadata":{"name":"b1"}}})", "invalid JSON at byte 1: " + quotes},
      {backups, backup_with(R"("storageLocation":'a')"), "invalid JSON at byte 62: " + quotes},
      {backups, R"({backup:{"metadata":{"name":"b1"}}})", "invalid JSON at byte 1: unexpected 'b'"},
      {backups, backup_with(R"("storageLocation":"a",)"), "invalid JSON at byte 66: unexpected '}'"},
      {backups, backup_with(R"("includedNamespaces":["a",])"), "invalid JSON at byte 70: unexpected ']'"},
      {backups, backup_with("\"storageLocation\":\"a\tb\""),
       "invalid JSON at byte 64: control character 0x09 in a string (write it escaped)"},
      {backups, backup_with("\"storageLocation\":\"a\x01\""),
       "invalid JSON at byte 64: control character 0x01 in a string (write it escaped)"},
      {backups, backup_with(R"("includedNamespaces":["a",null,"b"])"),
       "field backup.spec.includedNamespaces[1]: null is not allowed in a list"},
      {backups, R"({"backup":{"metadata":{"name":"b1","labels":{"k":null}}}})",
       R"(field backup.metadata.labels["k"]: null is not allowed as a map value)"},
      {backups, backup_with(R"("snapshotVolumes":"true")"),
       "field backup.spec.snapshotVolumes: expected true or false, got a string"},
      {resources, R"({"data":"abc"})", "field data: expected a list, got a string"},
      {backups, R"({'a':'}'})", "invalid JSON at byte 1: " + quotes},
      {backups, R"({"backup":{"metadata":{"name":"b1"}})", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Answer answer = Http("POST", c.path, c.body);
    EXPECT_EQ(answer.status, 400) << answer.json.dump();
    EXPECT_EQ(answer.json["code"], 3);
    EXPECT_EQ(answer.json["message"], c.message);
    // Checked inside the loop, so that the trace names the body that got through.
    EXPECT_EQ(stand_ins_.vorlan().Calls().size(), 0u) << "nothing reaches vorlan";
  }
}

// What the mapping accepts is read as it always was: the backup forwarded to vorlan is the same
// whichever of the accepted forms the body takes.
TEST_F(ServerOverHttp, AcceptedBodyFormsForwardTheSameBackup) {
  struct Case {
    std::string body;          // fields of the backup's settings object, or a whole body when it starts with '{'
    nlohmann::json forwarded;  // the settings of the Velero backup that vorlan receives
  };
  // 9223372036 is the largest number of whole seconds that fits in 64-bit nanoseconds: 2562047
  // hours are 9223369200 s, and the remaining 2836 s are 47m16s. A null counts as not given, so a
  // value followed by null for the same field is accepted and kept, while two values are refused.
  // An enum may come as name or number (2 is Fail), and an unknown name drops the field.
  const std::vector<Case> cases = {
      {R"("storage_location":"loc","included_namespaces":["a"])",
       {{"storageLocation", "loc"}, {"includedNamespaces", {"a"}}}},
      {R"("storageLocation":"l\u006fc","includedNamespaces":["a"])",
       {{"storageLocation", "loc"}, {"includedNamespaces", {"a"}}}},
      {R"("ttl":"3600")", {{"ttl", "1h0m0s"}}},
      {R"("ttl":3600)", {{"ttl", "1h0m0s"}}},
      {R"("ttl":3.6e3)", {{"ttl", "1h0m0s"}}},
      {R"("ttl":9223372036)", {{"ttl", "2562047h47m16s"}}},
      {R"("ttl":"9223372036")", {{"ttl", "2562047h47m16s"}}},
      {R"("storageLocation":null,"ttl":null,"labelSelector":null,"includedNamespaces":null,"orderedResources":null)",
       nullptr},  // no settings object at all
      {R"("storageLocation":"loc","storageLocation":null)", {{"storageLocation", "loc"}}},
      {R"("unknown":{"x":[1,null,{"y":"z"}],"":1},"includedNamespaces":["a"])", {{"includedNamespaces", {"a"}}}},
      {R"("hooks":{"resources":[{"name":"h","preHooks":[{"exec":{"command":["x"],"onError":"Fail"}}]}]})",
       {{"hooks",
         {{"resources", {{{"name", "h"}, {"pre", {{{"exec", {{"command", {"x"}}, {"onError", "Fail"}}}}}}}}}}}}},
      {R"("hooks":{"resources":[{"name":"h","preHooks":[{"exec":{"command":["x"],"onError":2}}]}]})",
       {{"hooks",
         {{"resources", {{{"name", "h"}, {"pre", {{{"exec", {{"command", {"x"}}, {"onError", "Fail"}}}}}}}}}}}}},
      {R"("hooks":{"resources":[{"name":"h","preHooks":[{"exec":{"command":["x"],"onError":"Sometimes"}}]}]})",
       {{"hooks", {{"resources", {{{"name", "h"}, {"pre", {{{"exec", {{"command", {"x"}}}}}}}}}}}}}},
      {R"("orderedResources":{"pods":"ops/a"},"labelSelector":{"matchLabels":{"app":"db"}})",
       {{"orderedResources", {{"pods", "ops/a"}}}, {"labelSelector", {{"matchLabels", {{"app", "db"}}}}}}},
      {R"({"cluster":"elsewhere","backup":{"metadata":{"name":"NAME"},"spec":{"storageLocation":"loc"}}} {'x')",
       {{"storageLocation", "loc"}}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.body);
    // Each case creates its backup in the same store, so each needs a name of its own.
    const std::string name = "form-" + std::to_string(i);
    // A list of fields starts with a quote, so a leading brace marks a whole body. Both forms must
    // contain NAME, which the next line replaces; a body must not be empty, as its first character
    // is read.
    std::string body = c.body[0] == '{' ? c.body : R"({"backup":{"metadata":{"name":"NAME"},"spec":{)" + c.body + "}}}";
    body.replace(body.find("NAME"), 4, name);
    // Without this, the creates of earlier cases would still be counted and the check for exactly
    // one call would fail from the second case on.
    stand_ins_.vorlan().ClearCalls();
    Answer answer = Http("POST", "/apis/tarnix.io/v1alpha1/clusters/c1/backups", body);
    ASSERT_EQ(answer.status, 200) << answer.json.dump();
    auto calls = stand_ins_.vorlan().CallsOf("CreateCustomResource");
    ASSERT_EQ(calls.size(), 1u);
    const auto* request = calls[0].RequestAs<::vorlan::io::api::apiextensions::v1alpha1::CreateCustomResourceRequest>();
    ASSERT_NE(request, nullptr);
    // The cluster comes from the path: the last case names another one in its body, which must not
    // be forwarded.
    EXPECT_EQ(request->cluster(), "c1");
    const nlohmann::json sent = nlohmann::json::parse(request->data());
    EXPECT_EQ(sent["metadata"]["name"], name);
    // With no settings object the default gives null, which is what the nullptr case expects. The
    // whole object is compared, so an extra forwarded field fails as well.
    EXPECT_EQ(sent.value("spec", nlohmann::json()), c.forwarded) << sent.dump();
  }
}

// The "all items" page size gives one page, also past the first page; nothing overflows.
TEST_F(ServerOverHttp, AllItemsPageSize) {
  // Port 1 of the loopback stands for a store that is not reachable, and no credentials are
  // seeded; the lists must still be answered with 200.
  Put(t::StorageLocation("loc-a", "bucket-a", "http://127.0.0.1:1"));
  Put(t::StorageLocation("loc-b", "bucket-b", "http://127.0.0.1:1"));
  Put(t::VeleroBackup("b1", "loc-a"));
  Put(t::VeleroBackup("b2", "loc-a"));
  Put(t::VeleroBackup("b3", "loc-b"));
  struct Case {
    std::string path;
    size_t items;
    nlohmann::json pagination;
  };
  // 2147483647 is the largest 32-bit signed number, so 32-bit arithmetic would overflow both in
  // the offset, (page - 1) * page_size, and in rounding up the page count, 3 + 2147483647 - 1. A
  // page size of -1 is answered as 2147483647. A page past the end keeps its number and the true
  // total but has no items, and no matches give 0 pages, not 1.
  const std::vector<Case> cases = {
      {"/apis/tarnix.io/v1alpha1/clusters/c1/backups?page_size=2147483647",
       3,
       {{"total", 3}, {"page", 1}, {"pageSize", 2147483647}, {"pages", 1}}},
      {"/apis/tarnix.io/v1alpha1/clusters/c1/backups?page=2&page_size=2147483647",
       0,
       {{"total", 3}, {"page", 2}, {"pageSize", 2147483647}, {"pages", 1}}},
      {"/apis/tarnix.io/v1alpha1/clusters/c1/backups?page=2147483647&page_size=2147483647",
       0,
       {{"total", 3}, {"page", 2147483647}, {"pageSize", 2147483647}, {"pages", 1}}},
      {"/apis/tarnix.io/v1alpha1/clusters/c1/backups?page=1&page_size=-1",
       3,
       {{"total", 3}, {"page", 1}, {"pageSize", 2147483647}, {"pages", 1}}},
      {"/apis/tarnix.io/v1alpha1/clusters/c1/backupstoragelocations?page_size=2147483647",
       2,
       {{"total", 2}, {"page", 1}, {"pageSize", 2147483647}, {"pages", 1}}},
      {"/apis/tarnix.io/v1alpha1/clusters/c1/backups?fuzzy_name=none&page_size=2147483647",
       0,
       {{"total", 0}, {"page", 1}, {"pageSize", 2147483647}, {"pages", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Answer answer = Http("GET", c.path);
    ASSERT_EQ(answer.status, 200) << answer.json.dump();
    EXPECT_EQ(answer.json["items"].size(), c.items);
    EXPECT_EQ(answer.json["pagination"], c.pagination);
  }
}

}  // namespace
}  // namespace tarnix::bff
