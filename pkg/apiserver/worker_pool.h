// The handler threads: long-lived threads that run the server's handler methods (gRPC and
// HTTP/JSON alike). Handlers block on outbound I/O, so they never run on gRPC's own threads or on
// the event loops.
//
// The pool keeps `min` threads for good. When every thread is busy and the oldest queued task has
// waited longer than `stuck_after` (the threads are held by requests waiting on a slow backend, not
// merely busy with a burst), it adds threads up to `max`, so that requests stuck on one backend do
// not hold up unrelated ones; a thread above `min` that stays idle for `idle_expiry` ends. Under
// steady load with healthy backends the queue drains quickly and the pool stays at `min`, creating
// no threads. The thread count never exceeds `max`.
//
// Thread safety: Post may be called from any thread. Tasks must not throw (an escaping exception is
// logged and dropped, the thread goes on).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"

namespace tarnix::apiserver {

class WorkerPool {
 public:
  using Task = std::function<void()>;

  // Starts `min` threads (at least one); grows up to `max` (at least `min`). The threads are
  // detached and share the pool's state; destroying the pool lets each of them end once its
  // current task returns (tasks still queued are dropped).
  WorkerPool(std::size_t min, std::size_t max, std::chrono::milliseconds stuck_after = std::chrono::milliseconds(200),
             std::chrono::milliseconds idle_expiry = std::chrono::seconds(10));
  // A pool of a fixed size.
  explicit WorkerPool(std::size_t threads) : WorkerPool(threads, threads) {}
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(Task task);
  // The cap on the number of threads.
  std::size_t Size() const { return max_; }
  // Threads alive now.
  std::size_t Threads() const;

  // The default number of threads kept: two per core, at least 8.
  static std::size_t DefaultSize();
  // The default cap: four per core, at least 16.
  static std::size_t DefaultMax();

 private:
  struct State {
    State(std::size_t min, std::size_t max, std::chrono::milliseconds stuck_after,
          std::chrono::milliseconds idle_expiry)
        : min(min), max(max), stuck_after(stuck_after), idle_expiry(idle_expiry) {}
    const std::size_t min;
    const std::size_t max;
    const std::chrono::milliseconds stuck_after;
    const std::chrono::milliseconds idle_expiry;
    std::mutex mu;
    std::condition_variable ready;
    struct Queued {
      Task task;
      std::chrono::steady_clock::time_point since;
    };
    std::deque<Queued> tasks ABSL_GUARDED_BY(mu);
    std::size_t threads ABSL_GUARDED_BY(mu) = 0;  // threads alive
    std::size_t idle ABSL_GUARDED_BY(mu) = 0;     // threads waiting for a task
    bool stopping ABSL_GUARDED_BY(mu) = false;
  };
  static void Loop(const std::shared_ptr<State>& state);
  static bool StartThread(const std::shared_ptr<State>& state);  // state->mu held

  const std::size_t max_;
  std::shared_ptr<State> state_;
};

}  // namespace tarnix::apiserver
