// The gateway end to end: HTTP requests through the ServeMux and its routes to the services'
// implementation in this process (a LocalTarget, as the server's handlers are reached), which
// records what arrives.
#include <google/protobuf/any.pb.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/gateway/json_writer.h"
#include "pkg/gateway/metadata.h"
#include "pkg/gateway/registration.h"
#include "pkg/gateway/serve_mux.h"
#include "tarnix.io/api/v1alpha1/tarnix.grpc.pb.h"
#include "testsupport/gateway/recording_target.h"
#include "testsupport/status_matchers.h"

namespace tarnix::gateway {
namespace {
using ::tarnix::testing::IsOk;
using ::tarnix::testing::StatusIs;

namespace tc = ::tarnix::io::api::tarnixcluster::v1alpha1;
namespace ve = ::tarnix::io::api::velero::v1alpha1;
using testsupport::gateway::RecordedCall;
using testsupport::gateway::Recorder;
using testsupport::gateway::Reply;

// The tables below hold targets without this prefix, and the route list test cuts its length off
// each route.
constexpr char kPrefix[] = "/apis/tarnix.io/v1alpha1";

// Quotes with the gateway's own string writer, so expected bodies escape quotes and backslashes
// the same way replies do. Tests that use it check the message text, not the escaping.
std::string JsonQuote(std::string_view s) {
  std::string out;
  AppendJsonString(s, out);
  return out;
}
using Headers = std::vector<std::pair<std::string, std::string>>;

// One recorder, root context and mux serve the whole suite. Tests therefore read recorded calls
// with TakeCalls, which also empties the record, and put a changed reply back to Reply{} so that
// it does not show up in a later test.
class GatewayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    recorder_ = new Recorder();
    root_ = new contextutil::RootContext();
    ServeMux::Builder mux;
    auto target = recorder_->NewTarget();
    // The order matters: RouteListsStandInRegistrationOrderMostRecentFirst expects the routes of
    // the last service here, Kubernetes, ahead of the others.
    for (const char* service : {"Schedule", "Backup", "Restore", "BackupStorageLocation", "Kubernetes"}) {
      grpc::Status st =
          RegisterServiceHandlerInProcess(std::string("tarnix.io.api.v1alpha1.") + service, *root_, mux, target);
      ASSERT_THAT(st, IsOk());
    }
    // Build consumes the builder, so it comes after the last registration. From then on the tests
    // share a const mux, also across threads.
    mux_ = new std::shared_ptr<const ServeMux>(std::move(mux).Build());
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the mux goes before the root context and the recorder that its
    // routes were registered with.
    delete mux_;
    delete root_;
    delete recorder_;
  }
  // Drops calls an earlier test left behind, since the tests count exactly what they caused
  // themselves.
  void SetUp() override { recorder_->TakeCalls(); }

  static HttpRequest Request(const std::string& method, const std::string& target, const std::string& body,
                             const Headers& headers) {
    HttpRequest req;
    req.method_string(method);
    req.target(target);
    req.version(11);
    // insert adds a field where set would replace it, so a test can send the same header twice.
    for (const auto& [k, v] : headers) req.insert(k, v);
    req.body() = body;
    // Follows the body, because it derives the length headers from the body's size.
    req.prepare_payload();
    return req;
  }

  // Calls ServeHTTP directly, without a socket. Headers passed by a test replace the default
  // Authorization header instead of adding to it. The peer carries a port, which
  // HeadersBecomeMetadata expects to be gone from x-forwarded-for. Being static, it can also be
  // called from the worker threads of the concurrency test.
  static HttpResponse Do(const std::string& method, const std::string& target, const std::string& body = "",
                         Headers headers = {{"Authorization", "Bearer token"}},
                         std::string_view peer = "10.1.2.3:5555") {
    HttpRequest req = Request(method, target, body, headers);
    HttpResponse res;
    // The serving side's Context without a limit of its own: the deadline a call sees is the
    // caller's "Grpc-Timeout".
    (*mux_)->ServeHTTP(contextutil::Context(), req, res, peer);
    return res;
  }

  // Plain pointers, so that TearDownTestSuite decides when and in which order the objects die, not
  // the order of static destruction.
  static Recorder* recorder_;
  static contextutil::RootContext* root_;
  static std::shared_ptr<const ServeMux>* mux_;
};

Recorder* GatewayTest::recorder_ = nullptr;
contextutil::RootContext* GatewayTest::root_ = nullptr;
std::shared_ptr<const ServeMux>* GatewayTest::mux_ = nullptr;

struct RouteCase {
  const char* http_method;
  std::string target;  // after the common prefix
  std::string body;
  const char* grpc_method;  // Service/Method
  const char* request;      // text format of the request the service must see
};

