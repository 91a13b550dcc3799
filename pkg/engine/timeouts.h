// The limits of the server's requests and outbound calls, set once at start-up (command-line flags)
// and handed down to the clients that make the calls: time limits, and for the HTTP exchanges
// (ingress, S3, the redirect probe) the size of the answer they may read
// (util::net::Limits::max_answer_bytes, one value for all of them) and the budget of the answers
// being read at once (answer_budget_bytes, the process's util::net::AnswerBudget). Each call's total
// limit is further cut to what is left of the caller's deadline (contextutil::Context::TimeLeft).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

#include "pkg/util/contextutil/context.h"
#include "pkg/util/net/http.h"

namespace tarnix::engine {

struct Timeouts {
  // A whole request, counted from its arrival (a caller's sooner deadline wins).
  std::chrono::milliseconds request{std::chrono::seconds(60)};
  // vorlan gRPC calls (the connect limit bounds each connection attempt).
  util::net::Limits vorlan{std::chrono::seconds(5), std::chrono::seconds(30)};
  // Requests to a member cluster (or the all-clusters view) through the vorlan ingress.
  util::net::Limits ingress{std::chrono::seconds(5), std::chrono::seconds(30)};
  // S3 requests (the HEAD before a link is presigned).
  util::net::Limits s3{std::chrono::seconds(5), std::chrono::seconds(10)};
  // The redirect probe of a storage location's address.
  util::net::Limits redirect_probe{std::chrono::seconds(3), std::chrono::seconds(3)};
  // The whole Velero probe of one cluster in the cluster list.
  std::chrono::milliseconds velero_probe{std::chrono::seconds(5)};
  // The most bytes the answers being read from the ingress, S3 and the probes hold together (the
  // limit of util::net::AnswerBudget::Process(), which the server sets at start-up).
  std::size_t answer_budget_bytes = util::net::kDefaultAnswerBudgetBytes;
  // The most bytes of that budget the answers of one cluster hold (its part); 0: half the budget.
  std::size_t cluster_answer_budget_bytes = 0;
  // The part that holds: cluster_answer_budget_bytes, or half the budget when that is 0.
  std::size_t ClusterAnswerBudgetBytes() const {
    return cluster_answer_budget_bytes != 0 ? cluster_answer_budget_bytes : answer_budget_bytes / 2;
  }
};

// A part of a request that may take at most a limit: a Context with the request's authorization,
// its deadline cut to now + limit (or to a time of its own), and a cancellation that the request's
// cancellation fires (for as long as this object lives). The part running out of time ends only
// the part: the request's own cancellation is never fired from here.
class LimitedContext {
 public:
  LimitedContext(const contextutil::Context& parent, std::chrono::milliseconds limit)
      : LimitedContext(parent, contextutil::Context::Clock::now() +
                                   std::chrono::duration_cast<contextutil::Context::Clock::duration>(limit)) {}
  // Ends at `until` (time_point::max(): at the request's deadline).
  LimitedContext(const contextutil::Context& parent, contextutil::Context::Clock::time_point until)
      : cancellation_(std::make_shared<contextutil::Cancellation>()),
        ctx_(parent.authorization(), std::min(parent.deadline(), until), cancellation_, parent.arrival(),
             parent.holdings()),
        link_(parent.OnCancel([c = cancellation_] { c->Cancel(); })) {}

  const contextutil::Context& ctx() const { return ctx_; }

 private:
  std::shared_ptr<contextutil::Cancellation> cancellation_;
  contextutil::Context ctx_;
  contextutil::CancelRegistration link_;
};

}  // namespace tarnix::engine
