#include "pkg/apiserver/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <limits>
#include <string>

namespace tarnix::apiserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Socket objects need an io_context to exist; all I/O here is synchronous, so it never runs.
asio::io_context& IdleContext() {
  static asio::io_context* ctx = new asio::io_context();
  return *ctx;
}

std::string PeerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char host[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof(host));
    port = ntohs(a->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &a6->sin6_addr, host, sizeof(host));
  port = ntohs(a6->sin6_port);
  std::string h(host);
  if (h.rfind("::ffff:", 0) == 0 && h.find('.') != std::string::npos) return h.substr(7) + ":" + std::to_string(port);
  return "[" + h + "]:" + std::to_string(port);
}

int SocketFamily(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return AF_INET;
  return ss.ss_family;
}

void WriteBadRequest(tcp::socket& sock) {
  static constexpr char kReply[] =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
      "400 Bad Request";
  beast::error_code ec;
  asio::write(sock, asio::buffer(kReply, sizeof(kReply) - 1), ec);
}

// Writes res as the answer to a request of the given method; false when the connection is gone.
bool WriteResponse(tcp::socket& sock, HttpResponse& res, http::verb method) {
  if (res.find(http::field::content_length) == res.end() && !res.chunked()) res.prepare_payload();
  beast::error_code ec;
  if (method == http::verb::head) {
    // The header tells the length of the body a GET would get; no body follows.
    std::size_t length = res.body().size();
    res.body().clear();
    res.content_length(length);
    http::response_serializer<http::string_body> sr(res);
    http::write_header(sock, sr, ec);
  } else {
    http::write(sock, res, ec);
  }
  return !ec;
}

// Closes a connection that may still hold unread request bytes. Closing at once would send a reset
// that can destroy the answer just written before the client reads it, so the sending side is shut
// first and what the client still sends is read and dropped for a short while.
void LingeringClose(tcp::socket& sock) {
  beast::error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  timeval tv{0, 500 * 1000};
  setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  char drain[16 * 1024];
  std::size_t total = 0;
  while (total < (8u << 20)) {
    ssize_t n = ::recv(sock.native_handle(), drain, sizeof(drain), 0);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  sock.close(ec);
}

}  // namespace

void ServeHttpConnection(int fd, const HttpHandler& handler) {
  beast::error_code ec;
  tcp::socket sock(IdleContext());
  sock.assign(SocketFamily(fd) == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  const std::string peer = PeerAddress(fd);
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::empty_body> header_parser;
    header_parser.header_limit(1 << 20);
    header_parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // the route's limit is checked below
    http::read_header(sock, buffer, header_parser, ec);
    if (ec) {
      if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
          ec != http::error::partial_message) {
        WriteBadRequest(sock);
      }
      break;
    }
    const auto& header = header_parser.get();
    const http::verb method = header.method();
    const std::size_t limit = handler.BodyLimit(ToStd(header.target()));
    const auto declared = header_parser.content_length();
    if (declared && *declared > limit) {
      // Refused unread: the rest of the connection's bytes cannot be trusted, so it closes.
      HttpRequest head_only(header.base());
      HttpResponse res{http::status::ok, header.version()};
      handler.RefuseBody(head_only, res);
      res.keep_alive(false);
      WriteResponse(sock, res, method);
      LingeringClose(sock);
      return;
    }
    auto expect = header.find(http::field::expect);
    if (expect != header.end() && beast::iequals(expect->value(), "100-continue") && header.version() >= 11) {
      static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::write(sock, asio::buffer(kContinue, sizeof(kContinue) - 1), ec);
      if (ec) break;
    }
    http::request_parser<http::string_body> parser(std::move(header_parser));
    parser.body_limit(limit);
    if (!parser.is_done()) http::read(sock, buffer, parser, ec);
    if (ec == http::error::body_limit) {
      HttpRequest head_only(parser.get().base());
      HttpResponse res{http::status::ok, head_only.version()};
      handler.RefuseBody(head_only, res);
      res.keep_alive(false);
      WriteResponse(sock, res, method);
      LingeringClose(sock);
      return;
    }
    if (ec) {
      if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset) {
        WriteBadRequest(sock);
      }
      break;
    }
    HttpRequest req = parser.release();
    HttpResponse res{http::status::ok, req.version()};
    const bool keep_alive = req.keep_alive();
    res.keep_alive(keep_alive);
    handler.ServeHTTP(req, res, peer);
    if (!keep_alive) res.keep_alive(false);
    if (!WriteResponse(sock, res, method)) break;
    if (!res.keep_alive()) break;
  }
  sock.shutdown(tcp::socket::shutdown_send, ec);
  sock.close(ec);
}

}  // namespace tarnix::apiserver
