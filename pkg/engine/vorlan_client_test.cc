#include "pkg/engine/vorlan_client.h"

#include <gtest/gtest.h>

#include "pkg/engine/s3.h"
#include "pkg/util/contextutil/context.h"
#include "testsupport/fake_vorlan.h"

namespace tarnix::engine {
namespace {

namespace ext = ::vorlan::io::api::apiextensions::v1alpha1;

TEST(VorlanClient, CallsCarryAuthorizationAndFailOnceClosed) {
  auto store = std::make_shared<testsupport::ResourceStore>();
  store->AddCluster("c1");
  testsupport::FakeVorlan vorlan(store);
  contextutil::RootContext root;
  auto client = New(root, vorlan.address());
  ASSERT_TRUE(client.ok()) << client.status().error_message();

  contextutil::Context request("Bearer t0k", nullptr);
  ext::ListCustomResourcesRequest req;
  req.set_cluster("c1");
  req.set_group("velero.io");
  req.set_version("v1");
  req.set_resource("backups");
  req.set_namespace_("velero");
  ext::ListCustomResourcesResponse resp;
  {
    grpc::ClientContext ctx;
    request.PrepareOutgoing(ctx);
    grpc::Status st = (*client)->Apiextensions->ListCustomResources(&ctx, req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
  }
  auto calls = vorlan.CallsOf("ListCustomResources");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Authorization(), "Bearer t0k");
  EXPECT_EQ(calls[0].RequestAs<ext::ListCustomResourcesRequest>()->resource(), "backups");

  vorlan.InjectError("ListCustomResources", grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no"), 1);
  {
    grpc::ClientContext ctx;
    grpc::Status st = (*client)->Apiextensions->ListCustomResources(&ctx, req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(st.error_message(), "no");
  }

  root.Cancel();
  EXPECT_TRUE((*client)->closed());
  {
    grpc::ClientContext ctx;
    grpc::Status st = (*client)->Apiextensions->ListCustomResources(&ctx, req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_EQ(st.error_message(), "grpc: the client connection is closing");
  }
  EXPECT_EQ(vorlan.CallsOf("ListCustomResources").size(), 2u);
}

TEST(VorlanClient, DialDoesNotWait) {
  contextutil::RootContext root;
  auto client = New(root, "127.0.0.1:1");  // nothing listens there
  ASSERT_TRUE(client.ok());
  grpc::ClientContext ctx;
  ext::GetCustomResourceJSONRequest req;
  ext::GetCustomResourceJSONResponse resp;
  EXPECT_EQ((*client)->Apiextensions->GetCustomResourceJSON(&ctx, req, &resp).error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(New(root, "").status().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
}

TEST(NewS3Client, BucketIsNotPartOfTheClient) {
  S3Config config{"AKID", "secret", "http://minio.velero.svc:9000", "", "minio", true};
  auto client = NewS3Client(config);
  ASSERT_TRUE(client.ok()) << client.status().error_message();
  EXPECT_EQ((*client)->endpoint(), "http://minio.velero.svc:9000");
  EXPECT_EQ((*client)->region(), "minio");
  EXPECT_TRUE((*client)->force_path_style());
  // An address without a scheme is taken as https; another scheme is refused.
  config.S3URL = "minio:9000";
  auto https = NewS3Client(config);
  ASSERT_TRUE(https.ok()) << https.status().error_message();
  EXPECT_EQ((*https)->endpoint(), "https://minio:9000");
  config.S3URL = "ftp://minio:9000";
  EXPECT_EQ(NewS3Client(config).status().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
}

}  // namespace
}  // namespace tarnix::engine
