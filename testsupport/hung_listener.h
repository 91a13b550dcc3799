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

#include "absl/base/thread_annotations.h"

namespace tarnix::testsupport {

class HungListener {
 public:
  HungListener();  // throws std::runtime_error when it cannot listen
  ~HungListener();
  HungListener(const HungListener&) = delete;
  HungListener& operator=(const HungListener&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }
  // Accepted connections whose client has not closed them yet.
  int Open() const;

 private:
  void run();

  int fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;
  std::vector<int> conns_ ABSL_GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace tarnix::testsupport
