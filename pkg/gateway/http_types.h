// The HTTP request and response types that the gateway serves, and the request body limit.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>

namespace tarnix::gateway {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// Bodies larger than this are refused (HTTP 413, code 8) before they are read whole.
inline constexpr std::size_t kMaxRequestBodyBytes = 4 * 1024 * 1024;

}  // namespace tarnix::gateway
