/*
 * Gathers API server connection settings and performs single blocking GET requests with them.
 * LoadRestConfig merges the kubeconfig files into one Kubeconfig and has FromKubeconfig pick the
 * current context out of it, or falls back to the pod's service account. The resulting RestConfig
 * goes to KubeGet, which splits the host address, opens a new connection, sends the request
 * through Exchange and closes again. GetConfigMap sits on top and turns the HTTP status into an
 * object, nothing or an error. No state is kept between calls.
 */
#include "velero-plugin-for-ostrel/framework/kube_client.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include <absl/strings/escaping.h>

#include <yaml-cpp/yaml.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace ostrel::framework {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

constexpr char kServiceAccountDir[] = "/var/run/secrets/kubernetes.io/serviceaccount/";
// 64 << 20 is 67,108,864 bytes (64 MiB). A longer body makes the read in Exchange fail, which
// KubeGet reports as an error.
constexpr size_t kMaxResponseBody = 64 << 20;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) throw std::runtime_error("read " + path + ": " + std::strerror(errno));
  return out.str();
}

// Decodes padded base64 in one block; `what` names the kubeconfig field for the error text.
// Whitespace is dropped first, because long values may be wrapped over several lines.
std::string Base64Decode(const std::string& in, const std::string& what) {
  std::string text;
  for (char c : in) {
    if (!std::isspace(static_cast<unsigned char>(c))) text.push_back(c);
  }
  if (text.size() % 4 != 0) throw std::runtime_error("invalid configuration: " + what + " is not valid base64");
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) throw std::runtime_error("invalid configuration: " + what + " is not valid base64");
  // EVP_DecodeBlock counts padding as decoded zero bytes, so these must be cut off again.
  // "Q0VSVA==" has 8 characters and yields n = 6; two '=' make pad 2, which leaves the 4 bytes
  // "CERT".
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Relative names belong to the folder of the kubeconfig that holds them, not to the working
// directory: "ca.pem" with base "/etc/kube" becomes "/etc/kube/ca.pem".
std::string ResolvePath(const std::string& path, const std::string& base_dir) {
  if (path.empty() || path.front() == '/' || base_dir.empty()) return path;
  return base_dir + "/" + path;
}

// A missing key and an explicit null both give an empty string, so callers need only one test for
// "not set". A list or map under the key throws instead of being taken as unset.
std::string Scalar(const YAML::Node& node, const char* key) {
  const YAML::Node value = node[key];
  if (!value || value.IsNull()) return {};
  if (!value.IsScalar()) throw std::runtime_error(std::string("invalid configuration: ") + key + " is not a text");
  return value.as<std::string>();
}

// Named entries of one kubeconfig list ("clusters", "contexts", "users"), first name wins.
void CollectNamed(const YAML::Node& root, const char* list, const char* inner, std::map<std::string, YAML::Node>& out) {
  const YAML::Node items = root[list];
  if (!items || items.IsNull()) return;
  if (!items.IsSequence()) throw std::runtime_error(std::string("invalid configuration: ") + list + " is not a list");
  for (const auto& item : items) {
    if (!item.IsMap()) continue;
    std::string name = Scalar(item, "name");
    // Keeps the first of two equal names within one file. MergeKubeconfig applies the same rule
    // between files.
    if (!out.contains(name)) out.emplace(name, item[inner]);
  }
}

// The merged view of the files read so far. Each entry in the three maps has its folder in `dirs`,
// because MergeKubeconfig adds both together; FromKubeconfig relies on this when it calls
// dirs.at().
struct Kubeconfig {
  std::string current_context;
  std::map<std::string, YAML::Node> clusters, contexts, users;
  std::map<std::string, std::string> dirs;  // "<list>/<name>" -> folder of the file that defined it
};

// Adds one file's entries without replacing those already there, so the files must be merged in
// the order KUBECONFIG lists them. An empty document adds nothing and is no error.
void MergeKubeconfig(Kubeconfig& kc, const std::string& text, const std::string& base_dir) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    throw std::runtime_error(std::string("error loading config file: ") + e.what());
  }
  if (!root || root.IsNull()) return;
  if (!root.IsMap()) throw std::runtime_error("error loading config file: not a kubeconfig object");
  // The first file with a non-empty current-context decides, even if the context it names is
  // defined in another file.
  if (kc.current_context.empty()) kc.current_context = Scalar(root, "current-context");
  for (auto [list, inner, target] :
       {std::tuple{"clusters", "cluster", &kc.clusters}, std::tuple{"contexts", "context", &kc.contexts},
        std::tuple{"users", "user", &kc.users}}) {
    std::map<std::string, YAML::Node> found;
    CollectNamed(root, list, inner, found);
    for (auto& [name, node] : found) {
      // emplace reports false for a name that an earlier file defined. The folder is then left
      // alone too; otherwise the relative paths of the winning entry would resolve against the
      // wrong file's folder.
      if (target->emplace(name, node).second) kc.dirs[std::string(list) + "/" + name] = base_dir;
    }
  }
}

