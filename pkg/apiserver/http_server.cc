#include "pkg/apiserver/http_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "pkg/log/log.h"
#include "pkg/util/contextutil/deadline_timer.h"
#include "pkg/util/contextutil/request_scope.h"

namespace tarnix::apiserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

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

constexpr char kBadRequest[] =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request";
constexpr char kHeaderTooLarge[] =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";
constexpr char kUriTooLong[] =
    "HTTP/1.1 414 URI Too Long\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "414 URI Too Long";

enum class PeerState { kQuiet, kData, kGone };

PeerState PeekPeer(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return PeerState::kData;
  if (n == 0) return PeerState::kGone;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return PeerState::kQuiet;
  return PeerState::kGone;
}

// One connection. All members are used on the loop thread, except request_, response_ and
// cancellation_, which the handler thread uses while handling_ is set (the loop leaves them alone
// then; the hand-over goes through the pool's queue and asio::post).
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(tcp::socket socket, const HttpHandler& handler, util::Executor& workers,
                 const ConnectionLimits& limits)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        handler_(handler),
        workers_(workers),
        limits_(limits) {}

  void Start(SteadyClock::time_point header_deadline) {
    peer_ = PeerAddress(socket_.native_handle());
    BeginRequest(header_deadline);
  }

 private:
  // --- time limits -------------------------------------------------------------------------

  void ArmTimer(SteadyClock::time_point when) {
    const uint64_t generation = ++timer_generation_;
    timer_.expires_at(when);
    timer_.async_wait([self = shared_from_this(), generation](const beast::error_code& ec) {
      if (ec || generation != self->timer_generation_) return;
      self->Close();  // over a limit: closed without an answer
    });
  }
  void StopTimer() {
    ++timer_generation_;
    timer_.cancel();
  }

  // --- reading and parsing -----------------------------------------------------------------

  void BeginRequest(std::optional<SteadyClock::time_point> header_deadline) {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());  // the route's limit is set with the header
    header_seen_ = false;
    if (header_deadline.has_value()) {
      waiting_first_byte_ = false;
      ArmTimer(*header_deadline);
    } else if (buffer_.size() > 0) {
      waiting_first_byte_ = false;
      ArmTimer(SteadyClock::now() + limits_.header_timeout);
    } else {
      waiting_first_byte_ = true;  // idle between requests
      ArmTimer(SteadyClock::now() + limits_.idle_timeout);
    }
    Parse();
  }

  void Read() {
    socket_.async_read_some(
        buffer_.prepare(16 * 1024),
        [self = shared_from_this()](const beast::error_code& ec, std::size_t n) { self->OnRead(ec, n); });
  }

  void OnRead(const beast::error_code& ec, std::size_t n) {
    if (closed_) return;
    if (ec) {
      Close();
      return;
    }
    buffer_.commit(n);
    if (waiting_first_byte_) {
      waiting_first_byte_ = false;
      ArmTimer(SteadyClock::now() + limits_.header_timeout);
    }
    Parse();
  }

  void Parse() {
    for (;;) {
      beast::error_code ec;
      std::size_t used = 0;
      try {
        used = parser_->put(buffer_.data(), ec);
      } catch (const std::length_error&) {
        // A field too long for the parser's 16-bit lengths (64 KiB or more).
        Reject(kHeaderTooLarge);
        return;
      } catch (const std::exception& e) {
        TLOG_WARNING << "http: malformed request from " << peer_ << ": " << e.what();
        Reject(kBadRequest);
        return;
      }
      buffer_.consume(used);
      if (ec == http::error::need_more) {
        Read();
        return;
      }
      if (ec == http::error::header_limit) {
        Reject(RequestLineTooLong() ? kUriTooLong : kHeaderTooLarge);
        return;
      }
      if (ec == http::error::body_limit) {
        RefuseBody();
        return;
      }
      if (ec) {
        Reject(kBadRequest);
        return;
      }
      if (parser_->is_header_done() && !header_seen_) {
        header_seen_ = true;
        if (!OnHeader()) return;
        if (parser_->is_done()) break;
        continue;
      }
      if (parser_->is_done()) break;
      if (used == 0) {
        Read();
        return;
      }
    }
    Dispatch();
  }

  // True when the header block over the limit does not even hold the whole request line.
  bool RequestLineTooLong() const {
    auto data = buffer_.data();
    std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    return bytes.find('\n') == std::string_view::npos;
  }

  // The header is complete: checks the body's size, answers "Expect: 100-continue" and sets the
  // limits for the body. False when the connection was answered already.
  bool OnHeader() {
    const auto& header = parser_->get();
    const std::size_t limit = handler_.BodyLimit(ToStd(header.target()));
    const auto declared = parser_->content_length();
    if (declared && *declared > limit) {
      RefuseBody();
      return false;
    }
    parser_->body_limit(limit);
    parser_->eager(true);
    if (parser_->is_done()) return true;
    ArmTimer(SteadyClock::now() + limits_.idle_timeout);
    auto expect = header.find(http::field::expect);
    if (expect != header.end() && beast::iequals(expect->value(), "100-continue") && header.version() >= 11) {
      static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      beast::error_code ec;
      asio::write(socket_, asio::buffer(kContinue, sizeof(kContinue) - 1), ec);  // a few bytes on a fresh socket
      if (ec) {
        Close();
        return false;
      }
    }
    return true;
  }

  // --- handling ------------------------------------------------------------------------------

  void Dispatch() {
    StopTimer();
    request_ = parser_->release();
    parser_.reset();
    method_ = request_.method();
    keep_alive_ = request_.keep_alive();
    cancellation_ = std::make_shared<contextutil::Cancellation>();
    // The request's time runs from now, waiting for a handler thread included.
    arrival_ = contextutil::Context::Clock::now();
    deadline_ = arrival_ + std::chrono::duration_cast<contextutil::Context::Clock::duration>(limits_.request_timeout);
    deadline_watch_ = contextutil::DeadlineTimer::Get().Arm(deadline_, cancellation_);
    handling_ = true;
    peer_gone_ = false;
    if (handler_.ServesInline(ToStd(request_.target()))) {
      Handle();  // answers at once; OnHandled follows through the loop's queue
      return;
    }
    // Pipelined bytes already wait: the client is still there; nothing to watch.
    if (buffer_.size() == 0) WatchPeer();
    workers_.Post([self = shared_from_this()] { self->Handle(); });
  }

  // On a handler thread (on the loop thread for an inline target).
  void Handle() {
    response_ = HttpResponse{http::status::ok, request_.version()};
    response_.keep_alive(keep_alive_);
    try {
      const contextutil::Context ctx(std::string(), deadline_, cancellation_, arrival_);
      contextutil::RequestScope scope(ctx);
      handler_.ServeHTTP(request_, response_, peer_);
    } catch (const std::exception& e) {
      TLOG_ERROR << "http: handler failed for " << request_.method_string() << " " << request_.target() << ": "
                 << e.what();
      response_ = HttpResponse{http::status::internal_server_error, request_.version()};
      response_.set(http::field::content_type, "text/plain; charset=utf-8");
      response_.body() = "500 Internal Server Error";
      response_.keep_alive(false);
    }
    request_ = HttpRequest{};
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->OnHandled(); });
  }

  // Watches for the client going away while its request is handled. Arms the wait first and peeks
  // after: the wake-up comes only for new events, so one that came before arming would be missed.
  void WatchPeer() {
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const beast::error_code& ec) {
      if (ec || !self->handling_ || self->closed_ || self->peer_gone_) return;
      self->CheckPeer(/*rearm=*/true);
    });
    CheckPeer(/*rearm=*/false);
  }

  void CheckPeer(bool rearm) {
    switch (PeekPeer(socket_.native_handle())) {
      case PeerState::kGone:
        peer_gone_ = true;
        cancellation_->Cancel();
        if (!rearm) {
          beast::error_code ignored;
          socket_.cancel(ignored);
        }
        return;
      case PeerState::kData:  // the next request: the client is there
        if (!rearm) {
          beast::error_code ignored;
          socket_.cancel(ignored);
        }
        return;
      case PeerState::kQuiet:
        if (rearm) WatchPeer();
        return;
    }
  }

  void OnHandled() {
    handling_ = false;
    deadline_watch_.Reset();
    if (closed_) return;
    beast::error_code ignored;
    socket_.cancel(ignored);  // ends the watch
    // A client that went away (or only closed its sending side, which many clients do after sending
    // the request) still gets its answer, then the connection closes; for one that is really gone
    // the write fails and closes it.
    if (!keep_alive_ || peer_gone_) response_.keep_alive(false);
    Write(response_);
  }

  // --- writing -------------------------------------------------------------------------------

  void Write(HttpResponse& res) {
    if (res.find(http::field::content_length) == res.end() && !res.chunked()) res.prepare_payload();
    ArmTimer(SteadyClock::now() + limits_.idle_timeout);
    if (method_ == http::verb::head) {
      // The header tells the length of the body a GET would get; no body follows.
      std::size_t length = res.body().size();
      res.body().clear();
      res.content_length(length);
      serializer_.emplace(res);
      http::async_write_header(
          socket_, *serializer_,
          [self = shared_from_this()](const beast::error_code& ec, std::size_t) { self->OnWritten(ec); });
      return;
    }
    serializer_.emplace(res);
    http::async_write(socket_, *serializer_,
                      [self = shared_from_this()](const beast::error_code& ec, std::size_t) { self->OnWritten(ec); });
  }

  void OnWritten(const beast::error_code& ec) {
    serializer_.reset();
    const bool again = response_.keep_alive() && !refused_;
    response_ = HttpResponse{};
    if (ec || closed_) {
      Close();
      return;
    }
    if (refused_) {
      LingeringClose();
      return;
    }
    if (!again) {
      beast::error_code ignored;
      socket_.shutdown(tcp::socket::shutdown_send, ignored);
      Close();
      return;
    }
    BeginRequest(std::nullopt);
  }

  // A body over the route's limit: refused unread; the rest of the connection's bytes cannot be
  // trusted, so it closes after the answer.
  void RefuseBody() {
    HttpRequest head_only(parser_->get().base());
    method_ = head_only.method();
    response_ = HttpResponse{http::status::ok, head_only.version()};
    handler_.RefuseBody(head_only, response_);
    response_.keep_alive(false);
    refused_ = true;
    parser_.reset();
    Write(response_);
  }

  // Answers a request that cannot be parsed with a fixed reply, then closes.
  void Reject(const char* reply) {
    refused_ = true;
    parser_.reset();
    ArmTimer(SteadyClock::now() + limits_.idle_timeout);
    asio::async_write(socket_, asio::buffer(reply, std::char_traits<char>::length(reply)),
                      [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
                        if (ec || self->closed_) {
                          self->Close();
                          return;
                        }
                        self->LingeringClose();
                      });
  }

  // Closes a connection that may still hold unread request bytes. Closing at once would send a
  // reset that can destroy the answer just written before the client reads it, so the sending side
  // is shut first and what the client still sends is read and dropped for a short while.
  void LingeringClose() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    ArmTimer(SteadyClock::now() + std::chrono::milliseconds(500));
    drained_ = 0;
    Drain();
  }

  void Drain() {
    buffer_.clear();
    socket_.async_read_some(buffer_.prepare(16 * 1024),
                            [self = shared_from_this()](const beast::error_code& ec, std::size_t n) {
                              if (self->closed_) return;
                              self->drained_ += n;
                              if (ec || self->drained_ >= (8u << 20)) {
                                self->Close();
                                return;
                              }
                              self->Drain();
                            });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    StopTimer();
    if (handling_) cancellation_->Cancel();  // the connection ends while its request is handled
    deadline_watch_.Reset();
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  uint64_t timer_generation_ = 0;
  const HttpHandler& handler_;
  util::Executor& workers_;
  const ConnectionLimits limits_;
  std::string peer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response_serializer<http::string_body>> serializer_;
  bool header_seen_ = false;
  bool waiting_first_byte_ = false;
  bool handling_ = false;
  bool peer_gone_ = false;
  bool refused_ = false;
  bool closed_ = false;
  bool keep_alive_ = true;
  http::verb method_ = http::verb::get;
  std::size_t drained_ = 0;
  HttpRequest request_;
  HttpResponse response_;
  std::shared_ptr<contextutil::Cancellation> cancellation_;
  contextutil::Context::Clock::time_point arrival_;
  contextutil::Context::Clock::time_point deadline_;
  contextutil::DeadlineTimer::Watch deadline_watch_;  // fires cancellation_ at deadline_
};

}  // namespace

void StartHttpConnection(tcp::socket socket, const HttpHandler& handler, util::Executor& workers,
                         const ConnectionLimits& limits, SteadyClock::time_point header_deadline) {
  auto connection = std::make_shared<HttpConnection>(std::move(socket), handler, workers, limits);
  connection->Start(header_deadline);
}

}  // namespace tarnix::apiserver
