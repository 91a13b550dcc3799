#include "pkg/util/net/redirect.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace tarnix::util::net {
namespace {

constexpr char kUserAgent[] =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/110.0.0.0 Safari/537.36";

// Stops the transfer once the headers are in: the body is never read.
size_t StopAtBody(char*, size_t, size_t, void*) { return 0; }

struct Headers {
  std::string location;
};

size_t ReadHeader(char* data, size_t size, size_t nmemb, void* userp) {
  std::string_view line(data, size * nmemb);
  constexpr std::string_view kName = "location:";
  if (line.size() > kName.size()) {
    bool match = true;
    for (size_t i = 0; i < kName.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(line[i])) != kName[i]) {
        match = false;
        break;
      }
    }
    if (match) {
      std::string_view value = line.substr(kName.size());
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
      static_cast<Headers*>(userp)->location = std::string(value);
    }
  }
  return size * nmemb;
}

}  // namespace

std::string GetRedirectURL(const std::string& address) { return GetRedirectURL(address, std::chrono::seconds(3)); }

std::string GetRedirectURL(const std::string& address, std::chrono::milliseconds timeout) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) return address;
  char* scheme = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return address;
  std::string s = scheme;
  curl_free(scheme);
  if (s != "http" && s != "https") return address;

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return address;
  Headers headers;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, address.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &ReadHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &StopAtBody);
  CURLcode rc = curl_easy_perform(h);
  // CURLE_WRITE_ERROR: we stopped at the body on purpose; the headers are complete.
  if (rc != CURLE_OK && rc != CURLE_WRITE_ERROR) return address;
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  if (code == 0) return address;
  return headers.location.empty() ? address : headers.location;
}

}  // namespace tarnix::util::net
