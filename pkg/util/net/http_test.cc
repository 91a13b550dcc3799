#include "pkg/util/net/http.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "pkg/util/net/redirect.h"
#include "testsupport/eventually.h"
#include "testsupport/fixed_answer_server.h"
#include "testsupport/hung_listener.h"
#include "testsupport/sized_answer_server.h"
#include "testsupport/status_matchers.h"
#include "testsupport/tcp_connections.h"

namespace tarnix::util::net {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::Eventually;
using Clock = std::chrono::steady_clock;

// How much later than its limit a call to a hung server may end: the time a loaded machine takes
// to get to it. Each limit below is far from any other that could end the call (30 s).
constexpr seconds kMargin(3);

// A server that answers every connection's first request with a fixed text, then closes it.
class CannedServer {
 public:
  explicit CannedServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        (void)!::recv(c, buf, sizeof buf, 0);
        (void)!::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        ::close(c);
        ++served_;
      }
    });
  }
  ~CannedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int port() const { return port_; }
  int served() const { return served_.load(); }

 private:
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> served_{0};
  std::thread thread_;
};

contextutil::Context WithDeadline(milliseconds in, std::shared_ptr<contextutil::Cancellation> c = nullptr) {
  return contextutil::Context("", contextutil::Context::Clock::now() + in, std::move(c));
}

TEST(Perform, AHungServerEndsWithinTheLimitOrTheCallersDeadline) {
  testsupport::HungListener hung;
  struct Case {
    const char* name;
    Limits limits;
    milliseconds deadline;  // 0: none
  };
  const Case cases[] = {
      {"total limit", Limits{milliseconds(1000), milliseconds(300)}, milliseconds(0)},
      {"caller deadline first", Limits{milliseconds(1000), milliseconds(30000)}, milliseconds(300)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request;
    request.url = "http://" + hung.address() + "/api";
    auto start = Clock::now();
    contextutil::Context ctx = c.deadline.count() > 0 ? WithDeadline(c.deadline) : contextutil::Context();
    Response response = Perform(nullptr, request, ctx, c.limits);
    auto took = Clock::now() - start;
    EXPECT_EQ(response.outcome, Response::Outcome::kTimedOut) << response.error;
    EXPECT_GE(took, milliseconds(250));
    EXPECT_LT(took, milliseconds(300) + kMargin);
  }
  // A deadline already passed: no request at all.
  int before = hung.Accepted();
  Request request;
  request.url = "http://" + hung.address() + "/api";
  EXPECT_EQ(Perform(nullptr, request, WithDeadline(milliseconds(-1)), Limits{}).outcome, Response::Outcome::kTimedOut);
  EXPECT_EQ(hung.Accepted(), before);
}

// The calls' threads are free again once the calls return; their slots (and so the slots'
// descriptors) are closed and their connections too, on both ends.
TEST(Perform, CancellationEndsTheCallsAndFreesThreadsAndDescriptors) {
  testsupport::HungListener hung;
  ConnectionPool pool(0);  // nothing kept: every slot must be closed afterwards
  const std::size_t slots_before = ConnectionPool::OpenSlots();
  constexpr int kCalls = 20;
  auto cancellation = std::make_shared<contextutil::Cancellation>();
  contextutil::Context ctx("", contextutil::Context::Clock::time_point::max(), cancellation);
  std::vector<std::future<Response>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      Request request;
      request.url = "http://" + hung.address() + "/api";
      return Perform(&pool, request, ctx, Limits{milliseconds(30000), milliseconds(30000)});
    }));
  }
  ASSERT_TRUE(Eventually([&] { return hung.Accepted() == kCalls; }));
  auto start = Clock::now();
  cancellation->Cancel();
  for (auto& call : calls) {
    Response response = call.get();
    EXPECT_EQ(response.outcome, Response::Outcome::kCancelled) << response.error;
  }
  EXPECT_LT(Clock::now() - start, kMargin);  // the calls' limit is 30 s
  calls.clear();
  EXPECT_EQ(ConnectionPool::OpenSlots(), slots_before);
  EXPECT_EQ(testsupport::OpenConnectionsTo(hung.port()), 0);
  // The server sees every connection ended, well before the calls' limit.
  EXPECT_TRUE(Eventually([&] { return hung.Open() == 0; }, seconds(10))) << hung.Open();
}