// Sends one request per route and compares the single recorded call with the expected method and
// request. The table also pins how a request is bound when path, query and body each have
// something to say about it.
TEST_F(GatewayTest, EveryRouteReachesItsMethodWithTheBoundRequest) {
  // Values from the path win: "?cluster=dev" leaves cluster at "prod", and a PUT body naming "c2"
  // and "b2" still arrives as "prod" and "weekly", while the nested metadata keeps "b2". Query
  // keys work as pageSize and as page_size. A verb is split off at the last colon, so
  // "daily:x:pause" pauses "daily:x"; where the route has no verb, as in "weekly:x", the colon
  // belongs to the name. Text after the first JSON value and unknown keys in the body are ignored.
  const std::vector<RouteCase> cases = {
      {"GET", "/clusters/prod/namespacessummary?cluster=dev", "", "Kubernetes/ListNamespacesSummary",
       R"(cluster: "prod")"},
      {"GET", "/tarnixclusters?page=2&pageSize=5&sort_by=cluster&sort_dir=asc&fuzzy_name=x", "",
       "Kubernetes/ListTarnixClusters", R"(page: 2 page_size: 5 sort_by: cluster sort_dir: asc fuzzy_name: "x")"},
      {"GET", "/clusters/prod/volumesnapshotclasss?name=csi&cluster=dev", "", "Kubernetes/ListVolumeSnapshotClasses",
       R"(cluster: "prod" name: "csi")"},
      {"POST", "/clusters/prod/enablevolumesnapshotclass/csi:enable", "", "Kubernetes/EnableVolumeSnapshotClass",
       R"(cluster: "prod" name: "csi")"},
      {"GET", "/rolesummary?cluster=prod&namespace=ops", "", "Kubernetes/ListAllUserRoleSummary",
       R"(cluster: "prod" namespace: "ops")"},
      {"GET", "/clusters/prod/preferredresources?namespaced=T", "", "Kubernetes/ListClusterPreferredResources",
       R"(cluster: "prod" namespaced: true)"},
      {"POST", "/clusters/prod/namespaces/ops/resources", R"({"data": ["{\"kind\":\"ConfigMap\"}"]})",
       "Kubernetes/CreateResource", R"(cluster: "prod" namespace: "ops" data: "{\"kind\":\"ConfigMap\"}")"},
      {"GET", "/clusters/prod/backupstoragelocations?page=1&sort_by=field_name", "",
       "BackupStorageLocation/ListBackupStorageLocations", R"(cluster: "prod" page: 1 sort_by: field_name)"},
      {"GET", "/clusters/prod/backupstoragelocationswithidenticalbackend", "",
       "BackupStorageLocation/ListBackupStorageLocationsWithIdenticalBackend", R"(cluster: "prod")"},
      {"GET", "/clusters/prod/backupstoragelocations/default", "", "BackupStorageLocation/GetBackupStorageLocation",
       R"(cluster: "prod" name: "default")"},
      {"POST", "/clusters/prod/backupstoragelocations", R"({"backupStorageLocation": {"metadata": {"name": "b"}}})",
       "BackupStorageLocation/CreateBackupStorageLocation",
       R"(cluster: "prod" backup_storage_location { metadata { name: "b" } })"},
      {"PUT", "/clusters/prod/backupstoragelocations/default",
       R"({"backup_storage_location": {"spec": {"provider": "aws"}}})",
       "BackupStorageLocation/UpdateBackupStorageLocation",
       R"(cluster: "prod" name: "default" backup_storage_location { spec { provider: "aws" } })"},
      {"DELETE", "/clusters/prod/backupstoragelocations/default", "",
       "BackupStorageLocation/DeleteBackupStorageLocation", R"(cluster: "prod" name: "default")"},
      {"GET", "/clusters/prod/restores?sort_by=created_at&sort_dir=0", "", "Restore/ListRestores",
       R"(cluster: "prod" sort_by: created_at sort_dir: desc)"},
      {"GET", "/clusters/prod/restores/r1", "", "Restore/GetRestore", R"(cluster: "prod" name: "r1")"},
      {"POST", "/clusters/prod/restores", R"({"restore": {"spec": {"backupName": "weekly"}}})", "Restore/CreateRestore",
       R"(cluster: "prod" restore { spec { backup_name: "weekly" } })"},
      {"DELETE", "/clusters/prod/restores/r1", "", "Restore/DeleteRestore", R"(cluster: "prod" name: "r1")"},
      {"GET", "/clusters/prod/schedules?show_schedule_without_backup=true", "", "Schedule/ListSchedules",
       R"(cluster: "prod" show_schedule_without_backup: true)"},
      {"GET", "/clusters/prod/schedules/daily", "", "Schedule/GetSchedule", R"(cluster: "prod" name: "daily")"},
      {"POST", "/clusters/prod/schedules", R"({"schedule": {"spec": {"schedule": "@daily"}}})",
       "Schedule/CreateSchedule", R"(cluster: "prod" schedule { spec { schedule: "@daily" } })"},
      {"PUT", "/clusters/prod/schedules/daily", R"({"schedule": {"spec": {"paused": true}}})",
       "Schedule/UpdateSchedule", R"(cluster: "prod" name: "daily" schedule { spec { paused: true } })"},
      {"DELETE", "/clusters/prod/schedules/daily", "", "Schedule/DeleteSchedule", R"(cluster: "prod" name: "daily")"},
      {"POST", "/clusters/prod/schedules/daily:x:pause", "", "Schedule/PauseSchedule",
       R"(cluster: "prod" name: "daily:x")"},
      {"POST", "/clusters/prod/schedules/daily:resume", "  \n", "Schedule/ResumeSchedule",
       R"(cluster: "prod" name: "daily")"},
      {"GET", "/clusters/prod/backups?schedule_name=daily&page=2&page_size=20&cluster=dev", "", "Backup/ListBackups",
       R"(cluster: "prod" schedule_name: "daily" page: 2 page_size: 20)"},
      {"GET", "/clusters/prod/backups/weekly:x?%zz", "", "Backup/GetBackup", R"(cluster: "prod" name: "weekly:x")"},
      {"POST", "/clusters/prod/backups", R"({"backup": {"spec": {"ttl": "3600"}}, "unknown": 1} trailing {)",
       "Backup/CreateBackup", R"(cluster: "prod" backup { spec { ttl: 3600 } })"},
      {"PUT", "/clusters/prod/backups/weekly",
       R"({"cluster": "c2", "name": "b2", "backup": {"metadata": {"name": "b2"}}})", "Backup/UpdateBackup",
       R"(cluster: "prod" name: "weekly" backup { metadata { name: "b2" } })"},
      {"DELETE", "/clusters/prod/backups/", "", "Backup/DeleteBackup", R"(cluster: "prod" name: "")"},
  };
  // One case per route: 14 GET, 8 POST, 3 PUT and 4 DELETE, the same totals the route list test
  // expects. A new route needs a case here and a new number.
  ASSERT_EQ(cases.size(), 29u);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.http_method) + " " + c.target);
    HttpResponse res = Do(c.http_method, kPrefix + c.target, c.body);
    ASSERT_EQ(res.result_int(), 200u) << res.body();
    // Taken inside the loop, so that the next case starts with an empty record and its count of
    // one stays meaningful.
    std::vector<RecordedCall> calls = recorder_->TakeCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, std::string("/tarnix.io.api.v1alpha1.") + c.grpc_method);
    // The expected message is created from the received one, so the table needs no C++ request
    // types. This relies on the method having been compared first, since a wrong method would
    // bring a different type.
    std::unique_ptr<google::protobuf::Message> want(calls[0].request->New());
    // A failure here means the text in the table does not fit the request type, not that the
    // binding is wrong.
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.request, want.get())) << c.request;
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*want, *calls[0].request))
        << "got: " << calls[0].request->ShortDebugString();
  }
}

