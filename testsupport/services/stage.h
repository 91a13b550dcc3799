// Test helper: the vorlan and ingress stand-ins of testsupport on 127.0.0.1 over one store, a vorlan
// client bundle and a client cache pointed at them, and a request context carrying a token.
#pragma once

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "pkg/constants/constants.h"
#include "pkg/engine/instance_manager.h"
#include "pkg/engine/vorlan_client.h"
#include "pkg/util/contextutil/context.h"
#include "pkg/util/contextutil/root_context.h"
#include "testsupport/fake_ingress.h"
#include "testsupport/fake_vorlan.h"
#include "testsupport/resource_store.h"

namespace tarnix::testsupport::services {

inline constexpr char kToken[] = "Bearer caller-token";

class Stage {
 public:
  Stage() : store_(std::make_shared<testsupport::ResourceStore>()) {
    store_->AddCluster(std::string("c1"));
    store_->AddCluster(std::string("c2"));
    store_->AddCluster(std::string("c3"));
    vorlan_ = std::make_unique<testsupport::FakeVorlan>(store_);
    ingress_ = std::make_unique<testsupport::FakeIngress>(store_);
    manager_ = std::make_unique<engine::InstanceManager>(ingress_->address());
    auto client = engine::New(root_, vorlan_->address());
    if (!client.ok()) throw std::runtime_error("vorlan client: " + client.status().error_message());
    client_ = std::move(*client);
  }
  ~Stage() { root_.Cancel(); }

  void Put(const std::string& cluster, nlohmann::json object) {
    grpc::Status s = store_->Put(cluster, std::move(object));
    if (!s.ok()) throw std::runtime_error("seed: " + s.error_message());
  }
  // The stored object of a velero.io/v1 resource, or null.
  nlohmann::json Stored(const std::string& cluster, const std::string& resource, const std::string& name) const {
    auto type = store_->FindType("velero.io", "v1", resource);
    if (!type) return nullptr;
    auto object = store_->Get(cluster, *type, "velero", name);
    return object.ok() ? *object : nlohmann::json();
  }

  testsupport::ResourceStore& store() { return *store_; }
  testsupport::FakeVorlan& vorlan() { return *vorlan_; }
  testsupport::FakeIngress& ingress() { return *ingress_; }
  engine::InstanceManager& manager() { return *manager_; }
  std::shared_ptr<const engine::VorlanClient> client() const { return client_; }
  const contextutil::Context& ctx() const { return ctx_; }

 private:
  contextutil::RootContext root_;
  std::shared_ptr<testsupport::ResourceStore> store_;
  std::unique_ptr<testsupport::FakeVorlan> vorlan_;
  std::unique_ptr<testsupport::FakeIngress> ingress_;
  std::unique_ptr<engine::InstanceManager> manager_;  // fresh per stage, on this stage's ingress
  std::shared_ptr<engine::VorlanClient> client_;
  contextutil::Context ctx_{kToken, nullptr};
};

}  // namespace tarnix::testsupport::services
