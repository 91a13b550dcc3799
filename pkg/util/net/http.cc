#include "pkg/util/net/http.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <utility>

#include "pkg/util/statusor.h"
#include "pkg/util/workerpool/executor.h"

namespace tarnix::util::net {
namespace {

// How long one wait for socket activity may last before the request's own state (a server-side
// cancellation that fires no callback) is looked at again.
constexpr int kPollSliceMs = 250;

// Where the body goes: appended to `body` while it stays within `max` bytes.
struct BodySink {
  std::string* body;
  std::size_t max;
  CURL* easy;
  bool too_large = false;
  bool sized = false;  // the announced length has been looked at
};

size_t AppendBody(char* data, size_t size, size_t nmemb, void* userp) {
  auto* sink = static_cast<BodySink*>(userp);
  const size_t n = size * nmemb;
  if (!sink->sized) {
    // A body of announced length is read into one buffer of that size: no copies while it grows,
    // and never twice the memory at once.
    sink->sized = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(sink->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0 &&
        static_cast<std::uint64_t>(length) <= sink->max) {
      sink->body->reserve(static_cast<std::size_t>(length));
    }
  }
  std::string& body = *sink->body;
  if (n > sink->max - body.size()) {
    sink->too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR (and closes its connection)
  }
  // Grown by doubling, through capacities of the form max / 2^k, so that the last step lands on the
  // limit itself: std::string's own doubling (which reserve keeps to as well) would take a body of
  // exactly the limit to a buffer of nearly twice that.
  if (body.size() + n > body.capacity()) {
    const std::size_t lower = std::max(body.size() + n, 2 * body.capacity());
    std::size_t target = sink->max;
    while (target / 2 >= lower) target /= 2;
    body.reserve(target);
  }
  body.append(data, n);
  return n;
}

// Frees the partial body of a failed exchange (a refused answer's, say) now rather than when the
// caller is done, and hands the free memory of malloc's arenas back to the system (a large buffer
// itself goes back when freed once KeepLargeBuffersOffTheHeap is in force). Failed exchanges with
// a large body are rare, so the trim's walk over the arenas costs nothing that matters.
void DropBody(std::string& body) {
  const bool large = body.capacity() >= (std::size_t{1} << 20);
  std::string().swap(body);
#if defined(__GLIBC__)
  if (large) malloc_trim(0);
#endif
}

// Reading the body is not wanted: returning 0 ends the transfer with CURLE_WRITE_ERROR.
size_t StopAtBody(char*, size_t, size_t, void*) { return 0; }

size_t ForwardHeader(char* data, size_t size, size_t nmemb, void* userp) {
  const auto* request = static_cast<const Request*>(userp);
  request->on_header(std::string_view(data, size * nmemb));
  return size * nmemb;
}

void CloseSlot(ConnectionPool::Slot slot) {
  if (slot.easy != nullptr) curl_easy_cleanup(slot.easy);
  if (slot.multi != nullptr) curl_multi_cleanup(slot.multi);
}

// True when the caller's deadline has passed (a cancellation then counts as a time-out).
bool DeadlinePassed(const contextutil::Context& ctx) {
  return ctx.has_deadline() && contextutil::Context::Clock::now() >= ctx.deadline();
}

}  // namespace

void KeepLargeBuffersOffTheHeap(std::size_t bytes) {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(std::min<std::size_t>(bytes, std::size_t{1} << 30)));
#else
  (void)bytes;
#endif
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

ConnectionPool::~ConnectionPool() {
  for (Slot& slot : idle_) CloseSlot(slot);
}

ConnectionPool::Slot ConnectionPool::Take() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      Slot slot = idle_.back();
      idle_.pop_back();
      return slot;
    }
  }
  GlobalInit();
  Slot slot{curl_multi_init(), curl_easy_init()};
  if (slot.multi == nullptr || slot.easy == nullptr) {
    CloseSlot(slot);
    return {};
  }
  return slot;
}

void ConnectionPool::Give(Slot slot) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < max_idle_) {
      idle_.push_back(slot);
      return;
    }
  }
  CloseSlot(slot);
}

std::size_t ConnectionPool::idle() const {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_.size();
}

