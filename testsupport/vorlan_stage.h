// Test helper: the vorlan and ingress stand-ins on 127.0.0.1 over one in-memory store of the given
// member clusters, with the seeding and reading a test does on that store.
#pragma once

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>

#include "testsupport/fake_ingress.h"
#include "testsupport/fake_vorlan.h"
#include "testsupport/resource_store.h"

namespace tarnix::testsupport {

class VorlanStage {
 public:
  explicit VorlanStage(std::initializer_list<const char*> clusters) : store_(std::make_shared<ResourceStore>()) {
    for (const char* cluster : clusters) store_->AddCluster(std::string(cluster));
    vorlan_ = std::make_unique<FakeVorlan>(store_);
    ingress_ = std::make_unique<FakeIngress>(store_);
  }

  // Stores `object` in `cluster`; throws when the store refuses it.
  void Put(const std::string& cluster, nlohmann::json object) {
    grpc::Status s = store_->Put(cluster, std::move(object));
    if (!s.ok()) throw std::runtime_error("seed: " + s.error_message());
  }
  // The stored object of a velero.io/v1 resource in namespace "velero", or null.
  nlohmann::json Stored(const std::string& cluster, const std::string& resource, const std::string& name) const {
    auto type = store_->FindType("velero.io", "v1", resource);
    if (!type) return nullptr;
    auto object = store_->Get(cluster, *type, "velero", name);
    return object.ok() ? *object : nlohmann::json();
  }

  ResourceStore& store() { return *store_; }
  FakeVorlan& vorlan() { return *vorlan_; }
  FakeIngress& ingress() { return *ingress_; }

 private:
  std::shared_ptr<ResourceStore> store_;
  std::unique_ptr<FakeVorlan> vorlan_;
  std::unique_ptr<FakeIngress> ingress_;
};

}  // namespace tarnix::testsupport
