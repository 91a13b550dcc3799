#include "pkg/util/net/http.h"

#include <curl/curl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "pkg/util/net/memory_release.h"
#include "pkg/util/statusor.h"
#include "pkg/util/workerpool/executor.h"

namespace tarnix::util::net {
namespace {

// How long one wait for socket activity may last before the request's own state (a server-side
// cancellation that fires no callback) is looked at again.
constexpr int kPollSliceMs = 250;

// A buffer of this size or more is large: when a failed exchange frees one, the allocator's free
// memory goes back to the system at once.
constexpr std::size_t kLargeBody = std::size_t{1} << 20;

// Where the body goes: appended to `body` while it stays within `max` bytes, its buffer charged to
// `charge`.
struct BodySink {
  std::string* body = nullptr;
  AnswerBudget::Charge* charge = nullptr;
  std::size_t max = 0;
  CURL* easy = nullptr;
  bool too_large = false;
  bool over_budget = false;
  bool sized = false;  // the announced length has been looked at
};

// Gives the body's buffer room for `capacity` bytes (more than it has), charged to the budget: the
// new buffer and the old one together while the old one is copied, then the new one alone. False,
// the buffer as it was, when the budget has no room for that.
bool Grow(BodySink& sink, std::size_t capacity) {
  std::string& body = *sink.body;
  const std::size_t before = sink.charge->held();
  if (!sink.charge->Grow(capacity)) {
    sink.over_budget = true;
    return false;
  }
  body.reserve(capacity);
  // reserve may allocate more than asked (never less than twice the old capacity: a small announced
  // length is rounded up); the budget holds what was allocated.
  if (body.capacity() > capacity && !sink.charge->Grow(body.capacity() - capacity)) {
    sink.charge->Shrink(before);
    sink.over_budget = true;
    return false;
  }
  sink.charge->Shrink(before);
  return true;
}

size_t AppendBody(char* data, size_t size, size_t nmemb, void* userp) {
  auto* sink = static_cast<BodySink*>(userp);
  const size_t n = size * nmemb;
  std::string& body = *sink->body;
  if (!sink->sized) {
    // A body of announced length is read into one buffer of exactly that size: no copies while it
    // grows, and no room it will not use. (A length above the limit never gets here: libcurl
    // refuses it, CURLOPT_MAXFILESIZE_LARGE.)
    sink->sized = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(sink->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0 &&
        static_cast<std::uint64_t>(length) <= sink->max && static_cast<std::size_t>(length) > body.capacity() &&
        !Grow(*sink, static_cast<std::size_t>(length))) {
      return 0;  // ends the transfer with CURLE_WRITE_ERROR (and closes its connection)
    }
  }
  if (n > sink->max - body.size()) {
    sink->too_large = true;
    return 0;
  }
  // Grown by doubling, through capacities of the form max / 2^k, so that the last step lands on the
  // limit itself: std::string's own doubling (which reserve keeps to as well) would take a body of
  // exactly the limit to a buffer of nearly twice that.
  if (body.size() + n > body.capacity()) {
    const std::size_t lower = std::max(body.size() + n, 2 * body.capacity());
    std::size_t target = sink->max;
    while (target / 2 >= lower) target /= 2;
    if (!Grow(*sink, target)) return 0;
  }
  body.append(data, n);
  return n;
}

// Frees the partial body of a failed exchange (a refused answer's, say) now rather than when the
// caller is done, gives its charge back, and asks the releaser to hand the allocator's free memory
// back to the system when the buffer was large (the release runs on the releaser's thread, at most
// once an interval however many answers are refused).
void DropBody(std::string& body, AnswerBudget::Charge& charge) {
  const bool large = body.capacity() >= kLargeBody;
  std::string().swap(body);
  charge.Reset();
  if (large) RequestRelease();
}

// Reading the body is not wanted: the exchange ends at the body's first piece. When that piece is
// the whole body its Content-Length announced (a short answer comes with its header), it is taken
// and dropped, so the transfer ends cleanly and the connection stays open for the next exchange;
// otherwise returning 0 ends the transfer with CURLE_WRITE_ERROR and the connection is closed.
size_t StopAtBody(char*, size_t size, size_t nmemb, void* userp) {
  const auto* sink = static_cast<const BodySink*>(userp);
  curl_off_t length = -1;
  if (curl_easy_getinfo(sink->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) return 0;
  return length >= 0 && static_cast<curl_off_t>(size * nmemb) == length ? size * nmemb : 0;
}

// What an easy handle is set up for beyond the URL, the time limit, the header lines and the body:
// exchanges of one kind follow each other on a slot without libcurl's set-up being redone.
struct ExchangeKind {
  std::string method;
  bool has_body = false;
  bool forwards_headers = false;
  bool stop_at_body = false;
  bool path_as_is = false;
  bool verify_tls = true;
  std::string user_agent;
  long connect_ms = 0;
  std::size_t max_answer_bytes = 0;

  bool Matches(const Request& r, long connect, std::size_t max) const {
    return method == r.method && has_body == (r.body != nullptr) && forwards_headers == bool(r.on_header) &&
           stop_at_body == r.stop_at_body && path_as_is == r.path_as_is && verify_tls == r.verify_tls &&
           user_agent == r.user_agent && connect_ms == connect && max_answer_bytes == max;
  }
};

// True when the caller's deadline has passed (a cancellation then counts as a time-out).
bool DeadlinePassed(const contextutil::Context& ctx) {
  return ctx.has_deadline() && contextutil::Context::Clock::now() >= ctx.deadline();
}

}  // namespace

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A slot: the handles of one transfer at a time, what libcurl asked to be woken for, and the
// set-up its easy handle holds. Used by one thread at a time (the pool hands it to one caller).
struct ConnectionPool::Slot {
  CURLM* multi = nullptr;  // owns the slot's connection cache
  CURL* easy = nullptr;

