/*
 * Matches requests to handlers by HTTP method and path, and renders gRPC statuses as JSON errors.
 * The builder collects one route list per HTTP method and hands the lists to an immutable mux, so
 * matching needs no lock. ServeHTTP checks the body size, decodes the path, tries the lists and
 * then either runs one handler or writes a routing error. WriteError also serves the handlers' own
 * failures and decodes the status details from their serialized form.
 */
#include "pkg/gateway/serve_mux.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/wire_format_lite.h>

#include <memory>

#include "pkg/gateway/json_writer.h"
#include "pkg/gateway/metadata.h"
#include "pkg/gateway/query.h"
#include "pkg/util/statusor.h"

namespace tarnix::gateway {
namespace {

namespace http = boost::beast::http;
using google::protobuf::io::CodedInputStream;

// Appends the JSON form of the details of a serialized google.rpc.Status (field 3, repeated Any:
// type_url 1, value 2). Details whose type this process does not know are left out.
void AppendDetails(const std::string& serialized_status, std::string& out) {
  // The array is closed however the loop ends, so damaged bytes shorten the list but still give
  // valid JSON.
  out.push_back('[');
  bool first = true;
  CodedInputStream in(reinterpret_cast<const uint8_t*>(serialized_status.data()),
                      static_cast<int>(serialized_status.size()));
  while (uint32_t tag = in.ReadTag()) {
    // Anything but field 3 with wire type 2 (tag 26) is skipped; WriteError takes the code and
    // message from the grpc::Status itself.
    if (tag != ((3u << 3) | 2u)) {
      if (!google::protobuf::internal::WireFormatLite::SkipField(&in, tag)) break;
      continue;
    }
    std::string any;
    uint32_t len = 0;
    if (!in.ReadVarint32(&len) || !in.ReadString(&any, static_cast<int>(len))) break;
    std::string type_url, value;
    CodedInputStream a(reinterpret_cast<const uint8_t*>(any.data()), static_cast<int>(any.size()));
    bool ok = true;
    while (uint32_t t = a.ReadTag()) {
      uint32_t n = 0;
      if (t == ((1u << 3) | 2u)) {
        ok = a.ReadVarint32(&n) && a.ReadString(&type_url, static_cast<int>(n));
      } else if (t == ((2u << 3) | 2u)) {
        ok = a.ReadVarint32(&n) && a.ReadString(&value, static_cast<int>(n));
      } else {
        ok = google::protobuf::internal::WireFormatLite::SkipField(&a, t);
      }
      if (!ok) break;
    }
    // Only this detail is dropped: the outer stream has already moved past its bytes, so the next
    // one can still be read.
    if (!ok) continue;
    // The type name follows the last slash: "host/pkg.Type" gives "pkg.Type". Without a slash,
    // npos + 1 wraps to 0 and the whole text is taken as the name.
    const auto* type = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
        type_url.substr(type_url.rfind('/') + 1));
    const google::protobuf::Message* proto =
        type == nullptr ? nullptr : google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
    if (proto == nullptr) continue;
    std::unique_ptr<google::protobuf::Message> detail(proto->New());
    if (!detail->ParseFromString(value)) continue;
    std::string body;
    AppendMessageJson(*detail, body);
    if (!first) out.push_back(',');
    first = false;
    out.append("{\"@type\":");
    AppendJsonString(type_url, out);
    // Such a body need not be an object whose fields could be merged, so it goes whole under
    // "value".
    if (HasSpecialJsonForm(type)) {
      out.append(",\"value\":");
      out.append(body);
      out.push_back('}');
    } else if (body.size() > 2) {
      // The fields are spliced in after "@type": a body of {"a":1} adds ,"a":1} and its brace
      // closes the outer object. An empty {} has just two characters and takes the other branch,
      // which avoids a stray comma.
      out.push_back(',');
      out.append(body, 1, std::string::npos);  // the fields and the closing brace
    } else {
      out.push_back('}');
    }
  }
  out.push_back(']');
}

}  // namespace

void ServeMux::Builder::Handle(std::string_view method, PathTemplate pattern, Handler handler) {
  auto it = routes_.begin();
  for (; it != routes_.end(); ++it) {
    if (it->method == method) break;
  }
  if (it == routes_.end()) {
    routes_.push_back(MethodRoutes{std::string(method), {}});
    // push_back may have moved the vector's storage, so the iterator is taken afresh.
    it = routes_.end() - 1;
  }
  it->entries.insert(it->entries.begin(), Entry{std::move(pattern), std::move(handler)});
}

std::shared_ptr<const ServeMux> ServeMux::Builder::Build() && {
  return std::shared_ptr<const ServeMux>(new ServeMux(std::move(routes_)));
}

std::vector<std::string> ServeMux::Routes(std::string_view method) const {
  std::vector<std::string> out;
  for (const auto& m : routes_) {
    if (m.method != method) continue;
    for (const auto& e : m.entries) out.push_back(e.pattern.text());
  }
  return out;
}

void ServeMux::ServeHTTP(const contextutil::Context& ctx, const HttpRequest& req, HttpResponse& res,
                         std::string_view peer) const {
  if (req.body().size() > kMaxRequestBodyBytes) {
    WriteRequestBodyTooLarge(res);
    return;
  }
  std::string_view target(req.target().data(), req.target().size());
  std::string_view raw_path = target.substr(0, target.find('?'));
  std::string path;
  if (raw_path.empty() || raw_path.front() != '/' || !UnescapePath(raw_path, &path)) {
    WriteError(InvalidArgumentError("Bad Request"), 400, res);
    return;
  }
  // The segments are views, so path must stay alive and unchanged while they are matched.
  const std::vector<std::string_view> segments = SplitPath(path);
  std::string_view method(req.method_string().data(), req.method_string().size());

  PathParams params;
  for (const auto& m : routes_) {
    if (m.method != method) continue;
    for (const auto& e : m.entries) {
      if (e.pattern.Match(segments, &params)) {
        e.handler(ctx, req, res, params, peer);
        return;
      }
    }
  }
  // Reached only when the request's own method has no match. Methods are compared as plain text,
  // so a HEAD request for a path that has only a GET route ends here with 405.
  for (const auto& m : routes_) {
    if (m.method == method) continue;
    for (const auto& e : m.entries) {
      if (e.pattern.Match(segments, nullptr)) {
        WriteError(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "Method Not Allowed"), 405, res);
        return;
      }
    }
  }
  WriteError(NotFoundError("Not Found"), 404, res);
}

void ServeMux::WriteError(const grpc::Status& status, HttpResponse& res) {
  WriteError(status, HttpStatusFromCode(status.error_code()), res);
}

void ServeMux::WriteError(const grpc::Status& status, unsigned http_status, HttpResponse& res) {
  std::string body;
  body.reserve(64 + status.error_message().size());
  body.append("{\"code\":");
  body.append(std::to_string(static_cast<int>(status.error_code())));
  body.append(",\"message\":");
  AppendJsonString(status.error_message(), body);
  body.append(",\"details\":");
  // A status without details gives an empty array, as in {"code":5,"message":"Not
  // Found","details":[]}.
  AppendDetails(status.error_details(), body);
  body.push_back('}');
  res.result(http_status);
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(body);
  res.prepare_payload();
}

void ServeMux::WriteRequestBodyTooLarge(HttpResponse& res) {
  // The HTTP status is given outright because the usual mapping would turn code 8 into 429.
  WriteError(ResourceExhaustedError("request body larger than " + std::to_string(kMaxRequestBodyBytes) + " bytes"), 413,
             res);
}

}  // namespace tarnix::gateway
