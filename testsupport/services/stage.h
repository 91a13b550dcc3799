// Test helper: the vorlan and ingress stand-ins of testsupport on 127.0.0.1 over one store, a vorlan
// client bundle and a client cache pointed at them, and a request context carrying a token.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>
#include <string>

#include "pkg/constants/constants.h"
#include "pkg/engine/instance_manager.h"
#include "pkg/engine/vorlan_client.h"
#include "pkg/util/contextutil/context.h"
#include "pkg/util/contextutil/root_context.h"
#include "testsupport/vorlan_stage.h"

namespace tarnix::testsupport::services {

inline constexpr char kToken[] = "Bearer caller-token";

// A velero.io/v1 object of `kind` named `name` in namespace "velero", as a store holds it.
inline nlohmann::json VeleroObject(const std::string& kind, const std::string& name, nlohmann::json spec,
                                   nlohmann::json status) {
  return {{"apiVersion", "velero.io/v1"},
          {"kind", kind},
          {"metadata", {{"name", name}, {"namespace", "velero"}}},
          {"spec", std::move(spec)},
          {"status", std::move(status)}};
}

// Expects a vorlan request to address the velero.io/v1 `resource` of namespace "velero" in cluster c1.
template <typename Request>
void ExpectAddresses(const Request& request, const std::string& resource) {
  EXPECT_EQ(request.cluster(), "c1");
  EXPECT_EQ(request.group(), "velero.io");
  EXPECT_EQ(request.version(), "v1");
  EXPECT_EQ(request.namespace_(), "velero");
  EXPECT_EQ(request.resource(), resource);
}

class Stage : public VorlanStage {
 public:
  Stage() : VorlanStage({"c1", "c2", "c3"}) {
    manager_ = std::make_unique<engine::InstanceManager>(ingress().address());
    auto client = engine::New(root_, vorlan().address());
    if (!client.ok()) throw std::runtime_error("vorlan client: " + client.status().error_message());
    client_ = std::move(*client);
  }
  ~Stage() { root_.Cancel(); }

  // Stores both objects in c1, `annotated` with the cluster-name annotation "elsewhere".
  void PutWithAndWithoutClusterName(nlohmann::json plain, nlohmann::json annotated) {
    annotated["metadata"]["annotations"] = {{"shadow.fleetscope.io/cluster-name", "elsewhere"}};
    Put("c1", std::move(plain));
    Put("c1", std::move(annotated));
  }

  engine::InstanceManager& manager() { return *manager_; }
  std::shared_ptr<const engine::VorlanClient> client() const { return client_; }
  const contextutil::Context& ctx() const { return ctx_; }

 private:
  contextutil::RootContext root_;
  std::unique_ptr<engine::InstanceManager> manager_;  // fresh per stage, on this stage's ingress
  std::shared_ptr<engine::VorlanClient> client_;
  contextutil::Context ctx_{kToken};
};

}  // namespace tarnix::testsupport::services
