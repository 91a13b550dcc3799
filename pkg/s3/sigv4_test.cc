#include "pkg/s3/sigv4.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/s3/client.h"
#include "testsupport/eventually.h"
#include "testsupport/hung_listener.h"
#include "testsupport/s3_server.h"
#include "testsupport/status_matchers.h"

namespace tarnix::s3 {
namespace {
using ::tarnix::testing::IsOk;
using ::tarnix::testing::StatusIs;
using ::testing::HasSubstr;

const Credentials kExampleCredentials{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string SignatureOf(const std::string& authorization) {
  return authorization.substr(authorization.find("Signature=") + 10);
}

// The examples AWS publishes for S3 with Signature Version 4 (examplebucket, 20130524T000000Z).
TEST(SigV4, AwsPublishedHeaderExamples) {
  struct Case {
    std::string name;
    SigningRequest request;
    std::string signed_headers;
    std::string signature;
  };
  const std::string date = "20130524T000000Z";
  const Case cases[] = {
      {"GET object with a range",
       {"GET",
        "/test.txt",
        {},
        {{"Host", "examplebucket.s3.amazonaws.com"},
         {"Range", "bytes=0-9"},
         {"x-amz-content-sha256", kEmptyHash},
         {"x-amz-date", date}},
        kEmptyHash},
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"GET bucket lifecycle",
       {"GET",
        "/",
        {{"lifecycle", ""}},
        {{"Host", "examplebucket.s3.amazonaws.com"}, {"x-amz-content-sha256", kEmptyHash}, {"x-amz-date", date}},
        kEmptyHash},
       "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"GET bucket list objects",
       {"GET",
        "/",
        {{"max-keys", "2"}, {"prefix", "J"}},
        {{"Host", "examplebucket.s3.amazonaws.com"}, {"x-amz-content-sha256", kEmptyHash}, {"x-amz-date", date}},
        kEmptyHash},
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& c : cases) {
    std::string auth = AuthorizationHeader(c.request, kExampleCredentials, date, "us-east-1");
    EXPECT_EQ(auth,
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, SignedHeaders=" +
                  c.signed_headers + ", Signature=" + c.signature)
        << c.name;
  }
}

TEST(SigV4, AwsPublishedPresignedExample) {
  SigningRequest request{"GET", "/test.txt", {}, {{"host", "examplebucket.s3.amazonaws.com"}}, ""};
  std::string query =
      PresignQuery(request, kExampleCredentials, "20130524T000000Z", "us-east-1", std::chrono::hours(24));
  EXPECT_EQ(query,
            "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_"
            "request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host&X-Amz-Signature="
            "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

// Runs python3 with a script and one argument; gives its standard output.
std::string RunPython(const std::string& script, const std::string& arg) {
  int out[2];
  if (pipe(out) != 0) return "";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execlp("python3", "python3", "-c", script.c_str(), arg.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return text;
}

// botocore signs each request the way the AWS SDKs do (the key quoted as the S3 serializer quotes
// it, the query from decoded parameters); our signer must agree on every one.
constexpr char kBotocoreSigner[] = R"py(
import json, sys
from urllib.parse import quote
from botocore.auth import S3SigV4Auth, S3SigV4QueryAuth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
out = []
for c in json.loads(sys.argv[1]):
    creds = Credentials(c["access"], c["secret"])
    url = "http://%s/%s" % (c["host"], quote(c["key"], safe="/~"))
    req = AWSRequest(method=c["method"], url=url, headers=dict(c["headers"]), params=dict(c["query"]))
    req.context["timestamp"] = c["date"]
    if c["presign"]:
        req.params.update({"X-Amz-Algorithm": "AWS4-HMAC-SHA256",
                           "X-Amz-Credential": "%s/%s/%s/s3/aws4_request" % (c["access"], c["date"][:8], c["region"]),
                           "X-Amz-Date": c["date"], "X-Amz-Expires": str(c["expires"]),
                           "X-Amz-SignedHeaders": ";".join(sorted(h[0].lower() for h in c["headers"]))})
        auth = S3SigV4QueryAuth(creds, "s3", c["region"], expires=c["expires"])
    else:
        auth = S3SigV4Auth(creds, "s3", c["region"])
    cr = auth.canonical_request(req)
    out.append(auth.signature(auth.string_to_sign(req, cr), req))
print(json.dumps(out))
)py";

TEST(SigV4, AgreesWithBotocore) {
  struct Case {
    std::string method, host, key;
    std::vector<std::pair<std::string, std::string>> query;
    std::string region;
    bool presign;
    int expires;
  };
  const Case cases[] = {
      {"HEAD", "127.0.0.1:9000", "velero/backups/b1/b1-logs.gz", {}, "us-east-1", false, 0},
      {"GET", "minio.example:9000", "restores/r 1/restore-r 1-results.gz", {}, "cn-north-1", false, 0},
      {"GET", "bucket.s3.example", "a+b=c&d/é~ü!'()*.txt", {{"versionId", "x/y z"}}, "eu-west-3", false, 0},
      {"GET", "127.0.0.1:9000", "velero/backups/b1/b1-logs.gz", {}, "us-east-1", true, 86400},
      {"GET",
       "bucket.localhost:80",
       "deep/path/with space+plus",
       {{"response-content-type", "a/b"}},
       "ap-south-1",
       true,
       60},
  };
  const Credentials creds{"AKIDEXAMPLE", "secret/with+chars="};
  const std::string date = "20240229T235959Z";
  nlohmann::json input = nlohmann::json::array();
  std::vector<std::string> ours;
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers = {{"Host", c.host}};
    if (!c.presign) {
      headers.emplace_back("X-Amz-Content-Sha256", kEmptyHash);
      headers.emplace_back("X-Amz-Date", date);
    }
    SigningRequest request{c.method, "/" + UriEncode(c.key, true), c.query, headers, kEmptyHash};
    if (c.presign) {
      std::string q = PresignQuery(request, creds, date, c.region, std::chrono::seconds(c.expires));
      ours.push_back(q.substr(q.find("X-Amz-Signature=") + 16));
    } else {
      ours.push_back(SignatureOf(AuthorizationHeader(request, creds, date, c.region)));
    }
    nlohmann::json h = nlohmann::json::array();
    for (const auto& [k, v] : headers) h.push_back({k, v});
    nlohmann::json q = nlohmann::json::array();
    for (const auto& [k, v] : c.query) q.push_back({k, v});
    input.push_back({{"method", c.method},
                     {"host", c.host},
                     {"key", c.key},
                     {"headers", h},
                     {"query", q},
                     {"region", c.region},
                     {"presign", c.presign},
                     {"expires", c.expires},
                     {"date", date},
                     {"access", creds.access_key_id},
                     {"secret", creds.secret_access_key}});
  }
  std::string out = RunPython(kBotocoreSigner, input.dump());
  nlohmann::json theirs = nlohmann::json::parse(out, nullptr, false);
  ASSERT_TRUE(theirs.is_array()) << "botocore signer failed: " << out;
  ASSERT_EQ(theirs.size(), ours.size());
  for (size_t i = 0; i < ours.size(); ++i) EXPECT_EQ(ours[i], theirs[i].get<std::string>()) << cases[i].key;
}

long HttpGet(const std::string& url, std::string* body = nullptr) {
  CURL* h = curl_easy_init();
  std::string sink;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
        static_cast<std::string*>(u)->append(d, s * n);
        return s * n;
      });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, body != nullptr ? body : &sink);
  long code = 0;
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(h);
  return code;
}

class S3ServerTest : public ::testing::Test {
 protected:
  S3ServerTest()
      : server_("AKIDTEST", "s3cr3t/key", "us-west-2",
                {{"velero", "backups/b1/b1-logs.gz", "log-bytes"},
                 {"my-bucket", "restores/r 1/restore-r 1-logs.gz", "r"}}) {}

