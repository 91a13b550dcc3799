/*
 * Checks vorlan clients made by New against a fake server, an address where nothing listens and a
 * hung listener, then checks which endpoints NewS3Client takes. The vorlan tests follow a call's
 * whole life: authorization going out, errors coming back, time limits, cancellation and the
 * closed connection. Each vorlan test has its own RootContext, because cancelling one closes its
 * connection for good. The calls block, so the cancellation test runs one on a second thread.
 */
#include "pkg/engine/vorlan_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "pkg/engine/s3.h"
#include "pkg/util/contextutil/context.h"
#include "testsupport/eventually.h"
#include "testsupport/fake_vorlan.h"
#include "testsupport/hung_listener.h"
#include "testsupport/status_matchers.h"

namespace tarnix::engine {
namespace {
using ::tarnix::testing::IsOk;
using ::tarnix::testing::StatusIs;
using ::testing::AllOf;
using ::testing::HasSubstr;

namespace ext = ::vorlan::io::api::apiextensions::v1alpha1;

// One connection goes through three stages in order: a call that succeeds, one that the server
// refuses, and one after closing. The closing stage must come last, since nothing reopens the
// connection.
TEST(VorlanClient, CallsCarryAuthorizationAndFailOnceClosed) {
  auto store = std::make_shared<testsupport::ResourceStore>();
  store->AddCluster("c1");
  testsupport::FakeVorlan vorlan(store);
  contextutil::RootContext root;
  auto client = New(root, vorlan.address());
  ASSERT_THAT(client, IsOk());

  contextutil::Context request("Bearer t0k");
  ext::ListCustomResourcesRequest req;
  req.set_cluster("c1");
  req.set_group("velero.io");
  req.set_version("v1");
  req.set_resource("backups");
  req.set_namespace_("velero");
  ext::ListCustomResourcesResponse resp;
  {
    // A grpc::ClientContext serves one call only, so each block makes a new one.
    grpc::ClientContext ctx;
    request.PrepareOutgoing(ctx);
    grpc::Status st = (*client)->Apiextensions->ListCustomResources(&ctx, req, &resp);
    ASSERT_THAT(st, IsOk());
  }
  auto calls = vorlan.CallsOf("ListCustomResources");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Authorization(), "Bearer t0k");
  EXPECT_EQ(calls[0].RequestAs<ext::ListCustomResourcesRequest>()->resource(), "backups");