// Kubernetes is registered last, so its routes lead the GET and POST lists, and Schedule,
// registered first, ends them. Within one service the order is reversed as well: the ":resume"
// route stands before ":pause".
TEST_F(GatewayTest, RouteListsStandInRegistrationOrderMostRecentFirst) {
  // Works on its own copy and cuts by length alone, so it does not check that a route really
  // starts with the prefix. A route shorter than the prefix would make substr throw.
  auto strip = [](std::vector<std::string> v) {
    for (auto& s : v) s = s.substr(std::string(kPrefix).size());
    return v;
  };
  EXPECT_EQ(strip((*mux_)->Routes("GET")),
            (std::vector<std::string>{
                "/clusters/{cluster}/preferredresources", "/rolesummary", "/clusters/{cluster}/volumesnapshotclasss",
                "/tarnixclusters", "/clusters/{cluster}/namespacessummary",
                "/clusters/{cluster}/backupstoragelocations/{name}",
                "/clusters/{cluster}/backupstoragelocationswithidenticalbackend",
                "/clusters/{cluster}/backupstoragelocations", "/clusters/{cluster}/restores/{name}",
                "/clusters/{cluster}/restores", "/clusters/{cluster}/backups/{name}", "/clusters/{cluster}/backups",
                "/clusters/{cluster}/schedules/{name}", "/clusters/{cluster}/schedules"}));
  EXPECT_EQ(strip((*mux_)->Routes("POST")),
            (std::vector<std::string>{"/clusters/{cluster}/namespaces/{namespace}/resources",
                                      "/clusters/{cluster}/enablevolumesnapshotclass/{name}:enable",
                                      "/clusters/{cluster}/backupstoragelocations", "/clusters/{cluster}/restores",
                                      "/clusters/{cluster}/backups", "/clusters/{cluster}/schedules/{name}:resume",
                                      "/clusters/{cluster}/schedules/{name}:pause", "/clusters/{cluster}/schedules"}));
  EXPECT_EQ(strip((*mux_)->Routes("PUT")),
            (std::vector<std::string>{"/clusters/{cluster}/backupstoragelocations/{name}",
                                      "/clusters/{cluster}/backups/{name}", "/clusters/{cluster}/schedules/{name}"}));
  // Only the number is checked: one DELETE route each for storage locations, restores, backups and
  // schedules.
  EXPECT_EQ(strip((*mux_)->Routes("DELETE")).size(), 4u);
}

// The last two fields are null for refused requests and are read only after the status turned out
// to be 200. An empty name means that the bound name is not compared.
struct MatchCase {
  const char* http_method;
  std::string target;
  unsigned status;
  const char* grpc_method;  // for 200
  const char* name;         // the bound name, for 200
};

