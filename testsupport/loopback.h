// Raw loopback sockets for tests and benchmarks that speak to a server on 127.0.0.1 byte by byte
// (HTTP/1 by hand, a gRPC preface sent in parts, bytes no protocol expects).
//
// Every socket is close-on-exec, so that server processes started by the test do not inherit it.
// Functions return -1 (or false, or "<connect failed>") where a socket call fails; they never throw.
// Thread safety: none of them keeps state; call them from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tarnix::testsupport {

// A port of 127.0.0.1 that was free a moment ago (bound and released again), for a server process
// that must be given its port on the command line.
int FreeLoopbackPort();

// A port of 127.0.0.1 that refuses every connection for as long as this object lives: bound and
// never listening, so that no other socket can take it meanwhile (a backend that is not there).
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A listening socket on 127.0.0.1 at a port the system picks; the port is written to *port.
int ListenLoopback(int* port);

// A new connection to 127.0.0.1:port, or -1. A non-zero receive_timeout bounds every receive on it
// (a receive that waits longer fails with EAGAIN).
int ConnectLoopback(int port, std::chrono::seconds receive_timeout = std::chrono::seconds(0));

// Sends all of data; false when a send fails first (the peer may answer before it has read all).
bool SendAll(int fd, std::string_view data);

// What arrives until the peer closes the connection or a receive fails (or times out).
std::string ReceiveUntilClosed(int fd);

// request on a new connection (whose receives wait at most receive_timeout each) and what comes
// back until the server closes it; "<connect failed>" when the connection cannot be made.
std::string ExchangeOnNewConnection(int port, std::string_view request, std::chrono::seconds receive_timeout);

}  // namespace tarnix::testsupport
