// AWS Signature Version 4 for S3: the signed Authorization header of a request and presigned URLs.
//
// Pure functions over plain values (no I/O, no state); callers never log the secret key or a signing
// key, and nothing here does.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnix::s3 {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;  // never logged
};

// The request to sign. `path` is the request path as it will be sent, already percent-encoded (the
// canonical URI is taken from it unchanged); `query` holds decoded names and values, encoded while
// signing. `headers` must hold "host"; names are matched without regard to case.
struct SigningRequest {
  std::string method;
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload_hash;  // hex SHA-256 of the body, or "UNSIGNED-PAYLOAD"
};

// "20130524T000000Z" for a point in time (UTC).
std::string AmzDate(std::chrono::system_clock::time_point t);

// Percent-encodes after RFC 3986 as SigV4 wants it (unreserved A-Z a-z 0-9 - _ . ~ kept; with
// keep_slash also "/").
std::string UriEncode(std::string_view in, bool keep_slash);

// Lower-case hex SHA-256 of the data.
std::string Sha256Hex(std::string_view data);

// The canonical request and the string to sign (exposed for tests).
std::string CanonicalRequest(const SigningRequest& request, const std::vector<std::string>& signed_header_names);
std::string StringToSign(const std::string& amz_date, const std::string& region, const std::string& service,
                         const std::string& canonical_request);

// The value of the Authorization header for a request whose headers already hold "x-amz-date"
// (= amz_date) and, for S3, "x-amz-content-sha256". Every header of the request is signed.
std::string AuthorizationHeader(const SigningRequest& request, const Credentials& credentials,
                                const std::string& amz_date, const std::string& region,
                                const std::string& service = "s3");

// The query string (without "?") of a presigned request: X-Amz-Algorithm, X-Amz-Credential,
// X-Amz-Date, X-Amz-Expires, X-Amz-SignedHeaders (the request's headers, at least "host"), the
// request's own query parameters, and X-Amz-Signature last. The payload is UNSIGNED-PAYLOAD.
std::string PresignQuery(const SigningRequest& request, const Credentials& credentials, const std::string& amz_date,
                         const std::string& region, std::chrono::seconds expires, const std::string& service = "s3");

}  // namespace tarnix::s3
