// The serving model against real sockets: a small frame built like the server's (event loops,
// handler threads, gRPC front end and in-process HTTP/JSON routes over one dispatch table) with a
// Backup service that can hold a call until it is cancelled.
#include <arpa/inet.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/apiserver/apiserver.h"
#include "pkg/apiserver/cmux.h"
#include "pkg/apiserver/grpc_frontend.h"
#include "pkg/apiserver/method_table.h"
#include "pkg/apiserver/middleware/unary.h"
#include "pkg/apiserver/router.h"
#include "pkg/gateway/registration.h"
#include "tarnix.io/api/v1alpha1/tarnix.grpc.pb.h"
#include "testsupport/eventually.h"
#include "testsupport/loopback.h"

namespace tarnix::apiserver {
namespace {

namespace v1 = ::tarnix::io::api::v1alpha1;
namespace velero = ::tarnix::io::api::velero::v1alpha1;
using namespace std::chrono_literals;
using testsupport::ListenLoopback;
using testsupport::SendAll;

// GetBackup answers with the name; the name "hold" holds the call until its request is cancelled
// (at most 10 s) and reports whether the cancellation came.
class HoldingBackup final {
 public:
  grpc::Status GetBackup(const contextutil::Context& ctx, const velero::GetBackupRequest& req, velero::Backup* res) {
    return middleware::Unary(ctx, [&]() -> grpc::Status {
      {
        std::lock_guard<std::mutex> lock(mu_);
        authorization_ = ctx.authorization();
      }
      if (req.name() != "hold") {
        res->mutable_metadata()->set_name(req.name());
        return grpc::Status::OK;
      }
      auto fired = std::make_shared<std::promise<void>>();
      contextutil::CancelRegistration registration = ctx.OnCancel([fired] { fired->set_value(); });
      entered_.set_value();
      const bool cancelled = fired->get_future().wait_for(10s) == std::future_status::ready;
      held_.set_value(cancelled);
      return cancelled ? grpc::Status(grpc::StatusCode::CANCELLED, "cancelled")
                       : grpc::Status(grpc::StatusCode::INTERNAL, "never cancelled");
    });
  }

  // The service's other methods are not served.
  template <class Req, class Res>
  grpc::Status Unimplemented(const contextutil::Context&, const Req&, Res*) {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");
  }

  std::string authorization() {
    std::lock_guard<std::mutex> lock(mu_);
    return authorization_;
  }
  // Waits until a held call runs.
  bool WaitEntered() { return entered_.get_future().wait_for(10s) == std::future_status::ready; }
  // Whether the held call saw its cancellation (false when it did not end in time).
  bool HeldCallCancelled() {
    auto f = held_.get_future();
    return f.wait_for(5s) == std::future_status::ready && f.get();
  }

