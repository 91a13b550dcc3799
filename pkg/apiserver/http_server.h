// HTTP/1.x serving of accepted connections on an event loop.
//
// A connection is served request after request (keep-alive) by callbacks on the event loop that
// owns its socket; reading, parsing and writing never block a thread. Each complete request is
// answered on a handler thread (util::Executor), so a slow request never holds up another connection
// or the loop. The handler thread writes the answer itself as far as the socket takes it without
// waiting (all of it, as a rule), while the loop goes on reading the connection for the next request;
// only the rest of an answer that did not fit, or a connection that closes, goes back to the loop.
// The thread count does not depend on the number of open connections.
//
// A request's time runs from its arrival (when its last byte was read): it may take at most
// request_timeout in all, time spent waiting for a handler thread included; then its Cancellation
// fires.
//
// Limits (ConnectionLimits): the request header must be complete within header_timeout (counted
// from the accept for the first request, from its first byte for later ones); between keep-alive
// requests a connection may stay idle for idle_timeout; a request body must make progress within
// idle_timeout, and so must the client reading an answer (the limit counts from the last bytes it
// took). A connection over a limit is closed without an answer.
// A header block over kMaxHeaderBytes or a single header field of 64 KiB or more is answered with
// 431, a request line over kMaxHeaderBytes with 414, any other malformed request with 400; then the
// connection closes. An exception on a connection's path ends at most that connection (logged).
//
// While a request is handled the connection watches its client: when the client closes the
// connection (or it fails) before the answer is written, the request's Cancellation fires. The
// handler gets the request's Context with the request (its arrival, its deadline from
// request_timeout, that Cancellation and no authorization; the gateway adds the caller's own).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "pkg/util/contextutil/context.h"
#include "pkg/util/workerpool/executor.h"

namespace tarnix::apiserver {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// Beast's string_view (Boost's) as a std::string_view.
inline std::string_view ToStd(boost::beast::string_view s) { return std::string_view(s.data(), s.size()); }

// The largest request header block read.
inline constexpr std::size_t kMaxHeaderBytes = 1 << 20;

// Time limits of client connections (command-line settings of the server).
struct ConnectionLimits {
  std::chrono::milliseconds header_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
  std::chrono::milliseconds request_timeout = std::chrono::seconds(60);
};

// What the server asks of the code that answers requests. Implementations are called from many
// handler threads at once.
class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  // Largest request body read for a request of this target; a larger one is answered with
  // RefuseBody and never read.
  virtual std::size_t BodyLimit(std::string_view target) const = 0;
  // Fills res for a request whose body exceeds BodyLimit (req holds the header only).
  virtual void RefuseBody(const HttpRequest& req, HttpResponse& res) const = 0;
  // Answers one request: status, headers and body of res. May block. ctx: the request's Context;
  // peer: the client's "ip:port".
  virtual void ServeHTTP(const contextutil::Context& ctx, const HttpRequest& req, HttpResponse& res,
                         std::string_view peer) const = 0;
  // True when requests of this target are answered at once without blocking (the health probes):
  // they are served on the event loop and never wait behind handler threads held by slow requests.
  virtual bool ServesInline(std::string_view /*target*/) const { return false; }
};

// Serves HTTP/1.x on an accepted socket until the peer closes it, a request asks to close, a limit
// or an error; then closes it. Call on the thread that runs the socket's event loop (an io_context
// run by a single thread). handler and workers must outlive the connection; limits is copied.
// header_deadline: when the first request's header must be complete. hold (may be null) is kept
// until the connection has closed and is let go of then (the mux counts its open connections so).
void StartHttpConnection(boost::asio::ip::tcp::socket socket, const HttpHandler& handler, util::Executor& workers,
                         const ConnectionLimits& limits, std::chrono::steady_clock::time_point header_deadline,
                         std::shared_ptr<void> hold = nullptr);

}  // namespace tarnix::apiserver
