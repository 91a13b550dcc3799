// What the shared port costs: the same HTTP server and the same gRPC server reached through the
// connection multiplexer (Shared) and through a listener of their own (Direct: an HTTP-only
// multiplexer and gRPC's own listener).
//
//   ninja tarnix_apiserver_benchmark && ./pkg/apiserver/tarnix_apiserver_benchmark
//
// Compare items_per_second of each Shared/Direct pair; the shared port should cost under 5%.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <thread>

#include "pkg/apiserver/cmux.h"
#include "pkg/apiserver/grpc_frontend.h"
#include "pkg/apiserver/method_table.h"
#include "pkg/apiserver/middleware/unary.h"
#include "pkg/apiserver/router.h"
#include "tarnix.io/api/v1alpha1/tarnix.grpc.pb.h"
#include "testsupport/loopback.h"

namespace tarnix::apiserver {
namespace {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// A stand-in Backup service (served through the method table and the gRPC front end, as the server
// serves its own): ListBackups passes the identity check and answers code 12
// (UNIMPLEMENTED), so a call measures the frame and nothing behind it.
class StandInBackups final {
 public:
  grpc::Status ListBackups(const contextutil::Context& ctx,
                           const ::tarnix::io::api::velero::v1alpha1::ListBackupsRequest&,
                           ::tarnix::io::api::velero::v1alpha1::ListBackupsResponse*) {
    return middleware::Unary(
        ctx, [] { return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method ListBackups not implemented"); });
  }
  // The service's other methods are not served.
  template <class Req, class Res>
  grpc::Status Unimplemented(const contextutil::Context&, const Req&, Res*) {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");
  }
};

std::shared_ptr<const MethodTable> StandInTable(StandInBackups* b) {
  namespace velero = ::tarnix::io::api::velero::v1alpha1;
  MethodTable::Builder table;
  grpc::Status added = table.Add(
      "tarnix.io.api.v1alpha1.Backup",
      {Bind("ListBackups", b, &StandInBackups::ListBackups),
       Bind("GetBackup", b, &StandInBackups::Unimplemented<velero::GetBackupRequest, velero::Backup>),
       Bind("CreateBackup", b, &StandInBackups::Unimplemented<velero::CreateBackupRequest, velero::Backup>),
       Bind("UpdateBackup", b, &StandInBackups::Unimplemented<velero::UpdateBackupRequest, velero::Backup>),
       Bind("DeleteBackup", b, &StandInBackups::Unimplemented<velero::DeleteBackupRequest, google::protobuf::Empty>)});
  if (!added.ok()) std::abort();
  return std::move(table).Build();
}

// One process-wide setup: a router with /healthz, a gRPC server with the stand-in Backup service,
// a shared port (multiplexer), a direct HTTP port and a direct gRPC port.
struct Frame {
  std::shared_ptr<const Router> router;
  StandInBackups backup;
  util::Executor workers;
  std::shared_ptr<const MethodTable> table;
  std::unique_ptr<GrpcFrontend> frontend;
  std::unique_ptr<grpc::Server> grpc_server;
  std::unique_ptr<ConnectionMux> mux;
  std::unique_ptr<ConnectionMux> http_mux;
  int shared_port = 0, http_port = 0, grpc_port = 0;

  Frame() {
    Router::Builder routes;
    routes.HandleExact("/healthz", {http::verb::get},
                       [](const contextutil::Context&, const HttpRequest&, HttpResponse& res, std::string_view) {
                         res.set(http::field::content_type, "text/plain; charset=utf-8");
                         res.body() = "ok";
                         res.prepare_payload();
                       });
    router = std::move(routes).Build();
    table = StandInTable(&backup);
    frontend = std::make_unique<GrpcFrontend>(*table, "tarnix.io.api.v1alpha1.Backup", workers);
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &grpc_port);
    b.RegisterService(frontend.get());
    grpc_server = b.BuildAndStart();

    int shared_fd = testsupport::ListenLoopback(&shared_port);
    mux = std::make_unique<ConnectionMux>(
        shared_fd, [this](int fd) { grpc::AddInsecureChannelFromFd(grpc_server.get(), fd); }, *router, workers,
        ConnectionLimits{});
    std::thread([this] { mux->Serve(); }).detach();

    // The same event loops without a gRPC server behind them: HTTP only.
    int http_fd = testsupport::ListenLoopback(&http_port);
    http_mux = std::make_unique<ConnectionMux>(
        http_fd, [](int fd) { ::close(fd); }, *router, workers, ConnectionLimits{});
    std::thread([this] { http_mux->Serve(); }).detach();
  }
};

Frame& GetFrame() {
  static Frame* f = new Frame();
  return *f;
}

http::request<http::empty_body> HealthzRequest() {
  http::request<http::empty_body> req{http::verb::get, "/healthz", 11};
  req.set(http::field::host, "127.0.0.1");
  return req;
}

void Connect(tcp::socket& sock, int port) {
  sock.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  sock.set_option(tcp::no_delay(true));
}

// Keep-alive requests on one connection.
void HealthzKeepAlive(benchmark::State& state, bool shared) {
  Frame& f = GetFrame();
  boost::asio::io_context ioc;
  tcp::socket sock(ioc);
  Connect(sock, shared ? f.shared_port : f.http_port);
  auto req = HealthzRequest();
  boost::beast::flat_buffer buf;
  for (auto _ : state) {
    http::write(sock, req);
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    if (res.result_int() != 200) state.SkipWithError("not 200");
  }
  state.SetItemsProcessed(state.iterations());
}

// A new connection per request: includes the multiplexer's matching of each connection.
void HealthzNewConnection(benchmark::State& state, bool shared) {
  Frame& f = GetFrame();
  auto req = HealthzRequest();
  req.keep_alive(false);
  boost::asio::io_context ioc;
  for (auto _ : state) {
    tcp::socket sock(ioc);
    Connect(sock, shared ? f.shared_port : f.http_port);
    http::write(sock, req);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(sock, buf, res);
    if (res.result_int() != 200) state.SkipWithError("not 200");
  }
  state.SetItemsProcessed(state.iterations());
}

void GrpcCall(benchmark::State& state, bool shared) {
  Frame& f = GetFrame();
  auto stub = ::tarnix::io::api::v1alpha1::Backup::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(shared ? f.shared_port : f.grpc_port), grpc::InsecureChannelCredentials()));
  ::tarnix::io::api::velero::v1alpha1::ListBackupsRequest req;
  for (auto _ : state) {
    grpc::ClientContext ctx;
    ctx.AddMetadata("authorization", "Bearer t");
    ::tarnix::io::api::velero::v1alpha1::ListBackupsResponse res;
    grpc::Status s = stub->ListBackups(&ctx, req, &res);
    if (s.error_code() != grpc::StatusCode::UNIMPLEMENTED) state.SkipWithError("unexpected status");
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(HealthzKeepAlive, Shared, true)->UseRealTime();
BENCHMARK_CAPTURE(HealthzKeepAlive, Direct, false)->UseRealTime();
BENCHMARK_CAPTURE(HealthzNewConnection, Shared, true)->UseRealTime();
BENCHMARK_CAPTURE(HealthzNewConnection, Direct, false)->UseRealTime();
BENCHMARK_CAPTURE(GrpcCall, Shared, true)->UseRealTime();
BENCHMARK_CAPTURE(GrpcCall, Direct, false)->UseRealTime();

}  // namespace
}  // namespace tarnix::apiserver

BENCHMARK_MAIN();
