// The connection multiplexer: one listening socket, split by the first bytes of each connection.
//
// A connection that opens with the HTTP/2 client preface goes to the gRPC handler; one that opens
// with an HTTP/1 method name of kHttp1Methods (PATCH is not among them) goes to the HTTP handler;
// any other is closed without an answer. The first bytes are only peeked (MSG_PEEK), never read,
// so the receiving server sees the connection from its first byte and nothing is copied. Matching
// waits for the bytes without a time-out, each connection on its own thread, so a silent client
// holds up nobody else.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

namespace tarnix::apiserver {

inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
inline constexpr std::string_view kHttp1Methods[] = {"OPTIONS", "GET",    "HEAD",  "POST",
                                                     "PUT",     "DELETE", "TRACE", "CONNECT"};

enum class Protocol { kUndecided, kGrpc, kHttp1, kUnknown };

// Classifies a connection by the bytes seen so far: kUndecided while they could still begin the
// preface or a method name.
Protocol Classify(std::string_view first_bytes);

class ConnectionMux {
 public:
  // Takes over an accepted connection (and owns fd). Runs on the connection's matching thread.
  using ConnHandler = std::function<void(int fd)>;

  // listen_fd: a listening socket, owned by the caller.
  ConnectionMux(int listen_fd, ConnHandler grpc, ConnHandler http);

  // Accepts connections until a lasting accept failure, whose text it returns. Temporary failures
  // (no descriptors, no memory, aborted connections) pause briefly and go on. Blocking.
  std::string Serve();

 private:
  void Dispatch(int fd) const;

  const int listen_fd_;
  const ConnHandler grpc_;
  const ConnHandler http_;
};

}  // namespace tarnix::apiserver
