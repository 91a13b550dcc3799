/*
 * Runs tasks on threads started on demand, with one mutex guarding the counts and lists. Submit
 * queues a task for an idle worker, starts a worker with it, or waits and looks again. Each worker
 * loops in run: it closes the account of the task just ended, goes idle, then takes the next task
 * or exits. pending_ links both sides, raised in Submit and lowered in run, and Wait and Release
 * sleep until it is 0. Ended threads are joined outside the lock, by a later Submit or by Release.
 */
#include "pkg/util/workerpool/workerpool.h"

#include <exception>
#include <system_error>
#include <utility>

#include "pkg/log/log.h"
#include "pkg/util/statusor.h"

namespace tarnix::util {

// A capacity of 0 becomes 1: with 0, Submit could never start a worker and would wait until
// Release.
WorkerPool::WorkerPool(std::size_t capacity, std::chrono::milliseconds idle_expiry)
    : capacity_(capacity == 0 ? 1 : capacity), idleExpiry_(idle_expiry) {}

WorkerPool::~WorkerPool() { Release(); }

grpc::Status WorkerPool::Submit(std::function<void()> task) {
  grpc::Status status;
  std::list<Worker> exited;
  {
    std::unique_lock<std::mutex> lock(mu_);
    exited = takeExited();
    for (;;) {
      if (released_) {
        status = UnknownError("pool has been released");
        break;
      }
      // A notified worker still counts in idle_ until it holds the lock again, so the queue length
      // is compared too: with 2 idle and 2 queued, 2 > 2 fails and the task needs another worker.
      if (idle_ > tasks_.size()) {
        // An idle worker takes it (tasks_ never holds more than there are idle workers).
        tasks_.push_back(std::move(task));
        ++pending_;
        taskReady_.notify_one();
        break;
      }
      if (live_ < capacity_) {
        // run needs mu_ before it touches the counts or its list node, and this thread holds it,
        // so it->thread is set by then.
        auto it = workers_.emplace(workers_.end());
        ++live_;
        ++pending_;
        try {
          it->thread = std::thread(&WorkerPool::run, this, it, std::move(task));
        } catch (const std::system_error& e) {
          workers_.erase(it);
          --live_;
          --pending_;
          if (pending_ == 0) allDone_.notify_all();
          status = UnknownError(e.what());
        }
        break;
      }
      workerFree_.wait(lock);
    }
  }
  for (auto& worker : exited) worker.thread.join();
  return status;
}

void WorkerPool::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  allDone_.wait(lock, [this] { return pending_ == 0; });
}

void WorkerPool::Release() {
  std::list<Worker> all;
  {
    std::unique_lock<std::mutex> lock(mu_);
    released_ = true;
    taskReady_.notify_all();
    workerFree_.notify_all();
    allDone_.wait(lock, [this] { return pending_ == 0; });
    // The workers still alive keep their iterators: splice keeps them valid in `all`.
    all.splice(all.end(), workers_);
  }
  for (auto& worker : all) {
    if (worker.thread.joinable()) worker.thread.join();
  }
}

std::size_t WorkerPool::Workers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return live_;
}

void WorkerPool::runTask(std::function<void()>& task) {
  try {
    task();
  } catch (const std::exception& e) {
    TLOG_ERROR << "worker pool task failed: " << e.what();
  } catch (...) {
    TLOG_ERROR << "worker pool task failed";
  }
  task = nullptr;  // free what the task holds before the worker waits again
}

void WorkerPool::run(std::list<Worker>::iterator self, std::function<void()> first) {
  runTask(first);
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (--pending_ == 0) allDone_.notify_all();
    ++idle_;
    workerFree_.notify_one();
    taskReady_.wait_for(lock, idleExpiry_, [this] { return !tasks_.empty() || released_; });
    --idle_;
    // Tests the queue, not the wait's result, so a task queued just as the time ran out is still
    // run.
    if (tasks_.empty()) break;  // idle too long, or released with nothing left
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    runTask(task);
    lock.lock();
  }
  --live_;
  self->exited = true;
  workerFree_.notify_all();
}

std::list<WorkerPool::Worker> WorkerPool::takeExited() {
  std::list<Worker> exited;
  for (auto it = workers_.begin(); it != workers_.end();) {
    // Taken before the splice, after which `it` belongs to the other list.
    auto next = std::next(it);
    if (it->exited) exited.splice(exited.end(), workers_, it);
    it = next;
  }
  return exited;
}

}  // namespace tarnix::util
