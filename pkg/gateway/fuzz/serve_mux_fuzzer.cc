/*
 * Runs arbitrary bytes through the gateway and traps as soon as a result breaks a rule; an input
 * that breaks none returns 0. The HTTP entry cuts its input into request line, headers and body,
 * builds a request from them and serves it through one mux that is built on first use and kept for
 * later runs. The body check reads the same text with the gateway's decoder and with protobuf's
 * parser and puts the first difference into words, which its fuzz entry turns into a trap.
 */
#include "pkg/gateway/fuzz/serve_mux_fuzzer.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "pkg/gateway/json_reader.h"
#include "pkg/gateway/json_writer.h"
#include "pkg/gateway/registration.h"
#include "pkg/gateway/serve_mux.h"
#include "tarnix.io/api/velero/v1alpha1/backup.pb.h"
#include "testsupport/gateway/kinds_message.h"

namespace tarnix::gateway::fuzz {
namespace {

const ServeMux& Mux() {
  // Built once, on the first request, and never deleted, so no destructor runs at exit. The root
  // context is static too, because the routes registered with it serve later runs.
  static const std::shared_ptr<const ServeMux>* mux = [] {
    static contextutil::RootContext root;
    // The routes of the five services in this process, as the server registers them. Their target
    // is closed at once: requests are bound, then fail without a call.
    auto target = std::make_shared<LocalTarget>([](const std::string&) {
      // Reached only if a call gets past the cancelled root context, which is a failure in itself.
      // The return after the trap gives the lambda its grpc::Status result type.
      return Invoker([](const contextutil::Context&, const google::protobuf::Message&, google::protobuf::Message*) {
        __builtin_trap();
        return grpc::Status::OK;
      });
    });
    ServeMux::Builder routes;
    for (const char* service : {"Schedule", "Backup", "Restore", "BackupStorageLocation", "Kubernetes"}) {
      if (!RegisterServiceHandlerInProcess(std::string("tarnix.io.api.v1alpha1.") + service, root, routes, target)
               .ok()) {
        __builtin_trap();
      }
    }
    // Comes after registration and before the first request: a request that binds is then answered
    // with 499, which lies inside the status range the entry point accepts.
    root.Cancel();
    return new std::shared_ptr<const ServeMux>(std::move(routes).Build());
  }();
  return **mux;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool IsFieldValue(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// Cuts the first line off in and moves in past its newline: "GET /\nA: b" returns "GET /" and
// leaves "A: b". Without a newline the whole rest is the line and in becomes empty, which ends the
// caller's header loop.
std::string_view NextLine(std::string_view& in) {
  size_t nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  return line;
}

// The message's bytes, map entries in key order.
std::string DeterministicBytes(const google::protobuf::Message& msg) {
  std::string out;
  {
    google::protobuf::io::StringOutputStream stream(&out);
    // Both streams must end before out is returned: the coded stream writes through a buffer and
    // trims the string to its real length when it is destroyed.
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    msg.SerializePartialToCodedStream(&coded);
  }
  return out;
}

// FirstJsonValueLength as a plain scan, byte by byte.
size_t PlainFirstValueLength(std::string_view text) {
  // Leading blanks count towards the length: " [1] x" gives 4. Blank text gives 0, and an
  // unfinished string or bracket gives npos.
  size_t i = 0;
  while (i < text.size() && std::string_view(" \t\n\r").find(text[i]) != std::string_view::npos) ++i;
  if (i == text.size()) return 0;
  if (text[i] != '{' && text[i] != '[' && text[i] != '"') {
    const size_t start = i;
    while (i < text.size() && std::string_view(" \t\n\r,]}[{\":").find(text[i]) == std::string_view::npos) ++i;
    // A stray delimiter such as "," gives 1, not 0, since 0 stands for blank text.
    return i == start ? i + 1 : i;
  }
  std::string open;  // the closing brackets expected, innermost last
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        // Skips the escaped character, so \" does not end the string. A backslash at the very end
        // carries i beyond size(), hence the >= test below.
        if (text[i] == '\\') ++i;
      }
      if (i >= text.size()) return std::string_view::npos;
      if (open.empty()) return i + 1;
    } else if (c == '{' || c == '[') {
      if (open.size() == 256) return i + 1;
      open.push_back(c == '{' ? '}' : ']');
    } else if (c == '}' || c == ']') {
      // open is never empty here: the first bracket was pushed, and the scan returns as soon as
      // the last one closes. A wrong bracket ends the value, so "[}" gives 2.
      if (open.back() != c) return i + 1;
      open.pop_back();
      if (open.empty()) return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::string JsonBodyDisagreement(std::string_view body) {
  if (FirstJsonValueLength(body) != PlainFirstValueLength(body)) {
    return "the first value ends at " + std::to_string(FirstJsonValueLength(body)) + ", a plain scan says " +
           std::to_string(PlainFirstValueLength(body));
  }
  for (const google::protobuf::Message* prototype :
       {static_cast<const google::protobuf::Message*>(
            &::tarnix::io::api::velero::v1alpha1::CreateBackupRequest::default_instance()),
        &testsupport::gateway::KindsPrototype()}) {
    const std::string type = prototype->GetDescriptor()->full_name();
    std::unique_ptr<google::protobuf::Message> ours(prototype->New());
    grpc::Status status = DecodeJsonBody(body, ours.get());
    if (!status.ok()) {
      if (status.error_code() != grpc::StatusCode::INVALID_ARGUMENT || status.error_message().empty()) {
        return type + ": refused with code " + std::to_string(status.error_code()) + " \"" + status.error_message() +
               "\"";
      }
      continue;
    }
    const size_t length = FirstJsonValueLength(body);
    if (length == 0) continue;  // nothing to read: the message stays as it was
    std::unique_ptr<google::protobuf::Message> theirs(prototype->New());
    google::protobuf::util::JsonParseOptions options;
    // The gateway's decoder skips unknown keys, so protobuf's parser must too, or such bodies
    // would count as a difference.
    options.ignore_unknown_fields = true;
    auto parsed = google::protobuf::util::JsonStringToMessage(google::protobuf::StringPiece(body.data(), length),
                                                              theirs.get(), options);
    if (!parsed.ok()) return type + ": accepted, but protobuf's parser refuses it: " + std::string(parsed.message());
    if (DeterministicBytes(*ours) != DeterministicBytes(*theirs)) {
      return type + ": read as " + ours->ShortDebugString() + ", protobuf's parser reads " + theirs->ShortDebugString();
    }
  }
  return "";
}

int FuzzJsonBody(const uint8_t* data, size_t size) {
  if (!JsonBodyDisagreement(std::string_view(reinterpret_cast<const char*>(data), size)).empty()) __builtin_trap();
  return 0;
}

int FuzzJsonWriter(const uint8_t* data, size_t size) {
  ::tarnix::io::api::velero::v1alpha1::ListBackupsResponse list;
  if (!list.ParsePartialFromArray(data, static_cast<int>(size))) return 0;
  std::string json = MessageToJson(list);
  if (!nlohmann::json::accept(json)) __builtin_trap();
  return 0;
}

}  // namespace tarnix::gateway::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnix::gateway;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view request_line = fuzz::NextLine(in);
  size_t space = request_line.find(' ');
  std::string_view method = request_line.substr(0, space);
  std::string_view target = space == std::string_view::npos ? std::string_view("/") : request_line.substr(space + 1);
  // A malformed method or target is replaced, not rejected, so the headers and body of that input
  // are still exercised.
  if (!fuzz::IsToken(method)) method = "GET";
  if (target.empty() || !fuzz::IsFieldValue(target) || target.find(' ') != std::string_view::npos) target = "/";

  HttpRequest req;
  req.method_string(boost::beast::string_view(method.data(), method.size()));
  req.target(boost::beast::string_view(target.data(), target.size()));
  req.version(11);
  while (!in.empty()) {
    std::string_view line = fuzz::NextLine(in);
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    if (!fuzz::IsToken(name) || !fuzz::IsFieldValue(value)) continue;
    req.insert(boost::beast::string_view(name.data(), name.size()),
               boost::beast::string_view(value.data(), value.size()));
  }
  req.body().assign(in.data(), in.size());
  // Needs the final body: it sets the length headers from it, in place of a Content-Length that
  // came with the input.
  req.prepare_payload();

  HttpResponse res;
  fuzz::Mux().ServeHTTP(tarnix::contextutil::Context(), req, res, "192.0.2.1:40000");
  const unsigned status = res.result_int();
  if (status < 200 || status > 599) __builtin_trap();
  if (!nlohmann::json::accept(res.body())) __builtin_trap();
  return 0;
}
