// End-to-end tests of the backup and restore handlers against the vorlan, ingress and S3 stand-ins.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "testsupport/bff/backup_restore_stage.h"
#include "testsupport/hung_listener.h"
#include "testsupport/status_matchers.h"

namespace tarnix::bff {
namespace {

using ::tarnix::testing::IsOk;
using ::tarnix::testing::StatusIs;

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::bff::Base64;
using testsupport::bff::HttpGet;
using testsupport::bff::HttpResult;
using testsupport::bff::kCluster;
using testsupport::bff::Stage;
using testsupport::bff::StorageLocation;
using testsupport::bff::VeleroBackup;
using testsupport::bff::VeleroRestore;

namespace tarnixv1 = ::tarnix::io::api::velero::v1alpha1;

std::string LogKey(const std::string& backup) { return "backups/" + backup + "/" + backup + "-logs.gz"; }

// ---- a tiny HTTP endpoint for the redirect probe ----------------------------------------------------

// Listens on 127.0.0.1 (ephemeral port). With a `location`, every connection gets one
// "302 Found" with that Location; without, connections are never answered (the probe times out).
class ProbeTarget {
 public:
  // Sets up the listening socket in the constructor, so url() is usable as soon as the object
  // exists. Throws if binding or listening fails. Without a location no thread is started: the
  // kernel still completes connections into the listen backlog, so a client connects and then
  // waits for a reply that never comes.
  explicit ProbeTarget(std::string location) : location_(std::move(location)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, which asks the kernel to pick a free one.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd_, 16) != 0) {
      throw std::runtime_error("probe target: cannot listen");
    }
    socklen_t len = sizeof(a);
    // Reads back the port the kernel chose; it comes in network byte order, hence ntohs below.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because serve() reads fd_ and location_ from the new thread.
    if (!location_.empty()) thread_ = std::thread([this] { serve(); });
  }
  // Stops the serving thread before the socket goes away. The order matters: set the flag, shut
  // the socket down to wake a blocked accept(), join, and close last, so the thread cannot use a
  // descriptor number that has been closed and handed out again.
  ~ProbeTarget() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    // Not joinable when the location was empty, since no thread was started then.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int answered() const { return answered_; }

 private:
  // Runs on thread_ and handles one connection at a time: read, reply, close, count. It ends when
  // accept() fails, which is what the destructor's shutdown brings about, or when stop_ is seen
  // between two connections.
  void serve() {
    while (!stop_) {
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      // The request is read though its content is ignored: closing a socket that still has unread
      // input can reset the connection and lose the reply.
      char buf[4096];
      (void)::recv(conn, buf, sizeof(buf), 0);
      // The zero length and "Connection: close" tell the client that the reply is complete without
      // a body.
      const std::string reply =
          "HTTP/1.1 302 Found\r\nLocation: " + location_ + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(conn);
      ++answered_;
    }
  }

  std::string location_;
  int fd_ = -1;
  int port_ = 0;
  // Both atomics are shared between the test's thread and serve(): stop_ is written by the
  // destructor, answered_ by the serving thread.
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

// ---- backups ------------------------------------------------------------------------------------

class BackupLinks : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so stored objects, credentials and recorded
  // calls do not carry over from one test to the next.
  Stage stage_;

  // Fetches one backup through the handler. Without a `status` argument the call is expected to
  // succeed, and a failure is recorded without stopping the test; a test that wants an error
  // passes `status` and checks it itself.
  tarnixv1::Backup Get(const std::string& name, grpc::Status* status = nullptr) {
    tarnixv1::GetBackupRequest req;
    req.set_cluster(kCluster);
    req.set_name(name);
    tarnixv1::Backup res;
    // The temporary from Stage::Call() lives until the end of this full expression, so the context
    // stays valid for the whole call.
    grpc::Status s = stage_.backups().GetBackup(Stage::Call().get(), req, &res);
    if (status != nullptr)
      *status = s;
    else
      EXPECT_THAT(s, IsOk());
    return res;
  }
};

