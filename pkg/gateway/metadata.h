// How an HTTP request's headers become the metadata and deadline of its gRPC call.
//
// Request headers (names compared case-insensitively):
//  - "Authorization" goes on as "authorization";
//  - each standard request header (Accept, Authorization, Content-Type, User-Agent, ...) also goes
//    on as "grpcgateway-" + its lower-case name;
//  - "Grpc-Metadata-<key>" goes on as "<key>" in lower case ("-bin" keys are base64-decoded);
//  - "Grpc-Timeout" (e.g. "5S", "100m") sets the call's deadline; "0S" sets none;
//  - "x-forwarded-host" carries X-Forwarded-Host or Host, "x-forwarded-for" the peer's address
//    (appended to an incoming X-Forwarded-For).
// Keys that gRPC reserves ("grpc-*", "te", "content-type", "user-agent", connection headers) are
// not passed on. A key or value that gRPC metadata cannot carry fails with code 3, as does a
// malformed Grpc-Timeout ("invalid grpc-timeout: %s").
#pragma once

#include <grpcpp/support/status.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/gateway/http_types.h"

namespace tarnix::gateway {

struct CallAnnotation {
  std::vector<std::pair<std::string, std::string>> metadata;
  // On the steady clock, as request contexts keep deadlines.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// Builds the metadata and deadline of the call made for req; a "Grpc-Timeout" runs from `arrival`,
// when the request came in. peer is the client's "ip:port" (may be empty). Fails with code 3 on
// headers that cannot be passed on.
grpc::Status AnnotateRequest(const HttpRequest& req, std::string_view peer,
                             std::chrono::steady_clock::time_point arrival, CallAnnotation* out);

// Parses a gRPC timeout text ("1S", "250m", up to eight digits and one of H M S m u n).
std::optional<std::chrono::nanoseconds> ParseGrpcTimeout(std::string_view text);

// The HTTP status for a gRPC code (3 -> 400, 16 -> 401, 2 -> 500, 5 -> 404, 8 -> 429, ...).
unsigned HttpStatusFromCode(grpc::StatusCode code);

}  // namespace tarnix::gateway
