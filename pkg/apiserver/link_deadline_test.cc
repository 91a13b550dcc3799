// The whole server in this process against an S3 that accepts and never answers (which is also
// where the redirect probe goes): a caller with a short deadline gets its backups and restores,
// without links, before its deadline, instead of code 4 for a page whose items were read.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <tuple>
#include <vector>

#include "pkg/apiserver/apiserver.h"
#include "pkg/util/contextutil/root_context.h"
#include "testsupport/bff/backup_restore_stage.h"
#include "testsupport/bff/in_process_server.h"
#include "testsupport/http_exchange.h"
#include "testsupport/hung_listener.h"
#include "testsupport/vorlan_stage.h"

namespace tarnix::apiserver {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
namespace t = ::tarnix::testsupport::bff;

// For a loaded machine: what an answer may take past its deadline, counted from when it was sent.
constexpr auto kMargin = 3s;
constexpr int kItems = 12;

struct Timed {
  testsupport::HttpAnswer answer;
  Steady::duration took{};
};

// A GET with the caller's deadline in "Grpc-Timeout" ("": none).
Timed Get(int port, const std::string& path, const std::string& grpc_timeout) {
  std::vector<std::string> headers;
  if (!grpc_timeout.empty()) headers.push_back("Grpc-Timeout: " + grpc_timeout);
  const auto sent = Steady::now();
  Timed out;
  out.answer =
      testsupport::HttpExchange("GET", "http://127.0.0.1:" + std::to_string(port) + path, "", t::kToken, 120, headers);
  out.took = Steady::now() - sent;
  return out;
}

// The link fields of a backup or restore in the answer, each of which must be empty.
void ExpectNoLinks(const nlohmann::json& item) {
  ASSERT_TRUE(item.is_object()) << item.dump();
  ASSERT_TRUE(item.contains("status")) << item.dump();
  for (const char* link : {"logUrl", "resultsUrl"}) {
    EXPECT_EQ(item["status"].value(link, ""), "") << link << " of " << item["metadata"].dump();
  }
}

// Default limits (the S3 limit of a page is 10 s, the redirect probe's 3 s, the request's 60 s):
// with a hung S3, the links alone would outlast either caller deadline. The server's own request
// limit, when it is the shorter, counts the same.
TEST(LinksWithinTheDeadline, AHungS3LeavesOutTheLinksAndTheItemsAreAnswered) {
  testsupport::VorlanStage stage({t::kCluster});
  testsupport::HungListener s3;
  t::PutVeleroCredentials(stage.store(), t::kCluster);
  stage.Put(t::kCluster, t::StorageLocation("loc-a", "bucket-a", "http://" + s3.address()));
  for (int i = 0; i < kItems; ++i) {
    stage.Put(t::kCluster, t::VeleroBackup("b" + std::to_string(i), "loc-a"));
    stage.Put(t::kCluster, t::VeleroRestore("r" + std::to_string(i), "b" + std::to_string(i)));
  }
  contextutil::RootContext root;
  const int port =
      testsupport::bff::StartInProcessServer(root, stage.vorlan().address(), stage.ingress().address()).Port();
  ServerOptions short_requests;
  short_requests.timeouts.request = 2s;
  const int short_port =
      testsupport::bff::StartInProcessServer(root, stage.vorlan().address(), stage.ingress().address(), short_requests)
          .Port();

  const std::string base = std::string("/apis/tarnix.io/v1alpha1/clusters/") + t::kCluster;
  struct Case {
    int port;
    std::string grpc_timeout;
    std::chrono::seconds deadline;  // the shorter of the caller's and the server's
    std::string path;
    bool list;
  };
  std::vector<Case> cases;
  for (auto [server, header, deadline] : {std::tuple{port, "2S", 2s}, std::tuple{port, "5S", 5s},
                                          std::tuple{short_port, "", 2s}, std::tuple{short_port, "5S", 2s}}) {
    for (const char* path : {"/backups?page_size=20", "/restores?page_size=20"}) {
      cases.push_back({server, header, deadline, base + path, true});
    }
    for (const char* path : {"/backups/b1", "/restores/r1"}) {
      cases.push_back({server, header, deadline, base + path, false});
    }
  }
  // All at once: the whole table takes about one deadline.
  std::vector<std::future<Timed>> calls;
  for (const Case& c : cases) calls.push_back(std::async(std::launch::async, Get, c.port, c.path, c.grpc_timeout));

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.path + (c.port == short_port ? " (request limit 2 s)" : "") + " with Grpc-Timeout \"" +
                 c.grpc_timeout + "\"");
    const Timed got = calls[i].get();
    EXPECT_LE(got.took, c.deadline + kMargin);
    EXPECT_EQ(got.answer.status, 200) << got.answer.body;
    if (got.answer.status != 200) continue;
    const nlohmann::json body = got.answer.json();
    if (c.list) {
      ASSERT_EQ(body["items"].size(), static_cast<std::size_t>(kItems)) << got.answer.body;
      for (const auto& item : body["items"]) ExpectNoLinks(item);
    } else {
      ExpectNoLinks(body);
    }
  }
  // The links were tried: the probe and the S3 checks went to the hung S3.
  EXPECT_GT(s3.Accepted(), 0);
}

}  // namespace
}  // namespace tarnix::apiserver