grpc::Status Response::TransportStatus(std::string_view what) const {
  switch (outcome) {
    case Outcome::kOk: return grpc::Status::OK;
    case Outcome::kTimedOut: return DeadlineExceededError(std::string(what).append(error));
    case Outcome::kCancelled: return CancelledError(std::string(what).append(error));
    case Outcome::kTooLarge: return ResourceExhaustedError(std::string(what).append(error));
    case Outcome::kFailed: break;
  }
  return UnknownError(std::string(what).append(error));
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
  ConnectionPool::Slot slot = slots.Take();
  if (slot.easy == nullptr) {
    out.error = "cannot create an HTTP handle";
    return out;
  }
  CURL* h = slot.easy;
  curl_easy_reset(h);

  curl_slist* headers = nullptr;
  for (const std::string& line : request.headers) headers = curl_slist_append(headers, line.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_guard(headers, &curl_slist_free_all);
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, limits.connect.count())));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (request.path_as_is) curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  if (headers != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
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
  if (request.body != nullptr) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  if (request.on_header) {
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &ForwardHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &request);
  }
  BodySink sink{&out.body, limits.max_answer_bytes, h};
  if (request.stop_at_body) {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &StopAtBody);
  } else {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &AppendBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    // An announced length over the limit is refused before any of the body is read. Not for HEAD:
    // its Content-Length is that of a body it never reads (an S3 object of any size).
    if (request.method != "HEAD") {
      curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                       static_cast<curl_off_t>(std::min<std::uint64_t>(limits.max_answer_bytes, INT64_MAX)));
    }
  }

  std::atomic<bool> aborted{false};
  CURLM* multi = slot.multi;
  bool finished = false;
  CURLcode rc = CURLE_OK;
  CURLMcode mc = curl_multi_add_handle(multi, h);
  if (mc == CURLM_OK) {
    // The thread waits on the network from here on.
    BlockingRegion waiting;
    // Held while the transfer runs: a cancellation wakes the wait below at once.
    contextutil::CancelRegistration registration = ctx.OnCancel([&aborted, multi] {
      aborted.store(true, std::memory_order_release);
      curl_multi_wakeup(multi);
    });
    for (;;) {
      int running = 0;
      mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) break;
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
          finished = true;
          rc = msg->data.result;
        }
      }
      if (finished || running == 0) break;
      if (aborted.load(std::memory_order_acquire) || ctx.IsCancelled()) break;
      mc = curl_multi_poll(multi, nullptr, 0, kPollSliceMs, nullptr);
      if (mc != CURLM_OK) break;
    }
    registration.Reset();
    // Removing an unfinished transfer closes its connection (and so frees its socket) now.
    curl_multi_remove_handle(multi, h);
  }

  if (finished) {
    if (rc == CURLE_FILESIZE_EXCEEDED || (rc == CURLE_WRITE_ERROR && sink.too_large)) {
      out.outcome = Response::Outcome::kTooLarge;
      out.error = "the answer is larger than " + std::to_string(limits.max_answer_bytes) + " bytes";
    } else if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && request.stop_at_body)) {
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
      out.outcome = out.status != 0 ? Response::Outcome::kOk : Response::Outcome::kFailed;
      if (out.status == 0) out.error = "no HTTP answer";
    } else {
      out.outcome = rc == CURLE_OPERATION_TIMEDOUT ? Response::Outcome::kTimedOut : Response::Outcome::kFailed;
      out.error = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    }
  } else if (mc != CURLM_OK) {
    out.error = curl_multi_strerror(mc);
  } else if (DeadlinePassed(ctx)) {
    out.outcome = Response::Outcome::kTimedOut;
    out.error = "the caller's deadline passed";
  } else {
    out.outcome = Response::Outcome::kCancelled;
    out.error = "the request was cancelled";
  }
  // A failed exchange gives no body: what came of it is freed now, not when the caller is done.
  if (out.outcome != Response::Outcome::kOk) DropBody(out.body);
  // Nothing may point into this frame once the slot is reused.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  slots.Give(slot);
  return out;
}

}  // namespace tarnix::util::net
