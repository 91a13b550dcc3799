// The connection multiplexer: one listening socket, split by the first bytes of each connection,
// all on a few event-loop threads.
//
// A connection that opens with the HTTP/2 client preface goes to the gRPC handler; one that opens
// with an HTTP/1 method name of kHttp1Methods (PATCH is not among them) goes to the HTTP server
// (http_server.h) on the same event loop; any other is closed without an answer. The first bytes
// are only peeked (MSG_PEEK), never read, so the receiving server sees the connection from its first
// byte and nothing is copied. A connection whose first bytes do not decide within the header time
// limit is closed.
//
// Threads: `loops` event loops (each an io_context run by one thread; connections are spread over
// them in turn), whatever the number of connections. Nothing on a loop blocks: requests are
// answered on the executor's threads. An exception that escapes a connection's callbacks is
// logged and ends at most that connection; the loop goes on. OpenConnections may be called from
// any thread.
#pragma once

#include <grpcpp/support/status.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/apiserver/http_server.h"
#include "pkg/util/workerpool/executor.h"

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
  // Takes over an accepted, non-blocking connection (and owns fd). Called on an event loop: must
  // not block.
  using GrpcHandler = std::function<void(int fd)>;

  // listen_fd: a listening socket, owned by the caller. http and workers must outlive the mux.
  ConnectionMux(int listen_fd, GrpcHandler grpc, const HttpHandler& http, util::Executor& workers,
                ConnectionLimits limits, std::size_t loops = DefaultLoops());
  ~ConnectionMux();

  // Runs the event loops and accepts connections until a lasting accept failure, which it returns
  // (code 2, "accept: <reason>"). Temporary failures (no descriptors, no memory, aborted
  // connections) pause briefly and go on. Blocking; call once.
  grpc::Status Serve();

  // Half the cores, between 1 and 4.
  static std::size_t DefaultLoops();

  // The connections the mux holds right now: accepted and not yet decided, or served as HTTP/1 and
  // not yet closed. (Those handed to the gRPC handler are its own.)
  std::size_t OpenConnections() const;

  struct State;  // shared with the connections (cmux.cc)

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarnix::apiserver
