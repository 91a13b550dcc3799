// The server frame of tarnix-apiserver: one TCP port for gRPC and HTTP.
//
// New opens the listener (all interfaces), raises the open-file limit, starts the handler threads
// and builds the multiplexer and the vorlan client bundle; PrepareRun builds the router, the
// handlers and their dispatch table, the gRPC server with the five tarnix services (gRPC front ends
// on the table) and reflection, the JSON gateway (whose routes call the handlers in this process
// through the same table) and the HTTP routes; Run serves until the first serving error. Call them
// once each, in that order, from one thread.
//
// Threads: the event loops of the multiplexer (connections, HTTP/1), the executor's threads (every
// handler method of either transport runs there, and the requests' background work) and gRPC's own
// few; none is started per connection, and the executor adds threads only while threads wait on
// slow backends. The requests of one member cluster hold at most its share of the handler threads
// (ServerOptions::cluster_handler_threads); past it they answer code 14 at once.
//
// HTTP routes, in order: "/swagger/" (static files), "/apis/" (the gateway), "/debug/pprof" (debug
// mode only), "/healthz" and "/readyz" (GET only). After PrepareRun the frame is read-only and is
// shared by all serving threads; the root context's cancellation only flips readiness (and closes
// the outgoing connections that registered for it).
#pragma once

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "pkg/apiserver/cmux.h"
#include "pkg/apiserver/grpc_frontend.h"
#include "pkg/apiserver/method_table.h"
#include "pkg/apiserver/router.h"
#include "pkg/engine/timeouts.h"
#include "pkg/gateway/serve_mux.h"
#include "pkg/util/contextutil/root_context.h"
#include "pkg/util/statusor.h"
#include "pkg/util/workerpool/executor.h"

namespace tarnix::engine {
struct VorlanClient;    // pkg/engine/vorlan_client.h (kept out of this header: its generated code is large)
class InstanceManager;  // pkg/engine/instance_manager.h
class ClusterShare;     // pkg/engine/cluster_share.h
}  // namespace tarnix::engine

namespace tarnix::apiserver {

struct TarnixHandlers;  // tarnix_services.h

// What the frame needs of the command options.
struct ServerOptions {
  bool debug = false;
  int insecure_port = 8000;
  std::string vorlan_server;
  std::string vorlan_ingress_server;
  // Time limits of client connections.
  ConnectionLimits limits;
  // The most handler threads; 0: util::Executor::kDefaultMaxThreads.
  std::size_t handler_threads = 0;
  // The most handler threads that the requests of one member cluster may hold (engine::ClusterShare;
  // at most the handler threads); 0: half of them (at least one).
  std::size_t cluster_handler_threads = 0;
  // The limits of the outbound calls (vorlan, the ingress, S3, the probes).
  engine::Timeouts timeouts;
};

// The largest metadata (headers) a gRPC call may carry: a bearer token of 60 KiB and the rest.
inline constexpr int kMaxGrpcMetadataBytes = 96 * 1024;

// Raises the process's open-file soft limit to its hard limit (thousands of connections do not fit
// in the usual 1,024). Returns the soft limit in effect afterwards.
long RaiseOpenFileLimit();

class APIServer {
 public:
  // Sets "VORLAN-INGRESS", opens the listener on ":<InsecurePort>" and builds the multiplexer, the
  // vorlan client bundle and the member-cluster client cache (on the ingress address given).
  // Errors: the listener's ("listen tcp :8000: bind: ...").
  static StatusOr<std::unique_ptr<APIServer>> New(const ServerOptions& options, contextutil::RootContext& root);

  APIServer(const APIServer&) = delete;
  APIServer& operator=(const APIServer&) = delete;
  ~APIServer();

  // Builds the services, the gateway and the routes and starts the gRPC server (which takes
  // connections only from the multiplexer). Returns the first registration error.
  grpc::Status PrepareRun(contextutil::RootContext& root);

  // Serves; returns the first serving error (the other serving tasks are left running).
  grpc::Status Run();

  // The port the listener holds (the configured one, or the one the system picked for 0).
  int Port() const { return port_; }

  // The member clusters' shares of the handler threads (the slots held now, for the operator's
  // tools and tests).
  const engine::ClusterShare& cluster_share() const { return *cluster_share_; }

  // The readiness probe's state: true until the root context is cancelled.
  bool Ready() const { return ready_.load(std::memory_order_relaxed); }

  // What the server holds right now, as it counts it (any thread; read only): the handler threads
  // (their number, those waiting on a backend, the requests queued for one) and the client
  // connections of the multiplexer (undecided and HTTP/1; 0 before PrepareRun).
  const util::Executor& workers() const { return *workers_; }
  std::size_t OpenConnections() const { return cmux_ != nullptr ? cmux_->OpenConnections() : 0; }

 private:
  APIServer() = default;

  void addSwaggerService(Router::Builder& routes);
  grpc::Status installSorvaneAPIs(contextutil::RootContext& root, Router::Builder& routes);
  void livenessProbe(const HttpRequest& req, HttpResponse& res) const;
  void readinessProbe(const HttpRequest& req, HttpResponse& res) const;

  bool debug_ = false;
  std::string address_;  // ":<InsecurePort>", as logged
  int listen_fd_ = -1;
  int port_ = 0;
  ConnectionLimits limits_;               // of client connections
  std::unique_ptr<ConnectionMux> cmux_;   // built by PrepareRun on the router
  std::shared_ptr<const Router> router_;  // built by PrepareRun
  std::unique_ptr<grpc::ServerBuilder> grpc_builder_;
  std::unique_ptr<grpc::Server> grpc_server_;
  std::unique_ptr<engine::ClusterShare> cluster_share_;   // each member cluster's share of the handler threads
  std::unique_ptr<TarnixHandlers> handlers_;              // live as long as the gRPC server
  std::unique_ptr<util::Executor> workers_;               // the handler threads
  std::chrono::milliseconds request_timeout_{60000};      // the limit of a whole request
  std::shared_ptr<const MethodTable> methods_;            // the handlers' methods
  std::vector<std::unique_ptr<GrpcFrontend>> frontends_;  // the services the gRPC server serves
  std::shared_ptr<const gateway::ServeMux> gateway_;      // the JSON gateway
  std::shared_ptr<engine::VorlanClient> vorlan_client_;   // shared by every service
  std::unique_ptr<engine::InstanceManager> instances_;    // the member-cluster client cache, shared likewise
  std::atomic<bool> ready_{true};
};

}  // namespace tarnix::apiserver
