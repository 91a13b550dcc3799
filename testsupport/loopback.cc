#include "testsupport/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarnix::testsupport {
namespace {

sockaddr_in LoopbackAddress(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// The port a bound socket holds.
int BoundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  // After a bind to port 0 only the socket itself knows the port the system picked.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

}  // namespace

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = LoopbackAddress(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  // The port must be read before the close, since it is lost with the descriptor.
  int port = BoundPort(fd);
  ::close(fd);
  return port;
}

RefusingPort::RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in a = LoopbackAddress(0);
  // There is no listen call, so connection attempts are refused; port_ stays 0 if the bind fails.
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) port_ = BoundPort(fd_);
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

int ListenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = LoopbackAddress(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::listen(fd, SOMAXCONN);
  *port = BoundPort(fd);
  return fd;
}

int ConnectLoopback(int port, std::chrono::seconds receive_timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = LoopbackAddress(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    return -1;
  }
  if (receive_timeout.count() > 0) {
    timeval tv{static_cast<time_t>(receive_timeout.count()), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL makes a closed peer show up as a failed send instead of a SIGPIPE that would
    // end the process. One send may take only part of the data, hence the loop.
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string ReceiveUntilClosed(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    // Zero is the peer's close, a negative value an error or timeout; both return what has arrived
    // so far.
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string ExchangeOnNewConnection(int port, std::string_view request, std::chrono::seconds receive_timeout) {
  int fd = ConnectLoopback(port, receive_timeout);
  if (fd < 0) return "<connect failed>";
  SendAll(fd, request);  // the server may answer (and close) before it has read everything
  std::string out = ReceiveUntilClosed(fd);
  ::close(fd);
  return out;
}

}  // namespace tarnix::testsupport
