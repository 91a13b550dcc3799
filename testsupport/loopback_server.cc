/*
 * Runs one accept thread that waits on the listening socket and a wake-up pipe, and starts a
 * worker per connection when a serve function is set. open_ lists the descriptors still in use and
 * is shared, under mu_, by the accept thread, the workers and the destructor. Shutdown depends on
 * its order: the accept thread ends first, then the connections are shut down, then the workers
 * are joined, and only then are the remaining descriptors closed.
 */
#include "testsupport/loopback_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace tarnix::testsupport {

LoopbackServer::LoopbackServer(const std::string& owner, Serve serve, Options options)
    : serve_(std::move(serve)), options_(options) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 512) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error(owner + ": cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, because Accept uses fd_ and wake_ at once.
  thread_ = std::thread([this] { Accept(); });
}

LoopbackServer::~LoopbackServer() {
  stopping_ = true;
  char c = 0;
  (void)!::write(wake_[1], &c, 1);
  // Once the accept thread is gone, nothing adds to open_ or workers_ any more.
  thread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Shutdown rather than close: it wakes a worker blocked in recv but leaves the descriptor
    // number valid until Run closes it.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out so that they are joined without mu_; each worker takes that lock
    // at the end of Run, and joining under it would deadlock.
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  // Held connections (no serve function) are still open: they end with the server.
  for (int fd : open_) ::close(fd);
  ::close(fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void LoopbackServer::ForEachOpen(const std::function<void(int fd)>& fn) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (int fd : open_) fn(fd);
}

std::size_t LoopbackServer::ReadHead(int fd, std::string& in) {
  char buf[16 << 10];
  std::size_t end;
  // Bytes received after the head stay in `in`, so a following ReadAtLeast counts them.
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  return end;
}

bool LoopbackServer::ReadAtLeast(int fd, std::string& in, std::size_t size) {
  char buf[16 << 10];
  while (in.size() < size) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

bool LoopbackServer::SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void LoopbackServer::Accept() {
  if (options_.thread_name != nullptr) pthread_setname_np(pthread_self(), options_.thread_name);
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // The pipe is checked before accepting, so a pending connection cannot delay the stop.
    if (fds[1].revents != 0) return;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    if (options_.no_delay) {
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    accepted_.fetch_add(1);
    std::lock_guard<std::mutex> lock(mu_);
    // Listed before its worker starts, so Run finds the descriptor to remove.
    open_.push_back(c);
    if (serve_) workers_.emplace_back([this, c] { Run(c); });
  }
}

void LoopbackServer::Run(int fd) {
  if (options_.thread_name != nullptr) pthread_setname_np(pthread_self(), options_.thread_name);
  serve_(fd);
  // Removal and close happen under one lock, so ForEachOpen and the destructor never see a number
  // that is already closed and perhaps reused.
  std::lock_guard<std::mutex> lock(mu_);
  open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace tarnix::testsupport
