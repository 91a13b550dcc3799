// The process's root context: cancelled once, by the first SIGINT or SIGTERM. Owners of
// long-lived connections register a callback that closes them when it is cancelled.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "absl/base/thread_annotations.h"

namespace tarnix::contextutil {

class RootContext {
 public:
  RootContext() = default;
  RootContext(const RootContext&) = delete;
  RootContext& operator=(const RootContext&) = delete;

  // Runs every registered callback once, in registration order. Later calls do nothing.
  void Cancel() {
    std::vector<std::function<void()>> callbacks;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (cancelled_) return;
      cancelled_ = true;
      callbacks.swap(callbacks_);
    }
    for (auto& cb : callbacks) cb();
  }

  bool IsCancelled() const {
    std::lock_guard<std::mutex> lock(mu_);
    return cancelled_;
  }

  // Registers a callback for the cancellation; runs it at once when already cancelled.
  void OnCancel(std::function<void()> cb) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!cancelled_) {
        callbacks_.push_back(std::move(cb));
        return;
      }
    }
    cb();
  }

 private:
  mutable std::mutex mu_;
  bool cancelled_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<std::function<void()>> callbacks_ ABSL_GUARDED_BY(mu_);
};

}  // namespace tarnix::contextutil
