#include "pkg/util/workerpool/executor.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "pkg/log/log.h"

namespace tarnix::util {

// One idle thread, waiting for a task handed to it directly.
struct Waiter {
  std::condition_variable wake;
  Executor::Task task;  // set (under the state's lock) by whoever hands it work
};

namespace {

// The executor whose thread this is (null on other threads), how deep its BlockingRegions nest, and
// while it waits in one: since when, and whether it counts as stuck.
struct ThreadMark {
  Executor::State* state = nullptr;
  int depth = 0;
  std::chrono::steady_clock::time_point since;
  bool stuck = false;
  std::list<ThreadMark*>::iterator waiting;  // its place in State::waiting
};
thread_local ThreadMark current;

}  // namespace

struct Executor::State : std::enable_shared_from_this<Executor::State> {
  explicit State(const Options& o)
      : min_threads(std::max<std::size_t>(1, o.min_threads)),
        max_threads(std::max(min_threads, o.max_threads)),
        idle_expiry(o.idle_expiry),
        stuck_after(std::max(std::chrono::milliseconds(1), o.stuck_after)) {}

  const std::size_t min_threads;
  const std::size_t max_threads;
  const std::chrono::milliseconds idle_expiry;
  const std::chrono::milliseconds stuck_after;

  mutable std::mutex mu;
  std::deque<Task> queue ABSL_GUARDED_BY(mu);
  // Idle threads, the most recently idle last: work goes to the warmest thread, and the threads at
  // the bottom are the ones that idle long enough to end.
  std::vector<Waiter*> idle ABSL_GUARDED_BY(mu);
  std::size_t threads ABSL_GUARDED_BY(mu) = 0;
  // Threads waiting in a BlockingRegion, the longest waiting first; those that have waited longer
  // than stuck_after (a prefix, up to first_unstuck) count as stuck.
  std::list<ThreadMark*> waiting ABSL_GUARDED_BY(mu);
  std::list<ThreadMark*>::iterator first_unstuck ABSL_GUARDED_BY(mu) = waiting.end();
  std::size_t stuck ABSL_GUARDED_BY(mu) = 0;
  // Watches the waiting threads and hands the places of stuck ones to queued work.
  std::thread monitor;
  std::condition_variable monitor_wake;
  // The monitor sleeps without a time limit (no thread has waited for a while): the next thread to
  // wait wakes it. Otherwise it wakes on its own every stuck_after / 2, and waits cost it nothing.
  bool monitor_parked ABSL_GUARDED_BY(mu) = false;
  // The threads' handles. A thread that ends while the executor lives detaches itself; those that
  // end when it is destroyed are joined by the destructor (so that a thread's exit, which runs the
  // libraries' thread-exit hooks, is over before the destructor returns).
  std::map<std::thread::id, std::thread> handles ABSL_GUARDED_BY(mu);
  std::vector<std::thread> ended ABSL_GUARDED_BY(mu);  // to be joined by the destructor
  std::condition_variable thread_ended;
  uint64_t started ABSL_GUARDED_BY(mu) = 0;
  bool stopping ABSL_GUARDED_BY(mu) = false;

  // Threads that count as running: neither idle nor stuck. While some thread is stuck (a backend is
  // slow), every waiting thread counts as stuck: the ones that started waiting after it most likely
  // wait for the same backend.
  std::size_t Running() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    return threads - idle.size() - (stuck > 0 ? waiting.size() : 0);
  }

  // Starts threads for queued work while fewer than min_threads run.
  void AdmitQueued() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    while (!queue.empty() && Running() < min_threads && threads < max_threads) {
      Task task = std::move(queue.front());
      queue.pop_front();
      if (!StartThread(shared_from_this(), task)) {
        queue.push_front(std::move(task));
        return;
      }
    }
  }

  // Hands task to the most recently idle thread; false when none is idle.
  bool HandToIdle(Task& task) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (idle.empty()) return false;
    Waiter* w = idle.back();
    idle.pop_back();
    w->task = std::move(task);
    w->wake.notify_one();  // under the lock: the waiter cannot end before it is woken
    return true;
  }

  // Starts a thread whose first task is `task`; false (task kept) when the system has no thread
  // to spare.
  static bool StartThread(const std::shared_ptr<State>& self, Task& task) ABSL_EXCLUSIVE_LOCKS_REQUIRED(self->mu) {
    // Boxed, so that the task is still the caller's when no thread can be started.
    auto box = std::make_shared<Task>(std::move(task));
    try {
      std::thread thread([self, box] { Loop(self, std::move(*box)); });
      // The thread cannot end before this (it takes the lock held here to end).
      self->handles.emplace(thread.get_id(), std::move(thread));
    } catch (const std::system_error& e) {
      TLOG_WARNING << "executor thread not started: " << e.what();
      task = std::move(*box);
      return false;
    }
    ++self->threads;
    ++self->started;
    return true;
  }

  static void Run(Task& task) {
    try {
      std::move(task)();
    } catch (const std::exception& e) {
      TLOG_ERROR << "executor task failed: " << e.what();
    } catch (...) {
      TLOG_ERROR << "executor task failed: unknown failure";
    }
    task = nullptr;  // free what the task holds before the thread waits again
  }

  static void Loop(const std::shared_ptr<State>& self, Task first);

  // Every stuck_after / 2 while threads wait: counts the threads waiting longer than stuck_after as
  // stuck and starts threads for queued work while fewer than min_threads run.
  void Monitor();
};

