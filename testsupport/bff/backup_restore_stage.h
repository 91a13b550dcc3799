// Test helper: a stage for the tests and the benchmark of the backup and restore handlers: the
// vorlan, ingress and S3 stand-ins on 127.0.0.1 over one in-memory store, the handlers served as the
// server serves them (method table and gRPC front end) on a gRPC server of their own, and helpers
// that write Velero objects and fetch URLs.
#pragma once

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pkg/apiserver/bff/backup_handler.h"
#include "pkg/apiserver/bff/restore_handler.h"
#include "pkg/apiserver/tarnix_services.h"
#include "pkg/constants/constants.h"
#include "pkg/engine/instance_manager.h"
#include "pkg/engine/vorlan_client.h"
#include "pkg/util/contextutil/root_context.h"
#include "testsupport/base64.h"
#include "testsupport/bff/frontend_server.h"
#include "testsupport/http_exchange.h"
#include "testsupport/resource_store.h"
#include "testsupport/s3_server.h"
#include "testsupport/vorlan_stage.h"

namespace tarnix::testsupport::bff {

inline constexpr char kCluster[] = "c1";
inline constexpr char kAccessKey[] = "AKIDTARNIXTEST";
inline constexpr char kSecretKey[] = "tarnix-test-secret-7f3e9c1b2a";
inline constexpr char kRegion[] = "us-east-1";
inline constexpr char kToken[] = "Bearer test-token";

using testsupport::Base64;

using HttpResult = testsupport::HttpAnswer;

// One plain GET (redirects not followed).
inline HttpResult HttpGet(const std::string& url) { return HttpExchange("GET", url, "", "", 10); }

// A storage location of cluster c1 in the S3 stand-in's form.
inline nlohmann::json StorageLocation(const std::string& name, const std::string& bucket, const std::string& s3Url,
                                      std::optional<std::string> path_style = "true") {
  nlohmann::json config = {{"s3Url", s3Url}, {"region", kRegion}};
  if (path_style) config["s3ForcePathStyle"] = *path_style;
  return {{"apiVersion", "velero.io/v1"},
          {"kind", "BackupStorageLocation"},
          {"metadata", {{"name", name}, {"namespace", "velero"}}},
          {"spec", {{"provider", "aws"}, {"objectStorage", {{"bucket", bucket}}}, {"config", config}}},
          {"status", {{"phase", "Available"}}}};
}

// A finished backup stored in `location` ("" for no label); `phase` "" leaves the status empty.
inline nlohmann::json VeleroBackup(const std::string& name, const std::string& location,
                                   const std::string& phase = "Completed") {
  nlohmann::json backup = {{"apiVersion", "velero.io/v1"},
                           {"kind", "Backup"},
                           {"metadata", {{"name", name}, {"namespace", "velero"}}},
                           {"spec", {{"includedNamespaces", {"app"}}, {"storageLocation", location}}}};
  if (!location.empty()) backup["metadata"]["labels"] = {{"velero.io/storage-location", location}};
  if (!phase.empty()) backup["status"] = {{"phase", phase}, {"warnings", 1}};
  return backup;
}

inline nlohmann::json VeleroRestore(const std::string& name, const std::string& backupName,
                                    const std::string& phase = "Completed") {
  nlohmann::json restore = {{"apiVersion", "velero.io/v1"},
                            {"kind", "Restore"},
                            {"metadata", {{"name", name}, {"namespace", "velero"}}},
                            {"spec", {{"backupName", backupName}}}};
  if (!phase.empty()) restore["status"] = {{"phase", phase}};
  return restore;
}

// The Velero deployment and its credentials secret, as GetS3Config reads them.
inline void PutVeleroCredentials(testsupport::ResourceStore& store, const std::string& cluster,
                                 const std::string& access_key = kAccessKey,
                                 const std::string& secret_key = kSecretKey) {
  auto put = [&](nlohmann::json object) {
    grpc::Status s = store.Put(cluster, std::move(object));
    if (!s.ok()) throw std::runtime_error("seed: " + s.error_message());
  };
  put({{"apiVersion", "apps/v1"},
       {"kind", "Deployment"},
       {"metadata", {{"name", "velero"}, {"namespace", "velero"}}},
       {"spec",
        {{"template",
          {{"spec",
            {{"volumes",
              {{{"name", "plugins"}, {"emptyDir", nlohmann::json::object()}},
               {{"name", "cloud-credentials"}, {"secret", {{"secretName", "velero-cloud"}}}}}}}}}}}}});
  const std::string cloud =
      "[default]\naws_access_key_id = " + access_key + "\naws_secret_access_key = " + secret_key + "\n";
  put({{"apiVersion", "v1"},
       {"kind", "Secret"},
       {"metadata", {{"name", "velero-cloud"}, {"namespace", "velero"}}},
       {"data", {{"cloud", Base64(cloud)}}}});
}

// The stand-ins and the two handlers on a gRPC server of their own (through the gRPC front end). The S3 stand-in is
// started by StartS3 (its objects are fixed at start).
class Stage {
 public:
  // timeouts: the limits of the handlers' outbound calls.
  explicit Stage(const engine::Timeouts& timeouts = engine::Timeouts()) {
    manager_ = std::make_unique<engine::InstanceManager>(stand_ins_.ingress().address());
    auto client = engine::New(root_, stand_ins_.vorlan().address(), grpc::ChannelArguments(), timeouts);
    if (!client.ok()) throw std::runtime_error("vorlan client: " + client.status().error_message());
    client_ = std::move(*client);
    backup_handler_ = ::tarnix::bff::NewBackupHandler(*manager_, client_, &executor_);
    restore_handler_ = ::tarnix::bff::NewRestoreHandler(*manager_, client_, &executor_);
    server_ = std::make_unique<FrontendServer>(
        [this](apiserver::MethodTable::Builder& table) {
          TARNIX_RETURN_IF_ERROR(apiserver::AddBackupService(backup_handler_.get(), table));
          return apiserver::AddRestoreService(restore_handler_.get(), table);
        },
        std::vector<std::string>{"tarnix.io.api.v1alpha1.Backup", "tarnix.io.api.v1alpha1.Restore"}, executor_);
    auto channel = server_->Channel();
    backups_ = ::tarnix::io::api::v1alpha1::Backup::NewStub(channel);
    restores_ = ::tarnix::io::api::v1alpha1::Restore::NewStub(channel);
  }
  ~Stage() {
    server_.reset();
    root_.Cancel();
  }