TEST(Perform, OnlyHttpAndHttpsAreSpoken) {
  CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  const std::string port = server.url().substr(std::string("http://127.0.0.1:").size());
  const std::string others[] = {
      "file:///etc/passwd",
      "dict://127.0.0.1:" + port,
      "gopher://127.0.0.1:" + port + "/x",
      "ftp://127.0.0.1:" + port + "/x",
      "telnet://127.0.0.1:" + port,
      "ldap://127.0.0.1:" + port,
      "tftp://127.0.0.1:" + port + "/x",
      "smtp://127.0.0.1:" + port,
      "FILE:///etc/hostname",
  };
  for (const std::string& url : others) {
    SCOPED_TRACE(url);
    Request request;
    request.url = url;
    Response response = Perform(nullptr, request, contextutil::Context(), Limits{});
    EXPECT_EQ(response.outcome, Response::Outcome::kFailed);
    EXPECT_TRUE(response.body.empty());
    EXPECT_FALSE(IsHTTPURL(url));
  }
  EXPECT_EQ(server.served(), 0);
  Request request;
  request.url = server.url();
  Response response = Perform(nullptr, request, contextutil::Context(), Limits{});
  EXPECT_EQ(response.outcome, Response::Outcome::kOk) << response.error;
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "ok");
  EXPECT_TRUE(IsHTTPURL(server.url()));
  EXPECT_TRUE(IsHTTPURL("HTTPS://example.com"));
}

// The answer limit holds in every framing of a body: an announced length, chunks, or a body that
// the connection's close ends.
TEST(Perform, AnswersOverTheLimitFailWithResourceExhaustedNamingTheURL) {
  using ::tarnix::testing::StatusIs;
  constexpr std::size_t kMiB = 1 << 20;
  testsupport::SizedAnswerServer server;
  ConnectionPool pool(4);
  Limits limits{milliseconds(5000), milliseconds(20000), kMiB};
  struct Case {
    std::size_t bytes;
    bool fits;
  };
  const Case cases[] = {{5 * kMiB, false}, {kMiB + 1, false}, {kMiB, true}, {kMiB - 1, true}, {0, true}};
  for (const char* framing : {"length", "chunked", "close"}) {
    for (const Case& c : cases) {
      const std::string url = server.URL(c.bytes, framing);
      SCOPED_TRACE(url);
      Request request;
      request.url = url;
      Response response = Perform(&pool, request, contextutil::Context(), limits);
      if (c.fits) {
        EXPECT_EQ(response.outcome, Response::Outcome::kOk) << response.error;
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body.size(), c.bytes);
      } else {
        EXPECT_EQ(response.outcome, Response::Outcome::kTooLarge) << response.error;
        EXPECT_TRUE(response.body.empty());
        EXPECT_EQ(response.body.capacity(), std::string().capacity());
        EXPECT_THAT(response.TransportStatus("Get \"" + url + "\": "),
                    StatusIs(grpc::StatusCode::RESOURCE_EXHAUSTED,
                             "Get \"" + url + "\": the answer is larger than 1048576 bytes"));
      }
    }
  }
  // A HEAD reads no body: the length it announces is not held against the limit.
  Request head;
  head.method = "HEAD";
  head.url = server.URL(std::size_t{1} << 40, "length");
  Response headed = Perform(&pool, head, contextutil::Context(), limits);
  EXPECT_EQ(headed.outcome, Response::Outcome::kOk) << headed.error;
  EXPECT_EQ(headed.status, 200);
}

TEST(Perform, AHugeAnswerIsRefusedAsSoonAsTheLimitIsCrossed) {
  // 64 GiB would take a minute or more to read over loopback; the time limit is 10 s.
  testsupport::SizedAnswerServer server;
  Limits limits{milliseconds(5000), milliseconds(10000), std::size_t{1} << 20};
  for (const char* framing : {"length", "chunked", "close"}) {
    SCOPED_TRACE(framing);
    Request request;
    request.url = server.URL(std::size_t{64} << 30, framing);
    auto start = Clock::now();
    Response response = Perform(nullptr, request, contextutil::Context(), limits);
    EXPECT_EQ(response.outcome, Response::Outcome::kTooLarge) << response.error;
    EXPECT_LT(Clock::now() - start, milliseconds(5000));
  }
  EXPECT_EQ(Limits{}.max_answer_bytes, std::size_t{32} << 20);
}

TEST(Perform, ThePoolStaysUsableAfterARefusedAnswer) {
  testsupport::SizedAnswerServer server;
  ConnectionPool pool(4);
  Limits limits{milliseconds(5000), milliseconds(20000), std::size_t{1} << 20};
  auto get = [&](std::size_t bytes, const char* framing) {
    Request request;
    request.url = server.URL(bytes, framing);
    return Perform(&pool, request, contextutil::Context(), limits);
  };
  for (const char* framing : {"length", "chunked", "close"}) {
    SCOPED_TRACE(framing);
    EXPECT_EQ(get(std::size_t{5} << 20, framing).outcome, Response::Outcome::kTooLarge);
    EXPECT_EQ(pool.idle(), 1u);  // the slot came back
    Response small = get(2, "length");
    EXPECT_EQ(small.outcome, Response::Outcome::kOk) << small.error;
    EXPECT_EQ(small.body, "xx");
  }
  // The refused answers' connections were closed; a kept-alive one is reused as before.
  const int accepted = server.Accepted();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get(10, "chunked").body, "xxxxxxxxxx");
  EXPECT_EQ(server.Accepted(), accepted);
}

