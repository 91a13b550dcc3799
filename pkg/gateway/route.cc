/*
 * Turns the google.api.http rules of a service's methods into routes and answers requests through
 * them. At registration each rule becomes one or more bindings, each binding is checked against
 * the request descriptor and frozen in a MethodRoute, and the routes go to the mux only once the
 * whole set is built. At run time the mux's handler calls Serve, which reads the headers, has Bind
 * fill a fresh request message, runs the target's invoker under a deadline and writes JSON. A
 * route's fields do not change after Create, so concurrent calls share it without a lock.
 */
#include "pkg/gateway/route.h"

#include <google/protobuf/arena.h>
#include <google/protobuf/message.h>

#include <algorithm>

#include "google/api/annotations.pb.h"
#include "pkg/gateway/json_reader.h"
#include "pkg/gateway/json_writer.h"
#include "pkg/gateway/metadata.h"
#include "pkg/util/contextutil/deadline_timer.h"

namespace tarnix::gateway {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::MethodDescriptor;

// Splits at each dot and keeps empty parts: "a.b" gives "a" and "b", while "" gives one empty
// part. The result is therefore never empty, and an empty name fails the field lookup in
// CheckPathField.
std::vector<std::string> SplitDots(const std::string& s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t dot = s.find('.', pos);
    out.push_back(s.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos));
    if (dot == std::string::npos) return out;
    pos = dot + 1;
  }
}

StatusOr<HttpBinding> BindingOf(const MethodDescriptor* method, const google::api::HttpRule& rule) {
  HttpBinding b;
  std::string path;
  switch (rule.pattern_case()) {
    case google::api::HttpRule::kGet: b.http_method = "GET", path = rule.get(); break;
    case google::api::HttpRule::kPut: b.http_method = "PUT", path = rule.put(); break;
    case google::api::HttpRule::kPost: b.http_method = "POST", path = rule.post(); break;
    case google::api::HttpRule::kDelete: b.http_method = "DELETE", path = rule.delete_(); break;
    case google::api::HttpRule::kPatch: b.http_method = "PATCH", path = rule.patch(); break;
    case google::api::HttpRule::kCustom: b.http_method = rule.custom().kind(), path = rule.custom().path(); break;
    default: return InvalidArgumentError("HTTP rule of " + method->full_name() + " has no pattern");
  }
  if (!rule.response_body().empty()) {
    return InvalidArgumentError("HTTP rule of " + method->full_name() + ": response_body is not supported");
  }
  auto pattern = PathTemplate::Parse(path);
  if (!pattern.ok()) return WrapError(pattern.status(), "HTTP rule of " + method->full_name());
  b.pattern = std::move(*pattern);
  b.body = rule.body();
  return b;
}

// Walks a dotted field path from the request type; the last field must hold a single value.
grpc::Status CheckPathField(const Descriptor* d, const std::vector<std::string>& path, const std::string& what) {
  for (size_t i = 0; i < path.size(); ++i) {
    const FieldDescriptor* f = d->FindFieldByName(path[i]);
    if (f == nullptr) return InvalidArgumentError(what + ": no field " + path[i] + " in " + d->full_name());
    if (f->is_repeated()) return InvalidArgumentError(what + ": field " + path[i] + " is repeated");
    // Every part but the last must be a message to descend into. For "backup.name", i = 0 checks
    // that backup is a message and moves d to its type; i = 1 only has to find a singular field
    // called name there.
    if (i + 1 < path.size()) {
      if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE)
        return InvalidArgumentError(what + ": " + path[i] + " is not a message");
      d = f->message_type();
    }
  }
  return grpc::Status::OK;
}

}  // namespace

