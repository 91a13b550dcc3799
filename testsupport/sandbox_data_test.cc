/*
 * Checks that packing and unpacking give back the same text and that Gunzip refuses input it
 * cannot read to the end, then fetches stored objects over HTTP. The second test sends each key
 * through a presigned URL, a plain GET and Gunzip, so its last step rests on what the first test
 * checks.
 */
#include "testsupport/sandbox_data.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "pkg/s3/client.h"
#include "testsupport/gzip.h"
#include "testsupport/http_exchange.h"
#include "testsupport/s3_server.h"
#include "testsupport/status_matchers.h"

namespace tarnix::testsupport {
namespace {
using ::tarnix::testing::IsOk;
using ::tarnix::testing::StatusIs;

TEST(Gzip, RoundTripAndRefusal) {
  // The run of 100000 equal letters packs to far less than its length, so unpacking has to give
  // out many more bytes than it takes in.
  const std::string text = "line one\nline two\n" + std::string(100000, 'x');
  const std::string packed = Gzip(text);
  ASSERT_GE(packed.size(), 2u);
  EXPECT_EQ(packed.substr(0, 2), "\x1f\x8b") << "the gzip magic";
  auto unpacked = Gunzip(packed);
  ASSERT_THAT(unpacked, IsOk());
  EXPECT_EQ(*unpacked, text);
  EXPECT_THAT(Gunzip("plain text"), StatusIs(grpc::StatusCode::INVALID_ARGUMENT,
                                             "gunzip: not a complete gzip stream: incorrect header check"));
  // Half of the packed bytes still start with a valid header, so this refusal comes from the
  // missing end of the stream, not from the header check above.
  EXPECT_THAT(Gunzip(packed.substr(0, packed.size() / 2)),
              StatusIs(grpc::StatusCode::INVALID_ARGUMENT, "gunzip: not a complete gzip stream: truncated stream"));
}

// The log and result objects are stored compressed, as Velero writes them: a downloaded object
// gunzips to its text.
TEST(SandboxObjects, DownloadedObjectsGunzipToTheirText) {
  S3Server server(kSandboxAccessKey, kSandboxSecretKey, kSandboxRegion, SandboxObjects());
  auto client = s3::Client::Create({{kSandboxAccessKey, kSandboxSecretKey}, server.endpoint(), kSandboxRegion, true});
  ASSERT_THAT(client, IsOk());
  struct Case {
    std::string key;
    std::string text;
  };
  const Case cases[] = {
      {"backups/nightly-20240501020000/nightly-20240501020000-logs.gz", "log of nightly-20240501020000\n"},
      {"backups/manual-1/manual-1-logs.gz", "log of manual-1\n"},
      {"restores/restore-app/restore-restore-app-logs.gz", "restore log\n"},
      {"restores/restore-app/restore-restore-app-results.gz", "{\"errors\":{}}\n"},
  };
  for (const Case& c : cases) {
    // The signature travels in the URL, so the GET below passes no credentials.
    auto url = (*client)->PresignGetObject(kSandboxBucket, c.key, std::chrono::minutes(5));
    ASSERT_THAT(url, IsOk()) << c.key;
    HttpAnswer answer = HttpExchange("GET", *url);
    ASSERT_EQ(answer.status, 200) << c.key;
    auto text = Gunzip(answer.body);
    ASSERT_THAT(text, IsOk()) << c.key;
    EXPECT_EQ(*text, c.text) << c.key;
  }
}

}  // namespace
}  // namespace tarnix::testsupport