TEST_F(BackupLinks, PresignedLogLinkReturnsTheObject) {
  stage_.StartS3({{"bucket-a", LogKey("b1"), "log of b1"}});
  testsupport::bff::PutVeleroCredentials(stage_.store(), kCluster);
  stage_.Put(StorageLocation("loc-a", "bucket-a", stage_.S3Endpoint()));
  stage_.Put(VeleroBackup("b1", "loc-a"));

  ::testing::internal::CaptureStderr();
  tarnixv1::Backup backup = Get("b1");
  // Ends the capture right after the handler call, so the text holds what was logged while the
  // link was made and nothing from the fetches below.
  const std::string logs = ::testing::internal::GetCapturedStderr();

  const std::string& url = backup.status().log_url();
  // Path-style addressing: the bucket is the first path segment after the endpoint, and the "?"
  // starts the signed query.
  EXPECT_THAT(url, StartsWith(stage_.S3Endpoint() + "/bucket-a/backups/b1/b1-logs.gz?"));
  // The lifetime is in seconds: 86400 is 24 hours.
  EXPECT_THAT(url, HasSubstr("X-Amz-Expires=86400"));
  EXPECT_THAT(url, HasSubstr("X-Amz-Signature="));
  HttpResult fetched = HttpGet(url);
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, "log of b1");
  // A tampered link is refused, so the signature above is what the store checked.
  EXPECT_EQ(HttpGet(url + "0").status, 403);

  // Only the signed URL leaves the server: the secret is neither in the answer nor in the log.
  EXPECT_THAT(backup.DebugString(), Not(HasSubstr(testsupport::bff::kSecretKey)));
  EXPECT_THAT(logs, Not(HasSubstr(testsupport::bff::kSecretKey)));
}

TEST_F(BackupLinks, VirtualHostedAddressingWhenPathStyleIsOff) {
  stage_.StartS3({{"bucket-a", LogKey("b1"), "log of b1"}});
  testsupport::bff::PutVeleroCredentials(stage_.store(), kCluster);
  // "localhost" so that "<bucket>.localhost" reaches the store.
  std::string s3Url = stage_.S3Endpoint();
  s3Url.replace(s3Url.find("127.0.0.1"), 9, "localhost");
  // The last argument "false" turns path style off for this location.
  stage_.Put(StorageLocation("loc-a", "bucket-a", s3Url, "false"));
  stage_.Put(VeleroBackup("b1", "loc-a"));

  const std::string url = Get("b1").status().log_url();
  // The bucket has moved from the path into the host name.
  EXPECT_THAT(url, StartsWith("http://bucket-a.localhost:"));
  HttpResult fetched = HttpGet(url);
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, "log of b1");
}

// The store holds a log, but another backup's. The call still succeeds and returns the status; the
// link alone is empty, and the download address used without credentials does not take its place.
TEST_F(BackupLinks, MissingObjectGivesNoLink) {
  stage_.StartS3({{"bucket-a", LogKey("other"), "x"}});
  testsupport::bff::PutVeleroCredentials(stage_.store(), kCluster);
  stage_.Put(StorageLocation("loc-a", "bucket-a", stage_.S3Endpoint()));
  stage_.Put(VeleroBackup("b1", "loc-a"));

  tarnixv1::Backup backup = Get("b1");
  // Checked first because log_url() on an absent status also reads as "", which would let the next
  // line pass for the wrong reason.
  ASSERT_TRUE(backup.has_status());
  EXPECT_EQ(backup.status().log_url(), "");
}

// The object exists and just the secret differs from the store's, so the handler must hold back a
// link that the store would refuse. Get() also checks that the call itself still succeeds.
TEST_F(BackupLinks, WrongSecretGivesNoLink) {
  stage_.StartS3({{"bucket-a", LogKey("b1"), "log of b1"}});
  testsupport::bff::PutVeleroCredentials(stage_.store(), kCluster, testsupport::bff::kAccessKey, "not-the-secret");
  stage_.Put(StorageLocation("loc-a", "bucket-a", stage_.S3Endpoint()));
  stage_.Put(VeleroBackup("b1", "loc-a"));

  EXPECT_EQ(Get("b1").status().log_url(), "");
}

TEST_F(BackupLinks, NoCredentialsGiveTheDownloadAddress) {
  // No Velero deployment or secret in the cluster: no S3 client, so the fallback address.
  stage_.Put(StorageLocation("loc-a", "bucket-a", "http://127.0.0.1:1"));
  stage_.Put(VeleroBackup("b1", "loc-a"));

  // The configured address is kept as the base, and the object key travels Base64-encoded in the
  // `prefix` parameter.
  EXPECT_EQ(Get("b1").status().log_url(),
            "http://127.0.0.1:1/api/v1/buckets/bucket-a/objects/download?prefix=" + Base64(LogKey("b1")));
}

