// The whole frame in this process against the vorlan and ingress stand-ins: what reaches vorlan
// from HTTP/JSON and gRPC callers.
#include <arpa/inet.h>
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "pkg/apiserver/apiserver.h"
#include "tarnix.io/api/v1alpha1/tarnix.grpc.pb.h"
#include "testsupport/fake_ingress.h"
#include "testsupport/fake_vorlan.h"
#include "testsupport/loopback.h"

namespace tarnix::apiserver {
namespace {

namespace v1 = ::tarnix::io::api::v1alpha1;

// One HTTP/1.1 exchange on a new connection ("Connection: close"); the raw answer.
std::string HttpGet(int port, const std::string& target, const std::string& authorization) {
  // The token goes into the header unchanged, so a 60 KiB value makes one header line of that
  // size; the empty line at the end closes the request, as a GET has no body.
  const std::string request = "GET " + target +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: " + authorization +
                              "\r\n\r\n";
  return testsupport::ExchangeOnNewConnection(port, request, std::chrono::seconds(20));
}

class Frame : public ::testing::Test {
 protected:
  void SetUp() override {
    store_->AddCluster("c1");
    vorlan_ = std::make_unique<testsupport::FakeVorlan>(store_);
    ingress_ = std::make_unique<testsupport::FakeIngress>(store_);
    ServerOptions options;
    // Port 0 lets the system pick a free port, so parallel runs do not collide; the tests read the
    // real one from Port().
    options.insecure_port = 0;
    options.vorlan_server = vorlan_->address();
    options.vorlan_ingress_server = ingress_->address();
    auto server = APIServer::New(options, root_);
    ASSERT_TRUE(server.ok()) << server.status().error_message();
    server_ = std::move(*server);
    grpc::Status prepared = server_->PrepareRun(root_);
    ASSERT_TRUE(prepared.ok()) << prepared.error_message();
    // Run blocks until a serving error, hence its own thread. The socket has been listening since
    // New, so a test that connects before this thread is scheduled waits in the backlog instead of
    // being refused. The thread gets a plain pointer because server_ keeps the ownership.
    std::thread([server = server_.get()] { server->Run(); }).detach();
  }
  // The frame has no stop: the server is left to the end of the process.
  void TearDown() override { (void)server_.release(); }

  contextutil::RootContext root_;
  std::shared_ptr<testsupport::ResourceStore> store_ = std::make_shared<testsupport::ResourceStore>();
  std::unique_ptr<testsupport::FakeVorlan> vorlan_;
  std::unique_ptr<testsupport::FakeIngress> ingress_;
  std::unique_ptr<APIServer> server_;
};

// The vorlan call made for the last request carries the token once, as "authorization".
void ExpectTokenReachedVorlanOnce(testsupport::FakeVorlan& vorlan, const std::string& token) {
  auto calls = vorlan.CallsOf("ListClusters");
  // back() on an empty vector is undefined, so this check has to end the helper first.
  ASSERT_FALSE(calls.empty());
  const auto& md = calls.back().metadata;
  EXPECT_EQ(calls.back().Authorization(), token);
  EXPECT_EQ(md.count("authorization"), 1u);
  // The "grpcgateway-" prefix is how a grpc-gateway style proxy forwards HTTP headers; a second
  // copy under it would double the size of a large token.
  EXPECT_EQ(md.count("grpcgateway-authorization"), 0u);
}

TEST_F(Frame, SixtyKibTokenReachesVorlanOverHttp) {
  // "Bearer " is 7 characters, so 61,433 filler characters bring the value to exactly 61,440 bytes
  // (60 KiB).
  const std::string token = "Bearer " + std::string(60 * 1024 - 7, 'h');
  std::string answer = HttpGet(server_->Port(), "/apis/tarnix.io/v1alpha1/tarnixclusters", token);
  // Only the status line is compared. Without a CRLF, find gives npos and substr returns the whole
  // answer, which then fails the comparison.
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK") << answer.substr(0, 300);
  ExpectTokenReachedVorlanOnce(*vorlan_, token);
}

TEST_F(Frame, SixtyKibTokenReachesVorlanOverGrpc) {
  // 61,440 bytes fit within kMaxGrpcMetadataBytes (98,304) but are far above gRPC's default
  // metadata limit, so this call depends on the server's raised setting.
  const std::string token = "Bearer " + std::string(60 * 1024 - 7, 'g');
  auto stub = v1::Kubernetes::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->Port()), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", token);
  // A call that hangs ends as a failed status after 20 seconds instead of blocking the test run.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  ::tarnix::io::api::tarnixcluster::v1alpha1::ListTarnixClustersRequest req;
  ::tarnix::io::api::tarnixcluster::v1alpha1::ListTarnixClustersResponse res;
  grpc::Status st = stub->ListTarnixClusters(&ctx, req, &res);
  EXPECT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();
  ExpectTokenReachedVorlanOnce(*vorlan_, token);
}

TEST_F(Frame, AfterRootCancellationApiCallsOverHttpFailAsAClosingConnection) {
  // Cancelling root does not close the listener: the connection is still accepted and the request
  // gets a proper HTTP answer.
  root_.Cancel();
  std::string answer = HttpGet(server_->Port(), "/apis/tarnix.io/v1alpha1/tarnixclusters", "Bearer t");
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 499 Client Closed Request") << answer.substr(0, 300);
  // Code 1 is gRPC's CANCELLED, which the gateway shows as HTTP 499.
  EXPECT_NE(answer.find(R"({"code":1,"message":"grpc: the client connection is closing","details":[]})"),
            std::string::npos)
      << answer;
}

}  // namespace
}  // namespace tarnix::apiserver
