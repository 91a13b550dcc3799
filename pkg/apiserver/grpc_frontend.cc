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

// One call: lives until gRPC is done with it.
class UnaryCall final : public grpc::ServerUnaryReactor {
 public:
  UnaryCall(std::shared_ptr<contextutil::Cancellation> cancellation, Clock::time_point deadline)
      : cancellation_(std::move(cancellation)),
        deadline_watch_(contextutil::DeadlineTimer::Get().Arm(deadline, cancellation_)) {}
  void OnCancel() override { cancellation_->Cancel(); }
  void OnDone() override { delete this; }
  // Ends the deadline watch; call before Finish.
  void Handled() { deadline_watch_.Reset(); }

 private:
  std::shared_ptr<contextutil::Cancellation> cancellation_;
  contextutil::DeadlineTimer::Watch deadline_watch_;
};

std::string FirstAuthorization(const grpc::CallbackServerContext* sc) {
  const auto& md = sc->client_metadata();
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
    MarkMethodRawCallback(
        static_cast<int>(i),
        new grpc::internal::CallbackUnaryHandler<grpc::ByteBuffer, grpc::ByteBuffer>(
            [entry, pool, limit](grpc::CallbackServerContext* sc, const grpc::ByteBuffer* request,
                                 grpc::ByteBuffer* response) -> grpc::ServerUnaryReactor* {
              // The call's time runs from now, waiting for a handler thread included.
              const Clock::time_point arrival = Clock::now();
              const Clock::time_point deadline = std::min(sc->deadline(), arrival + limit);
              auto cancellation = std::make_shared<contextutil::Cancellation>();
              auto* call = new UnaryCall(cancellation, deadline);
              std::string authorization = FirstAuthorization(sc);
              pool->Post([entry, call, cancellation, request, response, authorization = std::move(authorization),
                          deadline, arrival]() mutable {
                grpc::Status st;
                try {
                  const contextutil::Context ctx(std::move(authorization), deadline, std::move(cancellation), arrival);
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
                  st = grpc::Status(grpc::StatusCode::INTERNAL, e.what());
                }
                call->Handled();
                call->Finish(st);
              });
              return call;
            }));
  }
}

}  // namespace tarnix::apiserver