// Three separate reasons for having no link: no location label, no phase and therefore no status
// in the answer, and a label that names a location which is not stored. None of them makes the
// call fail.
TEST_F(BackupLinks, NoLinkWithoutLocationLabelOrStatus) {
  stage_.Put(StorageLocation("loc-a", "bucket-a", "http://127.0.0.1:1"));
  stage_.Put(VeleroBackup("unlabelled", ""));
  stage_.Put(VeleroBackup("new", "loc-a", /*phase=*/""));
  stage_.Put(VeleroBackup("lost", "no-such-location"));

  tarnixv1::Backup unlabelled = Get("unlabelled");
  ASSERT_TRUE(unlabelled.has_status());
  EXPECT_EQ(unlabelled.status().log_url(), "");
  // With an empty phase the answer carries no status message at all, rather than a status with an
  // empty link.
  EXPECT_FALSE(Get("new").has_status());
  EXPECT_EQ(Get("lost").status().log_url(), "");
}

// No credentials are stored, so the handler falls back to the download address. The probe's
// Location header replaces the configured base, while the path and the prefix stay the same.
TEST_F(BackupLinks, RedirectProbeTakesTheLocationForTheAddress) {
  ProbeTarget console("http://console.example:9001");
  stage_.Put(StorageLocation("loc-a", "bucket-a", console.url()));
  stage_.Put(VeleroBackup("b1", "loc-a"));

  EXPECT_EQ(Get("b1").status().log_url(),
            "http://console.example:9001/api/v1/buckets/bucket-a/objects/download?prefix=" + Base64(LogKey("b1")));
  // One answered connection: the address was probed once for this request.
  EXPECT_EQ(console.answered(), 1);
}

// A probe that times out is not an error: Get() still expects success, and the link is built on
// the address from the storage location.
TEST_F(BackupLinks, RedirectProbeThatGetsNoAnswerKeepsTheConfiguredAddress) {
  ProbeTarget silent("");  // accepts connections, never answers: the probe gives up after 3 s
  stage_.Put(StorageLocation("loc-a", "bucket-a", silent.url()));
  stage_.Put(VeleroBackup("b1", "loc-a"));

  EXPECT_EQ(Get("b1").status().log_url(),
            silent.url() + "/api/v1/buckets/bucket-a/objects/download?prefix=" + Base64(LogKey("b1")));
}

TEST_F(BackupLinks, ListLinksEachBackupIntoItsOwnLocation) {
  stage_.StartS3({{"bucket-a", LogKey("a1"), "a1"},
                  {"bucket-a", LogKey("a2"), "a2"},
                  {"bucket-b", LogKey("b1"), "b1"},
                  {"bucket-b", LogKey("b2"), "b2"}});
  testsupport::bff::PutVeleroCredentials(stage_.store(), kCluster);
  stage_.Put(StorageLocation("loc-a", "bucket-a", stage_.S3Endpoint()));
  stage_.Put(StorageLocation("loc-b", "bucket-b", stage_.S3Endpoint()));
  // Sorted by name: a0 (no label) first, then a1, a2 (loc-a) and b1, b2 (loc-b).
  stage_.Put(VeleroBackup("a0", ""));
  stage_.Put(VeleroBackup("a1", "loc-a"));
  stage_.Put(VeleroBackup("a2", "loc-a"));
  stage_.Put(VeleroBackup("b1", "loc-b"));
  stage_.Put(VeleroBackup("b2", "loc-b"));
  // Drops what was recorded so far, so the call checks at the end see this list request alone.
  stage_.vorlan().ClearCalls();

  tarnixv1::ListBackupsRequest req;
  req.set_cluster(kCluster);
  req.set_sort_by(::tarnix::io::api::types::field_name);
  req.set_sort_dir(::tarnix::io::api::types::asc);
  // A marker that must not turn up in the request to vorlan; the last check of this test looks for
  // it.
  req.set_label_selector("ignored=yes");
  tarnixv1::ListBackupsResponse res;
  grpc::Status s = stage_.backups().ListBackups(Stage::Call().get(), req, &res);
  ASSERT_THAT(s, IsOk());

  ASSERT_EQ(res.items_size(), 5);
  std::map<std::string, std::string> links;
  // Keyed by name, so the link checks do not depend on the order of the items.
  for (const auto& item : res.items()) links[item.metadata().name()] = item.status().log_url();
  EXPECT_EQ(links["a0"], "");
  for (const char* name : {"a1", "a2", "b1", "b2"}) {
    // The first letter of the name tells the bucket: "a1" belongs in bucket-a, "b1" in bucket-b.
    const std::string bucket = name[0] == 'a' ? "bucket-a" : "bucket-b";
    EXPECT_THAT(links[name], StartsWith(stage_.S3Endpoint() + "/" + bucket + "/" + LogKey(name) + "?")) << name;
    HttpResult fetched = HttpGet(links[name]);
    EXPECT_EQ(fetched.status, 200) << name;
    EXPECT_EQ(fetched.body, name);
  }
  // The request sets neither page nor page size, so these are the defaults: page 1 with 10 items,
  // which holds all 5 backups.
  EXPECT_EQ(res.pagination().page(), 1);
  EXPECT_EQ(res.pagination().page_size(), 10);
  EXPECT_EQ(res.pagination().total(), 5);
  EXPECT_EQ(res.pagination().pages(), 1);

  // Each location is read once per request, and the label selector is not passed on.
  int locationReads = 0;
  for (const auto& call : stage_.vorlan().Calls()) {
    // The caller's token must go along with every call the handler makes to vorlan.
    EXPECT_EQ(call.Authorization(), testsupport::bff::kToken) << call.method;
    if (call.method == "GetCustomResourceJSON") ++locationReads;
  }
  // Four backups have a location but they share two, so two reads are expected and not four. The
  // unlabelled a0 adds none.
  EXPECT_EQ(locationReads, 2);
  auto lists = stage_.vorlan().CallsOf("ListCustomResources");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_THAT(lists[0].request->DebugString(), Not(HasSubstr("ignored")));
}

