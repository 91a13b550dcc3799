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

namespace tarnix::bff {
namespace {

using ::tarnix::testing::IsOk;

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace t = ::tarnix::testsupport::bff;

struct Answer {
  long status = 0;
  nlohmann::json json;
};

class ServerOverHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = &t::StartInProcessServer(root_, standIns_.vorlan().address(), standIns_.ingress().address());
  }

  void Put(nlohmann::json object) { ASSERT_THAT(standIns_.store().Put(t::kCluster, std::move(object)), IsOk()); }

  Answer Http(const std::string& method, const std::string& path, const std::string& body = "") {
    testsupport::HttpAnswer answer = testsupport::HttpExchange(
        method, "http://127.0.0.1:" + std::to_string(server_->Port()) + path, body, t::kToken);
    return {answer.status, answer.json()};
  }

  contextutil::RootContext root_;
  testsupport::VorlanStage standIns_{t::kCluster};
  apiserver::APIServer* server_ = nullptr;  // runs until the process ends
};

TEST_F(ServerOverHttp, BackupsAndRestoresWithLinks) {
  testsupport::S3Server s3(t::kAccessKey, t::kSecretKey, t::kRegion,
                           {{"bucket-a", "backups/b1/b1-logs.gz", "b1 log"},
                            {"bucket-a", "restores/r1/restore-r1-logs.gz", "r1 log"},
                            {"bucket-a", "restores/r1/restore-r1-results.gz", "r1 results"}});
  t::PutVeleroCredentials(standIns_.store(), t::kCluster);
  Put(t::StorageLocation("loc-a", "bucket-a", s3.endpoint()));
  Put(t::VeleroBackup("b1", "loc-a"));
  Put(t::VeleroBackup("b2", "loc-a"));  // its log was not uploaded
  Put(t::VeleroRestore("r1", "b1"));

  Answer list =
      Http("GET", "/apis/tarnix.io/v1alpha1/clusters/c1/backups?page=1&page_size=1&sort_by=field_name&sort_dir=asc");
  ASSERT_EQ(list.status, 200) << list.json.dump();
  ASSERT_EQ(list.json["items"].size(), 1u);
  EXPECT_EQ(list.json["items"][0]["metadata"]["name"], "b1");
  EXPECT_EQ(list.json["pagination"], nlohmann::json({{"total", 2}, {"page", 1}, {"pageSize", 1}, {"pages", 2}}));
  const std::string logUrl = list.json["items"][0]["status"]["logUrl"];
  EXPECT_THAT(logUrl, StartsWith(s3.endpoint() + "/bucket-a/backups/b1/b1-logs.gz?"));
  EXPECT_EQ(t::HttpGet(logUrl).body, "b1 log");

  Answer b2 = Http("GET", "/apis/tarnix.io/v1alpha1/clusters/c1/backups/b2");
  ASSERT_EQ(b2.status, 200);
  EXPECT_EQ(b2.json["status"]["logUrl"], "");
  EXPECT_EQ(b2.json["metadata"]["cluster"], "c1");
  EXPECT_EQ(b2.json["status"]["phase"], "Completed");

  Answer r1 = Http("GET", "/apis/tarnix.io/v1alpha1/clusters/c1/restores/r1");
  ASSERT_EQ(r1.status, 200);
  EXPECT_EQ(t::HttpGet(r1.json["status"]["logUrl"]).body, "r1 log");
  EXPECT_EQ(t::HttpGet(r1.json["status"]["resultsUrl"]).body, "r1 results");
  EXPECT_THAT(r1.json.dump(), ::testing::Not(HasSubstr(t::kSecretKey)));

  Answer missing = Http("GET", "/apis/tarnix.io/v1alpha1/clusters/c1/backups/absent");
  EXPECT_EQ(missing.status, 404);
}

TEST_F(ServerOverHttp, CreateUpdateAndDelete) {
  Answer created =
      Http("POST", "/apis/tarnix.io/v1alpha1/clusters/c1/backups",
           R"({"backup":{"metadata":{"name":"nightly"},"spec":{"includedNamespaces":["app"],"ttl":"3600"}}})");
  ASSERT_EQ(created.status, 200) << created.json.dump();
  EXPECT_EQ(created.json["metadata"]["name"], "nightly");
  EXPECT_EQ(created.json["spec"]["ttl"], "3600");

  Answer refused = Http("POST", "/apis/tarnix.io/v1alpha1/clusters/c1/backups", R"({"backup":{"spec":{}}})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json["message"], "copy from is invalid");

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
  testsupport::ResourceStore& store = standIns_.store();
  auto requests = store.List(t::kCluster, *store.FindType("velero.io", "v1", "deletebackuprequests"), "velero");
  ASSERT_THAT(requests, IsOk());
  ASSERT_EQ(requests->size(), 1u);
  EXPECT_EQ((*requests)[0]["spec"]["backupName"], "nightly");
}

// A create or update body without its message or the message's metadata is the caller's mistake:
// code 3 and HTTP 400, whatever the kind, and nothing is written.
TEST_F(ServerOverHttp, BodiesWithoutTheirMessageAreRefusedAsInvalid) {
  struct Route {
    std::string method, path, wrapper;
  };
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
  EXPECT_EQ(standIns_.vorlan().Calls().size(), 0u) << "nothing reaches vorlan";
}

// The "all items" page size gives one page, also past the first page; nothing overflows.
TEST_F(ServerOverHttp, AllItemsPageSize) {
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