 private:
  std::mutex mu_;
  std::string authorization_;
  std::promise<void> entered_;
  std::promise<bool> held_;
};

class Frame {
 public:
  explicit Frame(ConnectionLimits limits) : workers_(util::Executor::Options{4, 4}) {
    MethodTable::Builder table;
    HoldingBackup* b = &backup_;
    EXPECT_TRUE(
        table
            .Add("tarnix.io.api.v1alpha1.Backup",
                 {Bind("GetBackup", b, &HoldingBackup::GetBackup),
                  Bind("ListBackups", b,
                       &HoldingBackup::Unimplemented<velero::ListBackupsRequest, velero::ListBackupsResponse>),
                  Bind("CreateBackup", b, &HoldingBackup::Unimplemented<velero::CreateBackupRequest, velero::Backup>),
                  Bind("UpdateBackup", b, &HoldingBackup::Unimplemented<velero::UpdateBackupRequest, velero::Backup>),
                  Bind("DeleteBackup", b,
                       &HoldingBackup::Unimplemented<velero::DeleteBackupRequest, google::protobuf::Empty>)})
            .ok());
    table_ = std::move(table).Build();
    frontend_ = std::make_unique<GrpcFrontend>(*table_, "tarnix.io.api.v1alpha1.Backup", workers_);
    grpc::ServerBuilder builder;
    builder.AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, kMaxGrpcMetadataBytes);
    builder.RegisterService(frontend_.get());
    grpc_ = builder.BuildAndStart();
    auto local = std::make_shared<gateway::LocalTarget>([this](const std::string& m) {
      const MethodEntry* e = table_->Find(m);
      return e != nullptr ? e->invoke : Invoker();
    });
    gateway::ServeMux::Builder gateway;
    EXPECT_TRUE(gateway::RegisterServiceHandlerInProcess("tarnix.io.api.v1alpha1.Backup", root_, gateway, local).ok());
    gateway_ = std::move(gateway).Build();
    Router::Builder routes;
    routes.HandlePrefix("/apis/", [this](const contextutil::Context& ctx, const HttpRequest& req, HttpResponse& res,
                                         std::string_view peer) { gateway_->ServeHTTP(ctx, req, res, peer); });
    // "/size/<n>": n bytes, answered on a handler thread.
    routes.HandlePrefix("/size/",
                        [](const contextutil::Context&, const HttpRequest& req, HttpResponse& res, std::string_view) {
                          res.set(boost::beast::http::field::content_type, "text/plain");
                          res.body().assign(std::stoul(std::string(ToStd(req.target()).substr(6))), 'x');
                          res.prepare_payload();
                        });
    routes.HandleExact(
        "/healthz", {boost::beast::http::verb::get},
        [](const contextutil::Context&, const HttpRequest&, HttpResponse& res, std::string_view) {
          res.body() = "ok";
          res.prepare_payload();
        },
        /*inline_=*/true);
    int fd = ListenLoopback(&port_);
    router_ = std::move(routes).Build();
    mux_ = std::make_unique<ConnectionMux>(
        fd, [this](int conn) { grpc::AddInsecureChannelFromFd(grpc_.get(), conn); }, *router_, workers_, limits, 2);
    std::thread([this] { mux_->Serve(); }).detach();
  }

  int port() const { return port_; }
  HoldingBackup& backup() { return backup_; }
  util::Executor& workers() { return workers_; }
  const ConnectionMux& mux() const { return *mux_; }
  // A stub on a channel that is connected already, so that a call's deadline is not spent on
  // setting the connection up.
  std::unique_ptr<v1::Backup::Stub> Stub() {
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
    EXPECT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 30s));
    return v1::Backup::NewStub(channel);
  }

 private:
  HoldingBackup backup_;
  std::shared_ptr<const MethodTable> table_;
  util::Executor workers_;
  std::unique_ptr<GrpcFrontend> frontend_;
  std::unique_ptr<grpc::Server> grpc_;
  contextutil::RootContext root_;
  std::shared_ptr<const gateway::ServeMux> gateway_;
  std::shared_ptr<const Router> router_;
  int port_ = 0;
  std::unique_ptr<ConnectionMux> mux_;
};

// Frames live to the end of the process: their loops and handler threads never stop.
Frame& GetFrame() {
  static Frame* frame = new Frame(ConnectionLimits{1s, 2s});
  return *frame;
}

// A connection whose receives wait at most 8 s.
int Connect(int port) { return testsupport::ConnectLoopback(port, 8s); }

// What the server sends until it closes the connection; "<timeout>" when it stays open 8 s.
std::string ReadUntilClosed(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n == 0) return out;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? out + "<timeout>" : out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Reads one response (whose body is announced with Content-Length) from fd.
std::string ReadResponse(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    size_t end = out.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t cl = out.find("Content-Length: ");
      size_t length = cl == std::string::npos ? 0 : std::stoul(out.substr(cl + 16));
      if (out.size() >= end + 4 + length) return out;
    }
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// A connection whose receive buffer is set to receive_buffer bytes before it connects, so that the
// window it offers is small from its first byte on; its receives wait at most 8 s.
int ConnectWithReceiveBuffer(int port, int receive_buffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval receive_timeout{8, 0};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer)) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive_timeout, sizeof(receive_timeout)) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Shrinks the client's receive buffer, so that a large answer needs many reads.
void SmallReceiveBuffer(int fd) {
  int size = 64 * 1024;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)), 0);
}

std::string StatusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }

std::string Get(const std::string& target, const std::string& extra_headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n";
}

// --- answers -----------------------------------------------------------------------------------