StatusOr<std::vector<HttpBinding>> HttpBindingsOf(const MethodDescriptor* method) {
  std::vector<HttpBinding> out;
  if (!method->options().HasExtension(google::api::http)) return out;
  const google::api::HttpRule& rule = method->options().GetExtension(google::api::http);
  TARNIX_ASSIGN_OR_RETURN(HttpBinding main, BindingOf(method, rule));
  out.push_back(std::move(main));
  for (const auto& extra : rule.additional_bindings()) {
    // Only one level of additional bindings is read, so a deeper one is an error instead of being
    // dropped silently.
    if (extra.additional_bindings_size() > 0) {
      return InvalidArgumentError("HTTP rule of " + method->full_name() + ": nested additional_bindings");
    }
    TARNIX_ASSIGN_OR_RETURN(HttpBinding b, BindingOf(method, extra));
    out.push_back(std::move(b));
  }
  return out;
}

StatusOr<std::shared_ptr<const MethodRoute>> MethodRoute::Create(const MethodDescriptor* method, HttpBinding binding,
                                                                 std::shared_ptr<const LocalTarget> target) {
  if (method->client_streaming() || method->server_streaming()) {
    return InvalidArgumentError(method->full_name() + ": only unary methods can be routed");
  }
  std::shared_ptr<MethodRoute> r(new MethodRoute());
  r->full_method_ = "/" + method->service()->full_name() + "/" + method->name();
  const Descriptor* in = method->input_type();
  google::protobuf::MessageFactory* factory = google::protobuf::MessageFactory::generated_factory();
  r->request_prototype_ = factory->GetPrototype(in);
  r->response_prototype_ = factory->GetPrototype(method->output_type());
  if (r->request_prototype_ == nullptr || r->response_prototype_ == nullptr) {
    return InternalError(method->full_name() + ": message types are not linked in");
  }
  // Built before binding is moved into the route below, since the text comes from it.
  const std::string what = "route " + binding.http_method + " " + binding.pattern.text();

  std::vector<std::string> bound;  // field paths that the path and the body set
  for (const std::string& var : binding.pattern.VariableNames()) {
    auto path = SplitDots(var);
    TARNIX_RETURN_IF_ERROR(CheckPathField(in, path, what));
    r->path_fields_.push_back(std::move(path));
    r->path_vars_.push_back(var);
    bound.push_back(var);
  }
  if (!binding.body.empty() && binding.body != "*") {
    r->body_field_ = in->FindFieldByName(binding.body);
    if (r->body_field_ == nullptr || r->body_field_->is_repeated() ||
        r->body_field_->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
      return InvalidArgumentError(what + ": body \"" + binding.body + "\" must name a message field of " +
                                  in->full_name());
    }
    bound.push_back(binding.body);
  }
  // With a "*" body the whole message belongs to the body, so no filter is made and Bind ignores
  // the query string.
  if (binding.body != "*") {
    bool open_fields = false;
    for (int i = 0; i < in->field_count() && !open_fields; ++i) {
      const std::string& name = in->field(i)->name();
      bool covered = false;
      // Compares whole top-level names, so a nested path does not cover its parent. With the
      // fields id and backup, the variable "backup.name" and no body leave both open; the variable
      // "id" and the body "backup" leave none open, and the query is then ignored.
      for (const auto& b : bound) covered = covered || b == name;
      open_fields = !covered;
    }
    if (open_fields) r->query_filter_.emplace(bound);
  }
  r->binding_ = std::move(binding);
  // Looked up while target is still held, as it is moved into local_ afterwards. An empty invoker
  // is refused here, which lets Serve call it without a check.
  r->invoker_ = target->Find(r->full_method_);
  if (!r->invoker_) return InternalError(method->full_name() + " is not served by this process");
  r->local_ = std::move(target);
  return std::shared_ptr<const MethodRoute>(std::move(r));
}

