#include "pkg/apiserver/http_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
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

// One connection. All members are used on the loop thread, except those a handler thread uses while
// it has the request: request_, response_, serializer_, written_, deadline_watch_ and the socket's
// descriptor (to write the answer). The hand-over goes through the executor's queue, phase_ (the
// handler thread lets the connection go, or the loop marks what happened meanwhile) and asio::post
// (OnHandled); while the handler thread has the request the loop neither touches those members nor
// closes the descriptor.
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

  // What the timer watches when it fires (OnTimer):
  //  - kLimit: a plain limit; the connection closes when it passes;
  //  - kIdleAfterAnswer: a request answered on a handler thread; once the answer went out, the
  //    connection is idle as for kIdle;
  //  - kIdle: an answer is being written, or the connection waits for the next request. The idle
  //    limit counts from the last bytes the client took of what was written (a write that went
  //    through, or the socket's send queue shrinking, looked at every WriteCheckPeriod while it
  //    holds bytes), so a slow reader of a large answer keeps its connection.
  enum class TimerKind { kLimit, kIdleAfterAnswer, kIdle };

  void ArmTimer(SteadyClock::time_point when, TimerKind kind = TimerKind::kLimit) {
    const uint64_t generation = ++timer_generation_;
    timer_kind_ = kind;
    timer_.expires_at(when);
    timer_.async_wait([self = shared_from_this(), generation](const beast::error_code& ec) {
      if (ec || generation != self->timer_generation_) return;
      self->OnTimer();
    });
  }

  void OnTimer() {
    const auto now = SteadyClock::now();
    if (timer_kind_ == TimerKind::kIdleAfterAnswer) {
      const auto since = SteadyClock::time_point(SteadyClock::duration(idle_since_.load(std::memory_order_relaxed)));
      if (since == SteadyClock::time_point::max()) {
        ArmTimer(now + limits_.idle_timeout, TimerKind::kIdleAfterAnswer);  // still being answered
        return;
      }
      WatchIdle(since);
      // The answer may still be in the socket's buffers: a client that holds unread bytes gets one
      // look at whether it is reading them.
      if (send_queued_ > 0) client_progress_ = std::max(since, now - limits_.idle_timeout + WriteCheckPeriod());
    }
    if (timer_kind_ == TimerKind::kIdleAfterAnswer || timer_kind_ == TimerKind::kIdle) {
      NoteSendQueue(now);
      const auto limit = client_progress_ + limits_.idle_timeout;
      if (limit > now) {
        ArmTimer(send_queued_ > 0 ? std::min(limit, now + WriteCheckPeriod()) : limit, TimerKind::kIdle);
        return;
      }
    }
    Close();  // over a limit: closed without an answer
  }

  // Starts the idle limit from `since`; the client's reading of what is queued extends it.
  void WatchIdle(SteadyClock::time_point since) {
    client_progress_ = since;
    send_queued_ = QueuedToSend();
  }
  void ArmIdle() {
    WatchIdle(SteadyClock::now());
    ArmTimer(client_progress_ + (send_queued_ > 0 ? WriteCheckPeriod() : limits_.idle_timeout), TimerKind::kIdle);
  }
  // Bytes written to the socket that the client has not taken yet (sent and unacknowledged, or
  // unsent); 0 when the socket cannot tell.
  int QueuedToSend() const {
    int queued = 0;
    return ::ioctl(const_cast<tcp::socket&>(socket_).native_handle(), SIOCOUTQ, &queued) == 0 ? queued : 0;
  }
  void NoteSendQueue(SteadyClock::time_point now) {
    const int queued = QueuedToSend();
    if (queued < send_queued_) client_progress_ = now;
    send_queued_ = queued;
  }
  std::chrono::milliseconds WriteCheckPeriod() const {
    return std::max(std::chrono::milliseconds(10), limits_.idle_timeout / kWriteChecksPerLimit);
  }

  void StopTimer() {
    ++timer_generation_;
    timer_kind_ = TimerKind::kLimit;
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
      ArmIdle();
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
    written_ = false;
    if (handler_.ServesInline(ToStd(request_.target()))) {
      StopTimer();
      on_worker_ = false;
      Handle();  // answers at once; OnHandled follows through the loop's queue
      return;
    }
    on_worker_ = true;
    // Until the handler thread has answered, the timer only keeps the keep-alive limit after it
    // (OnTimer looks at when the answer went out).
    idle_since_.store(SteadyClock::time_point::max().time_since_epoch().count(), std::memory_order_relaxed);
    ArmTimer(SteadyClock::now() + limits_.request_timeout + limits_.idle_timeout, TimerKind::kIdleAfterAnswer);
    // Bytes already there (a pipelined request) stay for later; otherwise read on, which also tells
    // when the client goes away.
    phase_.store(buffer_.size() > 0 ? kHandlingData : kHandling, std::memory_order_relaxed);
    if (buffer_.size() == 0) ReadAhead();
    workers_.Post([self = shared_from_this()] { self->Handle(); });
  }

  // On a handler thread (on the loop thread for an inline target).
  void Handle() {
    response_ = HttpResponse{http::status::ok, request_.version()};
    response_.keep_alive(keep_alive_);
    try {
      const contextutil::Context ctx(std::string(), deadline_, cancellation_, arrival_);
      handler_.ServeHTTP(ctx, request_, response_, peer_);
    } catch (const std::exception& e) {
      TLOG_ERROR << "http: handler failed for " << request_.method_string() << " " << request_.target() << ": "
                 << e.what();
      AnswerInternalError();
    } catch (...) {
      TLOG_ERROR << "http: handler failed for " << request_.method_string() << " " << request_.target()
                 << ": unknown failure";
      AnswerInternalError();
    }
    request_ = HttpRequest{};
    if (on_worker_) {
      Answer();
      return;
    }
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->OnHandled(); });
  }

  // What a request whose handling failed outside the handlers' own guard gets: code 13, in the
  // error form of the JSON API; the connection closes after it.
  void AnswerInternalError() {
    response_ = HttpResponse{http::status::internal_server_error, request_.version()};
    response_.set(http::field::content_type, "application/json");
    response_.body() = R"({"code":13,"message":"internal error","details":[]})";
    response_.keep_alive(false);
  }

  // On the handler thread: writes the answer itself, as far as the socket takes it without waiting,
  // and leaves the connection to the loop's read of the next request. Only when that is not all
  // (the answer did not fit, the client went away or sent more, the connection closes, a HEAD) does
  // the loop take over, through OnHandled.
  void Answer() {
    deadline_watch_.Reset();
    if (!keep_alive_) response_.keep_alive(false);
    if (method_ != http::verb::head) {
      if (response_.find(http::field::content_length) == response_.end() && !response_.chunked()) {
        response_.prepare_payload();
      }
      serializer_.emplace(response_);
      written_ = WriteWhatFits();
    }
    idle_since_.store(SteadyClock::now().time_since_epoch().count(), std::memory_order_relaxed);
    int expected = kHandling;
    if (written_ && response_.keep_alive() &&
        phase_.compare_exchange_strong(expected, kIdle, std::memory_order_acq_rel)) {
      return;  // the read under way brings the next request
    }
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->OnHandled(); });
  }

  // On the handler thread: sends serializer_'s buffers without blocking until done (true) or the
  // socket takes no more (false; serializer_ holds the rest). A failed send leaves the rest too:
  // the loop's write then reports it and closes.
  bool WriteWhatFits() {
    const int fd = socket_.native_handle();
    while (!serializer_->is_done()) {
      iovec iov[16];
      std::size_t count = 0;
      std::size_t total = 0;
      beast::error_code ec;
      serializer_->next(ec, [&](beast::error_code&, const auto& buffers) {
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && count < 16;
             ++it) {
          asio::const_buffer b = *it;
          iov[count].iov_base = const_cast<void*>(b.data());
          iov[count].iov_len = b.size();
          total += b.size();
          ++count;
        }
      });
      if (ec || count == 0) return false;
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = count;
      ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent <= 0) return false;
      serializer_->consume(static_cast<std::size_t>(sent));
      if (static_cast<std::size_t>(sent) < total) return false;
    }
    return true;
  }

  // While a request is handled on a handler thread: reads on, to see the next request's bytes or
  // the client going away.
  void ReadAhead() {
    reading_ahead_ = true;
    socket_.async_read_some(
        buffer_.prepare(16 * 1024),
        [self = shared_from_this()](const beast::error_code& ec, std::size_t n) { self->OnReadAhead(ec, n); });
  }

  void OnReadAhead(const beast::error_code& ec, std::size_t n) {
    reading_ahead_ = false;
    if (!ec) buffer_.commit(n);
    int expected = kHandling;
    if (phase_.compare_exchange_strong(expected, ec ? kHandlingGone : kHandlingData, std::memory_order_acq_rel)) {
      // Still being answered: the handler thread hands over when it is done.
      if (ec) {
        peer_gone_ = true;
        cancellation_->Cancel();
      }
      return;
    }
    if (closed_) return;
    if (ec) {
      // The client closed after its answer (or while the rest of it goes out: OnWritten closes).
      peer_gone_ = true;
      if (!writing_) Close();
      return;
    }
    // The handler thread wrote the whole answer and let the connection go: the loop has it again.
    if (handling_) {
      handling_ = false;
      serializer_.reset();
      response_ = HttpResponse{};
    }
    if (writing_) return;  // the rest of the answer goes out first; OnWritten goes on with these bytes
    BeginRequest(std::nullopt);
  }

  void OnHandled() {
    handling_ = false;
    deadline_watch_.Reset();
    if (closed_) {
      FinishClose();
      return;
    }
    if (on_worker_ && phase_.exchange(kIdle, std::memory_order_acq_rel) == kHandlingGone) peer_gone_ = true;
    // A client that went away (or only closed its sending side, which many clients do after sending
    // the request) still gets its answer, then the connection closes; for one that is really gone
    // the write fails and closes it.
    if (!keep_alive_ || peer_gone_) response_.keep_alive(false);
    if (!on_worker_ || method_ == http::verb::head || !serializer_.has_value()) {
      Write(response_);
      return;
    }
    if (written_) {
      OnWritten(beast::error_code());
      return;
    }
    // The rest of what the handler thread began to write.
    WriteRest();
  }

  // --- writing -------------------------------------------------------------------------------

  void Write(HttpResponse& res) {
    writing_ = true;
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
    WriteRest();
  }

  // Writes what serializer_ holds, as much as the socket takes at a time. An answer that is still
  // being read is not idle: the idle limit counts from the last bytes the client took (a write that
  // goes through, or the socket's send queue shrinking), so a slow reader of a large answer keeps
  // its connection while one that takes nothing for the idle limit is closed.
  void WriteRest() {
    writing_ = true;
    ArmIdle();
    WriteSome();
  }
  void WriteSome() {
    http::async_write_some(socket_, *serializer_,
                           [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
                             if (!ec && !self->closed_ && !self->serializer_->is_done()) {
                               self->client_progress_ = SteadyClock::now();  // the socket took more
                               self->WriteSome();
                               return;
                             }
                             self->OnWritten(ec);
                           });
  }

  void OnWritten(const beast::error_code& ec) {
    writing_ = false;
    serializer_.reset();
    const bool again = response_.keep_alive() && !refused_ && !peer_gone_;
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
    if (reading_ahead_) {
      // The read under way brings the next request.
      ArmIdle();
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
    beast::error_code ignored;
    if (handling_) {
      cancellation_->Cancel();  // the connection ends while its request is handled
      int expected = kHandling;
      if (on_worker_ && !phase_.compare_exchange_strong(expected, kHandlingGone, std::memory_order_acq_rel)) {
        // The handler thread has written its answer and let the connection go.
        if (expected == kIdle) {
          socket_.shutdown(tcp::socket::shutdown_both, ignored);
          FinishClose();
          return;
        }
      }
      if (on_worker_) {
        // The handler thread may be writing on the socket right now: it is closed once the thread
        // hands over (OnHandled); until then the connection only stops.
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        return;
      }
    }
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    FinishClose();
  }

  void FinishClose() {
    deadline_watch_.Reset();
    beast::error_code ignored;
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
  bool on_worker_ = false;      // the request is handled on a handler thread (not inline on the loop)
  bool written_ = false;        // the handler thread wrote the whole answer
  bool reading_ahead_ = false;  // a read is under way while the request is handled
  bool writing_ = false;        // the loop is writing an answer
  TimerKind timer_kind_ = TimerKind::kLimit;
  // For the idle limit: when the client last took bytes, and the socket's send queue then.
  SteadyClock::time_point client_progress_;
  int send_queued_ = 0;
  static constexpr int kWriteChecksPerLimit = 4;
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
  // Who has the connection while a request is handled on a handler thread: kHandling (the thread
  // has it; the loop reads ahead), kHandlingData / kHandlingGone (the loop's read brought bytes /
  // the client went away, or the loop closed: the thread hands over when done), kIdle (the thread
  // wrote the whole answer and let the connection go: the loop's read goes on).
  static constexpr int kIdle = 0, kHandling = 1, kHandlingData = 2, kHandlingGone = 3;
  std::atomic<int> phase_{kIdle};
  std::atomic<SteadyClock::rep> idle_since_{0};  // when the handler thread's answer went out
};

}  // namespace

void StartHttpConnection(tcp::socket socket, const HttpHandler& handler, util::Executor& workers,
                         const ConnectionLimits& limits, SteadyClock::time_point header_deadline,
                         std::shared_ptr<void> hold) {
  // The connection (and its socket) is gone before hold is let go of.
  std::shared_ptr<HttpConnection> connection(new HttpConnection(std::move(socket), handler, workers, limits),
                                             [hold = std::move(hold)](HttpConnection* c) mutable {
                                               delete c;
                                               hold.reset();
                                             });
  connection->Start(header_deadline);
}

}  // namespace tarnix::apiserver
