// Executor: the process's threads for request handling and for the background work of requests
// (the fan-out of the cluster list, the S3 checks of a page of links, a member cluster's client
// build). Handlers block on outbound calls, so the pool is sized by what is running, not by what is
// waiting:
//
//  - `min_threads` threads are started at once and kept for good; that many tasks run at once
//    before a new request waits in the queue (the CPU is busy then, and more threads would not make
//    it faster).
//  - A thread that waits on an outbound call marks the wait with a BlockingRegion. A thread that has
//    waited longer than `stuck_after` counts as stuck, not as running, and while any thread is stuck,
//    so does every waiting thread: while fewer than `min_threads` run, queued and new requests get
//    threads at once (an idle one, or a new one while under `max_threads`), and a thread that starts
//    waiting hands its place to queued work, so requests stuck on a hung backend never hold up
//    requests to other backends. Waits shorter than that (a healthy backend's answer, also on a
//    loaded machine) leave the pool as it is, so steady load runs on the threads kept and starts
//    none.
//  - A thread above `min_threads` that stays idle for `idle_expiry` ends.
//
// TaskGroup runs the tasks of one request on the executor, at most `concurrency` at once; when the
// executor has no thread to spare (at its cap), the request's own thread runs them.
//
// Threads: besides the pool, one monitor thread that looks at the waiting threads every
// stuck_after / 2 while any wait.
//
// Thread safety: every member may be called from any thread. Tasks must not throw (an escaping
// exception is logged and dropped; the thread goes on).
#pragma once

#include <absl/functional/any_invocable.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tarnix::util {

class Executor {
 public:
  using Task = absl::AnyInvocable<void() &&>;

  struct Options {
    std::size_t min_threads = DefaultMinThreads();
    std::size_t max_threads = kDefaultMaxThreads;
    std::chrono::milliseconds idle_expiry = std::chrono::seconds(10);
    std::chrono::milliseconds stuck_after = std::chrono::milliseconds(100);
  };

  // The threads kept by default: two per core, at least 8.
  static std::size_t DefaultMinThreads();
  // The default cap on the number of threads.
  static constexpr std::size_t kDefaultMaxThreads = 1024;

  explicit Executor(Options options);
  Executor();  // the default options
  // Drops the tasks still queued and ends the threads: waits for the idle ones to end; a thread
  // still running a task ends on its own when the task returns (it shares the executor's state).
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs task on a thread: at once while fewer than `min_threads` run (or a thread is idle),
  // otherwise after the tasks queued before it.
  void Post(Task task);

  // Runs task on a thread now (an idle one, or a new one while under the cap). False when none is to
  // spare: task is then left to the caller (and not run).
  bool TryPost(Task& task);

  std::size_t Threads() const;  // threads alive
  std::size_t Idle() const;     // those of them waiting for a task
  std::size_t Blocked() const;  // threads waiting in a BlockingRegion
  std::size_t Stuck() const;    // those of them that have waited longer than stuck_after
  std::size_t Queued() const;   // tasks waiting for a thread
  uint64_t Started() const;     // threads started since the executor was made
  std::size_t max_threads() const;

  struct State;  // shared with the threads

 private:
  std::shared_ptr<State> state_;
};

// Marks the calling thread, while this object lives, as waiting on an outbound call (or on other
// threads), so that its executor may let another thread take queued work. Nests; does nothing on a
// thread that is not an executor's.
class BlockingRegion {
 public:
  BlockingRegion();
  ~BlockingRegion();
  BlockingRegion(const BlockingRegion&) = delete;
  BlockingRegion& operator=(const BlockingRegion&) = delete;
};

// The tasks of one request, run on an executor at most `concurrency` at once (the request's own
// thread, inside Wait, included). A task handed to the group runs on an executor thread when one is
// to spare, otherwise on the caller's thread in Wait. Tasks may end in any order.
//
// Thread safety: Spawn and Wait belong to the thread that made the group; the tasks run on other
// threads and must synchronise what they share. The destructor waits for every task spawned, so
// tasks may use what the request owns as long as the group is declared after it.
class TaskGroup {
 public:
  // executor may be null: every task then runs on the caller's thread, in Wait.
  TaskGroup(Executor* executor, std::size_t concurrency);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void Spawn(Executor::Task task);
  // Runs the tasks no executor thread took, then waits until every task has ended.
  void Wait();

  struct Shared;

 private:
  Executor* executor_;
  std::size_t concurrency_;
  bool saturated_ = false;  // the executor had no thread to spare: ask no more
  std::shared_ptr<Shared> shared_;
};

}  // namespace tarnix::util
