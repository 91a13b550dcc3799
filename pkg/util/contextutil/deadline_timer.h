// Fires a request's Cancellation when its deadline passes.
//
// The serving side arms one watch per request that has a deadline, for as long as the request is
// being handled; the watch holds the Cancellation weakly. One thread for the whole process, started
// on first use, waits for the earliest deadline; it only calls Cancellation::Cancel, whose callbacks
// are short by contract. Deadlines are points of the steady clock (Context::Clock).
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "pkg/util/contextutil/cancellation.h"

namespace tarnix::contextutil {

class DeadlineTimer {
 public:
  using Clock = std::chrono::steady_clock;
  using Key = std::pair<Clock::time_point, uint64_t>;

  // Disarms its watch when it ends.
  class Watch {
   public:
    Watch() = default;
    Watch(DeadlineTimer* timer, Key key) : timer_(timer), key_(key) {}
    Watch(Watch&& o) noexcept : timer_(std::exchange(o.timer_, nullptr)), key_(o.key_) {}
    Watch& operator=(Watch&& o) noexcept {
      if (this != &o) {
        Reset();
        timer_ = std::exchange(o.timer_, nullptr);
        key_ = o.key_;
      }
      return *this;
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch() { Reset(); }
    void Reset() {
      if (timer_ != nullptr) timer_->Disarm(key_);
      timer_ = nullptr;
    }

   private:
    DeadlineTimer* timer_ = nullptr;
    Key key_{};
  };

  // The process's timer (never destroyed: serving threads may use it until the process ends).
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  // Cancels `cancellation` at `deadline` unless the returned watch ended first. No deadline
  // (time_point::max()) or no cancellation: an empty watch.
  [[nodiscard]] Watch Arm(Clock::time_point deadline, const std::shared_ptr<Cancellation>& cancellation) {
    if (deadline == Clock::time_point::max() || cancellation == nullptr) return {};
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { Loop(); }).detach();
    }
    Key key{deadline, ++next_id_};
    watches_.emplace(key, cancellation);
    if (watches_.begin()->first == key) wake_.notify_one();
    return Watch(this, key);
  }

 private:
  DeadlineTimer() = default;

  void Disarm(const Key& key) {
    std::lock_guard<std::mutex> lock(mu_);
    watches_.erase(key);
  }

  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (watches_.empty()) {
        wake_.wait(lock);
        continue;
      }
      auto first = watches_.begin();
      // A copy: while the loop waits, Disarm may erase this node.
      const Clock::time_point due = first->first.first;
      if (Clock::now() < due) {
        wake_.wait_until(lock, due);
        continue;
      }
      std::shared_ptr<Cancellation> c = first->second.lock();
      watches_.erase(first);
      lock.unlock();
      if (c != nullptr) c->Cancel();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  bool started_ ABSL_GUARDED_BY(mu_) = false;
  uint64_t next_id_ ABSL_GUARDED_BY(mu_) = 0;
  std::map<Key, std::weak_ptr<Cancellation>> watches_ ABSL_GUARDED_BY(mu_);  // armed, earliest first
};

}  // namespace tarnix::contextutil
