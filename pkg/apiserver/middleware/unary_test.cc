// The identity check and failure containment on a real gRPC server (the handler served as the server
// serves it: method table and gRPC front end), with a second server standing in for vorlan to see
// what the handler forwards.
#include "pkg/apiserver/middleware/unary.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "tarnix.io/api/v1alpha1/tarnix.grpc.pb.h"
#include "testsupport/bff/frontend_server.h"

namespace tarnix::middleware {
namespace {

namespace v1 = ::tarnix::io::api::v1alpha1;
namespace velero = ::tarnix::io::api::velero::v1alpha1;

// Records the "authorization" values of every call it gets.
class Downstream final : public v1::Backup::Service {
 public:
  grpc::Status ListBackups(grpc::ServerContext* sc, const velero::ListBackupsRequest*,
                           velero::ListBackupsResponse*) override {
    std::lock_guard<std::mutex> lock(mu_);
    // The list is added before the metadata is read, so a call without authorization still leaves
    // an empty entry and seen() has one element per call.
    seen_.emplace_back();
    auto range = sc->client_metadata().equal_range("authorization");
    for (auto it = range.first; it != range.second; ++it)
      seen_.back().emplace_back(it->second.data(), it->second.size());
    return grpc::Status::OK;
  }
  // Returns a copy made under the lock, because server threads may append while the test reads.
  std::vector<std::vector<std::string>> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<std::string>> seen_;
};

// A handler written the way every handler is: ListBackups forwards to the downstream server,
// GetBackup throws; the other methods of the service only run the check.
class Front final {
 public:
  explicit Front(std::shared_ptr<grpc::Channel> downstream) : stub_(v1::Backup::NewStub(downstream)) {}
  grpc::Status ListBackups(const contextutil::Context& ctx, const velero::ListBackupsRequest& req,
                           velero::ListBackupsResponse* res) {
    return Unary(ctx, [&] {
      // Counted inside the body, so a call that Unary refuses leaves the counter alone.
      ++bodies_run;
      grpc::ClientContext out;
      // Puts the request's authorization on the outgoing call; without it the downstream server
      // would record no value.
      ctx.PrepareOutgoing(out);
      return stub_->ListBackups(&out, req, res);
    });
  }
  grpc::Status GetBackup(const contextutil::Context& ctx, const velero::GetBackupRequest&, velero::Backup*) {
    // The return type is spelled out because a lambda that just throws would be deduced as void,
    // and Unary needs a grpc::Status.
    return Unary(ctx, [&]() -> grpc::Status {
      ++bodies_run;
      throw std::runtime_error("index out of range");
    });
  }
  // One template stands in for methods with different message types; its body succeeds at once and
  // leaves the response empty.
  template <class Req, class Res>
  grpc::Status Other(const contextutil::Context& ctx, const Req&, Res*) {
    return Unary(ctx, [] { return grpc::Status::OK; });
  }
  // Atomic because handler calls raise it on the server's threads while the test thread reads it.
  std::atomic<int> bodies_run{0};

 private:
  std::unique_ptr<v1::Backup::Stub> stub_;
};

// Binds all five methods even though the tests call two, since Add refuses a service with an
// unbound method. Bind deduces the message types from the member pointer, so Other has to be named
// with its template arguments.
grpc::Status AddFront(Front* front, apiserver::MethodTable::Builder& table) {
  using apiserver::Bind;
  return table.Add("tarnix.io.api.v1alpha1.Backup",
                   {Bind("ListBackups", front, &Front::ListBackups), Bind("GetBackup", front, &Front::GetBackup),
                    Bind("CreateBackup", front, &Front::Other<velero::CreateBackupRequest, velero::Backup>),
                    Bind("UpdateBackup", front, &Front::Other<velero::UpdateBackupRequest, velero::Backup>),
                    Bind("DeleteBackup", front, &Front::Other<velero::DeleteBackupRequest, google::protobuf::Empty>)});
}

class UnaryTest : public ::testing::Test {
 protected:
  // Starts from the back: the downstream server must be listening before Front can be given a
  // channel to it, and Front must exist before the front server's table is built from it.
  void SetUp() override {
    int down_port = 0;
    grpc::ServerBuilder db;
    // Port 0 lets the system pick a free port; down_port is filled in by BuildAndStart and stays 0
    // if binding fails, which the assertion below catches.
    db.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &down_port);
    db.RegisterService(&downstream_);
    down_server_ = db.BuildAndStart();
    ASSERT_NE(down_port, 0);
    front_ = std::make_unique<Front>(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(down_port), grpc::InsecureChannelCredentials()));
    front_server_ = std::make_unique<testsupport::bff::FrontendServer>(
        [this](apiserver::MethodTable::Builder& table) { return AddFront(front_.get(), table); },
        std::vector<std::string>{"tarnix.io.api.v1alpha1.Backup"}, workers_);
    stub_ = v1::Backup::NewStub(front_server_->Channel());
  }
  // The front server goes first, while the downstream server its handlers call and the Front
  // object its table points to are both still there.
  void TearDown() override {
    front_server_.reset();
    down_server_->Shutdown();
  }