  std::unique_ptr<Client> NewClient(const std::string& secret, bool path_style, const std::string& host = "127.0.0.1") {
    ClientOptions options;
    options.credentials = {"AKIDTEST", secret};
    options.endpoint = "http://" + host + ":" + std::to_string(server_.port());
    options.region = "us-west-2";
    options.force_path_style = path_style;
    auto client = Client::Create(options);
    EXPECT_THAT(client, IsOk());
    return std::move(*client);
  }

  testsupport::S3Server server_;
};

TEST_F(S3ServerTest, HeadObject) {
  auto path_style = NewClient("s3cr3t/key", true);
  EXPECT_THAT(path_style->HeadObject(contextutil::Context(), "velero", "backups/b1/b1-logs.gz"), IsOk());
  EXPECT_THAT(path_style->HeadObject(contextutil::Context(), "my-bucket", "restores/r 1/restore-r 1-logs.gz"), IsOk());
  grpc::Status missing = path_style->HeadObject(contextutil::Context(), "velero", "backups/b2/b2-logs.gz");
  EXPECT_THAT(missing, StatusIs(grpc::StatusCode::UNKNOWN, "NotFound: Not Found (status code: 404)"));
  // Virtual-hosted style: the bucket goes in the host name (*.localhost is the loopback).
  auto virtual_host = NewClient("s3cr3t/key", false, "localhost");
  EXPECT_THAT(virtual_host->HeadObject(contextutil::Context(), "velero", "backups/b1/b1-logs.gz"), IsOk());
  // A wrong secret is refused by the server's own check, and the secret is not in the error.
  grpc::Status refused =
      NewClient("wrong-secret", true)->HeadObject(contextutil::Context(), "velero", "backups/b1/b1-logs.gz");
  EXPECT_THAT(refused, StatusIs(grpc::StatusCode::UNKNOWN, "Forbidden: Forbidden (status code: 403)"));
  EXPECT_EQ(refused.error_message().find("wrong-secret"), std::string::npos);
}

TEST_F(S3ServerTest, PresignedUrlFetchedAndTamperedOrExpiredRefused) {
  auto client = NewClient("s3cr3t/key", true);
  auto url = client->PresignGetObject("velero", "backups/b1/b1-logs.gz", std::chrono::hours(24));
  ASSERT_THAT(url, IsOk());
  EXPECT_EQ(url->find("s3cr3t"), std::string::npos);
  std::string body;
  EXPECT_EQ(HttpGet(*url, &body), 200);
  EXPECT_EQ(body, "log-bytes");

  auto spaced = client->PresignGetObject("my-bucket", "restores/r 1/restore-r 1-logs.gz", std::chrono::hours(24));
  ASSERT_THAT(spaced, IsOk());
  EXPECT_EQ(HttpGet(*spaced), 200);

  std::string tampered_key = *url;
  tampered_key.replace(tampered_key.find("b1-logs"), 7, "b2-logs");
  EXPECT_EQ(HttpGet(tampered_key), 403);
  std::string longer = *url;
  longer.replace(longer.find("X-Amz-Expires=86400"), 19, "X-Amz-Expires=86401");
  EXPECT_EQ(HttpGet(longer), 403);
  std::string bad_signature = *url;
  char& last = bad_signature.back();
  last = last == '0' ? '1' : '0';
  EXPECT_EQ(HttpGet(bad_signature), 403);

  auto expired = client->PresignGetObjectAt("velero", "backups/b1/b1-logs.gz", std::chrono::hours(1),
                                            std::chrono::system_clock::now() - std::chrono::hours(2));
  ASSERT_THAT(expired, IsOk());
  EXPECT_EQ(HttpGet(*expired), 403);
}

TEST(S3Client, RefusesBadSettings) {
  EXPECT_THAT(Client::Create({{"a", "b"}, "not a url", "r", false}).status(),
              StatusIs(grpc::StatusCode::INVALID_ARGUMENT));
  EXPECT_THAT(Client::Create({{"a", "b"}, "ftp://host", "r", false}).status(),
              StatusIs(grpc::StatusCode::INVALID_ARGUMENT));
  auto no_region = Client::Create({{"a", "b"}, "http://127.0.0.1:1", "", true});
  ASSERT_THAT(no_region, IsOk());
  EXPECT_THAT((*no_region)->HeadObject(contextutil::Context(), "b", "k"),
              StatusIs(grpc::StatusCode::UNKNOWN, "MissingRegion: could not find region configuration"));
  EXPECT_THAT((*no_region)->PresignGetObject("b", "k", std::chrono::hours(1)),
              StatusIs(grpc::StatusCode::UNKNOWN, "MissingRegion: could not find region configuration"));
  auto ok = Client::Create({{"a", "b"}, "http://127.0.0.1:1", "r", true});
  EXPECT_THAT((*ok)->PresignGetObject("b", "k", std::chrono::hours(24 * 8)),
              StatusIs(grpc::StatusCode::UNKNOWN,
                       "InvalidPresignExpireError: presigned URL requires an expiration "
                       "between 1 second and 7 days"));
}

TEST(S3Client, EndpointDefaultsToAWSAndHTTPS) {
  struct Case {
    const char* endpoint;
    const char* region;
    const char* resolved;
  };
  const Case cases[] = {
      {"", "eu-west-1", "https://s3.eu-west-1.amazonaws.com"},
      {"", "", "https://s3.us-east-1.amazonaws.com"},
      {"minio.velero.svc:9000", "minio", "https://minio.velero.svc:9000"},
      {"minio.example/base", "minio", "https://minio.example/base"},
      {"http://minio:9000", "minio", "http://minio:9000"},
      {"HTTPS://minio", "minio", "HTTPS://minio"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    EXPECT_EQ(ResolveEndpoint(c.endpoint, c.region), c.resolved);
    auto client = Client::Create({{"a", "b"}, c.endpoint, c.region, false});
    ASSERT_THAT(client, IsOk());
    EXPECT_EQ((*client)->endpoint(), c.resolved);
  }
  for (const char* other : {"file:///tmp/x", "gopher://minio:70", "dict://minio", "ftp://minio"}) {
    EXPECT_THAT(Client::Create({{"a", "b"}, other, "r", false}).status(), StatusIs(grpc::StatusCode::INVALID_ARGUMENT))
        << other;
  }
}

// GET of a URL sent to the stand-in at 127.0.0.1:port with the URL's own Host header (the way the
// URL's host would be reached if it resolved to the loopback).
long GetThroughLoopback(const std::string& url, int port) {
  std::string rest = url.substr(url.find("://") + 3);
  std::string host = rest.substr(0, rest.find('/'));
  std::string local = "http://127.0.0.1:" + std::to_string(port) + rest.substr(host.size());
  CURL* h = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, ("Host: " + host).c_str());
  curl_easy_setopt(h, CURLOPT_URL, local.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) -> size_t { return s * n; });
  long code = 0;
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return code;
}

TEST(S3Client, AWSDefaultEndpointLinksAreVirtualHostedAndSignedForTheirHost) {
  testsupport::S3Server aws("AKIDTEST", "s3cr3t/key", "eu-west-1", {{"velero", "backups/b1/b1-logs.gz", "log"}});
  struct Case {
    bool path_style;
    const char* prefix;
  };
  const Case cases[] = {
      {false, "https://velero.s3.eu-west-1.amazonaws.com/backups/b1/b1-logs.gz?"},
      {true, "https://s3.eu-west-1.amazonaws.com/velero/backups/b1/b1-logs.gz?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto client = Client::Create({{"AKIDTEST", "s3cr3t/key"}, "", "eu-west-1", c.path_style});
    ASSERT_THAT(client, IsOk());
    auto url = (*client)->PresignGetObject("velero", "backups/b1/b1-logs.gz", std::chrono::hours(24));
    ASSERT_THAT(url, IsOk());
    EXPECT_EQ(url->rfind(c.prefix, 0), 0u) << *url;
    // botocore accepts the signature for that host; a tampered one is refused.
    EXPECT_EQ(GetThroughLoopback(*url, aws.port()), 200);
    std::string tampered = *url;
    tampered.back() = tampered.back() == '0' ? '1' : '0';
    EXPECT_EQ(GetThroughLoopback(tampered, aws.port()), 403);
  }
}

TEST_F(S3ServerTest, AnEndpointWithoutSchemeIsSpokenToOverHTTPS) {
  auto client =
      Client::Create({{"AKIDTEST", "s3cr3t/key"}, "127.0.0.1:" + std::to_string(server_.port()), "us-west-2", true});
  ASSERT_THAT(client, IsOk());
  EXPECT_EQ((*client)->endpoint(), "https://127.0.0.1:" + std::to_string(server_.port()));
  // The stand-in speaks plain HTTP: the TLS handshake fails, so https was used.
  grpc::Status st = (*client)->HeadObject(contextutil::Context(), "velero", "backups/b1/b1-logs.gz");
  EXPECT_THAT(st, StatusIs(grpc::StatusCode::UNKNOWN, HasSubstr("Head \"https://127.0.0.1:")));
}

TEST(S3Client, AHungEndpointEndsWithinTheLimitWithDeadlineExceeded) {
  testsupport::HungListener hung;
  ClientOptions options{{"a", "b"}, "http://" + hung.address(), "us-west-2", true};
  options.limits = util::net::Limits{std::chrono::milliseconds(300), std::chrono::milliseconds(300)};
  auto client = Client::Create(options);
  ASSERT_THAT(client, IsOk());
  // Each limit with seconds for a loaded machine; the other limit (30 s) is far off.
  constexpr auto kMargin = std::chrono::seconds(3);
  auto start = std::chrono::steady_clock::now();
  grpc::Status st = (*client)->HeadObject(contextutil::Context(), "velero", "backups/b1/b1-logs.gz");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300) + kMargin);
  EXPECT_THAT(
      st, StatusIs(grpc::StatusCode::DEADLINE_EXCEEDED, HasSubstr(hung.address() + "/velero/backups/b1/b1-logs.gz")));

