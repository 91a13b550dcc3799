#include "pkg/apiserver/cmux.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "pkg/log/log.h"
#include "pkg/util/statusor.h"

namespace tarnix::apiserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

Protocol Classify(std::string_view b) {
  if (b.size() >= kHttp2Preface.size()) {
    if (b.substr(0, kHttp2Preface.size()) == kHttp2Preface) return Protocol::kGrpc;
  } else if (kHttp2Preface.substr(0, b.size()) == b) {
    return Protocol::kUndecided;
  }
  bool could_be_method = false;
  for (std::string_view m : kHttp1Methods) {
    if (b.size() >= m.size()) {
      if (b.substr(0, m.size()) == m) return Protocol::kHttp1;
    } else if (m.substr(0, b.size()) == b) {
      could_be_method = true;
    }
  }
  return could_be_method ? Protocol::kUndecided : Protocol::kUnknown;
}

struct ConnectionMux::State {
  int listen_fd;
  GrpcHandler grpc;
  const HttpHandler& http;
  util::Executor& workers;
  ConnectionLimits limits;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> backoff_timer;
  std::chrono::milliseconds backoff{0};
  std::size_t next_loop = 0;
  std::promise<grpc::Status> failed;
  std::atomic<std::size_t> open{0};  // undecided and HTTP/1 connections (OpenConnections)

  State(int fd, GrpcHandler g, const HttpHandler& h, util::Executor& w, ConnectionLimits l)
      : listen_fd(fd), grpc(std::move(g)), http(h), workers(w), limits(l) {}
};

namespace {

// Counts one connection among the mux's open ones for as long as it lives.
std::shared_ptr<void> CountOpen(const std::shared_ptr<ConnectionMux::State>& mux) {
  mux->open.fetch_add(1, std::memory_order_relaxed);
  return std::shared_ptr<void>(nullptr, [mux](void*) { mux->open.fetch_sub(1, std::memory_order_relaxed); });
}

// A connection whose protocol is not decided yet; lives on its loop until it is.
class PendingConnection : public std::enable_shared_from_this<PendingConnection> {
 public:
  PendingConnection(tcp::socket socket, std::shared_ptr<ConnectionMux::State> mux)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), mux_(std::move(mux)), open_(CountOpen(mux_)) {}

  void Start() {
    // gRPC does not set TCP_NODELAY on a socket it is handed; without it small replies wait for
    // delayed acknowledgements.
    beast_nodelay();
    header_deadline_ = SteadyClock::now() + mux_->limits.header_timeout;
    timer_.expires_at(header_deadline_);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->decided_) return;
      self->Close();  // no decision within the header limit
    });
    Wait();
  }

 private:
  void beast_nodelay() {
    boost::system::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
  }

  // Arms the readiness wait first and peeks after: the wake-up comes only for new bytes, so bytes
  // that arrived before arming would otherwise be waited for in vain.
  void Wait() {
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
      if (self->decided_ || self->closed_) return;
      if (ec) {
        self->Close();
        return;
      }
      self->Wait();
    });
    Peek();
  }

  void Peek() {
    char buf[kHttp2Preface.size()];
    ssize_t n = ::recv(socket_.native_handle(), buf, sizeof(buf), MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) {
      Close();  // closed before deciding
      return;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;  // the wait is armed
      Close();
      return;
    }
    const Protocol protocol = Classify(std::string_view(buf, static_cast<size_t>(n)));
    if (protocol == Protocol::kUndecided) return;  // one more byte is needed; the wait is armed
    decided_ = true;
    timer_.cancel();
    boost::system::error_code ec;
    switch (protocol) {
      case Protocol::kGrpc: {
        int fd = socket_.release(ec);  // ends the wait
        if (ec) {
          Close();
          return;
        }
        // gRPC's transport reads until EAGAIN: a blocking socket would stall its poller.
        int fl = ::fcntl(fd, F_GETFL, 0);
        if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
          ::close(fd);
          return;
        }
        open_.reset();  // gRPC's from here on
        mux_->grpc(fd);
        return;
      }
      case Protocol::kHttp1:
        socket_.cancel(ec);  // ends the wait
        StartHttpConnection(std::move(socket_), mux_->http, mux_->workers, mux_->limits, header_deadline_,
                            std::move(open_));
        return;
      default: Close();
    }
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    boost::system::error_code ignored;
    socket_.close(ignored);
    open_.reset();
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  std::shared_ptr<ConnectionMux::State> mux_;
  std::shared_ptr<void> open_;  // counts the connection among the mux's open ones
  SteadyClock::time_point header_deadline_;
  bool decided_ = false;
  bool closed_ = false;
};

