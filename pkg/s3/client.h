// Client: our S3 client for one endpoint with static credentials: object HEAD and presigned GET URLs.
//
// Endpoint: an empty one is the AWS endpoint of the region, "https://s3.<region>.amazonaws.com"
// ("us-east-1" when the region is empty); one without a scheme gets "https://"; only http and https
// are taken.
//
// Addressing: path style ("<endpoint>/<bucket>/<key>") when force_path_style is set or the bucket is
// not usable as a host name label; otherwise virtual-hosted style ("<scheme>://<bucket>.<host>/<key>").
// Requests are signed with SigV4 (sigv4.h). Redirects are not followed, and certificates are
// verified for https endpoints.
//
// Time limits and cancellation: each request has the connect and total limits of the options, the
// total cut to the request's deadline; the request's cancellation ends it at once. The options'
// answer limit (Limits::max_answer_bytes) bounds any body read; HEAD reads none, so an object of
// any size can be checked.
//
// Connections: the clients of one endpoint share one pool of idle connections for the life of the
// process (clients are built per request), so the requests of a page, and later pages, reuse them.
//
// The credentials are never logged nor put in an error text.
//
// Thread safety: immutable after Create; share freely.
#pragma once

#include <grpcpp/support/status.h>

#include <chrono>
#include <memory>
#include <string>

#include "pkg/s3/sigv4.h"
#include "pkg/util/contextutil/context.h"
#include "pkg/util/net/http.h"
#include "pkg/util/statusor.h"

namespace tarnix::s3 {

struct ClientOptions {
  Credentials credentials;
  // "http(s)://host[:port]" with an optional base path; "" for the AWS endpoint of the region;
  // "host[:port]" for https.
  std::string endpoint;
  std::string region;
  bool force_path_style = false;
  util::net::Limits limits{std::chrono::seconds(5), std::chrono::seconds(10)};
};

// The endpoint a client of these options talks to (see above), before any check.
std::string ResolveEndpoint(const std::string& endpoint, const std::string& region);

class Client {
 public:
  // Fails with code 3 when the endpoint (once resolved) is not an http or https URL with a host.
  static StatusOr<std::unique_ptr<Client>> Create(ClientOptions options);

  // HEAD of the object, for the request of ctx. OK when it exists; otherwise code 2 with a text such
  // as "NotFound: Not Found (status code: 404)", or the transport error, or "MissingRegion: could not
  // find region configuration" when the region is empty; code 4 when the time ran out and code 1 when
  // the request was cancelled (both naming the object's URL).
  grpc::Status HeadObject(const contextutil::Context& ctx, const std::string& bucket, const std::string& key) const;

  // A presigned GET URL of the object valid for `expiry` (1 second to 7 days), signed at the current
  // time. Fails (code 2) for an empty region or an expiry out of range.
  StatusOr<std::string> PresignGetObject(const std::string& bucket, const std::string& key,
                                         std::chrono::seconds expiry) const;
  // As above, signed at the given time (for tests).
  StatusOr<std::string> PresignGetObjectAt(const std::string& bucket, const std::string& key,
                                           std::chrono::seconds expiry,
                                           std::chrono::system_clock::time_point now) const;

  const std::string& region() const { return options_.region; }
  // The resolved endpoint.
  const std::string& endpoint() const { return options_.endpoint; }
  bool force_path_style() const { return options_.force_path_style; }

 private:
  struct Target {
    std::string url;   // full URL without query
    std::string host;  // Host header value
    std::string path;  // encoded request path
  };
  explicit Client(ClientOptions options) : options_(std::move(options)) {}
  Target TargetFor(const std::string& bucket, const std::string& key) const;

  ClientOptions options_;
  std::string scheme_;                                      // "http" or "https"
  std::string authority_;                                   // host[:port]
  std::string base_path_;                                   // "" or "/prefix" (no trailing "/")
  std::shared_ptr<util::net::ConnectionPool> connections_;  // shared by the clients of the endpoint
};

}  // namespace tarnix::s3
