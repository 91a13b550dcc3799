// Test stage of the Schedule and BackupStorageLocation services end to end: the vorlan and ingress
// stand-ins on 127.0.0.1 over one store, and the whole server (tarnix-apiserver's frame, in this
// process, on an ephemeral port) serving gRPC and HTTP/JSON on one port.
//
// The server is started once per test process and left running until the process ends (the frame
// has no stop); tests use the shared store with names of their own.
#pragma once

#include <curl/curl.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "pkg/apiserver/apiserver.h"
#include "pkg/util/contextutil/root_context.h"
#include "tarnix.io/api/v1alpha1/tarnix.grpc.pb.h"
#include "testsupport/fake_ingress.h"
#include "testsupport/fake_vorlan.h"
#include "testsupport/resource_store.h"

namespace tarnix::testsupport::bff {

inline constexpr char kToken[] = "Bearer schedule-test-token";

struct HttpAnswer {
  long status = 0;  // 0: no answer
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

class ServerStage {
 public:
  static ServerStage& Get() {
    static ServerStage* stage = new ServerStage();  // lives until the process ends
    return *stage;
  }

  testsupport::ResourceStore& store() { return *store_; }
  testsupport::FakeVorlan& vorlan() { return *vorlan_; }
  testsupport::FakeIngress& ingress() { return *ingress_; }
  int port() const { return port_; }

  void Put(const std::string& cluster, nlohmann::json object) {
    grpc::Status s = store_->Put(cluster, std::move(object));
    if (!s.ok()) throw std::runtime_error("seed: " + s.error_message());
  }
  nlohmann::json Stored(const std::string& cluster, const std::string& resource, const std::string& name) const {
    auto type = store_->FindType("velero.io", "v1", resource);
    if (!type) return nullptr;
    auto object = store_->Get(cluster, *type, "velero", name);
    return object.ok() ? *object : nlohmann::json();
  }

  std::unique_ptr<::tarnix::io::api::v1alpha1::Schedule::Stub> Schedules() const {
    return ::tarnix::io::api::v1alpha1::Schedule::NewStub(channel_);
  }
  std::unique_ptr<::tarnix::io::api::v1alpha1::BackupStorageLocation::Stub> Locations() const {
    return ::tarnix::io::api::v1alpha1::BackupStorageLocation::NewStub(channel_);
  }
  // A client context carrying the caller's token (or none when `token` is empty).
  static std::unique_ptr<grpc::ClientContext> Call(const std::string& token = kToken) {
    auto ctx = std::make_unique<grpc::ClientContext>();
    if (!token.empty()) ctx->AddMetadata("authorization", token);
    return ctx;
  }

  // One HTTP/1.1 request to the server's port; `token` empty sends no Authorization header.
  HttpAnswer Http(const std::string& method, const std::string& path, const std::string& body = "",
                  const std::string& token = kToken) const {
    HttpAnswer answer;
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return answer;
    const std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_slist* headers = nullptr;
    if (!token.empty()) headers = curl_slist_append(headers, ("Authorization: " + token).c_str());
    if (!body.empty()) {
      headers = curl_slist_append(headers, "Content-Type: application/json");
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* out) {
      static_cast<std::string*>(out)->append(data, size * n);
      return size * n;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return answer;
  }

 private:
  ServerStage() : store_(std::make_shared<testsupport::ResourceStore>()) {
    for (const char* cluster : {"c1", "c2", "c3"}) store_->AddCluster(std::string(cluster));
    vorlan_ = std::make_unique<testsupport::FakeVorlan>(store_);
    ingress_ = std::make_unique<testsupport::FakeIngress>(store_);
    apiserver::ServerOptions options;
    options.InsecurePort = 0;
    options.VorlanServer = vorlan_->address();
    options.VorlanIngressServer = ingress_->address();
    auto server = apiserver::APIServer::New(options, root_);
    if (!server.ok()) throw std::runtime_error("server: " + server.status().error_message());
    server_ = std::move(*server);
    grpc::Status prepared = server_->PrepareRun(root_);
    if (!prepared.ok()) throw std::runtime_error("prepare: " + prepared.error_message());
    port_ = server_->Port();
    std::thread([server = server_.get()] { server->Run(); }).detach();
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
  }

  contextutil::RootContext root_;
  std::shared_ptr<testsupport::ResourceStore> store_;
  std::unique_ptr<testsupport::FakeVorlan> vorlan_;
  std::unique_ptr<testsupport::FakeIngress> ingress_;
  std::unique_ptr<apiserver::APIServer> server_;
  int port_ = 0;
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace tarnix::testsupport::bff