  void StartS3(std::vector<testsupport::S3Object> objects, testsupport::S3ServerTiming timing = {}) {
    s3_ = std::make_unique<testsupport::S3Server>(kAccessKey, kSecretKey, kRegion, std::move(objects), 0, timing);
  }
  testsupport::S3Server& s3() { return *s3_; }
  std::string S3Endpoint() const { return s3_->endpoint(); }

  void Put(nlohmann::json object, const std::string& cluster = kCluster) { stand_ins_.Put(cluster, std::move(object)); }

  testsupport::ResourceStore& store() { return stand_ins_.store(); }
  testsupport::FakeVorlan& vorlan() { return stand_ins_.vorlan(); }
  ::tarnix::io::api::v1alpha1::Backup::Stub& backups() { return *backups_; }
  ::tarnix::io::api::v1alpha1::Restore::Stub& restores() { return *restores_; }

  // A client context that carries the caller's token.
  static std::unique_ptr<grpc::ClientContext> Call() {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->AddMetadata("authorization", kToken);
    return ctx;
  }

 private:
  util::Executor executor_;  // the handlers' background work
  contextutil::RootContext root_;
  VorlanStage stand_ins_{kCluster};
  std::unique_ptr<testsupport::S3Server> s3_;
  std::unique_ptr<engine::InstanceManager> manager_;  // fresh per stage, on this stage's ingress
  std::shared_ptr<engine::VorlanClient> client_;
  std::unique_ptr<::tarnix::bff::BackupHandler> backup_handler_;
  std::unique_ptr<::tarnix::bff::RestoreHandler> restore_handler_;
  std::unique_ptr<FrontendServer> server_;
  std::unique_ptr<::tarnix::io::api::v1alpha1::Backup::Stub> backups_;
  std::unique_ptr<::tarnix::io::api::v1alpha1::Restore::Stub> restores_;
};

}  // namespace tarnix::testsupport::bff
