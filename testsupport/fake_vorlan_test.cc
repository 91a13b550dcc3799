/*
 * Runs the fake server over real gRPC on the loopback address and checks its answers through
 * generated client stubs. The fixture fills a store, starts the server on it and connects, so each
 * test begins with fresh data and an empty call log. Tests can also change the store directly
 * while the server runs, and the next call sees the change. Covered are paging, sorting and
 * filtering of lists, create and both patch types, not-found and injected errors, and the recorded
 * metadata.
 */
#include "testsupport/fake_vorlan.h"

#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include "vorlan.io/api/v1alpha1/vorlan.grpc.pb.h"

namespace tarnix::testsupport {
namespace {

namespace v1 = ::vorlan::io::api::v1alpha1;
namespace ext = ::vorlan::io::api::apiextensions::v1alpha1;
using nlohmann::json;

// store_ is declared before vorlan_ because the server is constructed from it. The server is
// already listening when the constructor body asks for its address.
class FakeVorlanTest : public ::testing::Test {
 protected:
  FakeVorlanTest() : store_(std::make_shared<ResourceStore>()), vorlan_(store_) {
    store_->AddCluster("c1");
    store_->AddCluster("c2", false);
    // Names and times pair up by index. The objects are put in neither name nor time order, so a
    // list that was not sorted would fail the sorting cases. Name order and creation order agree
    // with each other.
    const char* names[] = {"daily-3", "daily-1", "weekly-1", "daily-2"};
    const char* times[] = {"2024-01-03T00:00:00Z", "2024-01-01T00:00:00Z", "2024-01-04T00:00:00Z",
                           "2024-01-02T00:00:00Z"};
    for (int i = 0; i < 4; ++i) {
      json backup = {{"apiVersion", "velero.io/v1"},
                     {"kind", "Backup"},
                     {"metadata",
                      {{"name", names[i]},
                       {"namespace", "velero"},
                       {"creationTimestamp", times[i]},
                       {"labels", {{"velero.io/schedule-name", names[i][0] == 'd' ? "daily" : "weekly"}}}}}};
      // EXPECT rather than ASSERT, since ASSERT returns from the function and cannot be used in a
      // constructor.
      EXPECT_TRUE(store_->Put("c1", backup).ok());
    }
    auto channel = grpc::CreateChannel(vorlan_.address(), grpc::InsecureChannelCredentials());
    ext_ = v1::Apiextensions::NewStub(channel);
    cluster_ = v1::Cluster::NewStub(channel);
  }

  // Page, size, sorting and filters are left for the caller to set. show_detail is on because the
  // list test parses each item's data.
  ext::ListCustomResourcesRequest ListRequest() {
    ext::ListCustomResourcesRequest req;
    req.set_cluster("c1");
    req.set_group("velero.io");
    req.set_version("v1");
    req.set_resource("backups");
    req.set_namespace_("velero");
    req.set_show_detail(true);
    return req;
  }

