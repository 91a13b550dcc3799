// Probing an address for an HTTP redirect.
#pragma once

#include <chrono>
#include <string>

#include "pkg/util/contextutil/context.h"
#include "pkg/util/net/http.h"

namespace tarnix::util::net {

// The probe's default limits: 3 seconds for the whole exchange (and for the connection).
inline constexpr Limits kRedirectProbeLimits{std::chrono::seconds(3), std::chrono::seconds(3)};

// Sends one GET to the address (browser User-Agent, redirects not followed, body not read) within
// `limits` (the total cut to the request's deadline; the request's cancellation ends it at once).
// Gives the answer's non-empty "Location" header value exactly as sent (relative values stay
// relative); the address unchanged when it is not an http(s) URL, the request fails, times out or is
// cancelled, there is no Location, or the Location names a scheme other than http or https.
std::string GetRedirectURL(const contextutil::Context& ctx, const std::string& address,
                           const Limits& limits = kRedirectProbeLimits);

// The scheme a URL text starts with ("http", "FILE", ...; "" when it starts with none, e.g. a
// relative reference or "host:port"): letters, digits, "+", "-", "." after a letter, ended by
// ":" before any "/", "?" or "#", and followed by "//".
std::string URLScheme(const std::string& text);

}  // namespace tarnix::util::net
