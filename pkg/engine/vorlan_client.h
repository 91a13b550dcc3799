// VorlanClient: the seven vorlan service clients over one plain-text gRPC connection, built once at
// start-up by New and shared by every service.
//
// Services keep references to the stubs as `<Service>::StubInterface&` (the fields below). Every
// call made through them should be prepared with PrepareCall (the request's authorization and
// deadline, and its cancellation, which cancels the call; the calling thread counts as waiting on
// an outbound call for its executor, see util::BlockingRegion).
//
// Time limits: a call prepared with PrepareCall takes at most the total vorlan limit, less when the
// caller's deadline comes sooner; each connection attempt takes at most the connect limit (or gRPC's
// first back-off, 1 s, when that is longer). A call that runs out of time, or whose connection attempt
// does, fails with code 4 (DEADLINE_EXCEEDED), its text naming vorlan, its address and the method.
//
// Life: the connection is dialled without waiting for it; an unreachable vorlan shows up as errors of
// the calls. When the RootContext given to New is cancelled the connection is closed: from then on
// every call through these stubs fails at once with code 1 (CANCELLED) "grpc: the client connection
// is closing", and nothing reopens it.
//
// Thread safety: the fields are written by New only and read-only afterwards; the stubs are
// thread-safe.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/channel_arguments.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "pkg/engine/timeouts.h"
#include "pkg/util/contextutil/context.h"
#include "pkg/util/contextutil/root_context.h"
#include "pkg/util/statusor.h"
#include "pkg/util/workerpool/executor.h"
#include "vorlan.io/api/v1alpha1/vorlan.grpc.pb.h"

namespace tarnix::engine {

namespace vorlanv1 = ::vorlan::io::api::v1alpha1;

// What a prepared vorlan call holds while it runs: the link from the request's cancellation to the
// call, and the mark that the thread waits on an outbound call. Keep it for the duration of the call.
struct OutboundCall {
  explicit OutboundCall(contextutil::CancelRegistration c) : cancel(std::move(c)) {}
  contextutil::CancelRegistration cancel;
  util::BlockingRegion waiting;
};

struct VorlanClient {
  std::unique_ptr<vorlanv1::Apiextensions::StubInterface> Apiextensions;
  std::unique_ptr<vorlanv1::Apps::StubInterface> Apps;
  std::unique_ptr<vorlanv1::Core::StubInterface> Core;
  std::unique_ptr<vorlanv1::RBAC::StubInterface> Rbac;
  std::unique_ptr<vorlanv1::Storage::StubInterface> Storage;
  std::unique_ptr<vorlanv1::Workspace::StubInterface> Workspace;
  std::unique_ptr<vorlanv1::Cluster::StubInterface> Cluster;

  // The vorlan address the connection was dialled to.
  std::string endpoint;
  // The connection itself (for its state); calls go through the stubs.
  std::shared_ptr<grpc::Channel> channel;

  // The limits of the server's outbound calls; `timeouts.vorlan` are those of this connection.
  Timeouts timeouts;

  // Prepares one call made for the request of ctx with the vorlan limit (see engine::PrepareCall).
  [[nodiscard]] OutboundCall PrepareCall(const contextutil::Context& ctx, grpc::ClientContext& call) const;

  // True once the root context closed the connection.
  bool closed() const { return closed_flag != nullptr && closed_flag->load(); }

  // Set by New; shared with the connection's closing check.
  std::shared_ptr<std::atomic<bool>> closed_flag;
};

// Dials the vorlan endpoint (host:port, plain text) with the caller's channel arguments and the
// vorlan limits of `timeouts` (all of which the bundle carries for the services), and makes the
// seven clients. A dial error (an empty endpoint included) is returned with
// code 3 and nothing is started. The connection is closed when `root` is cancelled (see above).
StatusOr<std::shared_ptr<VorlanClient>> New(contextutil::RootContext& root, const std::string& endpoint,
                                            const grpc::ChannelArguments& dial_options = grpc::ChannelArguments(),
                                            const Timeouts& timeouts = Timeouts());

// Prepares one vorlan call made for the request of ctx: its authorization goes along, its deadline
// is `limit` from now cut to the caller's deadline, and while the returned object lives, the
// request's cancellation cancels the call (code 1). Keep it for the duration of the call.
[[nodiscard]] inline OutboundCall PrepareCall(const contextutil::Context& ctx, grpc::ClientContext& call,
                                              std::chrono::milliseconds limit) {
  ctx.PrepareOutgoing(call);
  call.set_deadline(std::chrono::system_clock::now() + ctx.TimeLeft(limit));
  return OutboundCall(ctx.OnCancel([&call] { call.TryCancel(); }));
}

inline OutboundCall VorlanClient::PrepareCall(const contextutil::Context& ctx, grpc::ClientContext& call) const {
  return engine::PrepareCall(ctx, call, timeouts.vorlan.total);
}

}  // namespace tarnix::engine
