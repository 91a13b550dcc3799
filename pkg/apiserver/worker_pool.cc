/*
 * Runs posted tasks on detached threads that share one State, guarded by its mutex. Post queues a
 * task and either wakes a thread or, when the oldest task has waited too long, starts another up
 * to the cap; Loop takes tasks in order and ends surplus idle threads. Each thread holds its own
 * reference to State, so the destructor drops queued tasks and returns without waiting for running
 * ones.
 */
#include "pkg/apiserver/worker_pool.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "pkg/log/log.h"

namespace tarnix::apiserver {

// min is raised to at least 1 and max to at least min: (0, 0) gives 1 and 1, (8, 4) gives 8 and 8.
// max_ is read to build state_, so it must be declared first.
WorkerPool::WorkerPool(std::size_t min, std::size_t max, std::chrono::milliseconds stuck_after,
                       std::chrono::milliseconds idle_expiry)
    : max_(std::max(std::max<std::size_t>(1, min), max)),
      state_(std::make_shared<State>(std::max<std::size_t>(1, min), max_, stuck_after, idle_expiry)) {
  std::lock_guard<std::mutex> lock(state_->mu);
  for (std::size_t i = 0; i < state_->min; ++i) {
    if (!StartThread(state_)) break;
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stopping = true;
    state_->tasks.clear();
  }
  state_->ready.notify_all();
}

// hardware_concurrency may return 0, which counts as 1. With 2 cores the result is 8, with 16 it
// is 32.
std::size_t WorkerPool::DefaultSize() {
  return std::max<std::size_t>(8, 2 * std::max(1u, std::thread::hardware_concurrency()));
}

std::size_t WorkerPool::DefaultMax() {
  return std::max<std::size_t>(16, 4 * std::max(1u, std::thread::hardware_concurrency()));
}

std::size_t WorkerPool::Threads() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->threads;
}

// The caller must hold mu: it guards the count and stops the new thread at its first lock until
// the count includes it.
bool WorkerPool::StartThread(const std::shared_ptr<State>& state) {
  try {
    std::thread([state] { Loop(state); }).detach();
  } catch (const std::system_error& e) {
    // No thread to spare now: the queued tasks wait for the threads there are.
    TLOG_WARNING << "handler thread not started: " << e.what();
    return false;
  }
  ++state->threads;
  return true;
}

void WorkerPool::Post(Task task) {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    const auto now = std::chrono::steady_clock::now();
    state_->tasks.push_back({std::move(task), now});
    // Every thread busy and the queue not moving: add a thread while under the cap.
    if (state_->idle < state_->tasks.size() && state_->threads < state_->max &&
        now - state_->tasks.front().since >= state_->stuck_after && StartThread(state_)) {
      // No notify is needed, as the new thread looks at the queue before it waits.
      return;
    }
  }
  state_->ready.notify_one();
}

void WorkerPool::Loop(const std::shared_ptr<State>& state) {
  State& s = *state;
  for (;;) {
    Task task;
    {
      std::unique_lock<std::mutex> lock(s.mu);
      ++s.idle;
      for (;;) {
        if (s.stopping) {
          --s.idle;
          --s.threads;
          return;
        }
        if (!s.tasks.empty()) break;
        // The count is tested again after the wait: with min 2 and 3 threads, two waiters timing
        // out together end only one.
        if (s.threads > s.min) {
          // Above the threads kept: end after idling for the expiry.
          if (s.ready.wait_for(lock, s.idle_expiry) == std::cv_status::timeout && s.tasks.empty() &&
              s.threads > s.min && !s.stopping) {
            --s.idle;
            --s.threads;
            return;
          }
        } else {
          s.ready.wait(lock);
        }
      }
      --s.idle;
      task = std::move(s.tasks.front().task);
      s.tasks.pop_front();
    }
    // Runs without mu, so other threads can take tasks meanwhile. An exception leaving the thread
    // would end the process, so it is logged here.
    try {
      task();
    } catch (const std::exception& e) {
      TLOG_ERROR << "handler task failed: " << e.what();
    } catch (...) {
      TLOG_ERROR << "handler task failed: unknown failure";
    }
  }
}

}  // namespace tarnix::apiserver