  // The sockets libcurl wants watched (its socket callback) and when it wants to be called without
  // socket activity (its timer callback; `timer_set` false: never).
  struct Watched {
    curl_socket_t fd;
    int what;  // CURL_POLL_IN, CURL_POLL_OUT or CURL_POLL_INOUT
  };
  std::vector<Watched> watched;
  bool timer_set = false;
  std::chrono::steady_clock::time_point timer;
  std::vector<pollfd> fds;  // poll()'s array, kept to reuse its memory
  // An eventfd the thread waits on beside the transfer's sockets: a cancel callback signals it to
  // end the wait at once.
  int wake_fd = -1;

  // The set-up of the easy handle: `kind` as of the last exchange (none while !configured) and the
  // header list it sends.
  bool configured = false;
  ExchangeKind kind;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};

  // The exchange in progress (null between exchanges: nothing points into a caller's frame then).
  const Request* request = nullptr;
  BodySink sink;
};

namespace {
std::atomic<std::size_t> open_slots{0};  // ConnectionPool::OpenSlots
}  // namespace

void ConnectionPool::CloseSlot::operator()(Slot* slot) const {
  if (slot->easy != nullptr) curl_easy_cleanup(slot->easy);
  if (slot->multi != nullptr) curl_multi_cleanup(slot->multi);
  if (slot->wake_fd >= 0) ::close(slot->wake_fd);
  curl_slist_free_all(slot->headers);
  delete slot;
  open_slots.fetch_sub(1, std::memory_order_relaxed);
}

std::size_t ConnectionPool::OpenSlots() { return open_slots.load(std::memory_order_relaxed); }

ConnectionPool::~ConnectionPool() = default;

namespace {

// libcurl's socket callback: keeps the slot's list of sockets to watch as libcurl asks.
int WatchSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
  auto& watched = static_cast<ConnectionPool::Slot*>(userp)->watched;
  auto it = std::find_if(watched.begin(), watched.end(), [fd](const auto& w) { return w.fd == fd; });
  if (what == CURL_POLL_REMOVE) {
    if (it != watched.end()) {
      *it = watched.back();
      watched.pop_back();
    }
  } else if (it != watched.end()) {
    it->what = what;
  } else {
    watched.push_back({fd, what});
  }
  return 0;
}

// libcurl's timer callback: when libcurl wants to be called next without socket activity.
int SetTimer(CURLM*, long timeout_ms, void* userp) {
  auto* slot = static_cast<ConnectionPool::Slot*>(userp);
  slot->timer_set = timeout_ms >= 0;
  if (slot->timer_set) slot->timer = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  return 0;
}

}  // namespace

