// HungListener: a TCP listener on 127.0.0.1 (ephemeral port) that accepts every connection and never
// answers nor reads: a hung backend for time-limit and cancellation tests. Connections stay open
// until the client closes them or the listener ends.
//
// Thread safety: all operations may be called from any thread.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/loopback_server.h"

namespace tarnix::testsupport {

class HungListener {
 public:
  HungListener();  // throws std::runtime_error when it cannot listen
  HungListener(const HungListener&) = delete;
  HungListener& operator=(const HungListener&) = delete;

  int port() const { return server_.port(); }
  // "127.0.0.1:<port>".
  std::string address() const { return "127.0.0.1:" + std::to_string(server_.port()); }
  // Connections accepted so far.
  int Accepted() const { return server_.Accepted(); }
  // Accepted connections whose client has not closed them yet.
  int Open() const;

 private:
  LoopbackServer server_;
};

}  // namespace tarnix::testsupport
