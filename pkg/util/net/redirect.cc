/*
 * Finds where an address redirects by sending one GET and catching the Location header as the
 * header lines arrive. GetRedirectURL drives the exchange through the shared probe pool;
 * LocationValue picks the value out of each line, and URLScheme then decides whether the target
 * may be returned. Every early exit hands back the caller's own address.
 */
#include "pkg/util/net/redirect.h"

#include <cctype>
#include <optional>

namespace tarnix::util::net {
namespace {

constexpr char kUserAgent[] =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/110.0.0.0 Safari/537.36";

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for a negative char, which bytes above 127 can
    // be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The value of a "Location:" header line, or nothing.
std::optional<std::string> LocationValue(std::string_view line) {
  constexpr std::string_view kName = "location:";
  // A bare "Location:" gives nothing, while one followed only by blanks gives an empty string.
  if (line.size() <= kName.size() || !EqualsIgnoreCase(line.substr(0, kName.size()), kName)) return std::nullopt;
  std::string_view value = line.substr(kName.size());
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
    value.remove_suffix(1);
  return std::string(value);
}

}  // namespace

std::string URLScheme(const std::string& text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return "";
  for (size_t i = 1; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == ':') return text.compare(i + 1, 2, "//") == 0 ? text.substr(0, i) : "";
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return "";
  }
  return "";
}

ConnectionPool& RedirectProbePool() {
  // Never destroyed: a probe may still run on another thread while the process exits.
  static ConnectionPool* pool = new ConnectionPool(kRedirectProbeIdleSlots);
  return *pool;
}

std::string GetRedirectURL(const contextutil::Context& ctx, const std::string& address, const Limits& limits) {
  if (!IsHTTPURL(address)) return address;
  std::string location;
  Request request;
  request.method = "GET";
  request.url = address;
  request.user_agent = kUserAgent;
  request.stop_at_body = true;
  request.path_as_is = false;
  request.on_header = [&location](std::string_view line) {
    // The last Location line wins, even an empty one.
    if (auto value = LocationValue(line)) location = std::move(*value);
  };
  Response response = Perform(&RedirectProbePool(), request, ctx, limits);
  if (response.outcome != Response::Outcome::kOk || location.empty()) return address;
  // A target on another protocol (file:, gopher:, ...) is never handed on.
  std::string scheme = URLScheme(location);
  // A relative target such as "/login" has an empty scheme and passes.
  if (!scheme.empty() && !EqualsIgnoreCase(scheme, "http") && !EqualsIgnoreCase(scheme, "https")) return address;
  return location;
}

}  // namespace tarnix::util::net