  std::shared_ptr<ResourceStore> store_;
  FakeVorlan vorlan_;
  std::unique_ptr<v1::Apiextensions::Stub> ext_;
  std::unique_ptr<v1::Cluster::Stub> cluster_;
};

TEST_F(FakeVorlanTest, ListPagesSortsAndFilters) {
  // sort_by and sort_dir are raw enum numbers, cast when the request is built; in sort_dir 0 is
  // descending and 1 ascending. `total` and `pages` describe the whole filtered result, not the
  // page.
  struct Case {
    int page, size, sort_by, sort_dir;
    std::string name, labels;
    std::vector<std::string> want;
    int total, pages;
  };
  // Page 2 of size 2 starts at index 2 and gives the last two of four. Page 5 of size 2 would
  // start at 8, past the end, so no items come back while total stays 4 and pages 2. At size
  // 2147483647 the page count is 2147483650 / 2147483647 = 1.
  const Case cases[] = {
      {1, 2, 6, 0, "", "", {"weekly-1", "daily-3"}, 4, 2},  // created_at desc
      {2, 2, 6, 1, "", "", {"daily-3", "weekly-1"}, 4, 2},  // created_at asc
      {1, 10, 1, 1, "daily", "", {"daily-1", "daily-2", "daily-3"}, 3, 1},
      {1, 10, 0, 0, "", "velero.io/schedule-name=weekly", {"weekly-1"}, 1, 1},
      {5, 2, 1, 1, "", "", {}, 4, 2},
      // The "all items" page size: one page, without overflow.
      {1, 2147483647, 1, 1, "", "", {"daily-1", "daily-2", "daily-3", "weekly-1"}, 4, 1},
      {2, 2147483647, 1, 1, "", "", {}, 4, 1},
      {2147483647, 2147483647, 1, 1, "", "", {}, 4, 1},
      {1, 2147483647, 1, 1, "none", "", {}, 0, 0},
  };
  for (const auto& c : cases) {
    auto req = ListRequest();
    req.set_page(c.page);
    req.set_page_size(c.size);
    req.set_sort_by(static_cast<::vorlan::io::api::types::SortBy>(c.sort_by));
    req.set_sort_dir(static_cast<::vorlan::io::api::types::SortDir>(c.sort_dir));
    req.set_name(c.name);
    req.set_label_selector(c.labels);
    ext::ListCustomResourcesResponse resp;
    // A ClientContext serves one call only, so each call in these tests has its own.
    grpc::ClientContext ctx;
    ASSERT_TRUE(ext_->ListCustomResources(&ctx, req, &resp).ok());
    std::vector<std::string> names;
    for (const auto& item : resp.items()) {
      names.push_back(item.name());
      EXPECT_EQ(json::parse(item.data())["metadata"]["name"], item.name());
    }
    // The streamed text names the failing case, as the loop gives no other hint.
    EXPECT_EQ(names, c.want) << c.page << "/" << c.size << " " << c.name << c.labels;
    EXPECT_EQ(resp.pagination().total(), c.total);
    EXPECT_EQ(resp.pagination().pages(), c.pages);
  }
}

// The steps build on each other: the merge patch adds the label that the JSON patch removes, and
// the second removal fails because the first one worked.
TEST_F(FakeVorlanTest, WritesPatchesAndErrors) {
  ext::CreateCustomResourceRequest create;
  create.set_cluster("c1");
  create.set_group("velero.io");
  create.set_version("v1");
  create.set_namespace_("velero");
  create.set_resource("deletebackuprequests");
  create.set_data(
      R"({"apiVersion":"velero.io/v1","kind":"DeleteBackupRequest","metadata":{"generateName":"daily-1-"},"spec":{"backupName":"daily-1"}})");
  ext::CreateCustomResourceResponse created;
  {
    grpc::ClientContext ctx;
    ASSERT_TRUE(ext_->CreateCustomResource(&ctx, create, &created).ok());
  }
  std::string name = json::parse(created.data())["metadata"]["name"];
  // The store replaces generateName with the prefix plus a five-character suffix: 8 + 5 = 13
  // characters. Only the length is checked, as the suffix is not known beforehand.
  EXPECT_EQ(name.size(), std::string("daily-1-").size() + 5);

  // Added while the server is running, which shows that handlers read the live store. The object
  // has no namespace, so the patch request sets none either.
  store_->AddCluster("c3");
  ASSERT_TRUE(store_
                  ->Put("c3", {{"apiVersion", "snapshot.storage.k8s.io/v1"},
                               {"kind", "VolumeSnapshotClass"},
                               {"metadata", {{"name", "csi"}}}})
                  .ok());
  ext::PatchCustomResourceRequest patch;
  patch.set_cluster("c3");
  patch.set_group("snapshot.storage.k8s.io");
  patch.set_version("v1");
  patch.set_resource("volumesnapshotclasses");
  patch.set_name("csi");
  patch.set_patch_type(ext::PatchCustomResourceRequest::PATCH_TYPE_MERGE);
  patch.set_data(R"({"metadata":{"labels":{"velero.io/csi-volumesnapshot-class":"true"}}})");
  ext::PatchCustomResourceResponse patched;
  {
    grpc::ClientContext ctx;
    ASSERT_TRUE(ext_->PatchCustomResource(&ctx, patch, &patched).ok());
  }
  EXPECT_EQ(json::parse(patched.data())["metadata"]["labels"]["velero.io/csi-volumesnapshot-class"], "true");
  patch.set_patch_type(ext::PatchCustomResourceRequest::PATCH_TYPE_JSON);
  // In a JSON Pointer "~1" stands for "/", so the last path segment is the single key
  // "velero.io/csi-volumesnapshot-class".
  patch.set_data(R"([{"op":"remove","path":"/metadata/labels/velero.io~1csi-volumesnapshot-class"}])");
  {
    grpc::ClientContext ctx;
    ASSERT_TRUE(ext_->PatchCustomResource(&ctx, patch, &patched).ok());
  }
  // Holds whether the patch leaves an empty labels object or none at all: indexing a missing key
  // yields null, which also counts as empty.
  EXPECT_TRUE(json::parse(patched.data())["metadata"]["labels"].empty());
  {
    grpc::ClientContext ctx;  // the label is gone now: removing it again fails
    EXPECT_EQ(ext_->PatchCustomResource(&ctx, patch, &patched).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  }

  ext::GetCustomResourceJSONRequest get;
  get.set_cluster("c1");
  get.set_group("velero.io");
  get.set_version("v1");
  get.set_namespace_("velero");
  get.set_resource("backups");
  get.set_name("nope");
  ext::GetCustomResourceJSONResponse got;
  {
    grpc::ClientContext ctx;
    grpc::Status st = ext_->GetCustomResourceJSON(&ctx, get, &got);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
    // The client sees the store's Kubernetes-style text, with the resource qualified by its group.
    EXPECT_EQ(st.error_message(), "backups.velero.io \"nope\" not found");
  }
  // One failure only. The name is switched to an existing object, so the first call can fail only
  // through the injection, and the second succeeding shows that it was used up.
  vorlan_.InjectError("GetCustomResourceJSON", grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"), 1);
  get.set_name("daily-1");
  {
    grpc::ClientContext ctx;
    EXPECT_EQ(ext_->GetCustomResourceJSON(&ctx, get, &got).error_code(), grpc::StatusCode::UNAVAILABLE);
  }
  {
    grpc::ClientContext ctx;
    EXPECT_TRUE(ext_->GetCustomResourceJSON(&ctx, get, &got).ok());
  }
}

TEST_F(FakeVorlanTest, ListClustersWithRunningCondition) {
  ::vorlan::io::api::clusters::v1alpha1::ListClustersRequest req;
  ::vorlan::io::api::clusters::v1alpha1::ListClustersResponse resp;
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", "Bearer x");
  // The request is left empty: a page size of 0 returns every cluster, and no sort key keeps the
  // store's order, so c1 comes first.
  ASSERT_TRUE(cluster_->ListClusters(&ctx, req, &resp).ok());
  ASSERT_EQ(resp.items_size(), 2);
  EXPECT_EQ(resp.items(0).metadata().name(), "c1");
  EXPECT_EQ(resp.items(0).status().conditions(0).status(), "True");
  // c2 was added with `false` in the fixture, which shows up here as a cluster that is not
  // running.
  EXPECT_EQ(resp.items(1).status().conditions(0).status(), "False");
  EXPECT_EQ(vorlan_.CallsOf("ListClusters").at(0).Authorization(), "Bearer x");
}

}  // namespace
}  // namespace tarnix::testsupport