  // A server error like this passes through the interceptor unchanged; it rewrites only
  // DEADLINE_EXCEEDED, and UNAVAILABLE whose text contains "timed out".
  vorlan.InjectError("ListCustomResources", grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no"), 1);
  {
    grpc::ClientContext ctx;
    grpc::Status st = (*client)->Apiextensions->ListCustomResources(&ctx, req, &resp);
    EXPECT_THAT(st, StatusIs(grpc::StatusCode::PERMISSION_DENIED, "no"));
  }

  // Runs the callback New registered, which sets the flag that closed() and the interceptor read.
  root.Cancel();
  EXPECT_TRUE((*client)->closed());
  {
    grpc::ClientContext ctx;
    grpc::Status st = (*client)->Apiextensions->ListCustomResources(&ctx, req, &resp);
    EXPECT_THAT(st, StatusIs(grpc::StatusCode::CANCELLED, "grpc: the client connection is closing"));
  }
  // The successful and the refused call make two; the third was hijacked before anything was sent,
  // so the server never saw it.
  EXPECT_EQ(vorlan.CallsOf("ListCustomResources").size(), 2u);
}

TEST(VorlanClient, DialDoesNotWait) {
  contextutil::RootContext root;
  auto client = New(root, "127.0.0.1:1");  // nothing listens there
  ASSERT_THAT(client, IsOk());
  grpc::ClientContext ctx;
  ext::GetCustomResourceJSONRequest req;
  ext::GetCustomResourceJSONResponse resp;
  // A refused connection is not a time-out, so the interceptor leaves its UNAVAILABLE code alone.
  EXPECT_THAT((*client)->Apiextensions->GetCustomResourceJSON(&ctx, req, &resp),
              StatusIs(grpc::StatusCode::UNAVAILABLE));
  EXPECT_THAT(New(root, "").status(), StatusIs(grpc::StatusCode::INVALID_ARGUMENT));
}

// Each call ends by the limit that comes first, seconds before the other: its time is allowed a
// margin of seconds for a loaded machine and still tells which limit ended it.
TEST(VorlanClient, AHungVorlanEndsWithinTheLimitNamingVorlan) {
  using std::chrono::milliseconds;
  testsupport::HungListener hung;
  contextutil::RootContext root;
  ext::GetCustomResourceJSONRequest req;
  ext::GetCustomResourceJSONResponse resp;
  struct Case {
    const char* name;
    milliseconds total;     // the vorlan limit
    milliseconds deadline;  // 0: the caller sets none
    milliseconds limit;     // the one that ends the call
  };
  for (const Case& c : {Case{"connection default", milliseconds(400), milliseconds(0), milliseconds(400)},
                        Case{"caller deadline first", milliseconds(30000), milliseconds(150), milliseconds(150)}}) {
    SCOPED_TRACE(c.name);
    Timeouts timeouts;
    // The 300 ms connect limit ends neither call: an attempt may last gRPC's first back-off of 1
    // s, so the call deadlines of 400 ms and 150 ms come first.
    timeouts.vorlan = util::net::Limits{milliseconds(300), c.total};
    auto client = New(root, hung.address(), grpc::ChannelArguments(), timeouts);
    ASSERT_THAT(client, IsOk());
    // Both limits count from after this.
    const auto start = std::chrono::steady_clock::now();
    contextutil::Context ctx("Bearer t",
                             c.deadline.count() > 0 ? contextutil::Context::Clock::now() + c.deadline
                                                    : contextutil::Context::Clock::time_point::max(),
                             nullptr);
    grpc::ClientContext call;
    // Declared after call so that it is destroyed first: its callback holds a reference to call.
    auto cancel = (*client)->PrepareCall(ctx, call);
    grpc::Status st = (*client)->Apiextensions->GetCustomResourceJSON(&call, req, &resp);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_THAT(st, StatusIs(grpc::StatusCode::DEADLINE_EXCEEDED,
                             AllOf(HasSubstr("vorlan " + hung.address()), HasSubstr("GetCustomResourceJSON"))));
    // For the 150 ms case the accepted range is 100 ms up to 3150 ms, far below the 30 s vorlan
    // limit.
    EXPECT_LT(took, c.limit + std::chrono::seconds(3));
    EXPECT_GE(took, c.limit - milliseconds(50)) << st.error_message();
  }
}

TEST(VorlanClient, CancellationCancelsThePreparedCall) {
  testsupport::HungListener hung;
  contextutil::RootContext root;
  auto client = New(root, hung.address());
  ASSERT_THAT(client, IsOk());
  auto cancellation = std::make_shared<contextutil::Cancellation>();
  contextutil::Context ctx("", contextutil::Context::Clock::time_point::max(), cancellation);
  // The thread uses ctx and client by reference. Both are declared earlier and so outlive the
  // future, whose destructor waits for the call to end even when the assertion below fails.
  auto pending = std::async(std::launch::async, [&] {
    ext::GetCustomResourceJSONRequest req;
    ext::GetCustomResourceJSONResponse resp;
    grpc::ClientContext call;
    auto cancel = (*client)->PrepareCall(ctx, call);
    return (*client)->Apiextensions->GetCustomResourceJSON(&call, req, &resp);
  });
  // The channel connects on its first call: the call is under way once vorlan has a connection.
  ASSERT_TRUE(testsupport::Eventually([&] { return hung.Accepted() >= 1; }));
  auto start = std::chrono::steady_clock::now();
  cancellation->Cancel();
  EXPECT_THAT(pending.get(), StatusIs(grpc::StatusCode::CANCELLED));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));  // the vorlan limit is 30 s
  // Already cancelled: the call ends at once without waiting for vorlan.
  grpc::ClientContext call;
  // The cancellation has already fired when PrepareCall links to it, so no later Cancel() is there
  // to end this call.
  auto cancel = (*client)->PrepareCall(ctx, call);
  ext::GetCustomResourceJSONRequest req;
  ext::GetCustomResourceJSONResponse resp;
  EXPECT_THAT((*client)->Apiextensions->GetCustomResourceJSON(&call, req, &resp),
              StatusIs(grpc::StatusCode::CANCELLED));
}

TEST(NewS3Client, BucketIsNotPartOfTheClient) {
  // The empty fourth field is Bucket, and the client is still created; Limits keeps its default.
  S3Config config{"AKID", "secret", "http://minio.velero.svc:9000", "", "minio", true};
  auto client = NewS3Client(config);
  ASSERT_THAT(client, IsOk());
  EXPECT_EQ((*client)->endpoint(), "http://minio.velero.svc:9000");
  EXPECT_EQ((*client)->region(), "minio");
  EXPECT_TRUE((*client)->force_path_style());
  // An address without a scheme is taken as https; another scheme is refused.
  config.S3URL = "minio:9000";
  auto https = NewS3Client(config);
  ASSERT_THAT(https, IsOk());
  EXPECT_EQ((*https)->endpoint(), "https://minio:9000");
  config.S3URL = "ftp://minio:9000";
  EXPECT_THAT(NewS3Client(config).status(), StatusIs(grpc::StatusCode::INVALID_ARGUMENT));
}

}  // namespace
}  // namespace tarnix::engine