grpc::Status MethodRoute::Bind(const HttpRequest& req, const PathParams& params, Message* request) const {
  if (binding_.body == "*") {
    TARNIX_RETURN_IF_ERROR(DecodeJsonBody(req.body(), request));
  } else if (body_field_ != nullptr) {
    TARNIX_RETURN_IF_ERROR(DecodeJsonBody(req.body(), request->GetReflection()->MutableMessage(request, body_field_)));
  }

  std::vector<std::string_view> components;
  for (size_t i = 0; i < path_fields_.size(); ++i) {
    const std::string& name = path_vars_[i];
    const std::string* value = nullptr;
    for (const auto& [k, v] : params) {
      if (k == name) value = &v;
    }
    if (value == nullptr) return InvalidArgumentError("missing parameter " + name);
    components.assign(path_fields_[i].begin(), path_fields_[i].end());
    // A path parameter replaces what the body set.
    Message* m = request;
    // Walks to the message that holds the last field, creating parents the body left out. The
    // lookups cannot miss, because Create checked the same path against the same type.
    for (size_t k = 0; k + 1 < path_fields_[i].size(); ++k) {
      m = m->GetReflection()->MutableMessage(m, m->GetDescriptor()->FindFieldByName(path_fields_[i][k]));
    }
    const FieldDescriptor* leaf = m->GetDescriptor()->FindFieldByName(path_fields_[i].back());
    m->GetReflection()->ClearField(m, leaf);
    grpc::Status st = PopulateFieldFromPath(request, components, {*value});
    if (!st.ok()) return InvalidArgumentError("type mismatch, parameter: " + name + ", error: " + st.error_message());
  }

  if (query_filter_.has_value()) {
    std::string_view target(req.target().data(), req.target().size());
    size_t q = target.find('?');
    if (q != std::string_view::npos) {
      QueryValues values;
      TARNIX_RETURN_IF_ERROR(ParseQuery(target.substr(q + 1), &values));
      TARNIX_RETURN_IF_ERROR(PopulateQueryParameters(request, values, *query_filter_));
    }
  }
  return grpc::Status::OK;
}

namespace {

void WriteResponseMessage(const Message& response, HttpResponse& res) {
  // Room for the size of the last body this thread wrote (bounded), so that a large answer is
  // written without growing the string step by step.
  thread_local size_t last_size = 256;
  std::string body;
  // The last size is held between 256 bytes and 1 MiB: after a body of 40 bytes 256 are reserved,
  // after one of 3 MiB only 1 MiB.
  body.reserve(std::clamp<size_t>(last_size, 256, size_t{1} << 20));
  AppendMessageJson(response, body);
  last_size = body.size();
  res.result(boost::beast::http::status::ok);
  res.set(boost::beast::http::field::content_type, "application/json");
  res.body() = std::move(body);
  // Must follow the body, since it sets the Content-Length from it.
  res.prepare_payload();
}

const grpc::Status& DeadlineExceeded() {
  // Built once on first use and never deleted, so the reference stays valid even while the process
  // shuts down.
  static const grpc::Status* status = new grpc::Status(DeadlineExceededError("Deadline Exceeded"));
  return *status;
}

}  // namespace

