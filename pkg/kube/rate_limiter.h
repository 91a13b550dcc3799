// RateLimiter: the token bucket that paces a Client's requests: `qps` tokens a second, at most
// `burst` stored (a full bucket to start with). Every request takes one token before it is sent.
//
// A request that finds no token stored reserves the next one and waits until it is due, within its
// Context: a token that would not be due before the caller's deadline is neither reserved nor waited
// for (the request fails at once, so the caller is answered while it still listens and the tokens go
// to requests that can use them), and a request cancelled while it waits stops waiting at once and
// gives its reservation back. The wait is marked as a BlockingRegion, so a handler thread waiting
// for a token hands its place in the executor to queued work.
//
// Errors (of Wait): code 4 (DEADLINE_EXCEEDED) when the token is not due before the deadline, or
// the deadline passed; code 1 (CANCELLED) when the request was cancelled. The texts name the limit,
// not the request: the caller puts the request in front.
//
// Thread safety: every member may be called from any thread; the bucket is locked only to count
// tokens, never while a request waits.
#pragma once

#include <grpcpp/support/status.h>

#include <chrono>
#include <cstddef>
#include <mutex>

#include "absl/base/thread_annotations.h"
#include "pkg/util/contextutil/context.h"

namespace tarnix::kube {

class RateLimiter {
 public:
  // qps > 0; a burst below 1 stores one token.
  RateLimiter(double qps, double burst);
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes a token for a request of ctx: at once while one is stored, otherwise when the one
  // reserved is due (see the top of this file).
  grpc::Status Wait(const contextutil::Context& ctx);

  // Tokens stored right now; below zero while waiters hold reservations. For tests.
  double Tokens() const;
  // Requests waiting for their token right now. For tests.
  std::size_t Waiting() const;

 private:
  using Clock = std::chrono::steady_clock;

  // Adds what has come in since the last count (at most up to burst).
  void Refill(Clock::time_point now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const double qps_;
  const double burst_;
  mutable std::mutex mu_;
  double tokens_ ABSL_GUARDED_BY(mu_);
  Clock::time_point last_ ABSL_GUARDED_BY(mu_);
  std::size_t waiting_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace tarnix::kube
