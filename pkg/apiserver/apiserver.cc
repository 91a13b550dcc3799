#include "pkg/apiserver/apiserver.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/server_posix.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "pkg/apiserver/pprof.h"
#include "pkg/apiserver/static_files.h"
#include "pkg/apiserver/tarnix_services.h"
#include "pkg/constants/constants.h"
#include "pkg/engine/cluster_share.h"
#include "pkg/engine/instance_manager.h"
#include "pkg/engine/vorlan_client.h"
#include "pkg/gateway/registration.h"
#include "pkg/log/log.h"
#include "pkg/util/net/answer_budget.h"

namespace tarnix::apiserver {
namespace {

namespace http = boost::beast::http;

// Opens a listening TCP socket on every local address (IPv6 and IPv4 where the host has IPv6).
StatusOr<int> Listen(int port, const std::string& address) {
  auto fail = [&](const char* op, int err) {
    return UnknownError("listen tcp " + address + ": " + op + ": " + std::strerror(err));
  };
  if (port < 0 || port > 65535) return UnknownError("listen tcp: address " + std::to_string(port) + ": invalid port");
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool v6 = fd >= 0;
  if (!v6) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", errno);
  int one = 1, zero = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  int rc;
  if (v6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  if (rc != 0) {
    int err = errno;
    ::close(fd);
    return fail("bind", err);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return fail("listen", err);
  }
  return fd;
}

int BoundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

void TextOK(HttpResponse& res) {
  res.result(http::status::ok);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = "ok";
  res.prepare_payload();
}

}  // namespace

long RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<long>(limit.rlim_cur);
}

StatusOr<std::unique_ptr<APIServer>> APIServer::New(const ServerOptions& options, contextutil::RootContext& root) {
  // The process's environment names the ingress too; the client cache takes the address it is given.
  if (!options.vorlan_ingress_server.empty()) {
    setenv(constants::kVorlanIngressEnv, options.vorlan_ingress_server.c_str(), 1);
  }
  std::unique_ptr<APIServer> s(new APIServer());
  // The process's one executor: handlers, their fan-out and the client builds. It keeps two threads
  // per core and adds threads, up to --handler-threads, only while threads wait on slow backends.
  util::Executor::Options threads;
  if (options.handler_threads != 0) {
    threads.max_threads = options.handler_threads;
    threads.min_threads = std::min(threads.min_threads, options.handler_threads);
  }
  s->workers_ = std::make_unique<util::Executor>(threads);
  // A member cluster's requests hold at most this many of them: those of a hung cluster leave the
  // others' threads free.
  const std::size_t share = options.cluster_handler_threads != 0 ? options.cluster_handler_threads
                                                                 : std::max<std::size_t>(1, threads.max_threads / 2);
  s->cluster_share_ = std::make_unique<engine::ClusterShare>(std::min(share, threads.max_threads));
  s->instances_ = std::make_unique<engine::InstanceManager>(options.vorlan_ingress_server, s->workers_.get());
  s->request_timeout_ = options.timeouts.request;
  s->debug_ = options.debug;
  s->address_ = ":" + std::to_string(options.insecure_port);
  TARNIX_ASSIGN_OR_RETURN(s->listen_fd_, Listen(options.insecure_port, s->address_));
  s->port_ = BoundPort(s->listen_fd_);
  RaiseOpenFileLimit();

  s->limits_ = options.limits;
  s->limits_.request_timeout = options.timeouts.request;

  // The vorlan client bundle: one plain-text connection to the vorlan API, not waited for, closed
  // when root is cancelled. Built after the listener; its failure ends start-up.
  TARNIX_ASSIGN_OR_RETURN(s->vorlan_client_,
                          engine::New(root, options.vorlan_server, grpc::ChannelArguments(), options.timeouts));
  s->instances_->SetIngressLimits(options.timeouts.ingress);
  // One budget for every answer the process reads (ingress, S3, probes), each cluster's part of it.
  util::net::AnswerBudget::Process().set_limits(options.timeouts.answer_budget_bytes,
                                                options.timeouts.ClusterAnswerBudgetBytes());

  return s;
}

APIServer::~APIServer() {
  if (grpc_server_) grpc_server_->Shutdown();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

grpc::Status APIServer::PrepareRun(contextutil::RootContext& root) {
  TLOG_INFO << "Register gprc interceptors.";
  // No gRPC interceptor is registered (the line above is the start-up log operators know): the
  // identity check and failure containment are the first thing every handler method runs
  // (middleware/unary.h). Reflection must be known before the builder exists.
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc_builder_ = std::make_unique<grpc::ServerBuilder>();
  // Large bearer tokens (group claims) travel as metadata.
  grpc_builder_->AddChannelArgument(GRPC_ARG_MAX_METADATA_SIZE, kMaxGrpcMetadataBytes);
  // Only reflection is served by gRPC's synchronous threads: a fixed pair of them.
  grpc_builder_->SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::NUM_CQS, 1);
  grpc_builder_->SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, 1);
  grpc_builder_->SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, 2);

  Router::Builder routes;
  addSwaggerService(routes);
  TARNIX_RETURN_IF_ERROR(installSorvaneAPIs(root, routes));
  TLOG_INFO << "Building handler chain.";
  router_ = std::move(routes).Build();
  cmux_ = std::make_unique<ConnectionMux>(
      listen_fd_, [this](int conn) { grpc::AddInsecureChannelFromFd(grpc_server_.get(), conn); }, *router_, *workers_,
      limits_);

  grpc_server_ = grpc_builder_->BuildAndStart();
  if (grpc_server_ == nullptr) return UnknownError("grpc: the server could not be started");

  root.OnCancel([this] { ready_.store(false, std::memory_order_relaxed); });
  return grpc::Status::OK;
}

