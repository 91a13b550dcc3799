// Probing an address for an HTTP redirect.
#pragma once

#include <chrono>
#include <string>

namespace tarnix::util::net {

// Sends one GET to the address (browser User-Agent, 3 seconds for the whole exchange, redirects not
// followed, body not read). Gives the answer's non-empty "Location" header value exactly as sent
// (relative values stay relative); the address unchanged when it is not an http(s) URL, the request
// fails or times out, or there is no Location.
std::string GetRedirectURL(const std::string& address);
// The same with another time-out (for tests).
std::string GetRedirectURL(const std::string& address, std::chrono::milliseconds timeout);

}  // namespace tarnix::util::net