void Executor::State::Monitor() {
  std::unique_lock<std::mutex> lock(mu);
  // The monitor parks once no thread has waited for this long: a steady stream of short waits
  // keeps it on its own schedule instead of waking it once per wait.
  const auto linger = std::max<std::chrono::steady_clock::duration>(std::chrono::seconds(1), 4 * stuck_after);
  auto last_seen = std::chrono::steady_clock::now();
  while (!stopping) {
    if (!waiting.empty()) {
      last_seen = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - last_seen >= linger) {
      monitor_parked = true;
      monitor_wake.wait(lock, [this] { return stopping || !waiting.empty(); });
      monitor_parked = false;
      continue;
    }
    monitor_wake.wait_for(lock, stuck_after / 2);
    if (stopping) break;
    const auto cutoff = std::chrono::steady_clock::now() - stuck_after;
    for (; first_unstuck != waiting.end() && (*first_unstuck)->since <= cutoff; ++first_unstuck) {
      (*first_unstuck)->stuck = true;
      ++stuck;
    }
    AdmitQueued();
  }
}

void Executor::State::Loop(const std::shared_ptr<State>& self, Task first) {
  State& s = *self;
  current.state = &s;
  Run(first);
  Waiter waiter;
  std::unique_lock<std::mutex> lock(s.mu);
  for (;;) {
    Task task;
    if (!s.queue.empty()) {
      task = std::move(s.queue.front());
      s.queue.pop_front();
    } else {
      if (s.stopping) break;
      s.idle.push_back(&waiter);
      for (;;) {
        if (waiter.task != nullptr || s.stopping) break;
        if (s.threads > s.min_threads) {
          if (waiter.wake.wait_for(lock, s.idle_expiry) == std::cv_status::timeout && waiter.task == nullptr &&
              s.threads > s.min_threads) {
            break;  // idled past the expiry while above the threads kept
          }
        } else {
          waiter.wake.wait(lock);
        }
      }
      if (waiter.task == nullptr) {
        s.idle.erase(std::find(s.idle.begin(), s.idle.end(), &waiter));
        break;
      }
      task = std::move(waiter.task);
      waiter.task = nullptr;
    }
    lock.unlock();
    Run(task);
    lock.lock();
  }
  --s.threads;
  current.state = nullptr;
  auto handle = s.handles.extract(std::this_thread::get_id());
  if (!handle.empty() && handle.mapped().joinable()) {
    if (s.stopping) {
      s.ended.push_back(std::move(handle.mapped()));
      s.thread_ended.notify_all();
    } else {
      handle.mapped().detach();
    }
  }
}

std::size_t Executor::DefaultMinThreads() {
  return std::max<std::size_t>(8, 2 * std::max(1u, std::thread::hardware_concurrency()));
}

Executor::Executor(Options options) : state_(std::make_shared<State>(options)) {
  state_->monitor = std::thread([state = state_.get()] { state->Monitor(); });
  // The threads kept are there from the start, waiting for work.
  std::lock_guard<std::mutex> lock(state_->mu);
  for (std::size_t i = 0; i < state_->min_threads; ++i) {
    Task nothing = [] {};
    if (!State::StartThread(state_, nothing)) break;
  }
}

Executor::Executor() : Executor(Options()) {}