// Follows current-context to its context, and from there to a cluster and a user by name. A
// missing context, cluster or server throws, while an unknown user only leaves the credentials
// empty.
RestConfig FromKubeconfig(const Kubeconfig& kc) {
  if (kc.current_context.empty()) {
    throw std::runtime_error("invalid configuration: no configuration has been provided");
  }
  auto ctx = kc.contexts.find(kc.current_context);
  if (ctx == kc.contexts.end()) {
    throw std::runtime_error("invalid configuration: context \"" + kc.current_context + "\" does not exist");
  }
  const std::string cluster_name = Scalar(ctx->second, "cluster");
  const std::string user_name = Scalar(ctx->second, "user");
  auto cluster = kc.clusters.find(cluster_name);
  if (cluster == kc.clusters.end()) {
    throw std::runtime_error("invalid configuration: cluster \"" + cluster_name + "\" does not exist");
  }
  RestConfig config;
  const YAML::Node& c = cluster->second;
  const std::string cluster_dir = kc.dirs.at("clusters/" + cluster_name);
  config.host = Scalar(c, "server");
  if (config.host.empty())
    throw std::runtime_error("invalid configuration: no server found for cluster \"" + cluster_name + "\"");
  config.tls_server_name = Scalar(c, "tls-server-name");
  // The scalar's text is compared, so just the exact spelling "true" turns verification off;
  // "True" or "yes" leaves it on.
  config.insecure_skip_tls_verify = Scalar(c, "insecure-skip-tls-verify") == "true";
  // Inline data takes precedence over a file name, here and for the client certificate and key
  // below. The file is not even opened when the data is present.
  if (std::string data = Scalar(c, "certificate-authority-data"); !data.empty()) {
    config.ca_pem = Base64Decode(data, "certificate-authority-data");
  } else if (std::string file = Scalar(c, "certificate-authority"); !file.empty()) {
    config.ca_pem = ReadFile(ResolvePath(file, cluster_dir));
  }
  auto user = kc.users.find(user_name);
  if (user != kc.users.end() && user->second && user->second.IsMap()) {
    const YAML::Node& u = user->second;
    const std::string user_dir = kc.dirs.at("users/" + user_name);
    config.bearer_token = Scalar(u, "token");
    // An inline token wins, and tokenFile is read only without one.
    if (config.bearer_token.empty()) {
      if (std::string file = Scalar(u, "tokenFile"); !file.empty()) {
        config.bearer_token = ReadFile(ResolvePath(file, user_dir));
        // Token files often end in a newline, which would otherwise end up inside the
        // Authorization header.
        while (!config.bearer_token.empty() && std::isspace(static_cast<unsigned char>(config.bearer_token.back()))) {
          config.bearer_token.pop_back();
        }
      }
    }
    config.username = Scalar(u, "username");
    config.password = Scalar(u, "password");
    if (std::string data = Scalar(u, "client-certificate-data"); !data.empty()) {
      config.client_cert_pem = Base64Decode(data, "client-certificate-data");
    } else if (std::string file = Scalar(u, "client-certificate"); !file.empty()) {
      config.client_cert_pem = ReadFile(ResolvePath(file, user_dir));
    }
    if (std::string data = Scalar(u, "client-key-data"); !data.empty()) {
      config.client_key_pem = Base64Decode(data, "client-key-data");
    } else if (std::string file = Scalar(u, "client-key"); !file.empty()) {
      config.client_key_pem = ReadFile(ResolvePath(file, user_dir));
    }
  }
  return config;
}