// Tells the ways of not matching apart: 404 when the path fits no route, 405 when it fits only
// under another method, and 400 when the path itself cannot be decoded.
TEST_F(GatewayTest, PathMatching) {
  // Literal segments must match exactly, including case, so "volumesnapshotclasses" misses the
  // route spelled "volumesnapshotclasss". A PATCH request gets 405 because the path is known under
  // GET, PUT and DELETE. "prod%2Fbackups/weekly" is decoded before it is split and so matches as
  // prod/backups/weekly, whereas "a%20b" stays one segment and binds as "a b".
  const std::vector<MatchCase> cases = {
      {"GET", "/clusters/prod/backupstoragelocationswithidenticalbackend", 200,
       "BackupStorageLocation/ListBackupStorageLocationsWithIdenticalBackend", ""},
      {"GET", "/clusters/prod/backupstoragelocations/backupstoragelocationswithidenticalbackend", 200,
       "BackupStorageLocation/GetBackupStorageLocation", "backupstoragelocationswithidenticalbackend"},
      {"GET", "/clusters/prod/volumesnapshotclasses", 404, nullptr, nullptr},
      {"GET", "/TARNIXCLUSTERS", 404, nullptr, nullptr},
      {"POST", "/clusters/prod/schedules/daily", 405, nullptr, nullptr},
      {"POST", "/clusters/prod/schedules/:pause", 405, nullptr, nullptr},  // a verb needs a name before it
      {"PATCH", "/clusters/prod/backups/weekly", 405, nullptr, nullptr},
      {"GET", "/clusters/prod/backups/weekly/extra", 404, nullptr, nullptr},
      {"GET", "/clusters/prod%2Fbackups/weekly", 200, "Backup/GetBackup", "weekly"},  // "%2F" splits
      {"GET", "/clusters/prod/backups/a%20b", 200, "Backup/GetBackup", "a b"},
      {"GET", "/clusters/prod/backups/a%zzb", 400, nullptr, nullptr},
      {"GET", "/clusters/prod/backups/%FF", 400, nullptr, nullptr},  // not UTF-8
      {"POST", "/clusters/prod/schedules/daily:pause", 200, "Schedule/PauseSchedule", "daily"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.http_method) + " " + c.target);
    HttpResponse res = Do(c.http_method, kPrefix + c.target);
    EXPECT_EQ(res.result_int(), c.status) << res.body();
    auto calls = recorder_->TakeCalls();
    // A refused request must not reach the service; the remaining checks need a recorded call and
    // are skipped.
    if (c.status != 200) {
      EXPECT_TRUE(calls.empty());
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, std::string("/tarnix.io.api.v1alpha1.") + c.grpc_method);
    // The request type differs from case to case, so the name is read by reflection. Cases with an
    // empty name skip this, and their request type needs no such field.
    if (c.name[0] != '\0') {
      const auto* f = calls[0].request->GetDescriptor()->FindFieldByName("name");
      EXPECT_EQ(calls[0].request->GetReflection()->GetString(*calls[0].request, f), c.name);
    }
  }
  // The two refusals also differ in the code inside the body: 5 is NOT_FOUND and 12 is
  // UNIMPLEMENTED, which goes with the 405.
  EXPECT_EQ(Do("GET", std::string(kPrefix) + "/TARNIXCLUSTERS").body(),
            R"({"code":5,"message":"Not Found","details":[]})");
  EXPECT_EQ(Do("POST", std::string(kPrefix) + "/clusters/prod/schedules/daily").body(),
            R"({"code":12,"message":"Method Not Allowed","details":[]})");
}

struct BindCase {
  std::string target;   // GET, after the prefix
  std::string message;  // the InvalidArgument text
};

