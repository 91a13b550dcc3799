// Cancellation of one request: fired once when the caller goes away or its deadline passes, so that
// the outbound calls made for the request stop at once instead of running on for nobody.
//
// The serving side owns a Cancellation per request and calls Cancel(); code that makes outbound
// calls registers a callback with Register (through Context::OnCancel) for the duration of each call
// and aborts the call from it (grpc::ClientContext::TryCancel, a flag that a libcurl progress
// callback or event loop watches, ...).
//
// Thread safety: every member may be called from any thread. Callbacks run on the thread that calls
// Cancel (or, when registered after Cancel, at once on the registering thread), without any lock of
// this object held; they must be short and must not block.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "absl/base/thread_annotations.h"

namespace tarnix::contextutil {

class Cancellation {
 public:
  using Callback = std::function<void()>;

  Cancellation() = default;
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  // Runs every registered callback once. Later calls do nothing.
  void Cancel() {
    std::map<uint64_t, Callback> callbacks;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (cancelled_.load(std::memory_order_relaxed)) return;
      cancelled_.store(true, std::memory_order_release);
      callbacks.swap(callbacks_);
      running_ = true;
    }
    for (auto& [id, cb] : callbacks) cb();
    {
      std::lock_guard<std::mutex> lock(mu_);
      running_ = false;
    }
    done_.notify_all();
  }

  bool IsCancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Registers cb; returns its id for Unregister, or 0 when the request was already cancelled (cb
  // has then run on this thread before Register returns).
  uint64_t Register(Callback cb) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!cancelled_.load(std::memory_order_relaxed)) {
        uint64_t id = ++next_id_;
        callbacks_.emplace(id, std::move(cb));
        return id;
      }
    }
    cb();
    return 0;
  }

  // Removes a registration. When Cancel is running the callbacks right now, waits until they have
  // all returned, so that whatever a callback refers to may be destroyed after Unregister returns.
  void Unregister(uint64_t id) {
    if (id == 0) return;
    std::unique_lock<std::mutex> lock(mu_);
    if (callbacks_.erase(id) > 0) return;
    done_.wait(lock, [this] { return !running_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any done_;
  std::atomic<bool> cancelled_{false};
  bool running_ ABSL_GUARDED_BY(mu_) = false;  // Cancel is running callbacks
  uint64_t next_id_ ABSL_GUARDED_BY(mu_) = 0;
  std::map<uint64_t, Callback> callbacks_ ABSL_GUARDED_BY(mu_);
};

// A registration with a Cancellation that ends when this object does (see Context::OnCancel).
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::shared_ptr<Cancellation> source, uint64_t id) : source_(std::move(source)), id_(id) {}
  CancelRegistration(CancelRegistration&& o) noexcept : source_(std::move(o.source_)), id_(std::exchange(o.id_, 0)) {}
  CancelRegistration& operator=(CancelRegistration&& o) noexcept {
    if (this != &o) {
      Reset();
      source_ = std::move(o.source_);
      id_ = std::exchange(o.id_, 0);
    }
    return *this;
  }
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { Reset(); }

  // Unregisters now (waiting for a callback that is running right now to return).
  void Reset() {
    if (source_ != nullptr) source_->Unregister(id_);
    source_.reset();
    id_ = 0;
  }

 private:
  std::shared_ptr<Cancellation> source_;
  uint64_t id_ = 0;
};

}  // namespace tarnix::contextutil
