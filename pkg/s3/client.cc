#include "pkg/s3/client.h"

#include <curl/curl.h>

#include <mutex>

namespace tarnix::s3 {
namespace {

constexpr char kEmptyPayloadHash[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr char kMissingRegion[] = "MissingRegion: could not find region configuration";

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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

StatusOr<std::unique_ptr<Client>> Client::Create(ClientOptions options) {
  GlobalInit();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, options.endpoint.c_str(), 0) != CURLUE_OK) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "invalid S3 endpoint URL " + Printable(options.endpoint));
  }
  std::string scheme = UrlPart(url.get(), CURLUPART_SCHEME);
  std::string host = UrlPart(url.get(), CURLUPART_HOST);
  if ((scheme != "http" && scheme != "https") || host.empty()) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        "invalid S3 endpoint URL " + Printable(options.endpoint) + ": want http(s)://host[:port]");
  }
  std::string port = UrlPart(url.get(), CURLUPART_PORT);
  std::string path = UrlPart(url.get(), CURLUPART_PATH);
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::unique_ptr<Client> client(new Client(std::move(options)));
  client->scheme_ = scheme;
  client->authority_ = port.empty() ? host : host + ":" + port;
  client->base_path_ = path;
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

grpc::Status Client::HeadObject(const std::string& bucket, const std::string& key) const {
  if (options_.region.empty()) return UnknownError(kMissingRegion);
  if (bucket.empty() || key.empty()) return UnknownError("InvalidParameter: bucket and key must not be empty");
  GlobalInit();
  Target target = TargetFor(bucket, key);
  std::string amz_date = AmzDate(std::chrono::system_clock::now());
  SigningRequest request;
  request.method = "HEAD";
  request.path = target.path;
  request.headers = {{"host", target.host}, {"x-amz-content-sha256", kEmptyPayloadHash}, {"x-amz-date", amz_date}};
  request.payload_hash = kEmptyPayloadHash;
  std::string authorization = AuthorizationHeader(request, options_.credentials, amz_date, options_.region);

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return UnknownError("RequestError: cannot create an HTTP handle");
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, ("Host: " + target.host).c_str());
  headers = curl_slist_append(headers, (std::string("X-Amz-Content-Sha256: ") + kEmptyPayloadHash).c_str());
  headers = curl_slist_append(headers, ("X-Amz-Date: " + amz_date).c_str());
  headers = curl_slist_append(headers, ("Authorization: " + authorization).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> guard(headers, &curl_slist_free_all);
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, target.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    // The URL names only the bucket and key; no credential is part of it.
    return UnknownError("RequestError: send request failed: Head \"" + target.url + "\": " +
                        (errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc))));
  }
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 200 && code <= 299) return grpc::Status::OK;
  std::string what;
  switch (code) {
    case 301: what = "BucketRegionError: incorrect region, the bucket is not in '" + options_.region + "' region"; break;
    case 400: what = "BadRequest: Bad Request"; break;
    case 403: what = "Forbidden: Forbidden"; break;
    case 404: what = "NotFound: Not Found"; break;
    default: what = "RequestFailure: HTTP " + std::to_string(code); break;
  }
  return UnknownError(what + " (status code: " + std::to_string(code) + ")");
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
