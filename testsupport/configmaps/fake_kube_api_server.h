// A stand-in for the Kubernetes API server that serves config maps, for tests: a real HTTP (or
// HTTPS, with a self-signed certificate for 127.0.0.1) server on an ephemeral port of 127.0.0.1.
//
// It answers GET /api/v1/namespaces/<ns>/configmaps/<name> with the stored config map, 404 with a
// NotFound Status when there is none, 401 when a token is required and missing, and the configured
// failure when one is set. Every request is recorded. All methods are thread-safe.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tarnix::testsupport {

struct RecordedRequest {
  std::string method;
  std::string target;  // As sent, still escaped.
  std::string authorization;
  std::string user_agent;
};

class FakeKubeApiServer {
 public:
  struct Options {
    bool tls = false;
    std::string token;  // When set, requests must carry "Authorization: Bearer <token>".
  };

  FakeKubeApiServer();
  explicit FakeKubeApiServer(Options options);
  ~FakeKubeApiServer();
  FakeKubeApiServer(const FakeKubeApiServer&) = delete;
  FakeKubeApiServer& operator=(const FakeKubeApiServer&) = delete;

  int port() const;
  std::string url() const;            // "http://127.0.0.1:<port>" or "https://..."
  const std::string& ca_pem() const;  // The server certificate (its own CA) when TLS is on.

  void PutConfigMap(const std::string& ns, const std::string& name, const std::map<std::string, std::string>& data);
  void DeleteConfigMap(const std::string& ns, const std::string& name);
  // Every config map read answers `status` with a Status carrying `message`; 0 turns this off.
  void FailWith(int status, const std::string& message);

  std::vector<RecordedRequest> Requests() const;

  // A kubeconfig text for this server (token and CA data included).
  std::string Kubeconfig(const std::string& token = "") const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tarnix::testsupport