// A slot keeps its set-up from one exchange to the next: exchanges of different kinds on one slot
// each send exactly what they ask for, over the one kept-alive connection.
TEST(Perform, ASlotSendsWhatEachExchangeAsksForWhateverCameBefore) {
  testsupport::FixedAnswerServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  ConnectionPool pool(1);
  const std::string post_body = R"({"kind":"Namespace"})";
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::string> headers;
    const std::string* body;
    std::string user_agent;
    std::vector<std::string> sent;      // texts the request must hold
    std::vector<std::string> not_sent;  // texts it must not hold
  };
  const Case cases[] = {
      {"GET with a header",
       "GET",
       {"Accept: application/json"},
       nullptr,
       "",
       {"GET /0 HTTP/1.1\r\n", "Accept: application/json\r\n"},
       {"Content-Length", "User-Agent"}},
      {"HEAD", "HEAD", {}, nullptr, "", {"HEAD /1 HTTP/1.1\r\n"}, {"application/json", "Content-Length"}},
      {"POST with a body",
       "POST",
       {"Content-Type: application/json"},
       &post_body,
       "",
       {"POST /2 HTTP/1.1\r\n", "Content-Type: application/json\r\n", "Content-Length: 20\r\n", "\r\n\r\n" + post_body},
       {"Accept: application/json"}},
      {"GET after a POST", "GET", {}, nullptr, "", {"GET /3 HTTP/1.1\r\n"}, {"Content-Type", "Content-Length", "kind"}},
      {"DELETE", "DELETE", {}, nullptr, "", {"DELETE /4 HTTP/1.1\r\n"}, {"Content-Length"}},
      {"GET with a user agent", "GET", {}, nullptr, "probe/1", {"GET /5 HTTP/1.1\r\n", "User-Agent: probe/1\r\n"}, {}},
      {"GET without one again",
       "GET",
       {"Accept: text/plain"},
       nullptr,
       "",
       {"GET /6 HTTP/1.1\r\n", "Accept: text/plain\r\n"},
       {"User-Agent", "application/json"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request;
    request.method = c.method;
    request.url = server.origin() + "/" + std::to_string(n++);
    request.headers = c.headers;
    request.body = c.body;
    request.user_agent = c.user_agent;
    Response response = Perform(&pool, request, contextutil::Context(), Limits{});
    EXPECT_EQ(response.outcome, Response::Outcome::kOk) << response.error;
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, c.method == "HEAD" ? "" : "ok");
    const std::string received = server.LastRequest();
    for (const std::string& text : c.sent) EXPECT_THAT(received, ::testing::HasSubstr(text));
    for (const std::string& text : c.not_sent) EXPECT_THAT(received, ::testing::Not(::testing::HasSubstr(text)));
  }
  EXPECT_EQ(server.Accepted(), 1);
  EXPECT_EQ(pool.created(), 1u);
}

TEST(GetRedirectURL, ProbesReuseTheProcesssHandles) {
  CannedServer server("HTTP/1.1 302 Found\r\nLocation: https://minio.example/login\r\nContent-Length: 5\r\n\r\nFound");
  ConnectionPool& pool = RedirectProbePool();
  EXPECT_EQ(GetRedirectURL(contextutil::Context(), server.url()), "https://minio.example/login");
  EXPECT_GE(pool.idle(), 1u);  // the probe's slot came back
  const std::size_t created = pool.created();
  const std::size_t idle = pool.idle();
  const std::size_t slots = ConnectionPool::OpenSlots();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(GetRedirectURL(contextutil::Context(), server.url()), "https://minio.example/login");
  }
  // No handle, and so no descriptor, was made for the later probes; the connections that the
  // server closed are closed on the probe's side too, but for the last one, which the slot keeps
  // until its next use.
  EXPECT_EQ(pool.created(), created);
  EXPECT_EQ(pool.idle(), idle);
  EXPECT_EQ(ConnectionPool::OpenSlots(), slots);
  ASSERT_TRUE(Eventually([&] { return server.served() == 6; }));
  EXPECT_LE(testsupport::OpenConnectionsTo(server.port()), 1);
}

