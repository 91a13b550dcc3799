// FixedAnswerServer: an HTTP/1.1 server on 127.0.0.1 (ephemeral port) that answers every request, on
// any target and with any method, with the same bytes given at construction (status line, headers
// and body, as sent), and keeps the connection open for the next request: a backend whose answers
// cost it nothing, for benchmarks of the client side of an exchange. A request's body, when it
// announces one with Content-Length, is read and ignored.
//
// Each connection is served on its own thread; a client that closes its connection ends that thread.
//
// Thread safety: all operations may be called from any thread while the server runs.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"

namespace tarnix::testsupport {

class FixedAnswerServer {
 public:
  explicit FixedAnswerServer(std::string answer);  // throws std::runtime_error when it cannot listen
  ~FixedAnswerServer();
  FixedAnswerServer(const FixedAnswerServer&) = delete;
  FixedAnswerServer& operator=(const FixedAnswerServer&) = delete;

  // "http://127.0.0.1:<port>".
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }
  // Requests answered so far.
  int Requests() const { return requests_.load(); }

 private:
  void Run();
  void Serve(int fd);

  const std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::vector<int> open_ ABSL_GUARDED_BY(mu_);
  std::vector<std::thread> workers_ ABSL_GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace tarnix::testsupport