Executor::~Executor() {
  std::deque<Task> dropped;
  std::vector<std::thread> ended;
  {
    std::unique_lock<std::mutex> lock(state_->mu);
    State& s = *state_;
    s.stopping = true;
    dropped.swap(s.queue);
    s.monitor_wake.notify_one();
    for (Waiter* w : s.idle) w->wake.notify_one();
    // The idle threads end now; threads still running a task end when it returns, on their own.
    const std::size_t busy = s.threads - s.idle.size();
    s.thread_ended.wait(lock, [&] { return s.threads <= busy; });
    ended.swap(s.ended);
    for (auto& [id, thread] : s.handles) thread.detach();
  }
  for (std::thread& thread : ended) thread.join();
  state_->monitor.join();
}

void Executor::Post(Task task) {
  std::lock_guard<std::mutex> lock(state_->mu);
  State& s = *state_;
  if (s.stopping) return;
  if (s.HandToIdle(task)) return;
  if (s.Running() < s.min_threads && s.threads < s.max_threads && State::StartThread(state_, task)) return;
  s.queue.push_back(std::move(task));
}

bool Executor::TryPost(Task& task) {
  std::lock_guard<std::mutex> lock(state_->mu);
  State& s = *state_;
  if (s.stopping) return false;
  if (s.HandToIdle(task)) return true;
  return s.threads < s.max_threads && State::StartThread(state_, task);
}

std::size_t Executor::Threads() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->threads;
}

std::size_t Executor::Idle() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->idle.size();
}

std::size_t Executor::Blocked() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->waiting.size();
}

std::size_t Executor::Stuck() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->stuck;
}

std::size_t Executor::Queued() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->queue.size();
}

uint64_t Executor::Started() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->started;
}

std::size_t Executor::max_threads() const { return state_->max_threads; }

BlockingRegion::BlockingRegion() {
  if (current.state == nullptr || current.depth++ > 0) return;
  Executor::State& s = *current.state;
  current.since = std::chrono::steady_clock::now();
  current.stuck = false;
  std::lock_guard<std::mutex> lock(s.mu);
  current.waiting = s.waiting.insert(s.waiting.end(), &current);
  if (s.first_unstuck == s.waiting.end()) s.first_unstuck = current.waiting;
  if (s.monitor_parked) s.monitor_wake.notify_one();
  // While a backend is slow, this thread's place goes to queued work at once.
  if (s.stuck > 0) s.AdmitQueued();
}

BlockingRegion::~BlockingRegion() {
  if (current.state == nullptr || --current.depth > 0) return;
  Executor::State& s = *current.state;
  std::lock_guard<std::mutex> lock(s.mu);
  if (current.stuck) --s.stuck;
  if (s.first_unstuck == current.waiting) ++s.first_unstuck;
  s.waiting.erase(current.waiting);
}

struct TaskGroup::Shared {
  std::mutex mu;
  std::condition_variable idle;
  std::deque<Executor::Task> tasks ABSL_GUARDED_BY(mu);
  std::size_t working ABSL_GUARDED_BY(mu) = 0;  // executor threads working for the group

  // Runs the group's tasks until none is left. A helper stops counting as working in the same step
  // in which it finds the queue empty, so that a task spawned right after asks for a new one.
  void Drain(bool helper) {
    std::unique_lock<std::mutex> lock(mu);
    while (!tasks.empty()) {
      Executor::Task task = std::move(tasks.front());
      tasks.pop_front();
      lock.unlock();
      Executor::State::Run(task);
      lock.lock();
    }
    if (helper && --working == 0) idle.notify_all();
  }
};

TaskGroup::TaskGroup(Executor* executor, std::size_t concurrency)
    : executor_(executor), concurrency_(std::max<std::size_t>(1, concurrency)), shared_(std::make_shared<Shared>()) {}

TaskGroup::~TaskGroup() { Wait(); }

void TaskGroup::Spawn(Executor::Task task) {
  bool ask = false;
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->tasks.push_back(std::move(task));
    // The caller's thread is one of the `concurrency` workers (in Wait); ask the executor for the
    // others while it has threads to spare.
    ask = executor_ != nullptr && !saturated_ && shared_->working + 1 < concurrency_;
    if (ask) ++shared_->working;
  }
  if (!ask) return;
  Executor::Task helper = [shared = shared_] { shared->Drain(/*helper=*/true); };
  if (executor_->TryPost(helper)) return;
  saturated_ = true;
  std::lock_guard<std::mutex> lock(shared_->mu);
  --shared_->working;
}

void TaskGroup::Wait() {
  shared_->Drain(/*helper=*/false);
  BlockingRegion waiting;
  std::unique_lock<std::mutex> lock(shared_->mu);
  shared_->idle.wait(lock, [this] { return shared_->working == 0 && shared_->tasks.empty(); });
}

}  // namespace tarnix::util