// A short redirect page comes whole with its header: the probe drops it and keeps the connection,
// so probes of one address share one connection. A body that does not come whole is not waited for.
TEST(GetRedirectURL, ProbesOfOneAddressShareAConnectionWhenTheBodyIsShort) {
  testsupport::FixedAnswerServer server(
      "HTTP/1.1 302 Found\r\nLocation: /minio/login\r\nContent-Length: 5\r\n\r\nFound");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(GetRedirectURL(contextutil::Context(), server.origin()), "/minio/login");
  EXPECT_EQ(server.Requests(), 5);
  EXPECT_EQ(server.Accepted(), 1);

  testsupport::FixedAnswerServer partial(
      "HTTP/1.1 302 Found\r\nLocation: /minio/login\r\nContent-Length: 500\r\n\r\nFound");
  // The rest of the body never comes: waiting for it would take the whole limit.
  Limits limits = kRedirectProbeLimits;
  limits.total = seconds(30);
  const auto start = Clock::now();
  EXPECT_EQ(GetRedirectURL(contextutil::Context(), partial.origin(), limits), "/minio/login");
  EXPECT_LT(Clock::now() - start, kMargin);
}

TEST(GetRedirectURL, ATargetOnAnotherProtocolIsNotHandedOn) {
  struct Case {
    const char* location;
    bool followed;
  };
  const Case cases[] = {
      {"file:///etc/passwd", false},
      {"gopher://evil.example/1", false},
      {"dict://evil.example/d", false},
      {"https://minio.example/login", true},
      {"HTTP://minio.example/login", true},
      {"/minio/login", true},
      {"login?next=a:b", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    CannedServer server(std::string("HTTP/1.1 302 Found\r\nLocation: ") + c.location +
                        "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(GetRedirectURL(contextutil::Context(), server.url()), c.followed ? c.location : server.url());
  }
  // An address on another protocol is not fetched at all.
  EXPECT_EQ(GetRedirectURL(contextutil::Context(), "file:///etc/passwd"), "file:///etc/passwd");
}

TEST(GetRedirectURL, TheAnswerLimitDoesNotStandInTheWayOfTheProbe) {
  // The probe reads headers only: a redirect announcing a body far over the limit still counts.
  CannedServer server(
      "HTTP/1.1 302 Found\r\nLocation: https://minio.example/login\r\nContent-Length: 1099511627776\r\n"
      "Connection: close\r\n\r\nxxxx");
  Limits limits = kRedirectProbeLimits;
  limits.max_answer_bytes = 1024;
  EXPECT_EQ(GetRedirectURL(contextutil::Context(), server.url(), limits), "https://minio.example/login");
}

TEST(GetRedirectURL, AHungAddressEndsWithinTheProbeLimitOrTheCallersDeadline) {
  testsupport::HungListener hung;
  const std::string url = "http://" + hung.address() + "/minio";
  auto start = Clock::now();
  EXPECT_EQ(GetRedirectURL(contextutil::Context(), url, Limits{milliseconds(300), milliseconds(300)}), url);
  EXPECT_LT(Clock::now() - start, milliseconds(300) + kMargin);
  // The caller's deadline comes first: the probe's own limit, 30 s here, is never reached.
  Limits limits = kRedirectProbeLimits;
  limits.connect = limits.total = seconds(30);
  start = Clock::now();
  EXPECT_EQ(GetRedirectURL(WithDeadline(milliseconds(200)), url, limits), url);
  EXPECT_LT(Clock::now() - start, milliseconds(200) + kMargin);
}

// Each client reports a transport failure with its own words in front of libcurl's text.
TEST(Response, TransportStatus) {
  using ::tarnix::testing::IsOk;
  using ::tarnix::testing::StatusIs;
  struct Case {
    Response::Outcome outcome;
    grpc::StatusCode code;
  };
  for (const Case& c : {Case{Response::Outcome::kTimedOut, grpc::StatusCode::DEADLINE_EXCEEDED},
                        Case{Response::Outcome::kCancelled, grpc::StatusCode::CANCELLED},
                        Case{Response::Outcome::kTooLarge, grpc::StatusCode::RESOURCE_EXHAUSTED},
                        Case{Response::Outcome::kFailed, grpc::StatusCode::UNKNOWN}}) {
    Response response;
    response.outcome = c.outcome;
    response.error = "Connection refused";
    EXPECT_THAT(response.TransportStatus("Get \"http://a/b\": "),
                StatusIs(c.code, "Get \"http://a/b\": Connection refused"));
  }
  Response answered;
  answered.outcome = Response::Outcome::kOk;
  answered.status = 500;
  EXPECT_THAT(answered.TransportStatus("Get: "), IsOk());
}

TEST(URLScheme, Cases) {
  struct Case {
    const char* text;
    const char* scheme;
  };
  const Case cases[] = {
      {"http://a", "http"},  {"HTTPS://a", "HTTPS"},
      {"file:///x", "file"}, {"s3+x.y-z://a", "s3+x.y-z"},
      {"minio:9000", ""},    {"minio.example:9000/path", ""},
      {"/relative", ""},     {"", ""},
      {"1http://a", ""},     {"a/b://c", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(URLScheme(c.text), c.scheme) << c.text;
}

}  // namespace
}  // namespace tarnix::util::net