// Reads the answers of one connection one after another (each with Content-Length, a HEAD answer
// without its body), keeping what arrives early for the next.
class AnswerReader {
 public:
  explicit AnswerReader(int fd) : fd_(fd) {}
  std::string Next(bool head = false) {
    for (;;) {
      size_t end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t cl = pending_.find("Content-Length: ");
        size_t length = head || cl == std::string::npos || cl > end ? 0 : std::stoul(pending_.substr(cl + 16));
        if (pending_.size() >= end + 4 + length) {
          std::string answer = pending_.substr(0, end + 4 + length);
          pending_.erase(0, end + 4 + length);
          return answer;
        }
      }
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) return std::exchange(pending_, "");
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string pending_;
};

std::string BodyOf(const std::string& response) {
  size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

// An answer larger than the socket takes at once, to a client that is slow to read: the handler
// thread writes what fits, the loop the rest, and the connection serves its next request.
TEST(Answers, AnAnswerLargerThanTheSocketTakesGoesOutWholeAndTheConnectionGoesOn) {
  int fd = Connect(GetFrame().port());
  ASSERT_GE(fd, 0);
  SmallReceiveBuffer(fd);  // the answer cannot fit in the sockets' buffers, however fast we read
  AnswerReader answers(fd);
  constexpr size_t kLarge = 24u << 20;
  ASSERT_TRUE(SendAll(fd, Get("/size/" + std::to_string(kLarge))));
  std::string first = answers.Next();
  EXPECT_EQ(StatusLine(first), "HTTP/1.1 200 OK");
  EXPECT_EQ(BodyOf(first).size(), kLarge);
  ASSERT_TRUE(SendAll(fd, Get("/size/5")));
  std::string second = answers.Next();
  EXPECT_EQ(StatusLine(second), "HTTP/1.1 200 OK");
  EXPECT_EQ(BodyOf(second), "xxxxx");
  ::close(fd);
}

// A client that reads a large answer slowly, for longer than the idle limit (2 s) in all, keeps
// its connection: the limit counts from the last bytes it took.
TEST(Answers, AnAnswerStillBeingReadIsNotIdle) {
  int fd = Connect(GetFrame().port());
  ASSERT_GE(fd, 0);
  SmallReceiveBuffer(fd);
  constexpr size_t kLarge = 8u << 20;
  ASSERT_TRUE(SendAll(fd, Get("/size/" + std::to_string(kLarge))));
  const auto start = std::chrono::steady_clock::now();
  std::string answer;
  char buf[64 * 1024];
  for (;;) {
    size_t end = answer.find("\r\n\r\n");
    if (end != std::string::npos && answer.size() >= end + 4 + kLarge) break;
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
    std::this_thread::sleep_for(30ms);  // a slow reader: at most 64 KiB per 30 ms
  }
  EXPECT_GT(std::chrono::steady_clock::now() - start, 2s) << "read faster than the idle limit: nothing was shown";
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK");
  EXPECT_EQ(BodyOf(answer).size(), kLarge);
  ASSERT_TRUE(SendAll(fd, Get("/size/5")));
  const std::string second = ReadResponse(fd);
  EXPECT_EQ(BodyOf(second), "xxxxx") << "the connection did not go on: " << second;
  ::close(fd);
}

// An answer the sockets hold whole: the handler thread's one write takes all of it and no write
// follows, so only the socket's send queue shows that the client is reading. A client that takes a
// little of it at a time, for longer than the idle limit in all, keeps its connection.
TEST(Answers, ASlowReaderOfAnAnswerQueuedWholeIsNotIdle) {
  // An answer written by a handler thread is first looked at request_timeout + idle_timeout (3 s)
  // after its request arrived; from then on the send queue is looked at every quarter of the idle
  // limit (500 ms), and must have shrunk by the next look.
  constexpr auto kIdle = 2s;
  constexpr auto kRequest = 1s;
  Frame& frame = *new Frame(ConnectionLimits{2s, kIdle, kRequest});  // never destroyed: its loops and threads run on
  // The client's receive buffer holds a few KiB of the answer, the server's send buffer the rest:
  // a loopback socket's send buffer grows to MiBs when its connection is set up (tcp_wmem's
  // maximum bounds it, 4 MiB by default).
  int fd = ConnectWithReceiveBuffer(frame.port(), 2048);
  ASSERT_GE(fd, 0);
  constexpr size_t kAnswer = 48 * 1024;
  ASSERT_TRUE(SendAll(fd, Get("/size/" + std::to_string(kAnswer))));
  const auto start = std::chrono::steady_clock::now();
  std::string answer;
  char buf[2048];
  for (;;) {
    size_t end = answer.find("\r\n\r\n");
    if (end != std::string::npos && answer.size() >= end + 4 + kAnswer) break;
    // A slow reader: at most 2 KiB per 200 ms, so the answer takes more than 4.8 s and is still
    // being read when the connection is first looked at; each pause is well within one look's
    // period.
    std::this_thread::sleep_for(200ms);
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  EXPECT_GT(std::chrono::steady_clock::now() - start, kRequest + kIdle + 1s)
      << "read before the connection was looked at: nothing was shown";
  EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK");
  EXPECT_EQ(BodyOf(answer).size(), kAnswer);
  ASSERT_TRUE(SendAll(fd, Get("/size/5")));
  const std::string second = ReadResponse(fd);
  EXPECT_EQ(BodyOf(second), "xxxxx") << "the connection did not go on: " << second;
  ::close(fd);
}

// A client that takes nothing of its answer for longer than the idle limit (2 s) is closed.
TEST(Answers, AClientThatTakesNothingOfItsAnswerIsClosedAtTheIdleLimit) {
  int fd = Connect(GetFrame().port());
  ASSERT_GE(fd, 0);
  SmallReceiveBuffer(fd);
  constexpr size_t kLarge = 24u << 20;
  ASSERT_TRUE(SendAll(fd, Get("/size/" + std::to_string(kLarge))));
  // Once the answer has begun to arrive, the client takes nothing for past the idle limit, with a
  // margin.
  ASSERT_TRUE(testsupport::Eventually([&] {
    int arrived = 0;
    return ::ioctl(fd, FIONREAD, &arrived) == 0 && arrived > 0;
  }));
  std::this_thread::sleep_for(2s + 3s);
  std::string received = ReadUntilClosed(fd);  // what the sockets held, then the close
  ::close(fd);
  EXPECT_EQ(StatusLine(received), "HTTP/1.1 200 OK");
  EXPECT_LT(received.size(), kLarge);
  EXPECT_EQ(received.find("<timeout>"), std::string::npos) << "the connection stayed open";
}

// Requests sent back to back before any answer are answered in order on the one connection, HEAD
// with the length a GET would get and no body.
TEST(Answers, PipelinedRequestsAreAnsweredInOrder) {
  int fd = Connect(GetFrame().port());
  ASSERT_GE(fd, 0);
  AnswerReader answers(fd);
  ASSERT_TRUE(SendAll(fd, Get("/size/3") + Get("/size/200000") + "HEAD /size/7 HTTP/1.1\r\nHost: a\r\n\r\n" +
                              Get("/size/4") + Get("/healthz")));
  EXPECT_EQ(BodyOf(answers.Next()), "xxx");
  EXPECT_EQ(BodyOf(answers.Next()).size(), 200000u);
  std::string head = answers.Next(/*head=*/true);
  EXPECT_EQ(StatusLine(head), "HTTP/1.1 200 OK");
  EXPECT_NE(head.find("Content-Length: 7"), std::string::npos) << head;
  EXPECT_EQ(BodyOf(head), "");
  EXPECT_EQ(BodyOf(answers.Next()), "xxxx");
  EXPECT_EQ(BodyOf(answers.Next()), "ok");
  ::close(fd);
}

// Many answers in a row on one connection, each written by a handler thread while the loop reads on.
TEST(Answers, KeepAliveConnectionServesRequestAfterRequest) {
  int fd = Connect(GetFrame().port());
  ASSERT_GE(fd, 0);
  for (int i = 1; i <= 300; ++i) {
    ASSERT_TRUE(SendAll(fd, Get("/size/" + std::to_string(i))));
    std::string answer = ReadResponse(fd);
    ASSERT_EQ(BodyOf(answer).size(), static_cast<size_t>(i)) << answer;
  }
  ::close(fd);
}

// --- cancellation ------------------------------------------------------------------------------

TEST(Cancellation, HttpClientThatGoesAwayCancelsItsRequest) {
  Frame& frame = *new Frame(ConnectionLimits{});  // never destroyed: its loops and threads run on
  int fd = Connect(frame.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, Get("/apis/tarnix.io/v1alpha1/clusters/c1/backups/hold", "Authorization: Bearer t\r\n")));
  ASSERT_TRUE(frame.backup().WaitEntered());
  ::close(fd);
  EXPECT_TRUE(frame.backup().HeldCallCancelled());
}

TEST(Cancellation, AClientThatOnlyClosesItsSendingSideStillGetsItsAnswer) {
  Frame& frame = GetFrame();
  for (const std::string& request :
       {Get("/healthz"), Get("/apis/tarnix.io/v1alpha1/clusters/c1/backups/b1", "Authorization: Bearer t\r\n")}) {
    SCOPED_TRACE(request);
    int fd = Connect(frame.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, request));
    ::shutdown(fd, SHUT_WR);
    std::string response = ReadUntilClosed(fd);
    ::close(fd);
    EXPECT_EQ(StatusLine(response), "HTTP/1.1 200 OK") << response;
  }
}

