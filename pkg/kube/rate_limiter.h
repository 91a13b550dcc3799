// RateLimiter: the token bucket that paces a Client's requests: `qps` tokens a second, at most
// `burst` stored (a full bucket to start with). Every request takes one token before it is sent.
//
// A request that finds no token stored reserves the next one and waits in line for it, within its
// Context. The line is first come, first served: a request never takes a token while one that came
// before it still waits, and the k-th request in line is due when the bucket has counted up to k
// tokens. A token that would not be due before the caller's deadline (counted from the request's
// place in line) is neither reserved nor waited for: the request fails at once, so the caller is
// answered while it still listens and the tokens go to requests that can use them. A request
// cancelled while it waits stops waiting at once and gives its reservation back; the requests behind
// it move up and are due earlier. A request whose token has been handed to it keeps it, even if it
// is cancelled before its thread runs again. The wait is marked as a BlockingRegion, so a handler
// thread waiting for a token hands its place in the executor to queued work.
//
// Errors (of Wait): code 4 (DEADLINE_EXCEEDED) when the token is not due before the deadline, or
// the deadline passed; code 1 (CANCELLED) when the request was cancelled. The texts name the limit,
// not the request: the caller puts the request in front.
//
// Thread safety: every member may be called from any thread; the bucket and the line are locked
// only to count tokens and to hand them out, never while a request waits.
#pragma once

#include <grpcpp/support/status.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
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

  // Takes a token for a request of ctx: at once while one is stored and nobody waits, otherwise
  // when its turn in line comes (see the top of this file).
  grpc::Status Wait(const contextutil::Context& ctx);

  // Tokens stored right now; below zero while waiters hold reservations. For tests.
  double Tokens() const;
  // Requests waiting in line for their token right now. For tests.
  std::size_t Waiting() const;

 private:
  using Clock = std::chrono::steady_clock;

  // A request in line; it lives on the stack of the thread that waits, its fields under mu_.
  struct Waiter {
    std::condition_variable wake;  // the token was handed over, those ahead changed, or the request ended
    bool granted = false;          // its reservation became its token; it is out of line
  };

  // Adds what has come in since the last count (at most up to burst).
  void Refill(Clock::time_point now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Counts the bucket up to now and hands their tokens to the requests at the head of the line that
  // are due, in the order they came.
  void Grant(Clock::time_point now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // When the token of the request at `place` in line (0: the head) is due, as things stand.
  Clock::time_point Due(std::size_t place) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Takes `waiter` out of line and gives its reservation back; those behind it move up.
  void Leave(Waiter* waiter) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const double qps_;
  const double burst_;
  mutable std::mutex mu_;
  // Tokens stored less the reservations of the requests in line (below zero while any wait).
  double tokens_ ABSL_GUARDED_BY(mu_);
  Clock::time_point last_ ABSL_GUARDED_BY(mu_);
  std::list<Waiter*> line_ ABSL_GUARDED_BY(mu_);  // in the order the requests came
};

}  // namespace tarnix::kube