TEST_F(BackupLinks, PageLinksStayWithTheirItemsWhenHeadsFinishOutOfOrder) {
  // Every HEAD waits a random 0-40 ms, so they finish in any order.
  std::vector<testsupport::S3Object> objects;
  constexpr int kBackups = 40;
  // Two digits keep the order by name equal to the order by index; unpadded, "b10" would sort
  // before "b2" and items(i) would no longer be name(i).
  auto name = [](int i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "b%02d", i);
    return std::string(buf);
  };
  // Even numbers go to bucket-a and odd ones to bucket-b. Missing logs fall in both: 0 is missing
  // from bucket-a, 3 from bucket-b.
  auto bucket = [](int i) { return i % 2 == 0 ? std::string("bucket-a") : std::string("bucket-b"); };
  // Every third backup's log is missing: its HEAD fails and it alone gets no link.
  for (int i = 0; i < kBackups; ++i) {
    if (i % 3 != 0) objects.push_back({bucket(i), LogKey(name(i)), name(i)});
  }
  stage_.StartS3(objects, testsupport::S3ServerTiming{0, 40});
  testsupport::bff::PutVeleroCredentials(stage_.store(), kCluster);
  stage_.Put(StorageLocation("loc-a", "bucket-a", stage_.S3Endpoint()));
  stage_.Put(StorageLocation("loc-b", "bucket-b", stage_.S3Endpoint()));
  for (int i = 0; i < kBackups; ++i) stage_.Put(VeleroBackup(name(i), i % 2 == 0 ? "loc-a" : "loc-b"));

  tarnixv1::ListBackupsRequest req;
  req.set_cluster(kCluster);
  // Puts all 40 backups on one page, so that their HEADs overlap; the default page would hold 10.
  req.set_page_size(kBackups);
  req.set_sort_by(::tarnix::io::api::types::field_name);
  req.set_sort_dir(::tarnix::io::api::types::asc);
  tarnixv1::ListBackupsResponse res;
  grpc::Status s = stage_.backups().ListBackups(Stage::Call().get(), req, &res);
  ASSERT_THAT(s, IsOk());
  ASSERT_EQ(res.items_size(), kBackups);
  for (int i = 0; i < kBackups; ++i) {
    SCOPED_TRACE(name(i));
    const auto& item = res.items(i);
    EXPECT_EQ(item.metadata().name(), name(i));
    // Indexes 0, 3, up to 39 have no log, which makes 14 empty links among 40. A link given out by
    // order of completion would land on a wrong name or in one of these gaps.
    if (i % 3 == 0) {
      EXPECT_EQ(item.status().log_url(), "");
    } else {
      EXPECT_THAT(item.status().log_url(),
                  StartsWith(stage_.S3Endpoint() + "/" + bucket(i) + "/" + LogKey(name(i)) + "?"));
    }
  }
  // Spot-check that the links are good ones.
  for (int i : {1, 2, 38}) {
    // None of 1, 2 and 38 is a multiple of 3, so each has a stored log, and its body is the
    // backup's own name. Number 1 covers bucket-b, the other two bucket-a.
    HttpResult fetched = HttpGet(res.items(i).status().log_url());
    EXPECT_EQ(fetched.status, 200);
    EXPECT_EQ(fetched.body, name(i));
  }
}

