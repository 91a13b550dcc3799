// What travels with one request through handlers and services: the caller's authorization, which
// every vorlan call made for the request carries on, and the request's deadline and cancellation.
//
// A request's Context is built where the request arrives (the gRPC front end; the HTTP server, whose
// JSON gateway adds the caller's authorization and deadline) and is handed down explicitly, as a
// `const Context&` parameter, to the handler and from there to every outbound call; nothing looks
// it up on the side. A Context is a small value that refers to state shared by the request (its
// Cancellation); copies are cheap and may be handed to the request's worker tasks. A default Context (background work,
// tests) has no authorization, no deadline and is never cancelled.
//
// Outbound calls made for a request take both limits into account:
//  - the deadline: an outbound call's total time limit is TimeLeft(its own limit);
//  - the cancellation: while the call runs it holds OnCancel(abort the call), so that a caller that
//    went away (or whose deadline the serving side saw pass) ends the call at once.
//
// Deadlines are points of the steady clock: a step of the wall clock neither fires nor delays a
// request's limits. Where a deadline crosses to or from gRPC (which speaks the system clock), it is
// converted as the time left from now (FromSystem, ToSystem).
#pragma once

#include <grpcpp/client_context.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/util/contextutil/cancellation.h"

namespace tarnix::contextutil {

// What a request keeps until it ends: the charges of the memory that its answers, and what was made
// of them, hold (util::net::AnswerBudget), given back when the last Context of the request goes.
// Thread safety: Keep and Release may be called from any thread (the request's worker tasks).
class Holdings {
 public:
  void Keep(std::shared_ptr<void> thing) {
    std::lock_guard<std::mutex> lock(mu_);
    kept_.push_back(std::move(thing));
  }
  // Gives back what was kept so far: for a request whose answer is made, while its transport still
  // holds the call open to send it.
  void Release() {
    std::vector<std::shared_ptr<void>> kept;
    std::lock_guard<std::mutex> lock(mu_);
    kept.swap(kept_);
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<void>> kept_;  // guarded by mu_
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context() = default;

  // A point of the system clock (a gRPC deadline) as the same time left on Clock;
  // system_clock::time_point::max() and anything past a century stays "no deadline".
  static Clock::time_point FromSystem(std::chrono::system_clock::time_point t) {
    if (t == std::chrono::system_clock::time_point::max()) return Clock::time_point::max();
    const auto left = t - std::chrono::system_clock::now();
    if (left > std::chrono::hours(24 * 365 * 100)) return Clock::time_point::max();
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(left);
  }
  // The reverse, for handing a deadline to gRPC.
  static std::chrono::system_clock::time_point ToSystem(Clock::time_point t) {
    if (t == Clock::time_point::max()) return std::chrono::system_clock::time_point::max();
    return std::chrono::system_clock::now() +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(t - Clock::now());
  }

  // A request context: the first "authorization" value of the incoming call, its deadline
  // (Clock::time_point::max() for none), its cancellation (may be null: never cancelled), when
  // the request arrived (the epoch when unknown) and what it keeps until it ends (null: nothing is
  // kept beyond the call that made it).
  explicit Context(std::string authorization, Clock::time_point deadline = Clock::time_point::max(),
                   std::shared_ptr<Cancellation> cancellation = nullptr,
                   Clock::time_point arrival = Clock::time_point(), std::shared_ptr<Holdings> holdings = nullptr)
      : authorization_(std::move(authorization)),
        deadline_(deadline),
        arrival_(arrival),
        cancellation_(std::move(cancellation)),
        holdings_(std::move(holdings)) {}

  const std::string& authorization() const { return authorization_; }

  // The caller's deadline; Clock::time_point::max() when it set none.
  Clock::time_point deadline() const { return deadline_; }
  bool has_deadline() const { return deadline_ != Clock::time_point::max(); }
  // True when the deadline has passed.
  bool Expired() const { return has_deadline() && Clock::now() >= deadline_; }

  // When the request arrived at the server (the epoch when unknown): its time limits run from then,
  // time spent waiting for a thread included.
  Clock::time_point arrival() const { return arrival_; }

  // The time an outbound call may take: `limit`, cut to what is left before the deadline (never
  // below zero).
  template <class Rep, class Period>
  std::chrono::milliseconds TimeLeft(std::chrono::duration<Rep, Period> limit) const {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
    if (!has_deadline()) return ms;
    // Rounded up: a call cut to the deadline ends at it, not up to a millisecond before.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
    return std::max(std::chrono::milliseconds(0), std::min(ms, left));
  }

  // True when the caller went away or the deadline passed.
  bool IsCancelled() const {
    if (cancellation_ != nullptr && cancellation_->IsCancelled()) return true;
    return Expired();
  }

  // Runs cb once when the request is cancelled, or at once (on this thread) when it already is;
  // the registration ends with the returned object. See Cancellation for the rules on callbacks.
  [[nodiscard]] CancelRegistration OnCancel(Cancellation::Callback cb) const {
    if (cancellation_ == nullptr) return {};
    uint64_t id = cancellation_->Register(std::move(cb));
    return CancelRegistration(cancellation_, id);
  }

  const std::shared_ptr<Cancellation>& cancellation() const { return cancellation_; }

  // What the request keeps until it ends (null for a context outside any request).
  const std::shared_ptr<Holdings>& holdings() const { return holdings_; }
  // Keeps `thing` until the request ends; without holdings it goes at once.
  void KeepUntilDone(std::shared_ptr<void> thing) const {
    if (holdings_ != nullptr) holdings_->Keep(std::move(thing));
  }

  // Prepares an outgoing vorlan call made for this request: the authorization goes along as
  // metadata and the incoming deadline bounds the call.
  void PrepareOutgoing(grpc::ClientContext& out) const {
    if (!authorization_.empty()) out.AddMetadata("authorization", authorization_);
    if (has_deadline()) out.set_deadline(ToSystem(deadline_));
  }

 private:
  std::string authorization_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point arrival_;
  std::shared_ptr<Cancellation> cancellation_;
  std::shared_ptr<Holdings> holdings_;
};

}  // namespace tarnix::contextutil
