#include "pkg/s3/client.h"

#include <curl/curl.h>

#include <cctype>
#include <map>
#include <mutex>

#include "absl/base/thread_annotations.h"

namespace tarnix::s3 {
namespace {

constexpr char kEmptyPayloadHash[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr char kMissingRegion[] = "MissingRegion: could not find region configuration";

using util::net::GlobalInit;

// Idle connections kept per endpoint: more than the links of one page ask for at once.
constexpr std::size_t kIdlePerEndpoint = 32;
// Endpoints whose pools are kept; the endpoints of further clients get a pool of their own.
constexpr std::size_t kMaxSharedEndpoints = 64;

// The connection pool of the clients of one endpoint (scheme and authority).
std::shared_ptr<util::net::ConnectionPool> PoolFor(const std::string& origin) {
  static std::mutex mu;
  static auto* pools ABSL_PT_GUARDED_BY(mu) = new std::map<std::string, std::shared_ptr<util::net::ConnectionPool>>();
  std::lock_guard<std::mutex> lock(mu);
  auto it = pools->find(origin);
  if (it != pools->end()) return it->second;
  auto pool = std::make_shared<util::net::ConnectionPool>(kIdlePerEndpoint);
  if (pools->size() < kMaxSharedEndpoints) pools->emplace(origin, pool);
  return pool;
}

bool HasScheme(const std::string& endpoint) {
  auto colon = endpoint.find("://");
  if (colon == std::string::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    char c = endpoint[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  return true;
}

std::string UrlPart(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return "";
  std::string out = value;
  curl_free(value);
  return out;
}

// A bucket usable as a host name label: 3 to 63 characters of a-z, 0-9, '-' and '.', starting and
// ending with a letter or digit, no "..", and not shaped like an IP address.
bool IsHostCompatibleBucket(const std::string& bucket) {
  if (bucket.size() < 3 || bucket.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(bucket.front()) || !alnum(bucket.back())) return false;
  bool all_digits_dots = true;
  for (size_t i = 0; i < bucket.size(); ++i) {
    char c = bucket[i];
    if (!alnum(c) && c != '-' && c != '.') return false;
    if (c == '.' && i + 1 < bucket.size() && bucket[i + 1] == '.') return false;
    if (!(c >= '0' && c <= '9') && c != '.') all_digits_dots = false;
  }
  return !all_digits_dots;
}

// The endpoint as it may appear in an error text: never with user information ("user:pass@").
std::string Printable(const std::string& endpoint) {
  return endpoint.find('@') == std::string::npos ? "\"" + endpoint + "\"" : "(with user information, not shown)";
}

}  // namespace

std::string ResolveEndpoint(const std::string& endpoint, const std::string& region) {
  if (endpoint.empty()) return "https://s3." + (region.empty() ? std::string("us-east-1") : region) + ".amazonaws.com";
  if (!HasScheme(endpoint)) return "https://" + endpoint;
  return endpoint;
}

StatusOr<std::unique_ptr<Client>> Client::Create(ClientOptions options) {
  GlobalInit();
  options.endpoint = ResolveEndpoint(options.endpoint, options.region);
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, options.endpoint.c_str(), 0) != CURLUE_OK) {
    return InvalidArgumentError("invalid S3 endpoint URL " + Printable(options.endpoint));
  }
  std::string scheme = UrlPart(url.get(), CURLUPART_SCHEME);
  std::string host = UrlPart(url.get(), CURLUPART_HOST);
  if ((scheme != "http" && scheme != "https") || host.empty()) {
    return InvalidArgumentError("invalid S3 endpoint URL " + Printable(options.endpoint) +
                                ": want http(s)://host[:port]");
  }
  std::string port = UrlPart(url.get(), CURLUPART_PORT);
  std::string path = UrlPart(url.get(), CURLUPART_PATH);
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::unique_ptr<Client> client(new Client(std::move(options)));
  client->scheme_ = scheme;
  client->authority_ = port.empty() ? host : host + ":" + port;
  client->base_path_ = path;
  client->connections_ = PoolFor(scheme + "://" + client->authority_);
  return client;
}

Client::Target Client::TargetFor(const std::string& bucket, const std::string& key) const {
  Target t;
  if (options_.force_path_style || !IsHostCompatibleBucket(bucket) ||
      (scheme_ == "https" && bucket.find('.') != std::string::npos)) {
    t.host = authority_;
    t.path = base_path_ + "/" + UriEncode(bucket, false) + "/" + UriEncode(key, true);
  } else {
    t.host = bucket + "." + authority_;
    t.path = base_path_ + "/" + UriEncode(key, true);
  }
  t.url = scheme_ + "://" + t.host + t.path;
  return t;
}

grpc::Status Client::HeadObject(const contextutil::Context& ctx, const std::string& bucket,
                                const std::string& key) const {
  if (options_.region.empty()) return UnknownError(kMissingRegion);
  if (bucket.empty() || key.empty()) return UnknownError("InvalidParameter: bucket and key must not be empty");
  Target target = TargetFor(bucket, key);
  std::string amz_date = AmzDate(std::chrono::system_clock::now());
  SigningRequest signing;
  signing.method = "HEAD";
  signing.path = target.path;
  signing.headers = {{"host", target.host}, {"x-amz-content-sha256", kEmptyPayloadHash}, {"x-amz-date", amz_date}};
  signing.payload_hash = kEmptyPayloadHash;
  std::string authorization = AuthorizationHeader(signing, options_.credentials, amz_date, options_.region);

  util::net::Request request;
  request.method = "HEAD";
  request.url = target.url;
  request.headers = {"Host: " + target.host, std::string("X-Amz-Content-Sha256: ") + kEmptyPayloadHash,
                     "X-Amz-Date: " + amz_date, "Authorization: " + authorization};
  util::net::Response response = util::net::Perform(connections_.get(), request, ctx, options_.limits);
  // The URL names only the bucket and key; no credential is part of it.
  const std::string what = "RequestError: send request failed: Head \"" + target.url + "\": ";
  if (grpc::Status failed = response.TransportStatus(what); !failed.ok()) return failed;
  const long code = response.status;
  if (code >= 200 && code <= 299) return grpc::Status::OK;
  std::string why;
  switch (code) {
    case 301: why = "BucketRegionError: incorrect region, the bucket is not in '" + options_.region + "' region"; break;
    case 400: why = "BadRequest: Bad Request"; break;
    case 403: why = "Forbidden: Forbidden"; break;
    case 404: why = "NotFound: Not Found"; break;
    default: why = "RequestFailure: HTTP " + std::to_string(code); break;
  }
  return UnknownError(why + " (status code: " + std::to_string(code) + ")");
}

StatusOr<std::string> Client::PresignGetObject(const std::string& bucket, const std::string& key,
                                               std::chrono::seconds expiry) const {
  return PresignGetObjectAt(bucket, key, expiry, std::chrono::system_clock::now());
}

StatusOr<std::string> Client::PresignGetObjectAt(const std::string& bucket, const std::string& key,
                                                 std::chrono::seconds expiry,
                                                 std::chrono::system_clock::time_point now) const {
  if (options_.region.empty()) return UnknownError(kMissingRegion);
  if (bucket.empty() || key.empty()) return UnknownError("InvalidParameter: bucket and key must not be empty");
  if (expiry.count() < 1 || expiry.count() > 7 * 24 * 3600) {
    return UnknownError("InvalidPresignExpireError: presigned URL requires an expiration between 1 second and 7 days");
  }
  Target target = TargetFor(bucket, key);
  SigningRequest request;
  request.method = "GET";
  request.path = target.path;
  request.headers = {{"host", target.host}};
  return target.url + "?" + PresignQuery(request, options_.credentials, AmzDate(now), options_.region, expiry);
}

}  // namespace tarnix::s3