// Gives the base folder for relative names: "/a/config" gives "/a", "/config" gives "/", and a
// bare "config" gives "." for the working directory.
std::string DirName(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Builds the settings from the service variables and the mounted service account files. An
// unreadable token file throws, whereas an unreadable CA file is tolerated.
RestConfig InClusterConfig() {
  const char* host = std::getenv("KUBERNETES_SERVICE_HOST");
  const char* port = std::getenv("KUBERNETES_SERVICE_PORT");
  if (host == nullptr || port == nullptr || *host == '\0' || *port == '\0') {
    throw std::runtime_error(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be "
        "defined");
  }
  RestConfig config;
  std::string h = host;
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  config.host = "https://" + h + ":" + port;
  config.bearer_token = ReadFile(std::string(kServiceAccountDir) + "token");
  try {
    config.ca_pem = ReadFile(std::string(kServiceAccountDir) + "ca.crt");
  } catch (const std::exception&) {
    // Without the pod's CA file the system's CAs are trusted.
  }
  return config;
}

struct Url {
  bool https = true;
  std::string host;  // Without brackets.
  std::string port;
  std::string prefix;  // Path prefix without trailing '/'.
  std::string host_header;
};

Url ParseHost(const std::string& raw) {
  Url url;
  std::string rest = raw;
  if (rest.starts_with("https://")) {
    rest = rest.substr(8);
  } else if (rest.starts_with("http://")) {
    url.https = false;
    rest = rest.substr(7);
  } else if (rest.find("://") != std::string::npos) {
    throw std::runtime_error("unsupported scheme in server address \"" + raw + "\"");
  }
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  // Trailing slashes are then stripped because KubeGet appends a path that starts with '/'. An
  // address ending in "/" alone therefore has an empty prefix.
  if (slash != std::string::npos) url.prefix = rest.substr(slash);
  while (!url.prefix.empty() && url.prefix.back() == '/') url.prefix.pop_back();
  // The Host header keeps the port and the brackets as written, while url.host loses them for name
  // resolution and the certificate check.
  url.host_header = authority;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string::npos) throw std::runtime_error("invalid server address \"" + raw + "\"");
    // For "[::1]:6443" the closing bracket is at index 4, so 3 characters from index 1 give "::1",
    // and the port starts at index 6.
    url.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') url.port = authority.substr(close + 2);
  } else {
    auto colon = authority.rfind(':');
    url.host = authority.substr(0, colon);
    if (colon != std::string::npos) url.port = authority.substr(colon + 1);
  }
  if (url.host.empty()) throw std::runtime_error("invalid server address \"" + raw + "\"");
  if (url.port.empty()) url.port = url.https ? "443" : "80";
  return url;
}

// The error_code overload makes an ordinary host name a plain false instead of an exception.
bool IsIpAddress(const std::string& host) {
  boost::system::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

// Sends the request and reads the full answer; a template, so that plain and TLS streams share it.
// An HTTP error status is returned like a success, and only transport or parse failures throw.
template <class Stream>
HttpResult Exchange(Stream& stream, const http::request<http::empty_body>& request) {
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxResponseBody);
  http::read(stream, buffer, parser);
  HttpResult result;
  result.status = static_cast<int>(parser.get().result_int());
  result.body = std::move(parser.get().body());
  return result;
}

}  // namespace

RestConfig LoadRestConfig() {
  const char* env = std::getenv("KUBECONFIG");
  if (env == nullptr || *env == '\0') return InClusterConfig();
  Kubeconfig kc;
  std::string list = env;
  bool any = false;
  size_t start = 0;
  // Using <= lets the last piece end the loop: it sets end to the size and start to one past it.
  // "a::b" moves start through 0, 2, 3 and 5, giving "a", an empty piece that is skipped, and "b".
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    std::string path = list.substr(start, end - start);
    start = end + 1;
    if (path.empty()) continue;
    std::ifstream probe(path);
    if (!probe) continue;  // Listed files that do not exist are skipped.
    MergeKubeconfig(kc, ReadFile(path), DirName(path));
    any = true;
  }
  // The service account is used only when none of the listed files could be opened. One file that
  // opens but is empty sets `any`, and FromKubeconfig then throws for lack of a current context.
  if (!any) return InClusterConfig();
  return FromKubeconfig(kc);
}

