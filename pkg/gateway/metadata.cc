/*
 * Turns the headers of an HTTP request into the metadata and deadline of a gRPC call, and gRPC
 * status codes back into HTTP ones. AnnotateRequest reads the timeout first, then walks the
 * headers once, sending pairs through AddPair, which drops, refuses or stores them. The forwarding
 * headers are only collected during that walk and are added after it, because they depend on the
 * whole request and on the peer address. Results go into the caller's CallAnnotation; the
 * functions share nothing but a constant table of header names.
 */
#include "pkg/gateway/metadata.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <absl/strings/ascii.h>
#include <absl/strings/escaping.h>

#include "pkg/gateway/query.h"
#include "pkg/util/statusor.h"

namespace tarnix::gateway {
namespace {

namespace http = boost::beast::http;

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char holds for bytes from 0x80 up where char is signed.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
// The size check must come first: with a suffix longer than s the subtraction would wrap around
// and substr would throw. StartsWith needs no such check, as substr shortens its count to what is
// there.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The standard request headers, in lower case, that also travel as "grpcgateway-<name>".
constexpr std::array<std::string_view, 24> kPermanentHeaders = {"accept",
                                                                "accept-charset",
                                                                "accept-language",
                                                                "accept-ranges",
                                                                "authorization",
                                                                "cache-control",
                                                                "content-type",
                                                                "cookie",
                                                                "date",
                                                                "expect",
                                                                "from",
                                                                "host",
                                                                "if-match",
                                                                "if-modified-since",
                                                                "if-none-match",
                                                                "if-schedule-tag-match",
                                                                "if-unmodified-since",
                                                                "max-forwards",
                                                                "origin",
                                                                "pragma",
                                                                "referer",
                                                                "user-agent",
                                                                "via",
                                                                "warning"};

// Compares exactly, so the name must already be in lower case.
bool IsPermanent(std::string_view lower) {
  return std::find(kPermanentHeaders.begin(), kPermanentHeaders.end(), lower) != kPermanentHeaders.end();
}

// Keys that gRPC itself sets or that HTTP/2 forbids.
bool IsReservedKey(std::string_view key) {
  // Matches the whole key apart from the "grpc-" prefix, so "grpcgateway-content-type" passes
  // while a bare "content-type" does not.
  return StartsWith(key, "grpc-") || key == "te" || key == "content-type" || key == "user-agent" ||
         key == "connection" || key == "keep-alive" || key == "proxy-connection" || key == "transfer-encoding" ||
         key == "upgrade" || key == "host";
}

// Upper case is refused, so callers lower the name first. An empty key is refused as well, as when
// a header is named just "Grpc-Metadata-".
bool ValidKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool ValidValue(std::string_view value) {
  for (char c : value) {
    // Bytes from 0x80 up are refused whether char is signed or not: they are negative and fall
    // under the first test, or lie above 0x7E. Tabs are refused too; an empty value passes.
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// A "-bin" header value: standard Base64, padded or not. Unlike Abseil's decoder, it takes no
// white space and no '.' padding, and a length that is a multiple of 4 may end in any number of '='.
bool DecodeBinHeader(std::string_view in, std::string* out) {
  // "AQ==" has length 4 and is cut to "AQ"; "AQ=" has length 3, keeps its '=' and is refused by
  // the loop below. Once the loop has passed, Abseil sees nothing but alphabet characters.
  if (in.size() % 4 == 0) {
    while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  }
  for (char c : in) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
  }
  return absl::Base64Unescape(absl::string_view(in.data(), in.size()), out);
}

// The order of the checks decides the outcome. A reserved key is dropped silently with OK, before
// anything can be reported about it; other keys must be well formed. Values of "-bin" keys may
// hold any bytes and skip the printable check, so they must arrive here already decoded.
grpc::Status AddPair(std::string key, std::string_view value, CallAnnotation* out) {
  if (IsReservedKey(key)) return grpc::Status::OK;
  if (!ValidKey(key)) {
    return InvalidArgumentError("header key " + GoQuote(key) + " contains illegal characters not in [0-9a-z-_.]");
  }
  if (EndsWith(key, "-bin")) {
    out->metadata.emplace_back(std::move(key), std::string(value));
    return grpc::Status::OK;
  }
  if (!ValidValue(value))
    return InvalidArgumentError("header " + GoQuote(key) + " has a value that is not printable ASCII");
  out->metadata.emplace_back(std::move(key), std::string(value));
  return grpc::Status::OK;
}

}  // namespace

std::optional<std::chrono::nanoseconds> ParseGrpcTimeout(std::string_view text) {
  // One to eight digits and a unit. The limit also keeps n at 99999999 or less, so the sum below
  // cannot overflow.
  if (text.size() < 2 || text.size() > 9) return std::nullopt;
  std::string_view digits = text.substr(0, text.size() - 1);
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  using namespace std::chrono;
  // Eight digits of hours do not fit in nanoseconds: a value past the range is "no limit" (max).
  auto scaled = [n](int64_t ns_per_unit) {
    // Divides the maximum instead of multiplying first, so the test itself cannot overflow. For
    // hours the limit is 2562047: that many are converted, one more gives max.
    return n > nanoseconds::max().count() / ns_per_unit ? nanoseconds::max() : nanoseconds(n * ns_per_unit);
  };
  // Case matters: 'M' is minutes and 'm' is milliseconds, so "5M" is 300 seconds and "5m" is 5
  // milliseconds.
  switch (text.back()) {
    case 'H': return scaled(3600LL * 1000000000LL);
    case 'M': return scaled(60LL * 1000000000LL);
    case 'S': return scaled(1000000000LL);
    case 'm': return scaled(1000000LL);
    case 'u': return scaled(1000LL);
    case 'n': return nanoseconds(n);
    default: return std::nullopt;
  }
}

// Fails on the first bad timeout or header with INVALID_ARGUMENT. Pairs added up to that point
// stay in out, so its content is meaningful only when the status is OK.
grpc::Status AnnotateRequest(const HttpRequest& req, std::string_view peer,
                             std::chrono::steady_clock::time_point arrival, CallAnnotation* out) {
  // Clears what an earlier use of the same object left, since everything below only adds.
  out->metadata.clear();
  out->deadline.reset();
  if (auto it = req.find("Grpc-Timeout"); it != req.end()) {
    std::string_view text(it->value().data(), it->value().size());
    auto timeout = ParseGrpcTimeout(text);
    if (!timeout) return InvalidArgumentError("invalid grpc-timeout: " + std::string(text));
    // 99999999H is about 11,000 years: past the clock's range, so treat it as no deadline at all.
    if (timeout->count() != 0 && *timeout < std::chrono::hours(24 * 365 * 100)) {
      // Counted from the request's arrival, so time already spent on it uses up part of the
      // timeout. A timeout of zero, such as "0S", does not get here and leaves the call without a
      // deadline, as does one of 876000 hours (100 years of 365 days) or more.
      out->deadline = arrival + std::chrono::duration_cast<std::chrono::steady_clock::duration>(*timeout);
    }
  }
  // Views into req, which stays unchanged during the call, so they remain valid after the loop.
  std::string_view forwarded_host;
  std::string_view forwarded_for;
  std::string_view host;
  for (const auto& field : req) {
    std::string_view name(field.name_string().data(), field.name_string().size());
    std::string_view value(field.value().data(), field.value().size());
    std::string lower = Lower(name);
    if (lower == "host") {
      host = value;
      continue;  // travels as x-forwarded-host
    }
    if (lower == "x-forwarded-host") {
      // The first value that is not empty wins; further ones are dropped.
      if (forwarded_host.empty()) forwarded_host = value;
      continue;
    }
    // There is no continue here, but the name is neither permanent nor prefixed, so the branches
    // below add nothing for it. It is sent after the loop together with the peer.
    if (lower == "x-forwarded-for" && forwarded_for.empty()) forwarded_for = value;
    // Sent under its own name here and once more as "grpcgateway-authorization" by the next
    // branch.
    if (lower == "authorization") TARNIX_RETURN_IF_ERROR(AddPair("authorization", value, out));
    if (IsPermanent(lower)) {
      TARNIX_RETURN_IF_ERROR(AddPair("grpcgateway-" + lower, value, out));
    } else if (StartsWith(lower, "grpc-metadata-")) {
      // 14 is the length of "grpc-metadata-", so "Grpc-Metadata-Trace-Id" travels as "trace-id".
      std::string key = lower.substr(14);
      if (EndsWith(key, "-bin")) {
        std::string decoded;
        if (!DecodeBinHeader(value, &decoded)) {
          return InvalidArgumentError("invalid binary header " + std::string(name) + ": illegal base64 data");
        }
        TARNIX_RETURN_IF_ERROR(AddPair(std::move(key), decoded, out));
      } else {
        TARNIX_RETURN_IF_ERROR(AddPair(std::move(key), value, out));
      }
    }
  }
  // Decided only after the loop, because Host may come before or after X-Forwarded-Host, and the
  // latter takes precedence.
  if (!forwarded_host.empty()) {
    TARNIX_RETURN_IF_ERROR(AddPair("x-forwarded-host", forwarded_host, out));
  } else if (!host.empty()) {
    TARNIX_RETURN_IF_ERROR(AddPair("x-forwarded-host", host, out));
  }
  if (!peer.empty()) {
    // "ip:port" or "[v6]:port": the address without the port.
    std::string_view ip = peer;
    // Cuts at the last colon, as a v6 address has colons of its own. The port must be present: a
    // bare v6 address would lose its last group. The brackets can be removed only afterwards, once
    // they are the outermost characters.
    if (size_t colon = ip.rfind(':'); colon != std::string_view::npos) ip = ip.substr(0, colon);
    if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
    if (forwarded_for.empty()) {
      TARNIX_RETURN_IF_ERROR(AddPair("x-forwarded-for", ip, out));
    } else {
      // The peer goes at the end of the list received, so the addresses stay in the order in which
      // the request passed them.
      TARNIX_RETURN_IF_ERROR(AddPair("x-forwarded-for", std::string(forwarded_for) + ", " + std::string(ip), out));
    }
  }
  return grpc::Status::OK;
}

// Several codes share a status, so the mapping cannot be reversed: 400 stands for
// INVALID_ARGUMENT, FAILED_PRECONDITION and OUT_OF_RANGE, and 409 for ALREADY_EXISTS and ABORTED.
// A number outside the enumeration ends up as 500.
unsigned HttpStatusFromCode(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return 200;
    case grpc::StatusCode::CANCELLED: return 499;
    case grpc::StatusCode::UNKNOWN: return 500;
    case grpc::StatusCode::INVALID_ARGUMENT: return 400;
    case grpc::StatusCode::DEADLINE_EXCEEDED: return 504;
    case grpc::StatusCode::NOT_FOUND: return 404;
    case grpc::StatusCode::ALREADY_EXISTS: return 409;
    case grpc::StatusCode::PERMISSION_DENIED: return 403;
    case grpc::StatusCode::UNAUTHENTICATED: return 401;
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return 429;
    case grpc::StatusCode::FAILED_PRECONDITION: return 400;
    case grpc::StatusCode::ABORTED: return 409;
    case grpc::StatusCode::OUT_OF_RANGE: return 400;
    case grpc::StatusCode::UNIMPLEMENTED: return 501;
    case grpc::StatusCode::INTERNAL: return 500;
    case grpc::StatusCode::UNAVAILABLE: return 503;
    case grpc::StatusCode::DATA_LOSS: return 500;
    default: return 500;
  }
}

}  // namespace tarnix::gateway