  // Makes one call through the front server with the given authorization values, added in order;
  // an empty list sends no such metadata at all.
  grpc::Status List(const std::vector<std::string>& authorization) {
    grpc::ClientContext ctx;
    for (const auto& a : authorization) ctx.AddMetadata("authorization", a);
    velero::ListBackupsRequest req;
    velero::ListBackupsResponse res;
    return stub_->ListBackups(&ctx, req, &res);
  }

  util::Executor workers_;
  Downstream downstream_;
  std::unique_ptr<grpc::Server> down_server_;
  std::unique_ptr<Front> front_;
  std::unique_ptr<testsupport::bff::FrontendServer> front_server_;
  std::unique_ptr<v1::Backup::Stub> stub_;
};

TEST_F(UnaryTest, MissingOrEmptyAuthorizationIsRefusedBeforeTheBody) {
  // Covers no value, one empty value, and an empty value followed by a good one. In the third case
  // the first value decides, so "Bearer second" does not rescue the call.
  for (const auto& auth : std::vector<std::vector<std::string>>{{}, {""}, {"", "Bearer second"}}) {
    grpc::Status s = List(auth);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(s.error_message(), "unauthorized request");
  }
  // Checked after all three calls: no body ran, and nothing reached the downstream server.
  EXPECT_EQ(front_->bodies_run.load(), 0);
  EXPECT_TRUE(downstream_.seen().empty());
}

TEST_F(UnaryTest, OnlyTheFirstAuthorizationIsForwarded) {
  ASSERT_TRUE(List({"Bearer first", "Bearer second"}).ok());
  ASSERT_TRUE(List({"Bearer only"}).ok());
  auto seen = downstream_.seen();
  // The two calls run one after the other, so seen[0] belongs to the first and seen[1] to the
  // second. Comparing whole lists also proves that "Bearer second" was not forwarded beside the
  // first value.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::vector<std::string>{"Bearer first"});
  EXPECT_EQ(seen[1], std::vector<std::string>{"Bearer only"});
}

// GetBackup's exception must come back as a status carrying its what() text, and a later call on
// the same server must still succeed.
TEST_F(UnaryTest, AnEscapingFailureEndsOnlyThatCallWithCode13) {
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", "Bearer t");
  velero::GetBackupRequest req;
  velero::Backup res;
  grpc::Status s = stub_->GetBackup(&ctx, req, &res);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(s.error_message(), "index out of range");
  // The server goes on.
  EXPECT_TRUE(List({"Bearer t"}).ok());
}

// Called with the request's Context directly, as the method table calls handler methods.
TEST(UnaryWithContext, RunsTheBodyWithTheRequestsContext) {
  auto cancellation = std::make_shared<contextutil::Cancellation>();
  // Thirty seconds ahead, so the deadline check Unary makes after the body does not turn OK into
  // code 4.
  const auto deadline = contextutil::Context::Clock::now() + std::chrono::seconds(30);
  const contextutil::Context request("Bearer explicit", deadline, cancellation);
  auto handler = [](const contextutil::Context& ctx, const contextutil::Context** seen) {
    return Unary(ctx, [&] {
      *seen = &ctx;
      return grpc::Status::OK;
    });
  };
  // Stays null if the body does not run; otherwise it points at the Context the body saw, whose
  // fields are then compared with those given to request.
  const contextutil::Context* seen = nullptr;
  grpc::Status s = handler(request, &seen);
  EXPECT_TRUE(s.ok());
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->authorization(), "Bearer explicit");
  EXPECT_EQ(seen->deadline(), deadline);
  EXPECT_EQ(seen->cancellation(), cancellation);
}

// One throwing body serves all three calls, and ran tells refusal from containment: it is still 0
// after the two refused calls and 1 after the authorized one.
TEST(UnaryWithContext, RefusesWithoutAuthorizationAndContainsFailures) {
  int ran = 0;
  auto body = [&]() -> grpc::Status {
    ++ran;
    throw std::runtime_error("boom");
  };
  // A Context without identity (background work).
  grpc::Status none = Unary(contextutil::Context(), body);
  EXPECT_EQ(none.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(none.error_message(), kUnauthorizedMessage);
  {
    // An empty authorization is refused just like a default Context; the deadline at the clock's
    // maximum rules out expiry as the cause.
    const contextutil::Context empty("", contextutil::Context::Clock::time_point::max(), nullptr);
    EXPECT_EQ(Unary(empty, body).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  }
  EXPECT_EQ(ran, 0);
  const contextutil::Context ok("Bearer t", contextutil::Context::Clock::time_point::max(), nullptr);
  grpc::Status failed = Unary(ok, body);
  EXPECT_EQ(failed.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(failed.error_message(), "boom");
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace tarnix::middleware