void APIServer::addSwaggerService(Router::Builder& routes) {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) {
    TLOG_ERROR << "get current directory: " << ec.message();
    log::Flush();
    std::_Exit(2);
  }
  std::filesystem::path dir = cwd / constants::kSwaggerDir;
  TLOG_INFO << "Serving swagger files in path: " << dir.string() << ".";
  auto files = std::make_shared<StaticFiles>(dir);
  routes.HandlePrefix(constants::kSwaggerRoute,
                      [files](const contextutil::Context&, const HttpRequest& req, HttpResponse& res,
                              std::string_view) { files->Serve(req, res, constants::kSwaggerRoute); });
}

grpc::Status APIServer::installSorvaneAPIs(contextutil::RootContext& root, Router::Builder& routes) {
  TLOG_INFO << "Installing tarnix apis ...";
  handlers_ = std::make_unique<TarnixHandlers>();
  handlers_->schedule = bff::NewScheduleHandler(*instances_, vorlan_client_);
  handlers_->backup = bff::NewBackupHandler(*instances_, vorlan_client_, workers_.get());
  handlers_->restore = bff::NewRestoreHandler(*instances_, vorlan_client_, workers_.get());
  handlers_->backupStorageLocation = bff::NewBackupStorageLocationHandler(*instances_, vorlan_client_);
  handlers_->kubernetes = bff::NewKubernetesHandler(*instances_, vorlan_client_, workers_.get(), cluster_share_.get());
  MethodTable::Builder methods;
  TARNIX_RETURN_IF_ERROR(AddTarnixServices(*handlers_, methods, cluster_share_.get()));
  methods_ = std::move(methods).Build();

  // The gateway's routes call the handlers in this process, through the same table as the gRPC
  // front ends; they stop (code 1) when root is cancelled, as a closed connection would.
  std::shared_ptr<const MethodTable> table = methods_;
  auto local = std::make_shared<gateway::LocalTarget>([table](const std::string& full_method) {
    const MethodEntry* entry = table->Find(full_method);
    return entry != nullptr ? entry->invoke : Invoker();
  });
  // In the order Schedule, Backup, Restore, BackupStorageLocation, Kubernetes: register the service
  // on the gRPC server and its HTTP routes on the gateway. The first error ends start-up.
  gateway::ServeMux::Builder gateway;
  for (const char* service : kTarnixServices) {
    const std::string name = std::string(kTarnixPackage) + service;
    frontends_.push_back(std::make_unique<GrpcFrontend>(*methods_, name, *workers_, request_timeout_));
    grpc_builder_->RegisterService(frontends_.back().get());
    TARNIX_RETURN_IF_ERROR(gateway::RegisterServiceHandlerInProcess(name, root, gateway, local));
  }
  gateway_ = std::move(gateway).Build();

  const gateway::ServeMux* mux = gateway_.get();
  routes.HandlePrefix(
      "/apis/",
      [mux](const contextutil::Context& ctx, const HttpRequest& req, HttpResponse& res, std::string_view peer) {
        mux->ServeHTTP(ctx, req, res, peer);
      },
      gateway::kMaxRequestBodyBytes,
      [](const HttpRequest&, HttpResponse& res) { gateway::ServeMux::WriteRequestBodyTooLarge(res); });
  if (debug_) {
    StartHeapProfiler();
    routes.HandlePrefix("/debug/pprof", [](const contextutil::Context&, const HttpRequest& req, HttpResponse& res,
                                           std::string_view) { ServePprof(req, res); });
  }
  // The probes answer on the event loop: a liveness probe must not wait behind requests stuck on a
  // slow backend.
  routes.HandleExact(
      "/healthz", {http::verb::get},
      [this](const contextutil::Context&, const HttpRequest& req, HttpResponse& res, std::string_view) {
        livenessProbe(req, res);
      },
      true);
  routes.HandleExact(
      "/readyz", {http::verb::get},
      [this](const contextutil::Context&, const HttpRequest& req, HttpResponse& res, std::string_view) {
        readinessProbe(req, res);
      },
      true);
  return grpc::Status::OK;
}

void APIServer::livenessProbe(const HttpRequest&, HttpResponse& res) const { TextOK(res); }

void APIServer::readinessProbe(const HttpRequest&, HttpResponse& res) const {
  if (Ready()) {
    TextOK(res);
    return;
  }
  // After the first termination signal the outgoing connections are closed and API calls fail.
  res.result(http::status::service_unavailable);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = "shutting down";
  res.prepare_payload();
}

grpc::Status APIServer::Run() {
  TLOG_INFO << "Start listening on " << address_ << ".";
  TLOG_INFO << "Open the swagger-ui from path " << constants::kSwaggerRoute << ".";

  // Two serving tasks, the gRPC server (reflection and the five services on connections the
  // multiplexer hands over) and the multiplexer's event loops; the first to end reports its error.
  auto result = std::make_shared<std::promise<grpc::Status>>();
  auto once = std::make_shared<std::once_flag>();
  auto report = [result, once](grpc::Status s) { std::call_once(*once, [&] { result->set_value(std::move(s)); }); };
  std::future<grpc::Status> first = result->get_future();
  std::thread([this, report] {
    grpc_server_->Wait();
    report(UnknownError("grpc: the server has been stopped"));
  }).detach();
  std::thread([this, report] {
    // The multiplexer's event loops serve the port's connections (HTTP/1 among them).
    report(cmux_->Serve());
  }).detach();
  return first.get();
}

}  // namespace tarnix::apiserver
