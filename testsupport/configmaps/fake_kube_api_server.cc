/*
 * Runs a small blocking HTTP or HTTPS server on one background thread and answers config map reads
 * from an in-memory map. The constructor prepares the certificate, the TLS context and the
 * listening socket before it starts the thread, so those fields need no lock afterwards. Run takes
 * one connection at a time, Serve reads one request from it, and Answer records the request and
 * picks the reply. Tests change the map and the failure and read the log from their own threads,
 * so these go through State::mu. The destructor sets the stop flag, wakes the blocked accept and
 * joins the thread.
 */
#include "testsupport/configmaps/fake_kube_api_server.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>

namespace tarnix::testsupport {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

std::string ToPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // The BIO keeps ownership of data, so the bytes are copied into out before BIO_free releases
  // them.
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string ToPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase: the key is written unencrypted, so the TLS context loads it
  // without a password callback.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// A self-signed certificate for 127.0.0.1 and its key, both PEM.
std::pair<std::string, std::string> SelfSignedCertificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // X.509 versions count from zero, so 2 means v3, the version that allows the extensions added
  // below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Starting an hour in the past keeps a clock that runs slightly behind from seeing a certificate
  // that is not valid yet.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fake-kube-api"), -1, -1,
                             0);
  // Issuer equals subject, which together with CA:TRUE below lets a client use this one
  // certificate as its trust root.
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] :
       {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the names, dates, key and extensions; a later
  // change would invalidate it.
  X509_sign(cert, key, EVP_sha256());
  auto out = std::make_pair(ToPem(cert), ToPem(key));
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The bound keeps both hex digits inside the string: in "%41" i is 0 and 2 < 3, giving "A",
    // while a cut-off "%4" is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> parts;
  // Starts at 1 to skip the leading slash. "/api/v1" gives {"api", "v1"}; a trailing slash adds an
  // empty last part, so "/api/v1/" gives three.
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string StatusBody(int code, const std::string& reason, const std::string& message) {
  return nlohmann::json{{"kind", "Status"},    {"apiVersion", "v1"}, {"metadata", nlohmann::json::object()},
                        {"status", "Failure"}, {"message", message}, {"reason", reason},
                        {"code", code}}
      .dump();
}

std::string Base64(const std::string& in) {
  // Four characters for every three input bytes, rounded up, plus one for the NUL that
  // EVP_EncodeBlock appends: 4 bytes need 4 * 2 + 1 = 9. The resize below drops the NUL.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

struct FakeKubeApiServer::State {
  Options options;
  std::string cert_pem, key_pem;
  net::io_context io;
  tcp::acceptor acceptor{io};
  std::unique_ptr<ssl::context> tls;
  int port = 0;
  // Atomic because the destructor sets it while Run reads it without mu.
  std::atomic<bool> stopping{false};
  std::thread thread;

  mutable std::mutex mu;  // Guards the fields below.
  std::map<std::pair<std::string, std::string>, nlohmann::json> config_maps;
  int fail_status = 0;
  std::string fail_message;
  std::vector<RecordedRequest> requests;

  // The checks run in a fixed order: token, path shape, configured failure, lookup. So a wrong
  // token gets 401 even while FailWith is active, and a path that is not a config map read gets
  // 404 rather than the configured failure.
  http::response<http::string_body> Answer(const http::request<http::string_body>& req) {
    RecordedRequest record{std::string(req.method_string()), std::string(req.target()),
                           std::string(req[http::field::authorization]), std::string(req[http::field::user_agent])};
    std::lock_guard<std::mutex> lock(mu);
    // Recorded before the checks, so requests that end in 401 or 404 show up in Requests() too.
    requests.push_back(record);
    auto reply = [&](http::status status, std::string body) {
      http::response<http::string_body> res{status, req.version()};
      res.set(http::field::content_type, "application/json");
      // Serve handles one request per connection, so the client is told not to reuse it.
      res.keep_alive(false);
      res.body() = std::move(body);
      res.prepare_payload();
      return res;
    };
    if (!options.token.empty() && record.authorization != "Bearer " + options.token) {
      return reply(http::status::unauthorized, StatusBody(401, "Unauthorized", "Unauthorized"));
    }
    std::string target = record.target.substr(0, record.target.find('?'));
    std::vector<std::string> parts = Split(target);
    // Exactly six parts: api, v1, namespaces, <ns>, configmaps, <name>. A list request has no
    // name, so five parts, and gets the 404.
    if (req.method() != http::verb::get || parts.size() != 6 || parts[0] != "api" || parts[1] != "v1" ||
        parts[2] != "namespaces" || parts[4] != "configmaps") {
      return reply(http::status::not_found,
                   StatusBody(404, "NotFound", "the server could not find the requested resource"));
    }
    // Unescaped after the split, so an escaped slash (%2F) inside a name cannot add a path part.
    const std::string ns = Unescape(parts[3]), name = Unescape(parts[5]);
    if (fail_status != 0) {
      return reply(static_cast<http::status>(fail_status), StatusBody(fail_status, "InternalError", fail_message));
    }
    auto it = config_maps.find({ns, name});
    if (it == config_maps.end()) {
      return reply(http::status::not_found, StatusBody(404, "NotFound", "configmaps \"" + name + "\" not found"));
    }
    return reply(http::status::ok, it->second.dump());
  }

  // A template so that plain sockets and TLS streams share one path. Read and write throw on
  // error, which Run catches.
  template <class Stream>
  void Serve(Stream& stream) {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(stream, buffer, req);
    http::write(stream, Answer(req));
  }

  void Run() {
    while (!stopping) {
      tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      // Checked again after accept because the destructor's wake-up connection carries no request;
      // continue leads back to the loop condition, which then ends the loop.
      if (ec || stopping) continue;
      try {
        if (tls) {
          beast::ssl_stream<tcp::socket> stream(std::move(socket), *tls);
          stream.handshake(ssl::stream_base::server);
          Serve(stream);
          stream.shutdown(ec);
        } else {
          Serve(socket);
          socket.shutdown(tcp::socket::shutdown_both, ec);
        }
      } catch (const std::exception&) {
        // A client that breaks off (e.g. rejects our certificate) only ends its connection.
      }
    }
  }
};

FakeKubeApiServer::FakeKubeApiServer() : FakeKubeApiServer(Options{}) {}

FakeKubeApiServer::FakeKubeApiServer(Options options) : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
  if (state_->options.tls) {
    std::tie(state_->cert_pem, state_->key_pem) = SelfSignedCertificate();
    state_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    state_->tls->use_certificate_chain(net::buffer(state_->cert_pem));
    state_->tls->use_private_key(net::buffer(state_->key_pem), ssl::context::pem);
  }
  // Port 0 lets the kernel pick a free port, so several servers can run side by side; the number
  // is read back after binding.
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  // Started last, once everything Run reads is set. The raw State pointer stays valid because the
  // destructor joins the thread before state_ is destroyed.
  state_->thread = std::thread([s = state_.get()] { s->Run(); });
}

FakeKubeApiServer::~FakeKubeApiServer() {
  // Must come before the wake-up connection, or Run could take that for a client and go back to a
  // blocking accept.
  state_->stopping = true;
  // Wake the blocking accept with one connection of our own.
  try {
    net::io_context io;
    tcp::socket wake(io);
    wake.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(state_->port)));
  } catch (const std::exception&) {
  }
  state_->thread.join();
}