// The deadlines below leave the held call seconds to be reached first, as a deadline that passes
// while a request waits for a handler thread ends it without running it.
TEST(Cancellation, HttpDeadlineCancelsTheRequestAndAnswers504) {
  Frame& frame = *new Frame(ConnectionLimits{});  // never destroyed: its loops and threads run on
  int fd = Connect(frame.port());
  ASSERT_TRUE(SendAll(
      fd, Get("/apis/tarnix.io/v1alpha1/clusters/c1/backups/hold", "Authorization: Bearer t\r\nGrpc-Timeout: 3S\r\n")));
  std::string response = ReadResponse(fd);
  ::close(fd);
  EXPECT_EQ(StatusLine(response), "HTTP/1.1 504 Gateway Timeout");
  EXPECT_NE(response.find(R"({"code":4,"message":"Deadline Exceeded","details":[]})"), std::string::npos) << response;
  EXPECT_TRUE(frame.backup().HeldCallCancelled());
}

TEST(Cancellation, GrpcDeadlineCancelsTheRequest) {
  Frame& frame = *new Frame(ConnectionLimits{});  // never destroyed: its loops and threads run on
  auto stub = frame.Stub();
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", "Bearer t");
  ctx.set_deadline(std::chrono::system_clock::now() + 3s);
  velero::GetBackupRequest req;
  req.set_name("hold");
  velero::Backup res;
  grpc::Status st = stub->GetBackup(&ctx, req, &res);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_TRUE(frame.backup().HeldCallCancelled());
}

