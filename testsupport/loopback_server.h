// LoopbackServer: the listening side shared by the byte-level stand-ins (FixedAnswerServer,
// SizedAnswerServer, HungListener): a TCP listener on 127.0.0.1 (ephemeral port) whose accept
// thread hands each connection to `serve` on a thread of its own, or, without `serve`, holds it open
// unread until the client closes it or the server ends.
//
// `serve(fd)` owns the conversation, not the descriptor: when it returns, the connection is shut
// down and closed. The destructor stops accepting, shuts every open connection down (which ends the
// serving threads' reads), joins them and closes what is left.
//
// Thread safety: all operations may be called from any thread while the server runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"

namespace tarnix::testsupport {

class LoopbackServer {
 public:
  using Serve = std::function<void(int fd)>;
  struct Options {
    const char* thread_name = nullptr;  // names the accept and serving threads when set
    bool no_delay = false;              // TCP_NODELAY on accepted connections
  };

  // Throws std::runtime_error("<owner>: cannot listen on 127.0.0.1") when it cannot listen.
  LoopbackServer(const std::string& owner, Serve serve, Options options);
  LoopbackServer(const std::string& owner, Serve serve) : LoopbackServer(owner, std::move(serve), Options{}) {}
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }
  // True once the server is ending: serving loops stop.
  bool stopping() const { return stopping_.load(); }
  // Runs fn on every open connection, with the server's lock held (connections neither open nor
  // close meanwhile).
  void ForEachOpen(const std::function<void(int fd)>& fn) const;

  // Helpers for serve functions. ReadHead reads from fd into `in` until it holds a request head
  // (up to "\r\n\r\n"): the offset of that "\r\n\r\n", or npos when the connection ended first.
  // ReadAtLeast reads until `in` holds `size` bytes; false when the connection ended first. SendAll
  // sends all of data; false when the connection failed.
  static std::size_t ReadHead(int fd, std::string& in);
  static bool ReadAtLeast(int fd, std::string& in, std::size_t size);
  static bool SendAll(int fd, std::string_view data);

 private:
  void Accept();
  void Run(int fd);

  const Serve serve_;
  const Options options_;
  int fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;
  std::vector<int> open_ ABSL_GUARDED_BY(mu_);
  std::vector<std::thread> workers_ ABSL_GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace tarnix::testsupport
