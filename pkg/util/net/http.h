// One outbound HTTP exchange over libcurl, with the rules every outbound client of the server shares
// (the Kubernetes client through the ingress, the S3 client and the redirect probe):
//  - only http and https, for the request and for any redirect target;
//  - a connect limit and a total limit, the total cut to what is left of the request's deadline
//    (Context::TimeLeft); no time left means no request;
//  - the request's cancellation aborts the exchange at once (the calling thread drives the transfer
//    through libcurl's socket interface and waits in poll() on the transfer's sockets and on its
//    slot's wake-up descriptor, an eventfd that the cancel callback signals);
//  - no signals (CURLOPT_NOSIGNAL), redirects never followed;
//  - an answer's body may hold at most Limits::max_answer_bytes: a Content-Length above it is
//    refused before the body comes, and a body that grows past it (chunked, or ended by the
//    connection's close) ends the exchange as soon as the limit is crossed;
//  - the bodies of all answers being read hold at most their budget together (AnswerBudget, the
//    process's unless Limits names another), and those of one cluster at most its part: the body's
//    buffer is charged to the cluster's account as it grows (Response::charge, given back when the
//    Response goes, or when its owner takes the body with its charge), and a buffer that would take
//    the account or the budget past its limit ends the exchange. A body of announced length is read into one buffer of
//    exactly that length (checked against the limit and the budget before any of it is kept);
//    otherwise the buffer doubles as it fills, and its last step lands on the limit, never past it;
//  - a failed exchange's partial body is freed at once, and a large one's memory handed back to the
//    system (memory_release.h), so that a refused answer leaves no lasting growth.
//
// Connections are reused through a ConnectionPool: idle transfer slots (a multi handle, which owns
// the connection cache, with its easy handle and wake-up descriptor) that keep their connections
// open between exchanges. A slot also keeps the options of its last exchange: the next exchange of
// the same kind (method, body or not, user agent, limits, header forwarding) sets only what differs
// (URL, time limit, header lines, body), so a pool's steady traffic costs what a bare keep-alive
// libcurl transfer costs (exchange_benchmark.cc). An idle slot holds three descriptors of its own
// (libcurl's wake-up pair and the eventfd) besides its open connections.
//
// Thread safety: Perform may run on many threads at once with one pool; the pool locks itself and
// is never locked during a transfer.
#pragma once

#include <grpcpp/support/status.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "pkg/util/contextutil/context.h"
#include "pkg/util/net/answer_budget.h"

namespace tarnix::util::net {

// The most bytes an outbound answer's body may hold unless the command line says otherwise (32 MiB):
// with what its parse makes (about three times its size for a list of ordinary objects, whose
// every item the caller converts), the largest answer fits in a cluster's default part of the
// answer budget (AnswerBudget, kDefaultAnswerBudgetBytes / 2) with room to spare.
inline constexpr std::size_t kDefaultMaxAnswerBytes = std::size_t{32} << 20;

// The limits of an outbound call: two time limits and the size of the answer it may read.
struct Limits {
  std::chrono::milliseconds connect{5000};  // TCP (and TLS) connection set-up
  std::chrono::milliseconds total{30000};   // the whole exchange, set-up included
  // The most bytes of the answer's body (headers not counted; HTTP exchanges only, not gRPC).
  std::size_t max_answer_bytes = kDefaultMaxAnswerBytes;
  // The account the answer's body is charged to: the cluster whose answer it is. When unset, the
  // account "" of `budget`, or of the process's budget (AnswerBudget::Process()) when that is null.
  AnswerBudget::Account account{};
  AnswerBudget* budget = nullptr;
};

struct Request;
struct Response;

// Idle transfer slots kept for reuse; each slot keeps its open connections and the options of its
// last exchange. At most `max_idle` slots are kept: more run at once when asked, and the surplus is
// closed when given back.
class ConnectionPool {
 public:
  explicit ConnectionPool(std::size_t max_idle = 64) : max_idle_(max_idle) {}
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Slots kept idle right now.
  std::size_t idle() const;
  // Slots (libcurl handles) made since the pool was: a pool whose idle slots are reused stops
  // making them.
  std::size_t created() const;
  // Slots open in the whole process right now, in every pool (a private one included), idle or in
  // an exchange: the descriptors and connections the outbound exchanges hold are theirs.
  static std::size_t OpenSlots();

