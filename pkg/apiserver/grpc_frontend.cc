#include "pkg/apiserver/grpc_frontend.h"

#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/codegen/rpc_service_method.h>
#include <grpcpp/impl/codegen/server_callback_handlers.h>
#include <grpcpp/support/byte_buffer.h>

#include <algorithm>

#include "pkg/apiserver/middleware/unary.h"
#include "pkg/util/contextutil/deadline_timer.h"
#include "pkg/util/statusor.h"

namespace tarnix::apiserver {
namespace {

using Clock = contextutil::Context::Clock;

// One call and its request's Context: lives until gRPC is done with it.
class UnaryCall final : public grpc::ServerUnaryReactor {
 public:
  explicit UnaryCall(contextutil::Context ctx)
      : ctx_(std::move(ctx)),
        deadline_watch_(contextutil::DeadlineTimer::Get().Arm(ctx_.deadline(), ctx_.cancellation())) {}
  void OnCancel() override { ctx_.cancellation()->Cancel(); }
  void OnDone() override { delete this; }
  const contextutil::Context& context() const { return ctx_; }
  // Ends the deadline watch, and gives back the answer memory the call's work was charged (its answer
  // is encoded by now; a client slow to read it must not hold the cluster's part of the budget);
  // call before Finish.
  void Handled() {
    deadline_watch_.Reset();
    if (ctx_.holdings() != nullptr) ctx_.holdings()->Release();
  }

 private:
  const contextutil::Context ctx_;  // has a Cancellation
  contextutil::DeadlineTimer::Watch deadline_watch_;
};

// The first "authorization" value of the call, or an empty string when there is none.
std::string FirstAuthorization(const grpc::ServerContextBase& sc) {
  const auto& md = sc.client_metadata();
  // Equal keys of a multimap keep their arrival order; lower_bound finds the first of them (find may
  // return any).
  auto it = md.lower_bound(middleware::kAuthorizationKey);
  if (it == md.end() || it->first != middleware::kAuthorizationKey) return {};
  return std::string(it->second.data(), it->second.size());
}

}  // namespace

GrpcFrontend::GrpcFrontend(const MethodTable& table, const std::string& service_full_name, util::Executor& workers,
                           std::chrono::milliseconds request_timeout) {
  std::vector<const MethodEntry*> entries = table.Service(service_full_name);
  const auto limit = std::chrono::duration_cast<Clock::duration>(request_timeout);
  for (size_t i = 0; i < entries.size(); ++i) {
    const MethodEntry* entry = entries[i];
    names_.push_back(std::make_unique<std::string>(entry->full_method));
    AddMethod(
        new grpc::internal::RpcServiceMethod(names_.back()->c_str(), grpc::internal::RpcMethod::NORMAL_RPC, nullptr));
    util::Executor* pool = &workers;
    // What generated code does for a method marked raw callback: gRPC runs the lambda on its own
    // thread when a call arrives, with the messages still encoded.
    MarkMethodRawCallback(
        static_cast<int>(i),
        new grpc::internal::CallbackUnaryHandler<grpc::ByteBuffer, grpc::ByteBuffer>(
            [entry, pool, limit](grpc::CallbackServerContext* sc, const grpc::ByteBuffer* request,
                                 grpc::ByteBuffer* response) -> grpc::ServerUnaryReactor* {
              // The call's time runs from now, waiting for a handler thread included.
              const Clock::time_point arrival = Clock::now();
              auto* call = new UnaryCall(contextutil::Context(
                  FirstAuthorization(*sc), std::min(contextutil::Context::FromSystem(sc->deadline()), arrival + limit),
                  std::make_shared<contextutil::Cancellation>(), arrival, std::make_shared<contextutil::Holdings>()));
              pool->Post([entry, call, request, response] {
                const contextutil::Context& ctx = call->context();
                grpc::Status st;
                try {
                  if (ctx.Expired()) {
                    st = DeadlineExceededError("Deadline Exceeded");
                  } else {
                    std::unique_ptr<google::protobuf::Message> req(entry->request_prototype->New());
                    grpc::ByteBuffer buffer(*request);
                    st = grpc::GenericDeserialize<grpc::ProtoBufferReader, google::protobuf::Message>(&buffer,
                                                                                                      req.get());
                    if (st.ok()) {
                      std::unique_ptr<google::protobuf::Message> res(entry->response_prototype->New());
                      st = entry->invoke(ctx, *req, res.get());
                      if (st.ok()) {
                        bool own = false;
                        st = grpc::GenericSerialize<grpc::ProtoBufferWriter, google::protobuf::Message>(*res, response,
                                                                                                        &own);
                      }
                    }
                  }
                } catch (const std::exception& e) {
                  st = InternalError(e.what());
                } catch (...) {
                  st = InternalError("unknown failure");
                }
                call->Handled();
                call->Finish(st);
              });
              return call;
            }));
  }
}

}  // namespace tarnix::apiserver
