// SizedAnswerServer: an HTTP/1.1 server on 127.0.0.1 (ephemeral port) whose answers are bodies of
// the size the request asks for, in the framing it asks for: a backend whose answers are too large,
// for the tests and benchmarks of the outbound answer limit.
//
//   GET  /<bytes>/length   200 with Content-Length: <bytes>; the connection is kept open
//   GET  /<bytes>/chunked  200 with Transfer-Encoding: chunked (no length); kept open
//   GET  /<bytes>/close    200 with neither: the body ends when the server closes the connection
//   HEAD /<bytes>/length   200 with Content-Length: <bytes> and no body
// The body is the letter 'x' repeated, sent in pieces of 64 KiB; a client that stops reading ends
// the connection (the send fails). Anything else answers 404 with an empty body.
//
// Each connection is served on its own thread.
//
// Thread safety: all operations may be called from any thread while the server runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/loopback_server.h"

namespace tarnix::testsupport {

class SizedAnswerServer {
 public:
  SizedAnswerServer();  // throws std::runtime_error when it cannot listen
  SizedAnswerServer(const SizedAnswerServer&) = delete;
  SizedAnswerServer& operator=(const SizedAnswerServer&) = delete;

  // "http://127.0.0.1:<port>/<bytes>/<framing>".
  std::string URL(std::size_t bytes, const std::string& framing) const;
  // Connections accepted so far.
  int Accepted() const { return server_.Accepted(); }
  // Requests read so far.
  int Requests() const { return requests_.load(); }

 private:
  void Serve(int fd);

  std::atomic<int> requests_{0};
  LoopbackServer server_;  // last: it ends (joining the serving threads) before the rest goes
};

}  // namespace tarnix::testsupport
