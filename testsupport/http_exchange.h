// Test helper: one plain HTTP/1.1 exchange with libcurl (redirects not followed), for tests that
// call a server on 127.0.0.1 the way an outside client would.
#pragma once

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace tarnix::testsupport {

struct HttpAnswer {
  long status = 0;  // 0: no answer
  std::string body;
  // From just before the request went out (the connection made) to the end of the exchange, as
  // libcurl times it: the server's time, however late the calling thread got to run.
  std::chrono::microseconds since_sent{0};
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// `method` to `url`; a non-empty `token` goes as the Authorization header, a non-empty `body` as
// application/json, `headers` ("Name: value") as they are. The whole exchange takes at most
// `timeoutSeconds`.
inline HttpAnswer HttpExchange(const std::string& method, const std::string& url, const std::string& body = "",
                               const std::string& token = "", long timeoutSeconds = 30,
                               const std::vector<std::string>& extra_headers = {}) {
  HttpAnswer answer;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return answer;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_slist* headers = nullptr;
  if (!token.empty()) headers = curl_slist_append(headers, ("Authorization: " + token).c_str());
  for (const std::string& header : extra_headers) headers = curl_slist_append(headers, header.c_str());
  if (!body.empty()) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t n, void* out) {
        static_cast<std::string*>(out)->append(data, size * n);
        return size * n;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_off_t sent = 0, ended = 0;
  curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &sent);
  curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME_T, &ended);
  answer.since_sent = std::chrono::microseconds(ended - sent);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return answer;
}

}  // namespace tarnix::testsupport