TEST_F(BackupLinks, AStorageAddressOnAnotherProtocolGetsNoLinkAndNoRequest) {
  testsupport::HungListener listener;  // would see any connection made to it
  const std::string port = std::to_string(listener.port());
  testsupport::bff::PutVeleroCredentials(stage_.store(), kCluster);
  // The addresses with a port point at the listener, so a connection attempt would be counted. The
  // file addresses connect to nothing, so for them the empty link is the check. The upper-case one
  // is there because URL schemes are case-insensitive.
  const std::string addresses[] = {
      "file:///etc/passwd",      "gopher://127.0.0.1:" + port + "/1", "dict://127.0.0.1:" + port + "/d",
      "ftp://127.0.0.1:" + port, "telnet://127.0.0.1:" + port,        "FILE:///etc/hostname",
  };
  int i = 0;
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    const std::string location = "loc-" + std::to_string(i);
    // The increment comes after the location name is built, so location and backup share a number.
    // Fresh names in each round keep the pairs apart.
    const std::string backup = "b-" + std::to_string(i++);
    stage_.Put(StorageLocation(location, "bucket-a", address));
    stage_.Put(VeleroBackup(backup, location));
    tarnixv1::Backup got = Get(backup);
    EXPECT_TRUE(got.has_status());
    EXPECT_EQ(got.status().log_url(), "");
  }
  // Checked after the loop, so it covers all the addresses at once.
  EXPECT_EQ(listener.Accepted(), 0);
}

// An S3 that accepts and never answers: the HEADs of a page share one S3 limit, so the page costs
// one limit however many items it has, and its items come without links.
TEST(BackupLinksWithAHungS3, APageCostsOneS3Limit) {
  // The limits are passed to the Stage constructor, so they must be set first. That is why this is
  // a plain TEST with a local Stage and not one on the fixture, whose Stage takes the defaults.
  engine::Timeouts timeouts;
  timeouts.s3.total = std::chrono::seconds(3);
  timeouts.redirect_probe.connect = timeouts.redirect_probe.total = std::chrono::milliseconds(500);
  Stage stage(timeouts);
  testsupport::HungListener s3;
  testsupport::bff::PutVeleroCredentials(stage.store(), kCluster);
  stage.Put(StorageLocation("loc-a", "bucket-a", "http://" + s3.address()));
  constexpr int kBackups = 40;
  for (int i = 0; i < kBackups; ++i) stage.Put(VeleroBackup("b" + std::to_string(i), "loc-a"));

  tarnixv1::ListBackupsRequest req;
  req.set_cluster(kCluster);
  req.set_page_size(kBackups);
  tarnixv1::ListBackupsResponse res;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_THAT(stage.backups().ListBackups(Stage::Call().get(), req, &res), IsOk());
  // The bound below comes to 0.5 + 3 + 3 = 6.5 s. With a limit for each HEAD, 40 of them at 16 at
  // once need three rounds of 3 s, so 9 s, which the bound still tells apart.
  const auto took = std::chrono::steady_clock::now() - start;
  // The redirect probe's limit, one S3 limit for all the HEADs, and seconds for a loaded machine;
  // HEADs with a limit each would take three S3 limits (40 of them, 16 at once).
  EXPECT_LE(took, timeouts.redirect_probe.total + timeouts.s3.total + std::chrono::seconds(3));
  ASSERT_EQ(res.items_size(), kBackups);
  for (const auto& item : res.items()) EXPECT_EQ(item.status().log_url(), "") << item.metadata().name();
  // A single connection could be the redirect probe alone; more than one shows that HEADs did
  // reach the hung store.
  EXPECT_GT(s3.Accepted(), 1);
}

