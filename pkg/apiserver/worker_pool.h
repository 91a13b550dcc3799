// The handler threads: a fixed number of long-lived threads that run the server's handler methods
// (gRPC and HTTP/JSON alike). Handlers block on outbound I/O, so they never run on gRPC's own
// threads or on the event loops; a task waits in the queue when every thread is busy. No thread is
// created after start-up, whatever the load.
//
// Thread safety: Post may be called from any thread. Tasks must not throw (an escaping exception is
// logged and dropped, the thread goes on).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnix::apiserver {

class WorkerPool {
 public:
  using Task = std::function<void()>;

  // Starts `threads` threads (at least one). The pool lives as long as the process: its threads
  // are detached and never end.
  explicit WorkerPool(std::size_t threads);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(Task task);
  std::size_t Size() const { return size_; }

  // The default number of handler threads: two per core, at least 8.
  static std::size_t DefaultSize();

 private:
  void Loop();

  const std::size_t size_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Task> tasks_;  // guarded by mu_
};

}  // namespace tarnix::apiserver