TEST(Cancellation, GrpcClientCancelCancelsTheRequest) {
  Frame& frame = *new Frame(ConnectionLimits{});  // never destroyed: its loops and threads run on
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", "Bearer t");
  velero::GetBackupRequest req;
  req.set_name("hold");
  velero::Backup res;
  std::thread canceller([&] {
    if (frame.backup().WaitEntered()) ctx.TryCancel();
  });
  grpc::Status st = frame.Stub()->GetBackup(&ctx, req, &res);
  canceller.join();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(frame.backup().HeldCallCancelled());
}

// --- identity and large tokens ------------------------------------------------------------------

TEST(Identity, CallsWithoutAuthorizationAreRefusedOverBothTransports) {
  Frame& frame = GetFrame();
  int fd = Connect(frame.port());
  ASSERT_TRUE(SendAll(fd, Get("/apis/tarnix.io/v1alpha1/clusters/c1/backups/b1")));
  std::string response = ReadResponse(fd);
  ::close(fd);
  EXPECT_EQ(StatusLine(response), "HTTP/1.1 401 Unauthorized");
  EXPECT_NE(response.find(R"({"code":16,"message":"unauthorized request","details":[]})"), std::string::npos);

  grpc::ClientContext ctx;
  velero::GetBackupRequest req;
  velero::Backup res;
  grpc::Status st = frame.Stub()->GetBackup(&ctx, req, &res);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(st.error_message(), "unauthorized request");
}