void MethodRoute::Serve(const contextutil::Context& serving, const HttpRequest& req, HttpResponse& res,
                        const PathParams& params, std::string_view peer) const {
  using Clock = contextutil::Context::Clock;
  // The request's time runs from its arrival at the server (now, when the serving side did not say).
  const Clock::time_point arrival = serving.arrival() != Clock::time_point() ? serving.arrival() : Clock::now();
  CallAnnotation annotation;
  grpc::Status st = AnnotateRequest(req, peer, arrival, &annotation);
  if (!st.ok()) {
    ServeMux::WriteError(st, res);
    return;
  }
  std::unique_ptr<Message> request(request_prototype_->New());
  st = Bind(req, params, request.get());
  if (!st.ok()) {
    ServeMux::WriteError(st, res);
    return;
  }

  // Checked after binding, so a malformed request still gets its code 3 when the target is closed.
  if (local_->closed()) {
    ServeMux::WriteError(CancelledError("grpc: the client connection is closing"), res);
    return;
  }
  std::string authorization;
  // Only the first "authorization" entry counts. Its value is moved out, as the metadata is not
  // read again.
  for (auto& [k, v] : annotation.metadata) {
    if (k == "authorization") {
      authorization = std::move(v);
      break;
    }
  }
  // The caller's deadline, cut to the serving side's limit of the request.
  const Clock::time_point deadline =
      std::min(annotation.deadline.value_or(Clock::time_point::max()), serving.deadline());
  // Shares the server's Cancellation when there is one, so a client that goes away also cancels
  // the context the method sees.
  std::shared_ptr<contextutil::Cancellation> cancellation =
      serving.cancellation() != nullptr ? serving.cancellation() : std::make_shared<contextutil::Cancellation>();
  const contextutil::Context ctx(std::move(authorization), deadline, std::move(cancellation), arrival,
                                 std::make_shared<contextutil::Holdings>());
  // The caller's own deadline passed while the request waited: nothing is called.
  if (ctx.Expired()) {
    ServeMux::WriteError(DeadlineExceeded(), res);
    return;
  }
  // A caller deadline shorter than the serving side's limit fires the request's cancellation too.
  contextutil::DeadlineTimer::Watch watch;
  // Without a caller deadline, or with one no earlier than the serving limit, no timer is armed
  // here. With a limit 30 s away and a caller deadline 5 s away, deadline is the latter and the
  // watch is armed for it. The watch is held until Serve returns.
  if (annotation.deadline.has_value() && *annotation.deadline < serving.deadline()) {
    watch = contextutil::DeadlineTimer::Get().Arm(deadline, ctx.cancellation());
  }
  // The response lives in an arena: the many small messages and fields of a large answer are
  // allocated from a few blocks and freed at once.
  google::protobuf::ArenaOptions arena_options;
  arena_options.start_block_size = 16 << 10;
  arena_options.max_block_size = 1 << 20;
  google::protobuf::Arena arena(arena_options);
  // Owned by the arena, so it must not be deleted, nor used after Serve returns.
  Message* response = response_prototype_->New(&arena);
  st = invoker_(ctx, *request, response);
  // A late result is discarded, success and error alike, so the caller gets code 4 whatever the
  // method returned.
  if (ctx.Expired()) st = DeadlineExceeded();
  if (!st.ok()) {
    ServeMux::WriteError(st, res);
    return;
  }
  WriteResponseMessage(*response, res);
}

grpc::Status RegisterServiceRoutes(ServeMux::Builder& mux, const google::protobuf::ServiceDescriptor* service,
                                   std::shared_ptr<const LocalTarget> target) {
  // Routes are collected first because Handle has no undo: an error in a later method returns
  // before mux is touched.
  std::vector<std::shared_ptr<const MethodRoute>> routes;
  for (int i = 0; i < service->method_count(); ++i) {
    const MethodDescriptor* method = service->method(i);
    TARNIX_ASSIGN_OR_RETURN(std::vector<HttpBinding> bindings, HttpBindingsOf(method));
    for (auto& b : bindings) {
      TARNIX_ASSIGN_OR_RETURN(std::shared_ptr<const MethodRoute> route,
                              MethodRoute::Create(method, std::move(b), target));
      routes.push_back(std::move(route));
    }
  }
  // Handle puts each route at the front, so the last one built is tried first. A method with the
  // main binding GET /v1/a and the additional binding GET /v1/b ends up with /v1/b ahead of /v1/a.
  for (auto& route : routes) {
    const HttpBinding& b = route->binding();
    // The lambda's copy of the pointer keeps the route, and through it the target, alive as long
    // as the mux holds the handler.
    mux.Handle(b.http_method, b.pattern,
               [route](const contextutil::Context& ctx, const HttpRequest& req, HttpResponse& res,
                       const PathParams& params, std::string_view peer) { route->Serve(ctx, req, res, params, peer); });
  }
  return grpc::Status::OK;
}

}  // namespace tarnix::gateway