ConnectionPool::SlotPtr ConnectionPool::Take() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      SlotPtr slot = std::move(idle_.back());
      idle_.pop_back();
      return slot;
    }
  }
  GlobalInit();
  SlotPtr slot(new Slot);
  open_slots.fetch_add(1, std::memory_order_relaxed);
  slot->multi = curl_multi_init();
  slot->easy = curl_easy_init();
  slot->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (slot->multi == nullptr || slot->easy == nullptr || slot->wake_fd < 0) return nullptr;
  curl_multi_setopt(slot->multi, CURLMOPT_SOCKETFUNCTION, &WatchSocket);
  curl_multi_setopt(slot->multi, CURLMOPT_SOCKETDATA, slot.get());
  curl_multi_setopt(slot->multi, CURLMOPT_TIMERFUNCTION, &SetTimer);
  curl_multi_setopt(slot->multi, CURLMOPT_TIMERDATA, slot.get());
  slot->sink.easy = slot->easy;
  std::lock_guard<std::mutex> lock(mu_);
  ++created_;
  return slot;
}

void ConnectionPool::Give(SlotPtr slot) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < max_idle_) {
      idle_.push_back(std::move(slot));
      return;
    }
  }
  slot.reset();  // closes the slot and its connections, outside the lock
}

std::size_t ConnectionPool::idle() const {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_.size();
}

std::size_t ConnectionPool::created() const {
  std::lock_guard<std::mutex> lock(mu_);
  return created_;
}

grpc::Status Response::TransportStatus(std::string_view what) const {
  switch (outcome) {
    case Outcome::kOk: return grpc::Status::OK;
    case Outcome::kTimedOut: return DeadlineExceededError(std::string(what).append(error));
    case Outcome::kCancelled: return CancelledError(std::string(what).append(error));
    case Outcome::kTooLarge:
    case Outcome::kOverBudget: return ResourceExhaustedError(std::string(what).append(error));
    case Outcome::kFailed: break;
  }
  return UnknownError(std::string(what).append(error));
}

AnswerBudget::Account AccountOf(const Limits& limits) {
  if (limits.account) return limits.account;
  return (limits.budget != nullptr ? *limits.budget : AnswerBudget::Process()).For("");
}

bool IsHTTPURL(const std::string& url) {
  GlobalInit();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) return false;
  std::string s = scheme;  // libcurl gives it in lower case
  curl_free(scheme);
  return s == "http" || s == "https";
}

namespace {

size_t ForwardHeader(char* data, size_t size, size_t nmemb, void* userp) {
  static_cast<const ConnectionPool::Slot*>(userp)->request->on_header(std::string_view(data, size * nmemb));
  return size * nmemb;
}

// Sets the slot's easy handle up from scratch for exchanges of the request's kind (the options of
// the earlier kind are dropped by curl_easy_reset; the connections stay, the multi handle owns them).
void Configure(ConnectionPool::Slot& slot, const Request& request, long connect_ms, std::size_t max_answer_bytes) {
  CURL* h = slot.easy;
  curl_easy_reset(h);
  curl_slist_free_all(slot.headers);
  slot.headers = nullptr;
  slot.kind = ExchangeKind{request.method,     request.body != nullptr, bool(request.on_header), request.stop_at_body,
                           request.path_as_is, request.verify_tls,      request.user_agent,      connect_ms,
                           max_answer_bytes};
  slot.configured = true;

  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, slot.errbuf);
  if (request.path_as_is) curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  if (!request.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
  if (!request.verify_tls) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.on_header) {
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &ForwardHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &slot);
  }
  if (request.stop_at_body) {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &StopAtBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &slot.sink);
  } else {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &AppendBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &slot.sink);
    // An announced length over the limit is refused before any of the body is read. Not for HEAD:
    // its Content-Length is that of a body it never reads (an S3 object of any size).
    if (request.method != "HEAD") {
      curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                       static_cast<curl_off_t>(std::min<std::uint64_t>(max_answer_bytes, INT64_MAX)));
    }
  }
}

// True when the slot's header list holds exactly these lines.
bool SameHeaders(const curl_slist* list, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    if (list == nullptr || line != list->data) return false;
    list = list->next;
  }
  return list == nullptr;
}