TEST_F(BackupLinks, ListByScheduleAndPage) {
  for (int i = 0; i < 5; ++i) {
    nlohmann::json b = VeleroBackup("s" + std::to_string(i), "");
    // Replaces the whole label map. The double braces matter: one key and value in single braces
    // would become a two-element JSON array instead of an object.
    b["metadata"]["labels"] = {{"velero.io/schedule-name", "daily"}};
    stage_.Put(b);
  }
  // Has no schedule label, so it must be left out of the items and of the total.
  stage_.Put(VeleroBackup("manual", ""));

  tarnixv1::ListBackupsRequest req;
  req.set_cluster(kCluster);
  req.set_schedule_name("daily");
  // Pages count from 1. With two items a page, s0 and s1 fill page 1, so page 2 holds s2 and s3.
  req.set_page(2);
  req.set_page_size(2);
  req.set_sort_by(::tarnix::io::api::types::field_name);
  req.set_sort_dir(::tarnix::io::api::types::asc);
  tarnixv1::ListBackupsResponse res;
  grpc::Status s = stage_.backups().ListBackups(Stage::Call().get(), req, &res);
  ASSERT_THAT(s, IsOk());
  ASSERT_EQ(res.items_size(), 2);
  EXPECT_EQ(res.items(0).metadata().name(), "s2");
  EXPECT_EQ(res.items(1).metadata().name(), "s3");
  EXPECT_EQ(res.pagination().page(), 2);
  EXPECT_EQ(res.pagination().page_size(), 2);
  EXPECT_EQ(res.pagination().total(), 5);
  // Five matches at two a page round up to three pages, the last one holding s4 alone.
  EXPECT_EQ(res.pagination().pages(), 3);
}