// Pins the exact texts, which follow the wording of Go's strconv, along with the rule that a query
// that fails to bind stops the request before the service is called.
TEST_F(GatewayTest, QueryBindingErrorsAreInvalidArgumentWithTheirTexts) {
  // 2147483648 is one more than the int32 maximum 2147483647, so it is out of range and not a
  // syntax error. An empty number is an error too. Enum names are case-sensitive, and the text
  // names the field as sort_dir even if the key was sortDir. "fuzzy_name[k]=v" counts as the two
  // values k and v, which are too many for a single field. A broken escape or a semicolon fails
  // the request even under the unknown key "a".
  const std::vector<BindCase> cases = {
      {"/clusters/c/backups?page=2&page=3", R"(too many values for field "page": 2, 3)"},
      {"/clusters/c/backups?page=x", R"(parsing field "page": strconv.ParseInt: parsing "x": invalid syntax)"},
      {"/clusters/c/backups?page=", R"(parsing field "page": strconv.ParseInt: parsing "": invalid syntax)"},
      {"/clusters/c/backups?page=2147483648",
       R"(parsing field "page": strconv.ParseInt: parsing "2147483648": value out of range)"},
      {"/clusters/c/backups?sort_dir=up", R"(parsing field "sort_dir": "up" is not a valid value)"},
      {"/clusters/c/backups?sort_dir=7", R"(parsing field "sort_dir": "7" is not a valid value)"},
      {"/clusters/c/backups?sortDir=ASC", R"(parsing field "sort_dir": "ASC" is not a valid value)"},
      {"/clusters/c/schedules?show_schedule_without_backup=yes",
       R"(parsing field "show_schedule_without_backup": strconv.ParseBool: parsing "yes": invalid syntax)"},
      {"/clusters/c/backups?fuzzy_name.x=1", R"(invalid path: "fuzzy_name" is not a message)"},
      {"/clusters/c/backups?fuzzy_name[k]=v", R"(too many values for field "fuzzy_name": k, v)"},
      {"/clusters/c/backups?a=%zz", R"(invalid URL escape "%zz")"},
      {"/clusters/c/backups?a=%4", R"(invalid URL escape "%4")"},
      {"/clusters/c/backups?a=1;b=2", "invalid semicolon separator in query"},
      {"/clusters/c/backups?fuzzy_name=%FF", R"(parsing field "fuzzy_name": "\xff" is not valid UTF-8)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResponse res = Do("GET", kPrefix + c.target);
    EXPECT_EQ(res.result_int(), 400u);
    // The whole body is compared, so an additional detail or a changed key order fails as well.
    // The messages contain quotes and backslashes and must go through JsonQuote first.
    EXPECT_EQ(res.body(), R"({"code":3,"message":)" + JsonQuote(c.message) + R"(,"details":[]})");
    EXPECT_TRUE(recorder_->TakeCalls().empty());
  }
}

// A key repeated many times, or with very long values, gives a short text that names the field.
TEST_F(GatewayTest, TooManyValuesGiveAShortTextNamingTheField) {
  std::string many = "/clusters/c/backups?";
  // Builds "page=1&page=2" and so on up to 10000; the "&" is left out before the first pair.
  for (int i = 0; i < 10000; ++i) many += (i == 0 ? "page=" : "&page=") + std::to_string(i + 1);
  const std::string long_value(5000, 'v');
  // The two bytes of the accented letter are bytes 64 and 65, so a plain cut after 64 would leave
  // half a character and invalid UTF-8 in the reply. The expected text therefore stops after 63
  // bytes.
  const std::string accented = std::string(63, 'a') + "\xc3\xa9" + std::string(100, 'b');  // "é" across the cut
  // Up to three values are listed in full; from the fourth on, the first three are followed by the
  // total. Each value is shown up to 64 bytes and then "...", so 5000 times "v" becomes 64 times
  // "v" and the dots.
  const std::vector<BindCase> cases = {
      {many, R"(too many values for field "page": 1, 2, 3, ... (10000 values))"},
      {"/clusters/c/backups?page=1&page=2&page=3", R"(too many values for field "page": 1, 2, 3)"},
      {"/clusters/c/backups?page=1&page=2&page=3&page=4",
       R"(too many values for field "page": 1, 2, 3, ... (4 values))"},
      {"/clusters/c/backups?page=" + long_value + "&page=2",
       R"(too many values for field "page": )" + std::string(64, 'v') + "..., 2"},
      {"/clusters/c/backups?fuzzy_name=" + accented + "&fuzzy_name=x",
       R"(too many values for field "fuzzy_name": )" + std::string(63, 'a') + "..., x"},
  };
  for (const auto& c : cases) {
    // Shortened because the first target alone runs to more than 100000 characters.
    SCOPED_TRACE(c.target.substr(0, 80));
    HttpResponse res = Do("GET", kPrefix + c.target);
    EXPECT_EQ(res.result_int(), 400u);
    EXPECT_EQ(res.body(), R"({"code":3,"message":)" + JsonQuote(c.message) + R"(,"details":[]})");
    // A fixed limit, whatever the size of the query: the reply must not grow with what the caller
    // sends.
    EXPECT_LT(res.body().size(), 300u);
    EXPECT_TRUE(recorder_->TakeCalls().empty());
  }
}

// Enum fields take numbers as well as names: 1 becomes asc and 6 becomes created_at. In "a+b%2Bc"
// the plus is a space and %2B is a plus, giving "a b+c". The unknown keys "unknown" and "x[y]" are
// skipped without an error.
TEST_F(GatewayTest, QueryBindingAcceptsNamesNumbersAndIgnoresUnknownKeys) {
  HttpResponse res =
      Do("GET", std::string(kPrefix) +
                    "/clusters/c/backups?sort_dir=1&sort_by=6&unknown=1&x[y]=z&fuzzy_name=a+b%2Bc&label_selector=");
  ASSERT_EQ(res.result_int(), 200u) << res.body();
  auto calls = recorder_->TakeCalls();
  ASSERT_EQ(calls.size(), 1u);
  // The debug string lists the fields that are set, so a value bound to a field by mistake would
  // show up here. The empty label_selector leaves no trace.
  EXPECT_EQ(calls[0].request->ShortDebugString(),
            R"(cluster: "c" fuzzy_name: "a b+c" sort_by: created_at sort_dir: asc)");
}

// Covers a body that breaks off, a number where a message belongs, an array at the top level and
// text that is not a number for ttl.
TEST_F(GatewayTest, BodyErrorsAreInvalidArgumentAndNeverReachTheService) {
  for (const std::string body :
       {R"({"backup": {"metadata": )", R"({"backup": 5})", R"([1])", R"({"backup": {"spec": {"ttl": "x"}}})"}) {
    SCOPED_TRACE(body);
    HttpResponse res = Do("POST", std::string(kPrefix) + "/clusters/c/backups", body);
    EXPECT_EQ(res.result_int(), 400u) << res.body();
    // Only the code is checked for the four bodies; the exact text is pinned below for the one
    // that breaks off.
    EXPECT_NE(res.body().find(R"("code":3)"), std::string::npos);
    EXPECT_TRUE(recorder_->TakeCalls().empty());
  }
  EXPECT_EQ(Do("POST", std::string(kPrefix) + "/clusters/c/backups", R"({"backup": {"metadata": )").body(),
            R"({"code":3,"message":"unexpected EOF","details":[]})");
}

TEST_F(GatewayTest, OversizedBodyIsRefusedWith413) {
  // One byte over the limit and made of blanks only, so the size is what decides and not a syntax
  // error in the JSON.
  HttpResponse res =
      Do("POST", std::string(kPrefix) + "/clusters/c/backups", std::string(kMaxRequestBodyBytes + 1, ' '));
  EXPECT_EQ(res.result_int(), 413u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test:
  // code 8, RESOURCE_EXHAUSTED, is fixed and the message text is left open.
  EXPECT_EQ(res.body().rfind(R"({"code":8,)", 0), 0u) << res.body();
  EXPECT_TRUE(recorder_->TakeCalls().empty());
}

// Looks at the same headers twice: once through a served request, to see identity and deadline as
// the service gets them, and once through AnnotateRequest directly, to see the metadata itself.
TEST_F(GatewayTest, HeadersBecomeMetadata) {
  // The Grpc-Metadata- prefix is removed and the rest of the name written in lower case. Names
  // ending in -Bin carry base64: "AAEC" is the bytes 0, 1, 2, and "AQ" is the byte 1 with or
  // without padding. Grpc-Status is dropped despite the prefix, and X-Custom because it has none.
  // Authorization and Accept come out under a grpcgateway- name, Authorization under its plain
  // name as well.
  const Headers headers = {{"Authorization", "Bearer abc"},
                           {"Accept", "application/json"},
                           {"Grpc-Metadata-Trace-Id", "t-9"},
                           {"Grpc-Metadata-Grpc-Status", "0"},
                           {"Grpc-Metadata-Blob-Bin", "AAEC"},
                           {"Grpc-Metadata-Short-Bin", "AQ"},
                           {"Grpc-Metadata-Padded-Bin", "AQ======"},
                           {"X-Custom", "dropped"},
                           {"Host", "api.example"},
                           {"Grpc-Timeout", "30S"}};
  const std::string target = std::string(kPrefix) + "/clusters/c/schedules/s1:pause";
  HttpResponse res = Do("POST", target, "", headers);
  ASSERT_EQ(res.result_int(), 200u) << res.body();
  auto calls = recorder_->TakeCalls();
  ASSERT_EQ(calls.size(), 1u);
  // The call's identity is the first "authorization" of the metadata the headers become.
  EXPECT_EQ(calls[0].authorization, "Bearer abc");
  CallAnnotation annotation;
  ASSERT_THAT(AnnotateRequest(Request("POST", target, "", headers), "10.1.2.3:5555", std::chrono::steady_clock::now(),
                              &annotation),
              IsOk());
  // A multimap keeps repeated keys, which the count of "authorization" below depends on.
  const std::multimap<std::string, std::string> md(annotation.metadata.begin(), annotation.metadata.end());
  auto value = [&](const std::string& k) {
    auto it = md.find(k);
    return it == md.end() ? std::string("<none>") : it->second;
  };
  EXPECT_EQ(value("authorization"), "Bearer abc");
  EXPECT_EQ(md.count("authorization"), 1u);
  EXPECT_EQ(value("grpcgateway-authorization"), "Bearer abc");
  EXPECT_EQ(value("grpcgateway-accept"), "application/json");
  EXPECT_EQ(value("trace-id"), "t-9");
  // The length is given because the value starts with a zero byte; without it the expected string
  // would be empty.
  EXPECT_EQ(value("blob-bin"), std::string("\0\1\2", 3));
  EXPECT_EQ(value("short-bin"), "\x01");
  EXPECT_EQ(value("padded-bin"), "\x01");
  EXPECT_EQ(value("x-custom"), "<none>");
  EXPECT_EQ(value("grpc-status"), "<none>");
  EXPECT_EQ(value("x-forwarded-host"), "api.example");
  EXPECT_EQ(value("x-forwarded-for"), "10.1.2.3");
  // Can only come from the "30S" header, since the context used by Do sets no limit.
  EXPECT_TRUE(calls[0].has_deadline);
}

// A timeout too long to be represented is not an error: the request is served, just without a
// deadline.
TEST_F(GatewayTest, GrpcTimeoutsPastTheNanosecondRangeSetNoDeadline) {
  // 2562048 hours are 9223372800000000000 nanoseconds, just above the int64 maximum of
  // 9223372036854775807; one hour less would still fit.
  for (const char* timeout : {"2562048H", "99999999H", "99999999M"}) {
    SCOPED_TRACE(timeout);
    HttpResponse res = Do("GET", std::string(kPrefix) + "/clusters/c/backups/b", "",
                          {{"Authorization", "Bearer abc"}, {"Grpc-Timeout", timeout}});
    ASSERT_EQ(res.result_int(), 200u) << res.body();
    auto calls = recorder_->TakeCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls[0].has_deadline);
  }
}

// The listed headers take the place of the default ones, so each request carries only the header
// under test.
TEST_F(GatewayTest, BadHeadersAreInvalidArgumentAndNeverReachTheService) {
  // A timeout has at most eight digits, so nine are malformed rather than merely long. The text
  // for an illegal key shows it without prefix and in lower case, while the one for bad base64
  // keeps the full header name as sent. "AQ=" is refused for its single padding character, and
  // "-_-_" because it uses the URL alphabet of base64.
  const std::vector<std::pair<Headers, std::string>> cases = {
      {{{"Grpc-Timeout", "soon"}}, "invalid grpc-timeout: soon"},
      {{{"Grpc-Timeout", "123456789S"}}, "invalid grpc-timeout: 123456789S"},
      {{{"Grpc-Metadata-A b", "x"}}, R"(header key "a b" contains illegal characters not in [0-9a-z-_.])"},
      {{{"Grpc-Metadata-Blob-Bin", "!!"}}, "invalid binary header Grpc-Metadata-Blob-Bin: illegal base64 data"},
      {{{"Grpc-Metadata-Blob-Bin", "AA EC"}}, "invalid binary header Grpc-Metadata-Blob-Bin: illegal base64 data"},
      {{{"Grpc-Metadata-Blob-Bin", "AQ.."}}, "invalid binary header Grpc-Metadata-Blob-Bin: illegal base64 data"},
      {{{"Grpc-Metadata-Blob-Bin", "AQ="}}, "invalid binary header Grpc-Metadata-Blob-Bin: illegal base64 data"},
      {{{"Grpc-Metadata-Blob-Bin", "-_-_"}}, "invalid binary header Grpc-Metadata-Blob-Bin: illegal base64 data"},
      {{{"Authorization", "caf\xc3\xa9"}}, R"(header "authorization" has a value that is not printable ASCII)"},
  };
  for (const auto& [headers, message] : cases) {
    SCOPED_TRACE(message);
    HttpResponse res = Do("GET", std::string(kPrefix) + "/clusters/c/backups/b", "", headers);
    EXPECT_EQ(res.result_int(), 400u);
    EXPECT_EQ(res.body(), R"({"code":3,"message":)" + JsonQuote(message) + R"(,"details":[]})");
    EXPECT_TRUE(recorder_->TakeCalls().empty());
  }
}

// The service's code and message go into the body unchanged, while the HTTP status is derived from
// the code. UNKNOWN becomes 500, for example, and ALREADY_EXISTS becomes 409.
TEST_F(GatewayTest, ServiceErrorsBecomeJsonErrorBodiesWithTheirHttpStatus) {
  const std::vector<std::tuple<grpc::StatusCode, std::string, unsigned>> cases = {
      {grpc::StatusCode::UNAUTHENTICATED, "unauthorized request", 401},
      {grpc::StatusCode::INVALID_ARGUMENT, "bad \"name\"", 400},
      {grpc::StatusCode::UNKNOWN, "vorlan said no", 500},
      {grpc::StatusCode::NOT_FOUND, "backups.velero.io \"b\" not found", 404},
      {grpc::StatusCode::PERMISSION_DENIED, "forbidden", 403},
      {grpc::StatusCode::ALREADY_EXISTS, "exists", 409},
      {grpc::StatusCode::UNAVAILABLE, "down", 503},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, "quota", 429},
  };
  for (const auto& [code, message, http_status] : cases) {
    SCOPED_TRACE(message);
    Reply reply;
    reply.status = grpc::Status(code, message);
    // Replies are keyed by the full gRPC method path, the same form in which calls are recorded.
    // Each round replaces the reply of the one before.
    recorder_->SetReply("/tarnix.io.api.v1alpha1.Backup/GetBackup", reply);
    HttpResponse res = Do("GET", std::string(kPrefix) + "/clusters/c/backups/b");
    EXPECT_EQ(res.result_int(), http_status);
    EXPECT_EQ(res[boost::beast::http::field::content_type], "application/json");
    EXPECT_EQ(res.body(),
              "{\"code\":" + std::to_string(int(code)) + ",\"message\":" + JsonQuote(message) + ",\"details\":[]}");
  }
  // The recorder outlives this test, so the default reply is restored for the tests that follow.
  recorder_->SetReply("/tarnix.io.api.v1alpha1.Backup/GetBackup", Reply{});
}