  struct Slot;  // a multi handle with its easy handle and the settings they hold (http.cc)
  struct CloseSlot {
    void operator()(Slot* slot) const;
  };
  using SlotPtr = std::unique_ptr<Slot, CloseSlot>;

 private:
  friend Response Perform(ConnectionPool* pool, const Request& request, const contextutil::Context& ctx,
                          const Limits& limits);
  // An idle slot, or a new one; null when libcurl cannot make one.
  SlotPtr Take();
  // Gives a slot back for reuse (or closes it when max_idle are idle already).
  void Give(SlotPtr slot);

  const std::size_t max_idle_;
  mutable std::mutex mu_;
  std::vector<SlotPtr> idle_ ABSL_GUARDED_BY(mu_);
  std::size_t created_ ABSL_GUARDED_BY(mu_) = 0;
};

struct Request {
  std::string method = "GET";  // "HEAD" sends no body and reads none
  std::string url;
  std::vector<std::string> headers;   // "Name: value" lines
  const std::string* body = nullptr;  // sent as is when not null
  bool verify_tls = true;
  std::string user_agent;
  // Called for every header line received (the status line included), as libcurl hands it over.
  std::function<void(std::string_view)> on_header;
  // Stop once the headers are in: the body is not kept, and not waited for (the exchange still
  // counts as complete). A body that arrives whole with the header is read and dropped, so that the
  // connection can serve the next exchange.
  bool stop_at_body = false;
  // Keep the path exactly as written (no "." / ".." folding).
  bool path_as_is = true;
};

struct Response {
  enum class Outcome {
    kOk,          // an HTTP answer came (any status)
    kTimedOut,    // the connect or total limit, or the request's deadline, passed
    kCancelled,   // the request was cancelled
    kTooLarge,    // the answer's body is larger than Limits::max_answer_bytes (body left empty)
    kOverBudget,  // the answer's body would take the answer budget past its limit (body left empty)
    kFailed,      // any other transport error (error says which)
  };
  Outcome outcome = Outcome::kFailed;
  long status = 0;  // HTTP status when outcome is kOk
  // What `body`'s buffer holds of the answer budget, given back when the Response goes. Declared
  // before body, so that the buffer is freed before the budget hears of it. A caller that keeps the
  // body beyond the Response keeps its charge with it (move both).
  AnswerBudget::Charge charge;
  std::string body;   // the answer's body when kOk (empty for HEAD and stop_at_body); empty otherwise
  std::string error;  // libcurl's text for a transport error ("" when kOk)

  // OK when an HTTP answer came (whatever its status); otherwise the transport error as a status
  // whose text is `what` followed by libcurl's text: code 4 when a limit or the deadline passed,
  // 1 when the request was cancelled, 8 (RESOURCE_EXHAUSTED) when the answer was too large ("the
  // answer is larger than N bytes") or over the budget (AnswerBudget::Charge::RefusalText: the
  // cluster's part or the whole budget), 2 for any other failure.
  grpc::Status TransportStatus(std::string_view what) const;
};

// Performs the exchange as described at the top of this file, taking a slot from `pool` (a private
// one when pool is null, closed afterwards).
Response Perform(ConnectionPool* pool, const Request& request, const contextutil::Context& ctx, const Limits& limits);

// The account an exchange of these limits is charged to (see Limits::account).
AnswerBudget::Account AccountOf(const Limits& limits);

// True when the URL's scheme is "http" or "https" (case-insensitive); false for any other scheme or
// a text that libcurl does not take as a URL with a scheme.
bool IsHTTPURL(const std::string& url);

// Calls curl_global_init once per process.
void GlobalInit();

}  // namespace tarnix::util::net