// Sets the slot up for this exchange: the whole set-up when the kind of exchange changed, otherwise
// only what differs from one exchange to the next.
void Prepare(ConnectionPool::Slot& slot, const Request& request, const Limits& limits, std::chrono::milliseconds total,
             std::string* body, AnswerBudget::Charge* charge) {
  CURL* h = slot.easy;
  const long connect_ms = static_cast<long>(std::max<int64_t>(1, limits.connect.count()));
  if (!slot.configured || !slot.kind.Matches(request, connect_ms, limits.max_answer_bytes)) {
    Configure(slot, request, connect_ms, limits.max_answer_bytes);
  }
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  if (!SameHeaders(slot.headers, request.headers)) {
    curl_slist* headers = nullptr;
    for (const std::string& line : request.headers) headers = curl_slist_append(headers, line.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_slist_free_all(slot.headers);
    slot.headers = headers;
  }
  if (request.body != nullptr) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  slot.errbuf[0] = '\0';
  slot.request = &request;
  slot.sink.body = body;
  slot.sink.charge = charge;
  slot.sink.max = limits.max_answer_bytes;
  slot.sink.too_large = false;
  slot.sink.over_budget = false;
  slot.sink.sized = false;
}

// Ends a wait on the wake-up descriptor (from a cancel callback, on any thread).
void Signal(int wake_fd) {
  const std::uint64_t one = 1;
  (void)!::write(wake_fd, &one, sizeof one);
}

// Clears the wake-up descriptor's signal.
void Drain(int wake_fd) {
  std::uint64_t count;
  (void)!::read(wake_fd, &count, sizeof count);
}

// The events poll() reported for a watched socket, as libcurl wants them told.
int SelectBits(int what, short revents) {
  int bits = 0;
  if ((what & CURL_POLL_IN) != 0 && (revents & (POLLIN | POLLERR | POLLHUP)) != 0) bits |= CURL_CSELECT_IN;
  if ((what & CURL_POLL_OUT) != 0 && (revents & (POLLOUT | POLLERR | POLLHUP)) != 0) bits |= CURL_CSELECT_OUT;
  if ((revents & POLLNVAL) != 0) bits |= CURL_CSELECT_ERR;
  return bits;
}

// How a transfer's run ended.
struct Run {
  bool finished = false;  // libcurl ended it; rc says how
  CURLcode rc = CURLE_OK;
  std::string failure;  // set when the transfer could not be driven (libcurl's or poll's error)
};

// Drives the slot's transfer on this thread until it ends, the request is cancelled (`aborted`, set
// by the cancel callback, or ctx) or driving it fails. The thread sleeps in poll() on the sockets
// libcurl named and on the slot's wake-up descriptor, at most until libcurl's timer is due and never
// longer than a slice.
Run Drive(ConnectionPool::Slot& slot, const contextutil::Context& ctx, const std::atomic<bool>& aborted) {
  Run run;
  int running = 0;
  CURLMcode mc = curl_multi_socket_action(slot.multi, CURL_SOCKET_TIMEOUT, 0, &running);
  for (;;) {
    if (mc != CURLM_OK) {
      run.failure = curl_multi_strerror(mc);
      return run;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(slot.multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == slot.easy) {
          run.finished = true;
          run.rc = msg->data.result;
        }
      }
      return run;
    }
    if (aborted.load(std::memory_order_acquire) || ctx.IsCancelled()) return run;

    int timeout = kPollSliceMs;
    if (slot.timer_set) {
      auto due = std::chrono::ceil<std::chrono::milliseconds>(slot.timer - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::clamp<int64_t>(due.count(), 0, kPollSliceMs));
    }
    slot.fds.clear();
    for (const auto& w : slot.watched) {
      const short events = static_cast<short>(((w.what & CURL_POLL_IN) != 0 ? POLLIN : 0) |
                                              ((w.what & CURL_POLL_OUT) != 0 ? POLLOUT : 0));
      slot.fds.push_back({w.fd, events, 0});
    }
    slot.fds.push_back({slot.wake_fd, POLLIN, 0});
    const int ready = ::poll(slot.fds.data(), slot.fds.size(), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      run.failure = std::string("cannot wait for the network: ") + std::strerror(errno);
      return run;
    }
    if (slot.fds.back().revents != 0) {
      Drain(slot.wake_fd);  // a cancellation: looked at above
      continue;
    }
    bool acted = false;
    for (std::size_t i = 0; i + 1 < slot.fds.size() && mc == CURLM_OK; ++i) {
      const pollfd& p = slot.fds[i];
      if (p.revents == 0) continue;
      // The list may have changed under the previous call; libcurl ignores a socket it dropped.
      auto it = std::find_if(slot.watched.begin(), slot.watched.end(), [&p](const auto& w) { return w.fd == p.fd; });
      const int what = it != slot.watched.end() ? it->what : CURL_POLL_INOUT;
      mc = curl_multi_socket_action(slot.multi, p.fd, SelectBits(what, p.revents), &running);
      acted = true;
    }
    if (!acted && slot.timer_set && std::chrono::steady_clock::now() >= slot.timer) {
      mc = curl_multi_socket_action(slot.multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }
  }
}

}  // namespace

