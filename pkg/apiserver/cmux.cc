#include "pkg/apiserver/cmux.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace tarnix::apiserver {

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

ConnectionMux::ConnectionMux(int listen_fd, ConnHandler grpc, ConnHandler http)
    : listen_fd_(listen_fd), grpc_(std::move(grpc)), http_(std::move(http)) {}

void ConnectionMux::Dispatch(int fd) const {
  // gRPC does not set TCP_NODELAY on a socket it is handed; without it small replies wait for
  // delayed acknowledgements.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

  char buf[kHttp2Preface.size()];
  ssize_t n = 0;
  int flags = 0;  // first peek: whatever has arrived
  size_t want = sizeof(buf);
  Protocol protocol = Protocol::kUndecided;
  for (;;) {
    n = ::recv(fd, buf, want, MSG_PEEK | flags);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || (flags != 0 && static_cast<size_t>(n) < want)) break;  // closed before deciding
    protocol = Classify(std::string_view(buf, static_cast<size_t>(n)));
    if (protocol != Protocol::kUndecided) break;
    // Undecided: wait until one more byte has arrived (the bytes stay unread).
    want = static_cast<size_t>(n) + 1;
    flags = MSG_WAITALL;
  }
  switch (protocol) {
    case Protocol::kGrpc: {
      // gRPC's transport reads until EAGAIN: a blocking socket would stall the polling thread
      // (any gRPC thread, a gateway call's included) in recvmsg for good.
      int fl = ::fcntl(fd, F_GETFL, 0);
      if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
        ::close(fd);
        return;
      }
      grpc_(fd);
      return;
    }
    case Protocol::kHttp1:
      http_(fd);
      return;
    default:
      ::close(fd);
  }
}

std::string ConnectionMux::Serve() {
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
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
        case ENETUNREACH:
          // Temporary: wait a little longer each time, at most a second.
          backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
          if (err != EINTR) std::this_thread::sleep_for(backoff);
          continue;
        default:
          return std::string("accept: ") + std::strerror(err);
      }
    }
    backoff = std::chrono::milliseconds(0);
    try {
      std::thread([this, fd] { Dispatch(fd); }).detach();
    } catch (const std::system_error&) {
      ::close(fd);  // no thread to spare: the client sees its connection closed
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

}  // namespace tarnix::apiserver
