// Test helper: a vorlan Apiextensions server on 127.0.0.1 whose answers a test scripts (texts that
// are not JSON, totals that differ from the items), for what the stateful stand-in of testsupport
// cannot answer. Every request is recorded.
#pragma once

#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "pkg/engine/vorlan_client.h"
#include "pkg/services/query/query.h"
#include "pkg/util/contextutil/context.h"
#include "pkg/util/contextutil/root_context.h"
#include "testsupport/status_matchers.h"
#include "vorlan.io/api/v1alpha1/vorlan.grpc.pb.h"

namespace tarnix::testsupport::services {

namespace apiext = ::vorlan::io::api::apiextensions::v1alpha1;

// The caller's token of the scripted helpers below.
inline constexpr char kScriptedToken[] = "Bearer caller-token";

class ScriptedApiextensions final : public ::vorlan::io::api::v1alpha1::Apiextensions::Service {
 public:
  // Answers.
  std::mutex mu;
  apiext::ListCustomResourcesResponse listAnswer ABSL_GUARDED_BY(mu);
  std::string getData ABSL_GUARDED_BY(mu);     // GetCustomResourceJSON's data
  std::string createData ABSL_GUARDED_BY(mu);  // CreateCustomResource's data
  std::vector<apiext::ListCustomResourcesRequest> lists ABSL_GUARDED_BY(mu);
  std::vector<apiext::CreateCustomResourceRequest> creates ABSL_GUARDED_BY(mu);

  grpc::Status ListCustomResources(grpc::ServerContext*, const apiext::ListCustomResourcesRequest* req,
                                   apiext::ListCustomResourcesResponse* res) override {
    std::lock_guard<std::mutex> lock(mu);
    lists.push_back(*req);
    *res = listAnswer;
    return grpc::Status::OK;
  }
  grpc::Status GetCustomResourceJSON(grpc::ServerContext*, const apiext::GetCustomResourceJSONRequest*,
                                     apiext::GetCustomResourceJSONResponse* res) override {
    std::lock_guard<std::mutex> lock(mu);
    res->set_data(getData);
    return grpc::Status::OK;
  }
  grpc::Status CreateCustomResource(grpc::ServerContext*, const apiext::CreateCustomResourceRequest* req,
                                    apiext::CreateCustomResourceResponse* res) override {
    std::lock_guard<std::mutex> lock(mu);
    creates.push_back(*req);
    res->set_data(createData);
    return grpc::Status::OK;
  }
};

// The scripted server and a vorlan client bundle dialled to it.
class ScriptedVorlan {
 public:
  ScriptedVorlan() {
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service);
    server_ = builder.BuildAndStart();
    if (server_ == nullptr || port == 0) throw std::runtime_error("scripted vorlan did not start");
    auto client = engine::New(root_, "127.0.0.1:" + std::to_string(port));
    if (!client.ok()) throw std::runtime_error(client.status().error_message());
    client_ = std::move(*client);
  }
  ~ScriptedVorlan() {
    root_.Cancel();
    server_->Shutdown();
  }

  std::shared_ptr<const engine::VorlanClient> client() const { return client_; }

  // Every list answers one item per text of `items`, with vorlan's totals `total` and `pages`.
  void AnswerLists(const std::vector<std::string>& items, std::int64_t total, std::int64_t pages) {
    std::lock_guard<std::mutex> lock(service.mu);
    service.listAnswer.Clear();
    for (const std::string& item : items) service.listAnswer.add_items()->set_data(item);
    service.listAnswer.mutable_pagination()->set_total(total);
    service.listAnswer.mutable_pagination()->set_pages(pages);
  }
  // Every get answers `get`, every create `create`.
  void AnswerGetAndCreate(const std::string& get, const std::string& create) {
    std::lock_guard<std::mutex> lock(service.mu);
    service.getData = get;
    service.createData = create;
  }
  apiext::ListCustomResourcesRequest LastList() {
    std::lock_guard<std::mutex> lock(service.mu);
    return service.lists.empty() ? apiext::ListCustomResourcesRequest() : service.lists.back();
  }
  std::size_t Creates() {
    std::lock_guard<std::mutex> lock(service.mu);
    return service.creates.size();
  }

  ScriptedApiextensions service;

 private:
  contextutil::RootContext root_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<engine::VorlanClient> client_;
};

// What every Velero resource service's list does with vorlan's answer, checked through
// `list(client, ctx, page)` (a list of the service over `client`): items that do not decode are
// skipped, the page takes vorlan's totals, and a list without a page sends nothing of paging.
// `item(name)` gives a stored object of the service's kind.
template <typename Item, typename List>
void ExpectListSkipsUndecodableItems(Item item, List list) {
  ScriptedVorlan vorlan;
  vorlan.AnswerLists({item("a").dump(), "not json", item("c").dump()}, 42, 5);
  namespace query = ::tarnix::services::query;
  query::QueryPage page = query::NewPage({query::CommonPageOpts(1, 10, "", "")});
  contextutil::Context ctx(kScriptedToken);
  auto listed = list(vorlan.client(), ctx, &page);
  ASSERT_THAT(listed, ::tarnix::testing::IsOk());
  ASSERT_EQ(listed->items.size(), 2u);
  EXPECT_EQ(listed->items[0].metadata.name, "a");
  EXPECT_EQ(listed->items[1].metadata.name, "c");
  EXPECT_EQ(page.Total, 42);
  EXPECT_EQ(page.Pages, 5);

  ASSERT_THAT(list(vorlan.client(), ctx, nullptr), ::tarnix::testing::IsOk());
  EXPECT_EQ(vorlan.LastList().page_size(), 0);
  EXPECT_TRUE(vorlan.LastList().show_detail());
}

}  // namespace tarnix::testsupport::services