TEST(Identity, SixtyKibTokenReachesTheHandlerOverHttpAndGrpc) {
  Frame& frame = GetFrame();
  const std::string token = "Bearer " + std::string(60 * 1024 - 7, 'x');

  int fd = Connect(frame.port());
  ASSERT_TRUE(SendAll(fd, Get("/apis/tarnix.io/v1alpha1/clusters/c1/backups/b1", "Authorization: " + token + "\r\n")));
  std::string response = ReadResponse(fd);
  ::close(fd);
  EXPECT_EQ(StatusLine(response), "HTTP/1.1 200 OK");
  EXPECT_EQ(frame.backup().authorization(), token);

  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", token + "g");
  velero::GetBackupRequest req;
  req.set_name("b2");
  velero::Backup res;
  grpc::Status st = frame.Stub()->GetBackup(&ctx, req, &res);
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(res.metadata().name(), "b2");
  EXPECT_EQ(frame.backup().authorization(), token + "g");
}

// --- malformed and oversized requests -----------------------------------------------------------

struct BadRequestCase {
  const char* name;
  std::string request;
  std::string want_status_line;
};

class BadRequests : public ::testing::TestWithParam<BadRequestCase> {};

TEST_P(BadRequests, AreAnsweredAndTheServerGoesOn) {
  Frame& frame = GetFrame();
  int fd = Connect(frame.port());
  ASSERT_GE(fd, 0);
  SendAll(fd, GetParam().request);  // the server may answer and close before all is sent
  std::string response = ReadUntilClosed(fd);
  ::close(fd);
  EXPECT_EQ(StatusLine(response), GetParam().want_status_line);

  fd = Connect(frame.port());
  ASSERT_TRUE(SendAll(fd, Get("/healthz")));
  EXPECT_EQ(StatusLine(ReadResponse(fd)), "HTTP/1.1 200 OK");
  ::close(fd);
}

std::string ManyFields(int count, size_t size) {
  std::string fields;
  for (int i = 0; i < count; ++i) fields += "X-Field-" + std::to_string(i) + ": " + std::string(size, 'v') + "\r\n";
  return fields;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadRequests,
    ::testing::Values(BadRequestCase{"field_of_64_kib",
                                     Get("/healthz", "X-Big: " + std::string(64 * 1024, 'a') + "\r\n"),
                                     "HTTP/1.1 431 Request Header Fields Too Large"},
                      BadRequestCase{"authorization_of_100_kib",
                                     Get("/apis/tarnix.io/v1alpha1/clusters/c1/backups/b1",
                                         "Authorization: Bearer " + std::string(100 * 1024, 'a') + "\r\n"),
                                     "HTTP/1.1 431 Request Header Fields Too Large"},
                      BadRequestCase{"header_block_over_1_mib", Get("/healthz", ManyFields(120, 10 * 1024)),
                                     "HTTP/1.1 431 Request Header Fields Too Large"},
                      BadRequestCase{"request_line_over_1_mib", Get("/healthz?q=" + std::string(1100 * 1024, 'a')),
                                     "HTTP/1.1 414 URI Too Long"},
                      BadRequestCase{"malformed_header", "GET /healthz HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n",
                                     "HTTP/1.1 400 Bad Request"},
                      BadRequestCase{"bad_version", "GET /healthz HTTP/9\r\n\r\n", "HTTP/1.1 400 Bad Request"}),
    [](const ::testing::TestParamInfo<BadRequestCase>& info) { return std::string(info.param.name); });

// --- time limits --------------------------------------------------------------------------------

struct SilentCase {
  const char* name;
  std::string sent;  // then nothing more
};

class HeaderTimeLimit : public ::testing::TestWithParam<SilentCase> {};

TEST_P(HeaderTimeLimit, ClosesTheConnectionWithoutAnAnswer) {
  Frame& frame = GetFrame();  // header limit 1 s
  const auto start = std::chrono::steady_clock::now();  // the limit counts from the accept, after this
  int fd = Connect(frame.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, GetParam().sent));
  EXPECT_EQ(ReadUntilClosed(fd), "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Table, HeaderTimeLimit,
                         ::testing::Values(SilentCase{"no_first_bytes", ""}, SilentCase{"undecided_first_bytes", "GE"},
                                           SilentCase{"partial_header", "GET /healthz HTTP/1.1\r\nHost: a\r\n"},
                                           SilentCase{"partial_preface", "PRI * HTTP/2.0\r\n"}),
                         [](const ::testing::TestParamInfo<SilentCase>& info) { return std::string(info.param.name); });

