// A minimal Kubernetes API client: connection settings from a kubeconfig file or from the pod's
// service account, and GET requests over HTTP or HTTPS. Errors are thrown as std::runtime_error
// with texts a cluster administrator understands.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace ostrel::framework {

// Where and how to reach the API server. A value type; nothing is shared.
struct RestConfig {
  std::string host;  // "https://10.0.0.1:443" (scheme, host, port, optional path prefix)
  std::string bearer_token;
  std::string username, password;  // Basic authentication, when set.
  std::string ca_pem;              // Trusted CAs; empty: the system's default CAs.
  std::string client_cert_pem, client_key_pem;
  std::string tls_server_name;  // Name checked in the server certificate; empty: the host.
  bool insecure_skip_tls_verify = false;
  std::string user_agent;
};

// Settings from the kubeconfig files that KUBECONFIG lists (':'-separated; entries merge, the first
// file that names a context, cluster or user wins), else from the in-cluster service account:
// KUBERNETES_SERVICE_HOST/_PORT, and the token and CA under
// /var/run/secrets/kubernetes.io/serviceaccount/.
RestConfig LoadRestConfig();

struct HttpResult {
  int status = 0;
  std::string body;
};

// One GET of `path` (already escaped) on the API server, without a time-out. Throws on transport
// and TLS failures.
HttpResult KubeGet(const RestConfig& config, const std::string& path);

// Escapes one path segment (everything but unreserved characters is percent-encoded).
std::string EscapePathSegment(const std::string& segment);

// GET of the config map `name` in `ns`: the object, nothing when it does not exist, or a thrown
// error carrying the API server's message.
std::optional<nlohmann::json> GetConfigMap(const RestConfig& config, const std::string& ns, const std::string& name);

}  // namespace ostrel::framework