  auto cancellation = std::make_shared<contextutil::Cancellation>();
  contextutil::Context ctx("", contextutil::Context::Clock::time_point::max(), cancellation);
  options.limits.total = std::chrono::seconds(30);
  client = Client::Create(options);
  int before = hung.Accepted();
  auto pending = std::async(std::launch::async, [&] { return (*client)->HeadObject(ctx, "velero", "k"); });
  ASSERT_TRUE(testsupport::Eventually([&] { return hung.Accepted() > before; }));
  start = std::chrono::steady_clock::now();
  cancellation->Cancel();
  EXPECT_THAT(pending.get(), StatusIs(grpc::StatusCode::CANCELLED));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kMargin);
}

TEST_F(S3ServerTest, ClientsOfOneEndpointShareTheirConnections) {
  constexpr int kThreads = 8;
  const int before = server_.Connections();
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 3; ++j) {
        // A new client per round, as each request builds its own.
        auto client = NewClient("s3cr3t/key", true);
        for (int k = 0; k < 3; ++k) {
          EXPECT_THAT(client->HeadObject(contextutil::Context(), "velero", "backups/b1/b1-logs.gz"), IsOk());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Each stats request is one connection of its own.
  EXPECT_LE(server_.Connections() - before - 1, kThreads);
}

}  // namespace
}  // namespace tarnix::s3