// Hand-builds the serialized details a service can attach to its status and checks that each one
// is unpacked and written with its type name.
TEST_F(GatewayTest, ErrorDetailsAreWrittenWithTheirTypes) {
  // A google.rpc.Status (code 1, message 2, details 3) with two details packed as Any.
  auto any = [](const google::protobuf::Message& m) {
    google::protobuf::Any a;
    // PackFrom stores the type name behind "type.googleapis.com/", which is where the "@type"
    // values below come from.
    a.PackFrom(m);
    std::string bytes = a.SerializeAsString();
    // 0x1a is the tag of field 3 with wire type 2: 3 * 8 + 2 = 26. The length is written as a
    // single byte, which is a valid varint only below 128; both details used here stay under that,
    // but a longer one would need more length bytes.
    return std::string("\x1a") + static_cast<char>(bytes.size()) + bytes;
  };
  ::tarnix::io::api::types::Pagination page;
  page.set_total(3);
  google::protobuf::Int64Value seven;
  seven.set_value(7);
  Reply reply;
  // Encoded entries of a repeated field can simply be joined. The bytes contain neither code nor
  // message, so the 9 and "no" in the reply come from the grpc::Status itself.
  reply.status = grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "no", any(page) + any(seven));
  recorder_->SetReply("/tarnix.io.api.v1alpha1.Backup/GetBackup", reply);
  HttpResponse res = Do("GET", std::string(kPrefix) + "/clusters/c/backups/b");
  recorder_->SetReply("/tarnix.io.api.v1alpha1.Backup/GetBackup", Reply{});
  EXPECT_EQ(res.result_int(), 400u);
  // Fields at zero are written too, such as "page":0. The wrapper type has its content under
  // "value", and as a 64-bit number it is a string.
  EXPECT_EQ(
      res.body(),
      R"({"code":9,"message":"no","details":[)"
      R"({"@type":"type.googleapis.com/tarnix.io.api.types.Pagination","total":3,"page":0,"pageSize":0,"pages":0},)"
      R"({"@type":"type.googleapis.com/google.protobuf.Int64Value","value":"7"}]})");
}

