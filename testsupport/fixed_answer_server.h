// FixedAnswerServer: an HTTP/1.1 server on 127.0.0.1 (ephemeral port) that answers every request, on
// any target and with any method, with the same bytes given at construction (status line, headers
// and body, as sent; a HEAD request gets the part before the body), and keeps the connection open
// for the next request: a backend whose answers cost it nothing, for benchmarks of the client side
// of an exchange, and for tests of what the client sends (LastRequest). A request's body, when it
// announces one with Content-Length, is read with it.
//
// Each connection is served on its own thread; a client that closes its connection ends that thread.
// The server's threads are named kThreadName, so that a benchmark can leave their CPU out.
//
// Thread safety: all operations may be called from any thread while the server runs.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "testsupport/loopback_server.h"

namespace tarnix::testsupport {

class FixedAnswerServer {
 public:
  static constexpr char kThreadName[] = "fixed-answer";

  explicit FixedAnswerServer(std::string answer);  // throws std::runtime_error when it cannot listen
  FixedAnswerServer(const FixedAnswerServer&) = delete;
  FixedAnswerServer& operator=(const FixedAnswerServer&) = delete;

  // "http://127.0.0.1:<port>".
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  // Connections accepted so far.
  int Accepted() const { return server_.Accepted(); }
  // Requests answered so far.
  int Requests() const { return requests_.load(); }
  // The last request answered, as received: request line, header lines and body.
  std::string LastRequest() const;

 private:
  void Serve(int fd);

  const std::string answer_;
  std::atomic<int> requests_{0};
  mutable std::mutex mu_;
  std::string last_request_ ABSL_GUARDED_BY(mu_);
  LoopbackServer server_;  // last: it ends (joining the serving threads) before the rest goes
};

}  // namespace tarnix::testsupport