std::string EscapePathSegment(const std::string& segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: isalnum needs a non-negative value, and c >> 4 must stay within 0
  // to 15 to index kHex. '/' is 0x2F and becomes "%2F".
  for (unsigned char c : segment) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Opens one connection per call and blocks until the answer is complete. The caller must check the
// status, since a 404 or 500 is returned, not thrown.
HttpResult KubeGet(const RestConfig& config, const std::string& path) {
  const Url url = ParseHost(config.host);
  const std::string target = url.prefix + path;
  const std::string shown = (url.https ? "https://" : "http://") + url.host_header + target;
  try {
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, url.host_header);
    request.set(http::field::accept, "application/json");
    if (!config.user_agent.empty()) request.set(http::field::user_agent, config.user_agent);
    // The bearer token takes precedence; Basic authentication is used only without one.
    if (!config.bearer_token.empty()) {
      request.set(http::field::authorization, "Bearer " + config.bearer_token);
    } else if (!config.username.empty() || !config.password.empty()) {
      request.set(http::field::authorization, "Basic " + absl::Base64Escape(config.username + ":" + config.password));
    }

    net::io_context io;
    tcp::resolver resolver(io);
    auto endpoints = resolver.resolve(url.host, url.port);
    if (!url.https) {
      beast::tcp_stream stream(io);
      stream.connect(endpoints);
      HttpResult result = Exchange(stream, request);
      // The answer has been read in full by now, so a failing shutdown must not turn it into an
      // error. The same holds for the TLS shutdown below.
      boost::system::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      return result;
    }

    ssl::context ctx(ssl::context::tls_client);
    if (config.insecure_skip_tls_verify) {
      ctx.set_verify_mode(ssl::verify_none);
    } else {
      ctx.set_verify_mode(ssl::verify_peer);
      // A configured CA replaces the system's CAs, as the default paths are loaded only when it is
      // empty.
      if (!config.ca_pem.empty()) {
        ctx.add_certificate_authority(net::buffer(config.ca_pem));
      } else {
        ctx.set_default_verify_paths();
      }
    }
    if (!config.client_cert_pem.empty()) ctx.use_certificate_chain(net::buffer(config.client_cert_pem));
    if (!config.client_key_pem.empty()) ctx.use_private_key(net::buffer(config.client_key_pem), ssl::context::pem);

    // The context must be set up before this line, because the stream takes over its verify mode
    // and client certificate when it is created.
    beast::ssl_stream<beast::tcp_stream> stream(io, ctx);
    const std::string name = config.tls_server_name.empty() ? url.host : config.tls_server_name;
    const bool name_is_ip = IsIpAddress(name);
    // The server name extension carries DNS names only, so it is left out for an IP address.
    if (!name_is_ip) SSL_set_tlsext_host_name(stream.native_handle(), name.c_str());
    if (!config.insecure_skip_tls_verify) {
      // verify_peer by itself checks just the certificate chain. These parameters tie the
      // certificate to the expected name or IP address; without them a valid certificate for
      // another host would pass. They must be set before the handshake.
      X509_VERIFY_PARAM* param = SSL_get0_param(stream.native_handle());
      if (name_is_ip) {
        X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
      }
    }
    beast::get_lowest_layer(stream).connect(endpoints);
    stream.handshake(ssl::stream_base::client);
    HttpResult result = Exchange(stream, request);
    boost::system::error_code ignored;
    stream.shutdown(ignored);
    return result;
  } catch (const boost::system::system_error& e) {
    throw std::runtime_error("Get \"" + shown + "\": " + e.code().message());
  }
}

std::optional<nlohmann::json> GetConfigMap(const RestConfig& config, const std::string& ns, const std::string& name) {
  // Names from the environment must not step out of the resource path.
  for (const auto& [what, value] : {std::pair{"namespace", &ns}, std::pair{"name", &name}}) {
    if (value->empty() || *value == "." || *value == "..") {
      throw std::runtime_error(std::string("invalid ") + what + " \"" + *value + "\": may not be empty, '.' or '..'");
    }
  }
  // Escaping turns a '/' inside a name into "%2F" but leaves dots as they are, which is why "."
  // and ".." are refused beforehand.
  const HttpResult result =
      KubeGet(config, "/api/v1/namespaces/" + EscapePathSegment(ns) + "/configmaps/" + EscapePathSegment(name));
  // Parsed without exceptions, since an error answer may be plain text or HTML. Broken JSON counts
  // as a failure of its own only with status 200.
  nlohmann::json body = nlohmann::json::parse(result.body, nullptr, false);
  if (result.status == 200) {
    if (body.is_discarded() || !body.is_object()) {
      throw std::runtime_error("decoding config map \"" + name + "\": the answer is not a JSON object");
    }
    return body;
  }
  // Any 404 means absent, whatever its body says.
  if (result.status == 404) return std::nullopt;
  if (!body.is_discarded() && body.is_object() && body.contains("message") && body["message"].is_string() &&
      !body["message"].get_ref<const std::string&>().empty()) {
    throw std::runtime_error(body["message"].get<std::string>());
  }
  // Without a usable message the first 256 bytes of the body are quoted, which keeps a long error
  // page out of the exception text.
  std::string excerpt = result.body.substr(0, 256);
  throw std::runtime_error("an error on the server (\"" + excerpt +
                           "\") has prevented the request from succeeding "
                           "(get configmaps " +
                           name + "), status " + std::to_string(result.status));
}

}  // namespace ostrel::framework