Response Perform(ConnectionPool* pool, const Request& request, const contextutil::Context& ctx, const Limits& limits) {
  Response out;
  const std::chrono::milliseconds total = ctx.TimeLeft(limits.total);
  if (total.count() <= 0 || DeadlinePassed(ctx)) {
    out.outcome = Response::Outcome::kTimedOut;
    out.error = "no time left before the caller's deadline";
    return out;
  }
  if (ctx.IsCancelled()) {
    out.outcome = Response::Outcome::kCancelled;
    out.error = "the request was cancelled";
    return out;
  }

  ConnectionPool own(0);
  ConnectionPool& slots = pool != nullptr ? *pool : own;
  ConnectionPool::SlotPtr slot = slots.Take();
  if (slot == nullptr) {
    out.error = "cannot create an HTTP handle";
    return out;
  }
  CURL* h = slot->easy;
  out.charge.Bind(AccountOf(limits));
  Prepare(*slot, request, limits, total, &out.body, &out.charge);

  std::atomic<bool> aborted{false};
  Run run;
  CURLMcode mc = curl_multi_add_handle(slot->multi, h);
  if (mc != CURLM_OK) {
    run.failure = curl_multi_strerror(mc);
  } else {
    // The thread waits on the network from here on.
    BlockingRegion waiting;
    // Held while the transfer runs: a cancellation wakes the wait at once.
    contextutil::CancelRegistration registration = ctx.OnCancel([&aborted, wake_fd = slot->wake_fd] {
      aborted.store(true, std::memory_order_release);
      Signal(wake_fd);
    });
    run = Drive(*slot, ctx, aborted);
    registration.Reset();
    // Removing an unfinished transfer closes its connection (and so frees its socket) now.
    curl_multi_remove_handle(slot->multi, h);
  }
  // A signal that came after the wait ended must not end the slot's next wait.
  if (aborted.load(std::memory_order_acquire)) Drain(slot->wake_fd);

  if (run.finished) {
    const CURLcode rc = run.rc;
    if (rc == CURLE_FILESIZE_EXCEEDED || (rc == CURLE_WRITE_ERROR && slot->sink.too_large)) {
      out.outcome = Response::Outcome::kTooLarge;
      out.error = "the answer is larger than " + std::to_string(limits.max_answer_bytes) + " bytes";
    } else if (rc == CURLE_WRITE_ERROR && slot->sink.over_budget) {
      out.outcome = Response::Outcome::kOverBudget;
      out.error = out.charge.RefusalText();
    } else if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && request.stop_at_body)) {
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
      out.outcome = out.status != 0 ? Response::Outcome::kOk : Response::Outcome::kFailed;
      if (out.status == 0) out.error = "no HTTP answer";
    } else {
      out.outcome = rc == CURLE_OPERATION_TIMEDOUT ? Response::Outcome::kTimedOut : Response::Outcome::kFailed;
      out.error = slot->errbuf[0] != '\0' ? std::string(slot->errbuf) : std::string(curl_easy_strerror(rc));
    }
  } else if (!run.failure.empty()) {
    out.error = std::move(run.failure);
  } else if (DeadlinePassed(ctx)) {
    out.outcome = Response::Outcome::kTimedOut;
    out.error = "the caller's deadline passed";
  } else {
    out.outcome = Response::Outcome::kCancelled;
    out.error = "the request was cancelled";
  }
  // A failed exchange gives no body: what came of it is freed now, not when the caller is done.
  if (out.outcome != Response::Outcome::kOk) DropBody(out.body, out.charge);
  // Nothing may point into this frame once the slot is reused. (The body option of a kind with a
  // body still names the caller's last body: libcurl reads it only during a transfer, and the next
  // exchange of that kind sets it anew.)
  slot->request = nullptr;
  slot->sink.body = nullptr;
  slot->sink.charge = nullptr;
  slots.Give(std::move(slot));
  return out;
}

}  // namespace tarnix::util::net