int FakeKubeApiServer::port() const { return state_->port; }

std::string FakeKubeApiServer::url() const {
  return std::string(state_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(state_->port);
}

// Empty without TLS, since the certificate is made only when options.tls is set.
const std::string& FakeKubeApiServer::ca_pem() const { return state_->cert_pem; }

void FakeKubeApiServer::PutConfigMap(const std::string& ns, const std::string& name,
                                     const std::map<std::string, std::string>& data) {
  nlohmann::json cm = {
      {"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", name}, {"namespace", ns}}}, {"data", data}};
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->config_maps[{ns, name}] = std::move(cm);
}

void FakeKubeApiServer::DeleteConfigMap(const std::string& ns, const std::string& name) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->config_maps.erase({ns, name});
}

void FakeKubeApiServer::FailWith(int status, const std::string& message) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->fail_status = status;
  state_->fail_message = message;
}

std::vector<RecordedRequest> FakeKubeApiServer::Requests() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->requests;
}

std::string FakeKubeApiServer::Kubeconfig(const std::string& token) const {
  std::string text = "apiVersion: v1\nkind: Config\ncurrent-context: test\n";
  text += "clusters:\n- name: fake\n  cluster:\n    server: " + url() + "\n";
  // The value is base64 of the PEM text, its header lines included, not of the bare DER bytes.
  if (state_->tls) text += "    certificate-authority-data: " + Base64(state_->cert_pem) + "\n";
  text += "contexts:\n- name: test\n  context:\n    cluster: fake\n    user: tester\n";
  text += "users:\n- name: tester\n  user:\n";
  // The token comes from the argument, not from options.token, so a test can write a kubeconfig
  // with a wrong one. Without a token the user entry is an empty map.
  text += token.empty() ? "    {}\n" : "    token: " + token + "\n";
  return text;
}

}  // namespace tarnix::testsupport
