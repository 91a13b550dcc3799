#include "pkg/kube/rate_limiter.h"

#include <absl/strings/str_cat.h>

#include <algorithm>
#include <iterator>

#include "pkg/util/statusor.h"
#include "pkg/util/workerpool/executor.h"

namespace tarnix::kube {
namespace {

// What the bucket's count may fall short of a whole token by and still count as one: the rounding
// of the sums of fractions, so that a waiter woken at its due time finds its token.
constexpr double kRounding = 1e-9;
// The longest a due time lies ahead (about 30 years), so that a tiny qps stays within the clock.
constexpr double kFarthestSeconds = 1e9;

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

void RateLimiter::Grant(Clock::time_point now) {
  Refill(now);
  // tokens_ counts every reservation in line off: the bucket holds tokens_ + line_.size(), and the
  // head is due once that is a whole token.
  while (!line_.empty() && tokens_ + static_cast<double>(line_.size()) >= 1 - kRounding) {
    Waiter* head = line_.front();
    line_.pop_front();
    head->granted = true;  // its reservation is its token: the count stays
    head->wake.notify_one();
  }
}

RateLimiter::Clock::time_point RateLimiter::Due(std::size_t place) const {
  // The request at `place` is due when the bucket holds place + 1 tokens (one for each ahead of it
  // and its own): tokens_ + line_.size() >= place + 1.
  const double behind = static_cast<double>(line_.size() - place);
  const double seconds = std::min(kFarthestSeconds, (1 - (tokens_ + behind)) / qps_);
  return last_ + std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(seconds));
}

void RateLimiter::Leave(Waiter* waiter) {
  auto it = line_.erase(std::find(line_.begin(), line_.end(), waiter));
  tokens_ = std::min(burst_, tokens_ + 1);
  // Everyone behind is due a token earlier now.
  for (; it != line_.end(); ++it) (*it)->wake.notify_one();
  Grant(Clock::now());
}

grpc::Status RateLimiter::Wait(const contextutil::Context& ctx) {
  if (ctx.IsCancelled()) return Ended(ctx);
  Waiter me;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Grant(Clock::now());
    // A token stored means nobody is in line (Grant has served the line first): it is this request's.
    if (tokens_ >= 1) {
      tokens_ -= 1;
      return grpc::Status::OK;
    }
    // At the end of the line, the token is due when the bucket has counted up to one again after
    // the reservations of those ahead.
    const std::chrono::duration<double> wait((1 - tokens_) / qps_);
    if (ctx.has_deadline() && wait >= ctx.deadline() - contextutil::Context::Clock::now()) {
      return DeadlineExceededError(
          absl::StrCat("the rate limit of ", qps_, " requests a second allows none before the caller's deadline"));
    }
    tokens_ -= 1;
    line_.push_back(&me);
  }

  // The turn is waited for on this thread. It is due again each time those ahead change; the
  // request's cancellation (its deadline included) wakes the wait at once.
  util::BlockingRegion blocking;
  // Declared before the lock and after `me`: it ends once the lock is released (its end waits for
  // a callback that is running right now, which takes the lock), and before `me` goes.
  contextutil::CancelRegistration registration = ctx.OnCancel([this, &me] {
    std::lock_guard<std::mutex> lock(mu_);
    me.wake.notify_one();
  });
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    Grant(Clock::now());
    if (me.granted) return grpc::Status::OK;
    if (ctx.IsCancelled()) break;
    const auto place =
        static_cast<std::size_t>(std::distance(line_.begin(), std::find(line_.begin(), line_.end(), &me)));
    me.wake.wait_until(lock, std::min(Due(place), ctx.deadline()));
  }
  // The reservation goes back to the bucket for the requests behind and those still to come.
  Leave(&me);
  return Ended(ctx);
}

double RateLimiter::Tokens() const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::min(burst_, tokens_ + std::chrono::duration<double>(Clock::now() - last_).count() * qps_);
}

std::size_t RateLimiter::Waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return line_.size();
}

}  // namespace tarnix::kube