TEST(IdleTimeLimit, KeepAliveConnectionLivesBetweenRequestsUpToTheIdleLimit) {
  // The idle limit is seconds above the pause below, which a loaded machine may stretch; it is
  // still well within the receive limit of ReadUntilClosed (8 s).
  constexpr auto kIdle = 4s;
  Frame& frame = *new Frame(ConnectionLimits{1s, kIdle});  // never destroyed: its loops and threads run on
  int fd = Connect(frame.port());
  ASSERT_TRUE(SendAll(fd, Get("/healthz")));
  EXPECT_EQ(StatusLine(ReadResponse(fd)), "HTTP/1.1 200 OK");
  // Idle for longer than the header limit: still served.
  std::this_thread::sleep_for(1300ms);
  const auto start = std::chrono::steady_clock::now();  // the idle limit counts from the answer, after this
  ASSERT_TRUE(SendAll(fd, Get("/healthz")));
  EXPECT_EQ(StatusLine(ReadResponse(fd)), "HTTP/1.1 200 OK");
  // Then idle: closed after the idle limit.
  EXPECT_EQ(ReadUntilClosed(fd), "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, kIdle - 200ms);
  ::close(fd);
}

TEST(Connections, HealthProbeAnswersWhileEveryHandlerThreadIsStuck) {
  Frame& frame = *new Frame(ConnectionLimits{});  // never destroyed: its loops and threads run on
  // Every handler thread held, as by requests waiting on a hung backend.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  for (std::size_t i = 0; i < frame.workers().max_threads() + 2; ++i)
    frame.workers().Post([released] { released.wait(); });
  int fd = Connect(frame.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, Get("/healthz")));
  std::string response = ReadResponse(fd);
  ::close(fd);
  release->set_value();
  EXPECT_EQ(StatusLine(response), "HTTP/1.1 200 OK") << response;
}

// The connections are held by the mux's two loops; the handler threads stay as they were.
TEST(Connections, ManyIdleConnectionsDoNotStarveARequestNorAddThreads) {
  // Limits far longer than the test: every idle connection stays open to the end.
  Frame& frame = *new Frame(ConnectionLimits{120s, 120s});  // never destroyed: its loops and threads run on
  RaiseOpenFileLimit();
  int probe = Connect(frame.port());
  ASSERT_TRUE(SendAll(probe, Get("/healthz")));
  ASSERT_EQ(StatusLine(ReadResponse(probe)), "HTTP/1.1 200 OK");
  ::close(probe);
  ASSERT_TRUE(testsupport::Eventually([&] { return frame.mux().OpenConnections() == 0; }));
  const std::size_t threads_before = frame.workers().Threads();

  std::vector<int> idle;
  for (int i = 0; i < 1500; ++i) {
    int fd = Connect(frame.port());
    if (fd < 0) break;
    // A third silent, a third half a request line, a third after a full keep-alive request.
    if (i % 3 == 1) SendAll(fd, "GET /hea");
    if (i % 3 == 2) {
      SendAll(fd, Get("/healthz"));
      ReadResponse(fd);
    }
    idle.push_back(fd);
  }
  EXPECT_GE(idle.size(), 1000u);

  int fd = Connect(frame.port());
  ASSERT_TRUE(SendAll(fd, Get("/healthz")));
  EXPECT_EQ(StatusLine(ReadResponse(fd)), "HTTP/1.1 200 OK");
  ::close(fd);
  EXPECT_TRUE(testsupport::Eventually([&] { return frame.mux().OpenConnections() == idle.size(); }))
      << frame.mux().OpenConnections() << " open connections, " << idle.size() << " idle ones";
  EXPECT_EQ(frame.workers().Threads(), threads_before);
  for (int c : idle) ::close(c);
  EXPECT_TRUE(testsupport::Eventually([&] { return frame.mux().OpenConnections() == 0; }))
      << frame.mux().OpenConnections() << " open connections";
}

}  // namespace
}  // namespace tarnix::apiserver
