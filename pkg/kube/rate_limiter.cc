#include "pkg/kube/rate_limiter.h"

#include <absl/strings/str_cat.h>

#include <algorithm>
#include <condition_variable>

#include "pkg/util/statusor.h"
#include "pkg/util/workerpool/executor.h"

namespace tarnix::kube {
namespace {

grpc::Status Ended(const contextutil::Context& ctx) {
  if (ctx.Expired())
    return DeadlineExceededError("the caller's deadline passed before the rate limit let the request go");
  return CancelledError("the request was cancelled while waiting for the rate limit");
}

}  // namespace

RateLimiter::RateLimiter(double qps, double burst)
    : qps_(qps), burst_(std::max(1.0, burst)), tokens_(burst_), last_(Clock::now()) {}

void RateLimiter::Refill(Clock::time_point now) {
  tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - last_).count() * qps_);
  last_ = now;
}

grpc::Status RateLimiter::Wait(const contextutil::Context& ctx) {
  if (ctx.IsCancelled()) return Ended(ctx);
  Clock::time_point due;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const Clock::time_point now = Clock::now();
    Refill(now);
    if (tokens_ >= 1) {
      tokens_ -= 1;
      return grpc::Status::OK;
    }
    // The next token not yet reserved comes when the bucket has counted up to one again.
    const std::chrono::duration<double> wait((1 - tokens_) / qps_);
    if (ctx.has_deadline() && wait >= ctx.deadline() - contextutil::Context::Clock::now()) {
      return DeadlineExceededError(
          absl::StrCat("the rate limit of ", qps_, " requests a second allows none before the caller's deadline"));
    }
    tokens_ -= 1;
    ++waiting_;
    due = now + std::chrono::duration_cast<Clock::duration>(wait);
  }

  // The reservation is waited for on this thread; the request's cancellation (its deadline
  // included) wakes the wait at once.
  bool cancelled = false;
  {
    std::mutex mu;
    std::condition_variable wake;
    bool woken = false;
    util::BlockingRegion blocking;
    // Declared before the lock and after mu and wake: it ends once the lock is released, and
    // before mu and wake go (its end waits for a callback that is running right now).
    contextutil::CancelRegistration registration = ctx.OnCancel([&mu, &wake, &woken] {
      {
        std::lock_guard<std::mutex> lock(mu);
        woken = true;
      }
      wake.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu);
    wake.wait_until(lock, due, [&woken] { return woken; });
    cancelled = woken;
  }

  std::lock_guard<std::mutex> lock(mu_);
  --waiting_;
  if (!cancelled) return grpc::Status::OK;
  // The reservation goes back to the bucket for the requests that are still to come.
  Refill(Clock::now());
  tokens_ = std::min(burst_, tokens_ + 1);
  return Ended(ctx);
}

double RateLimiter::Tokens() const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::min(burst_, tokens_ + std::chrono::duration<double>(Clock::now() - last_).count() * qps_);
}

std::size_t RateLimiter::Waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiting_;
}

}  // namespace tarnix::kube
