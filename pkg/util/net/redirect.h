// Probing an address for an HTTP redirect: one GET whose answer's Location header is handed back.
//
// Probes take their libcurl handles from one process-wide ConnectionPool (RedirectProbePool), so a
// probe makes no handles of its own once the pool holds an idle slot. A probe keeps no body and
// never waits for one; when the answer's body comes whole with its header (a short redirect page),
// it is dropped and the connection stays open for the next probe of the same address, otherwise
// the connection is closed.
//
// Thread safety: every function may be called from any thread at once.
// Errors: none are returned; a probe that fails gives back the address it was given.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "pkg/util/contextutil/context.h"
#include "pkg/util/net/http.h"

namespace tarnix::util::net {

// The probe's default limits: 3 seconds for the whole exchange (and for the connection).
inline const Limits kRedirectProbeLimits{std::chrono::seconds(3), std::chrono::seconds(3)};

// Sends one GET to the address (browser User-Agent, redirects not followed, body not read) within
// `limits` (the total cut to the request's deadline; the request's cancellation ends it at once).
// Gives the answer's non-empty "Location" header value exactly as sent (relative values stay
// relative); the address unchanged when it is not an http(s) URL, the request fails, times out or is
// cancelled, there is no Location, or the Location names a scheme other than http or https.
std::string GetRedirectURL(const contextutil::Context& ctx, const std::string& address,
                           const Limits& limits = kRedirectProbeLimits);

// The slots every probe of the process takes its handles from (at most kRedirectProbeIdleSlots are
// kept idle). Made on first use, never destroyed.
inline constexpr std::size_t kRedirectProbeIdleSlots = 16;
ConnectionPool& RedirectProbePool();

// The scheme a URL text starts with ("http", "FILE", ...; "" when it starts with none, e.g. a
// relative reference or "host:port"): letters, digits, "+", "-", "." after a letter, ended by
// ":" before any "/", "?" or "#", and followed by "//".
std::string URLScheme(const std::string& text);

}  // namespace tarnix::util::net
