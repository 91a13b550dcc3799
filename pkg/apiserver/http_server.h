// HTTP/1.x serving of accepted connections: each connection is served on the thread that calls
// ServeHttpConnection, request after request (keep-alive), so a slow request never holds up
// another connection. No read, write or idle time-outs.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <functional>
#include <string_view>

namespace tarnix::apiserver {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// Beast's string_view (Boost's) as a std::string_view.
inline std::string_view ToStd(boost::beast::string_view s) { return std::string_view(s.data(), s.size()); }

// What the server asks of the code that answers requests. Implementations are called from many
// connection threads at once.
class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  // Largest request body read for a request of this target; a larger one is answered with
  // RefuseBody and never read.
  virtual std::size_t BodyLimit(std::string_view target) const = 0;
  // Fills res for a request whose body exceeds BodyLimit (req holds the header only).
  virtual void RefuseBody(const HttpRequest& req, HttpResponse& res) const = 0;
  // Answers one request: status, headers and body of res. May block. peer: the client's "ip:port".
  virtual void ServeHTTP(const HttpRequest& req, HttpResponse& res, std::string_view peer) const = 0;
};

// Serves HTTP/1.x on an accepted, connected socket until the peer closes it, a request asks to
// close, or an I/O or protocol error; then closes fd (which it owns).
void ServeHttpConnection(int fd, const HttpHandler& handler);

}  // namespace tarnix::apiserver
