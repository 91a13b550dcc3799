// WorkerPool: a bounded pool of worker threads for the fan-out of one request.
//
// At most `capacity` tasks run at once. Submit hands a task to an idle worker, starts a new worker
// while fewer than `capacity` exist, and otherwise waits until a worker is free. A worker that finds
// no task for `idle_expiry` ends; the next Submit starts a new one when needed.
//
// Life: a pool belongs to one request. Release (and the destructor) refuse further submissions, let
// the tasks already accepted run to their end and join every worker, so no task outlives the pool and
// a task may safely use what the request owns as long as the pool is declared after it.
//
// Tasks must not throw; an exception that escapes one is logged and dropped.
//
// Thread safety: Submit, Wait and Release may be called from any thread, but not from inside one of
// the pool's own tasks. `mu_` guards every field below it.
#pragma once

#include <grpcpp/support/status.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace tarnix::util {

class WorkerPool {
 public:
  WorkerPool(std::size_t capacity, std::chrono::milliseconds idle_expiry);
  ~WorkerPool();  // Release()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Accepts the task as described above, waiting while all workers are busy. Fails with code 2:
  // "pool has been released" after Release, or the system's text when no worker thread can be
  // started (the task is then not run).
  grpc::Status Submit(std::function<void()> task);

  // Blocks until every accepted task has ended.
  void Wait();

  // Refuses further submissions, waits for the accepted tasks and joins every worker. Idempotent.
  void Release();

  // Workers alive now (running or idle); for tests.
  std::size_t Workers() const;

 private:
  struct Worker {
    std::thread thread;
    bool exited = false;  // set by the worker itself, under mu_, as its last step
  };

  void run(std::list<Worker>::iterator self, std::function<void()> first);
  static void runTask(std::function<void()>& task);
  // Moves the workers that have ended out of workers_ (to be joined without the lock).
  std::list<Worker> takeExited();

  const std::size_t capacity_;
  const std::chrono::milliseconds idleExpiry_;

  mutable std::mutex mu_;
  std::condition_variable taskReady_;   // a task was queued, or the pool is released
  std::condition_variable workerFree_;  // a worker became idle or ended
  std::condition_variable allDone_;     // pending_ reached 0
  std::list<Worker> workers_;
  std::size_t live_ = 0;                     // workers not yet exited
  std::size_t idle_ = 0;                     // workers waiting for a task
  std::deque<std::function<void()>> tasks_;  // handed over, not yet taken; never more than idle_
  std::size_t pending_ = 0;                  // accepted and not yet ended
  bool released_ = false;
};

}  // namespace tarnix::util