TEST_F(BackupLinks, ErrorsOfVorlanPassThrough) {
  tarnixv1::Backup res;
  grpc::Status status;
  // Passing `status` turns off the success check inside Get().
  res = Get("absent", &status);
  EXPECT_THAT(status, StatusIs(grpc::StatusCode::NOT_FOUND));

  // Both the code and the message set here must reach the caller unchanged.
  stage_.vorlan().InjectError("ListCustomResources", grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no"));
  tarnixv1::ListBackupsRequest req;
  req.set_cluster(kCluster);
  tarnixv1::ListBackupsResponse list;
  grpc::Status s = stage_.backups().ListBackups(Stage::Call().get(), req, &list);
  EXPECT_THAT(s, StatusIs(grpc::StatusCode::PERMISSION_DENIED, "no"));

  // A bare context, without what Stage::Call() sets up, is refused as unauthenticated.
  grpc::ClientContext anonymous;
  s = stage_.backups().ListBackups(&anonymous, req, &list);
  EXPECT_THAT(s, StatusIs(grpc::StatusCode::UNAUTHENTICATED));
}

// ---- writes -------------------------------------------------------------------------------------

TEST_F(BackupLinks, CreateUpdateDelete) {
  // Create: a body without metadata is refused; one without spec creates an empty backup.
  tarnixv1::CreateBackupRequest create;
  create.set_cluster(kCluster);
  // Setting the spec makes the backup itself present, so the metadata is the one thing missing.
  create.mutable_backup()->mutable_spec()->add_included_namespaces("app");
  tarnixv1::Backup created;
  grpc::Status s = stage_.backups().CreateBackup(Stage::Call().get(), create, &created);
  EXPECT_THAT(s, StatusIs(grpc::StatusCode::INVALID_ARGUMENT, "copy from is invalid"));

  create.mutable_backup()->mutable_metadata()->set_name("made");
  create.mutable_backup()->mutable_metadata()->mutable_labels()->insert({"team", "a"});
  // The stored spec is expected to leave this key out altogether, not to hold it as false.
  create.mutable_backup()->mutable_spec()->set_include_cluster_resources(false);
  s = stage_.backups().CreateBackup(Stage::Call().get(), create, &created);
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(created.metadata().name(), "made");
  EXPECT_EQ(created.status().log_url(), "");
  auto stored = stage_.store().Get(kCluster, *stage_.store().FindType("velero.io", "v1", "backups"), "velero", "made");
  ASSERT_THAT(stored, IsOk());
  EXPECT_EQ((*stored)["spec"]["includedNamespaces"], nlohmann::json::array({"app"}));
  EXPECT_FALSE((*stored)["spec"].contains("includeClusterResources"));

  // Velero fills in the status meanwhile; an update keeps what the API does not carry. A path that
  // names another backup than the body is refused; a body without a name takes the path's.
  nlohmann::json withStatus = *stored;
  // Written straight into the store, past the handlers. The status and the timeout stand for data
  // that a plain overwrite from the API message would lose.
  withStatus["status"] = {{"phase", "Completed"}, {"formatVersion", "1.1.0"}};
  withStatus["spec"]["csiSnapshotTimeout"] = "10m0s";
  stage_.Put(withStatus);
  tarnixv1::UpdateBackupRequest update;
  update.set_cluster(kCluster);
  update.set_name("path-name");
  *update.mutable_backup() = created;
  // The version in `created` dates from before the Put above, so it is blanked instead of being
  // sent as the current one.
  update.mutable_backup()->mutable_metadata()->set_resourceversion("");
  update.mutable_backup()->mutable_spec()->add_included_namespaces("db");
  update.mutable_backup()->mutable_metadata()->mutable_labels()->insert({"tier", "gold"});
  {
    tarnixv1::Backup refused;
    s = stage_.backups().UpdateBackup(Stage::Call().get(), update, &refused);
    EXPECT_THAT(s, StatusIs(grpc::StatusCode::INVALID_ARGUMENT));
    // The mismatch must be caught before anything is sent to vorlan, not after a write.
    EXPECT_EQ(stage_.vorlan().CallsOf("UpdateCustomResource").size(), 0u);
  }
  update.set_name("made");
  // Now the body has no name, so "made" can come from the request's own name field alone.
  update.mutable_backup()->mutable_metadata()->clear_name();
  tarnixv1::Backup updated;
  s = stage_.backups().UpdateBackup(Stage::Call().get(), update, &updated);
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(updated.metadata().name(), "made");
  EXPECT_EQ(updated.metadata().labels().at("tier"), "gold");
  stored = stage_.store().Get(kCluster, *stage_.store().FindType("velero.io", "v1", "backups"), "velero", "made");
  ASSERT_THAT(stored, IsOk());
  // "app" came along in the copy of the created backup and "db" was added to it, so the list in
  // the store must hold both, in that order.
  EXPECT_EQ((*stored)["spec"]["includedNamespaces"], nlohmann::json::array({"app", "db"}));
  // This and the phase below were put in behind the API's back; finding them again shows that the
  // update merged into the stored object.
  EXPECT_EQ((*stored)["spec"]["csiSnapshotTimeout"], "10m0s");
  EXPECT_EQ((*stored)["status"]["phase"], "Completed");

  // Delete asks Velero through a DeleteBackupRequest for the backup.
  tarnixv1::DeleteBackupRequest del;
  del.set_cluster(kCluster);
  del.set_name("made");
  google::protobuf::Empty empty;
  s = stage_.backups().DeleteBackup(Stage::Call().get(), del, &empty);
  ASSERT_THAT(s, IsOk());
  auto requests =
      stage_.store().List(kCluster, *stage_.store().FindType("velero.io", "v1", "deletebackuprequests"), "velero");
  ASSERT_THAT(requests, IsOk());
  ASSERT_EQ(requests->size(), 1u);
  // The deletion is an object in the store that names the backup.
  EXPECT_EQ((*requests)[0]["spec"]["backupName"], "made");

  // A backup that does not exist is reported to the caller as such.
  del.set_name("absent");
  s = stage_.backups().DeleteBackup(Stage::Call().get(), del, &empty);
  EXPECT_THAT(s, StatusIs(grpc::StatusCode::NOT_FOUND));
}

// ---- restores -----------------------------------------------------------------------------------

class RestoreLinks : public ::testing::Test {
 protected:
  Stage stage_;
};

// The key of one of a restore's two files: "r1" with "logs" gives
// "restores/r1/restore-r1-logs.gz", and `what` is "results" for the other.
std::string RestoreKey(const std::string& restore, const char* what) {
  return "restores/" + restore + "/restore-" + restore + "-" + what + ".gz";
}

// A restore has no location of its own: the handler goes from the restore to its backup, and from
// there to the location and bucket. So r2 leads through bb and loc-b to bucket-b.
TEST_F(RestoreLinks, LogAndResultsLinks) {
  stage_.StartS3({{"bucket-a", RestoreKey("r1", "logs"), "r1 log"},
                  {"bucket-a", RestoreKey("r1", "results"), "r1 results"},
                  {"bucket-b", RestoreKey("r2", "logs"), "r2 log"},
                  {"bucket-b", RestoreKey("r2", "results"), "r2 results"},
                  {"bucket-a", RestoreKey("r4", "logs"), "r4 log"}});
  testsupport::bff::PutVeleroCredentials(stage_.store(), kCluster);
  stage_.Put(StorageLocation("loc-a", "bucket-a", stage_.S3Endpoint()));
  stage_.Put(StorageLocation("loc-b", "bucket-b", stage_.S3Endpoint()));
  stage_.Put(VeleroBackup("ba", "loc-a"));
  stage_.Put(VeleroBackup("bb", "loc-b"));
  stage_.Put(VeleroRestore("r1", "ba"));
  stage_.Put(VeleroRestore("r2", "bb"));
  stage_.Put(VeleroRestore("r3", "gone"));  // its backup no longer exists
  stage_.Put(VeleroRestore("r4", "ba"));    // results not uploaded

  tarnixv1::GetRestoreRequest get;
  get.set_cluster(kCluster);
  get.set_name("r1");
  tarnixv1::Restore restore;
  grpc::Status s = stage_.restores().GetRestore(Stage::Call().get(), get, &restore);
  ASSERT_THAT(s, IsOk());
  // Fetching through the links proves more than comparing their text: the signature has to hold
  // and the right object has to come back.
  EXPECT_EQ(HttpGet(restore.status().log_url()).body, "r1 log");
  EXPECT_EQ(HttpGet(restore.status().results_url()).body, "r1 results");

  tarnixv1::ListRestoresRequest req;
  req.set_cluster(kCluster);
  req.set_sort_by(::tarnix::io::api::types::field_name);
  req.set_sort_dir(::tarnix::io::api::types::asc);
  tarnixv1::ListRestoresResponse res;
  s = stage_.restores().ListRestores(Stage::Call().get(), req, &res);
  ASSERT_THAT(s, IsOk());
  ASSERT_EQ(res.items_size(), 4);
  std::map<std::string, tarnixv1::RestoreStatus> status;
  // Kept by name, so the checks below do not depend on positions in the list.
  for (const auto& item : res.items()) status[item.metadata().name()] = item.status();
  EXPECT_EQ(HttpGet(status["r1"].log_url()).body, "r1 log");
  EXPECT_EQ(HttpGet(status["r1"].results_url()).body, "r1 results");
  EXPECT_THAT(status["r2"].log_url(), HasSubstr("/bucket-b/"));
  EXPECT_EQ(HttpGet(status["r2"].log_url()).body, "r2 log");
  EXPECT_EQ(HttpGet(status["r2"].results_url()).body, "r2 results");
  // Without the backup the location cannot be found, so both links stay empty, yet the restore is
  // still listed.
  EXPECT_EQ(status["r3"].log_url(), "");
  EXPECT_EQ(status["r3"].results_url(), "");
  EXPECT_EQ(HttpGet(status["r4"].log_url()).body, "r4 log");
  // The two links are decided separately: r4 keeps its log link although its results are missing.
  EXPECT_EQ(status["r4"].results_url(), "");
  EXPECT_EQ(res.pagination().total(), 4);
}

TEST_F(RestoreLinks, CreateAndDelete) {
  tarnixv1::CreateRestoreRequest create;
  create.set_cluster(kCluster);
  tarnixv1::Restore created;
  grpc::Status s = stage_.restores().CreateRestore(Stage::Call().get(), create, &created);
  EXPECT_THAT(s, StatusIs(grpc::StatusCode::INVALID_ARGUMENT, "copy from is invalid"));

  create.mutable_restore()->mutable_metadata()->set_name("r-new");
  // No backup "b1" is stored in this test, and the creation still succeeds: the name is taken as
  // given.
  create.mutable_restore()->mutable_spec()->set_backup_name("b1");
  s = stage_.restores().CreateRestore(Stage::Call().get(), create, &created);
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(created.metadata().name(), "r-new");
  EXPECT_EQ(created.spec().backup_name(), "b1");
  const auto type = *stage_.store().FindType("velero.io", "v1", "restores");
  EXPECT_THAT(stage_.store().Get(kCluster, type, "velero", "r-new"), IsOk());

  tarnixv1::DeleteRestoreRequest del;
  del.set_cluster(kCluster);
  del.set_name("r-new");
  google::protobuf::Empty empty;
  s = stage_.restores().DeleteRestore(Stage::Call().get(), del, &empty);
  ASSERT_THAT(s, IsOk());
  // Unlike a backup, whose deletion is a request to Velero, the restore itself is gone from the
  // store once the call returns.
  EXPECT_THAT(stage_.store().Get(kCluster, type, "velero", "r-new").status(), StatusIs(grpc::StatusCode::NOT_FOUND));
}

}  // namespace
}  // namespace tarnix::bff