// Clients can rely on keys being present: scalars appear with their defaults, lists and maps as []
// and {}, and message fields that are not set as null.
TEST_F(GatewayTest, ResponsesWriteEveryFieldWithUnsetMessagesAsNullAndSortedMaps) {
  auto backup = std::make_shared<ve::Backup>();
  backup->mutable_metadata()->set_name("weekly");
  // A 64-bit field, so it is written as the string "1700000000"; the timestamp left unset next to
  // it becomes "0".
  backup->mutable_metadata()->set_creationtimestamp(1700000000);
  (*backup->mutable_metadata()->mutable_labels())["b"] = "2";
  (*backup->mutable_metadata()->mutable_labels())["a"] = "1";
  (*backup->mutable_metadata()->mutable_labels())["velero.io/schedule-name"] = "daily";
  // The labels were inserted as b, a and the schedule name, yet must come out in key order, so
  // that equal messages give equal text.
  Reply reply;
  reply.response = backup;
  recorder_->SetReply("/tarnix.io.api.v1alpha1.Backup/GetBackup", reply);
  HttpResponse res = Do("GET", std::string(kPrefix) + "/clusters/c/backups/weekly");
  ASSERT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res[boost::beast::http::field::content_type], "application/json");
  EXPECT_EQ(
      res.body(),
      R"({"metadata":{"name":"weekly","namespace":"","uid":"","resourceVersion":"","creationTimestamp":"1700000000",)"
      R"("deletionTimestamp":"0","labels":{"a":"1","b":"2","velero.io/schedule-name":"daily"},"annotations":{},)"
      R"("ownerReferences":[],"cluster":"","workspaceAlias":""},"spec":null,"status":null})");
  recorder_->SetReply("/tarnix.io.api.v1alpha1.Backup/GetBackup", Reply{});

  // Covers the exception to writing defaults: "error" is missing for "prod", where it was not set,
  // while "veleroInstalled" and "running" appear as false.
  auto clusters = std::make_shared<tc::ListTarnixClustersResponse>();
  clusters->add_items()->set_cluster_name("prod");
  auto* dev = clusters->add_items();
  dev->set_cluster_name("dev");
  dev->set_error("no velero");
  reply.response = clusters;
  recorder_->SetReply("/tarnix.io.api.v1alpha1.Kubernetes/ListTarnixClusters", reply);
  res = Do("GET", std::string(kPrefix) + "/tarnixclusters");
  EXPECT_EQ(res.body(), R"({"items":[{"clusterName":"prod","veleroInstalled":false,"running":false},)"
                        R"({"clusterName":"dev","veleroInstalled":false,"running":false,"error":"no velero"}]})");

  // No reply was set for this method, so the service's empty response is written as "{}".
  res = Do("DELETE", std::string(kPrefix) + "/clusters/c/backups/weekly");
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(), "{}");
}