bool TemporaryAcceptError(int err) {
  switch (err) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH: return true;
    default: return false;
  }
}

void Accept(const std::shared_ptr<ConnectionMux::State>& s) {
  asio::io_context& target = *s->loops[s->next_loop];
  s->next_loop = (s->next_loop + 1) % s->loops.size();
  s->acceptor->async_accept(target, [s, &target](const boost::system::error_code& ec, tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      if (!TemporaryAcceptError(ec.value())) {
        s->failed.set_value(UnknownError("accept: " + std::string(std::strerror(ec.value()))));
        return;
      }
      // Temporary: wait a little longer each time, at most a second.
      s->backoff = s->backoff.count() == 0 ? std::chrono::milliseconds(5)
                                           : std::min(s->backoff * 2, std::chrono::milliseconds(1000));
      s->backoff_timer->expires_after(s->backoff);
      s->backoff_timer->async_wait([s](const boost::system::error_code&) { Accept(s); });
      return;
    }
    s->backoff = std::chrono::milliseconds(0);
    // The connection's callbacks run on its own loop.
    asio::post(target, [s, socket = std::move(socket)]() mutable {
      std::make_shared<PendingConnection>(std::move(socket), s)->Start();
    });
    Accept(s);
  });
}

void RunLoop(asio::io_context& loop) {
  auto guard = asio::make_work_guard(loop);
  for (;;) {
    try {
      loop.run();
      return;
    } catch (const std::exception& e) {
      TLOG_ERROR << "connection failed: " << e.what();
    } catch (...) {
      TLOG_ERROR << "connection failed: unknown failure";
    }
  }
}

}  // namespace

std::size_t ConnectionMux::DefaultLoops() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
}

ConnectionMux::ConnectionMux(int listen_fd, GrpcHandler grpc, const HttpHandler& http, util::Executor& workers,
                             ConnectionLimits limits, std::size_t loops)
    : state_(std::make_shared<State>(listen_fd, std::move(grpc), http, workers, limits)) {
  for (std::size_t i = 0; i < std::max<std::size_t>(1, loops); ++i) {
    state_->loops.push_back(std::make_unique<asio::io_context>(1));
  }
}

ConnectionMux::~ConnectionMux() = default;

std::size_t ConnectionMux::OpenConnections() const { return state_->open.load(std::memory_order_relaxed); }

grpc::Status ConnectionMux::Serve() {
  auto& s = state_;
  boost::system::error_code ec;
  s->acceptor = std::make_unique<tcp::acceptor>(*s->loops[0]);
  // The listener's own family; the descriptor stays the caller's (released when Serve ends).
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  getsockname(s->listen_fd, reinterpret_cast<sockaddr*>(&ss), &len);
  int dup_fd = ::fcntl(s->listen_fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return UnknownError(std::string("accept: ") + std::strerror(errno));
  s->acceptor->assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), dup_fd, ec);
  if (ec) {
    ::close(dup_fd);
    return UnknownError("accept: " + ec.message());
  }
  s->backoff_timer = std::make_unique<asio::steady_timer>(*s->loops[0]);
  std::future<grpc::Status> failed = s->failed.get_future();
  Accept(s);
  for (auto& loop : s->loops) {
    asio::io_context* l = loop.get();
    std::thread([l] { RunLoop(*l); }).detach();
  }
  return failed.get();
}

}  // namespace tarnix::apiserver