// Sends 8 * 40 = 320 requests through the shared mux and checks afterwards that no request picked
// up values belonging to another.
TEST_F(GatewayTest, ConcurrentRequestsEachGetTheirOwnBinding) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it while the thread runs. failures may be
    // captured by reference, as the threads are joined before it goes out of scope.
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string name = "b" + std::to_string(t) + "-" + std::to_string(i);
        HttpResponse res =
            Do("GET", std::string(kPrefix) + "/clusters/c" + std::to_string(t) + "/backups?fuzzy_name=" + name);
        // Threads only count; the expectation is evaluated after the join, on the main thread.
        if (res.result_int() != 200) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<std::string> seen;
  for (const auto& call : recorder_->TakeCalls()) {
    // Only ListBackups was called, so the cast fits each recorded request. Thread 3 sends cluster
    // "c3" and names like "b3-17": one character from position 1 of the name gives "3", which must
    // equal the cluster without its "c".
    const auto& req = static_cast<const ve::ListBackupsRequest&>(*call.request);
    // The cluster from the path and the name from the query belong to the same request.
    EXPECT_EQ(req.fuzzy_name().substr(1, req.cluster().size() - 1), req.cluster().substr(1)) << req.ShortDebugString();
    seen.insert(req.fuzzy_name());
  }
  // The names are unique, so fewer than 320 in the set means that a request was lost or arrived
  // with another one's name.
  EXPECT_EQ(seen.size(), size_t(kThreads * kPerThread));
}

// Uses a root context and mux of its own, because cancelling the shared ones would make the
// suite's other tests fail.
TEST_F(GatewayTest, CallsFailOnceTheRootContextIsCancelled) {
  contextutil::RootContext root;
  ServeMux::Builder routes;
  ASSERT_THAT(RegisterServiceHandlerInProcess("tarnix.io.api.v1alpha1.Backup", root, routes, recorder_->NewTarget()),
              IsOk());
  std::shared_ptr<const ServeMux> mux = std::move(routes).Build();
  // Built by hand, since Do always serves through the shared mux.
  HttpRequest req;
  req.method(boost::beast::http::verb::get);
  req.target(std::string(kPrefix) + "/clusters/c/backups/b");
  req.set(boost::beast::http::field::authorization, "Bearer t");
  HttpResponse res;
  // Shows that the route works before the cancellation, so the later failure can only be due to
  // that.
  mux->ServeHTTP(contextutil::Context(), req, res);
  EXPECT_EQ(res.result_int(), 200u);
  EXPECT_EQ(recorder_->TakeCalls().size(), 1u);
  root.Cancel();
  // The same request and response objects are used again; status and body must be replaced, not
  // left over from the first answer.
  mux->ServeHTTP(contextutil::Context(), req, res);
  EXPECT_TRUE(recorder_->TakeCalls().empty());
  // Code 1 is CANCELLED, which is answered with the status 499.
  EXPECT_EQ(res.result_int(), 499u);
  EXPECT_EQ(res.body(), R"({"code":1,"message":"grpc: the client connection is closing","details":[]})");
}

// Needs neither the recorder nor the shared mux, hence a plain TEST. Registration has to fail as a
// whole, because a partly registered service would answer some of its routes and not others.
TEST(GatewayRegistrationTest, AMethodThisProcessDoesNotServeIsAnErrorAndRegistersNothing) {
  contextutil::RootContext root;
  ServeMux::Builder routes;
  // An empty Invoker for a method name means that the process has no handler for it.
  auto none = std::make_shared<LocalTarget>([](const std::string&) { return Invoker(); });
  // Registration stops at the first method without a handler and names it.
  EXPECT_THAT(RegisterServiceHandlerInProcess("tarnix.io.api.v1alpha1.Kubernetes", root, routes, none),
              StatusIs(grpc::StatusCode::INTERNAL,
                       "tarnix.io.api.v1alpha1.Kubernetes.ListNamespacesSummary is not served by this process"));
  EXPECT_THAT(
      RegisterServiceHandlerInProcess("tarnix.io.api.v1alpha1.Nothing", root, routes, none),
      StatusIs(grpc::StatusCode::INTERNAL, "service tarnix.io.api.v1alpha1.Nothing is not linked into this program"));
  // Checked after both failures on the same builder. Kubernetes has GET routes, so one that was
  // added before the error would be visible here.
  EXPECT_TRUE(std::move(routes).Build()->Routes("GET").empty());
}

}  // namespace
}  // namespace tarnix::gateway
