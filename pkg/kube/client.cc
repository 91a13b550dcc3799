#include "pkg/kube/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "pkg/kube/rate_limiter.h"
#include "pkg/log/log.h"
#include "pkg/util/helper/json_error.h"
#include "pkg/util/net/allocation_scope.h"

namespace tarnix::kube {
namespace {

using nlohmann::json;

using util::helper::JsonErrorText;
using util::net::GlobalInit;

// "Get", "Post": the method as Go's HTTP client names it in its errors.
std::string MethodWord(const std::string& method) {
  std::string out = method;
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// Checks one path segment that the caller names (a name, a namespace, a resource).
grpc::Status CheckSegment(const char* what, const std::string& value) {
  std::string why;
  if (value == ".")
    why = "may not be '.'";
  else if (value == "..")
    why = "may not be '..'";
  else if (value.find('/') != std::string::npos)
    why = "may not contain '/'";
  else if (value.find('%') != std::string::npos)
    why = "may not contain '%'";
  if (why.empty()) return grpc::Status::OK;
  return InvalidArgumentError(std::string("invalid ") + what + " \"" + value + "\": [" + why + "]");
}

// The error of a non-2xx answer: the Kubernetes Status in the body, or a text for the HTTP code.
grpc::Status ErrorFromResponse(long code, const std::string& body) {
  json status = json::parse(body, nullptr, false);
  if (status.is_object() && status.value("kind", "") == "Status" && status.contains("message")) {
    std::string message = status["message"].is_string() ? status["message"].get<std::string>() : "";
    std::string reason = status.value("reason", "");
    int http = status.contains("code") && status["code"].is_number_integer() ? status["code"].get<int>()
                                                                             : static_cast<int>(code);
    return ApiError(reason, http, message);
  }
  switch (code) {
    case 400: return ApiError("BadRequest", 400, "the server rejected our request for an unknown reason");
    case 401: return ApiError("Unauthorized", 401, "Unauthorized");
    case 403: return ApiError("Forbidden", 403, "forbidden");
    case 404: return ApiError("NotFound", 404, "the server could not find the requested resource");
    case 409: return ApiError("Conflict", 409, "the server reported a conflict");
    case 429:
      return ApiError("TooManyRequests", 429,
                      "the server has received too many requests and has asked us to try again later");
    case 500:
      return ApiError(
          "InternalError", 500,
          "an error on the server (\"" + body.substr(0, 256) + "\") has prevented the request from succeeding");
    case 503: return ApiError("ServiceUnavailable", 503, "the server is currently unable to handle the request");
    case 504:
      return ApiError(
          "Timeout", 504,
          "the server was unable to return a response in the time allotted, but may still be processing the request");
    default:
      return ApiError(
          "", static_cast<int>(code),
          "an error on the server (\"" + body.substr(0, 256) + "\") has prevented the request from succeeding");
  }
}

}  // namespace

struct Client::Impl {
  explicit Impl(std::size_t max_idle) : connections(max_idle) {}
  std::unique_ptr<RateLimiter> limiter;  // null: no limit
  util::net::ConnectionPool connections;
};

Client::Client(const Config& config) : config_(config), impl_(std::make_unique<Impl>(config.max_idle_connections)) {
  double qps = config.qps;
  int burst = config.burst;
  if (qps == 0) {
    qps = 5;
    if (burst == 0) burst = 10;
  }
  if (qps > 0) impl_->limiter = std::make_unique<RateLimiter>(qps, burst);
}

Client::~Client() = default;

std::string EscapePathSegment(std::string_view segment) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (char ch : segment) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

StatusOr<std::string> ResourcePath(const GroupVersionResource& gvr, const std::string& ns, const std::string& name) {
  TARNIX_RETURN_IF_ERROR(CheckSegment("group", gvr.group));
  TARNIX_RETURN_IF_ERROR(CheckSegment("version", gvr.version));
  TARNIX_RETURN_IF_ERROR(CheckSegment("resource", gvr.resource));
  TARNIX_RETURN_IF_ERROR(CheckSegment("namespace", ns));
  TARNIX_RETURN_IF_ERROR(CheckSegment("resource name", name));
  if (gvr.version.empty()) return InvalidArgumentError("version may not be empty");
  if (gvr.resource.empty()) return InvalidArgumentError("resource may not be empty");
  std::string path = gvr.group.empty() ? "/api/" + EscapePathSegment(gvr.version)
                                       : "/apis/" + EscapePathSegment(gvr.group) + "/" + EscapePathSegment(gvr.version);
  if (!ns.empty()) path += "/namespaces/" + EscapePathSegment(ns);
  path += "/" + EscapePathSegment(gvr.resource);
  if (!name.empty()) path += "/" + EscapePathSegment(name);
  return path;
}

namespace {

// Builds a JSON tree from parse events as nlohmann-json's own parse does (a repeated key keeps its
// last value).
class TreeBuilder {
 public:
  bool active() const { return !open_.empty(); }
  // Starts a tree whose root is a container of `type`.
  void Start(json::value_t type) {
    root_ = json(type);
    open_.assign(1, &root_);
  }
  void Key(std::string& key) { slot_ = &(*open_.back())[std::move(key)]; }
  void Scalar(json&& value) { *Place() = std::move(value); }
  void Open(json::value_t type) {
    json* container = Place();
    *container = json(type);
    open_.push_back(container);
  }
  // Closes the innermost open container; true when that was the root.
  bool Close() {
    open_.pop_back();
    return open_.empty();
  }
  json Take() { return std::move(root_); }

 private:
  // Where the next value of the innermost container goes.
  json* Place() {
    json& container = *open_.back();
    if (container.is_array()) return &container.emplace_back();
    return slot_;
  }

  json root_;
  std::vector<json*> open_;  // the open containers, innermost last
  json* slot_ = nullptr;     // the member the last key named
};

// nlohmann-json's parse events (its SAX interface), told to Reader as a scalar, a container opened
// or closed, or a key (Reader's OnScalar, OnOpen, OnClose, OnKey, each true to go on). Every event
// that allocates first looks whether the allocation scope the parse runs in is exhausted: the parse
// then stops.
template <typename Reader>
class ParseEvents {
 public:
  bool null() { return Scalar(json(nullptr)); }
  bool boolean(bool value) { return Scalar(json(value)); }
  bool number_integer(json::number_integer_t value) { return Scalar(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return Scalar(json(value)); }
  bool number_float(json::number_float_t value, const std::string&) { return Scalar(json(value)); }
  bool string(std::string& value) { return Scalar(json(std::move(value))); }
  bool binary(json::binary_t&) { return true; }  // JSON text has none
  bool start_object(std::size_t) { return Open(json::value_t::object); }
  bool start_array(std::size_t) { return Open(json::value_t::array); }
  bool end_object() { return reader().OnClose(); }
  bool end_array() { return reader().OnClose(); }
  bool key(std::string& key) { return !util::net::AllocationScope::Exhausted() && reader().OnKey(key); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  Reader& reader() { return static_cast<Reader&>(*this); }
  bool Scalar(json&& value) { return !util::net::AllocationScope::Exhausted() && reader().OnScalar(std::move(value)); }
  bool Open(json::value_t type) { return !util::net::AllocationScope::Exhausted() && reader().OnOpen(type); }
};

// A whole answer into one tree, as nlohmann::json::parse makes it.
class TreeReader : public ParseEvents<TreeReader> {
 public:
  json Take() { return std::move(root_); }

  bool OnKey(std::string& key) {
    builder_.Key(key);
    return true;
  }
  bool OnScalar(json&& value) {
    if (builder_.active()) {
      builder_.Scalar(std::move(value));
    } else {
      root_ = std::move(value);
    }
    return true;
  }
  bool OnOpen(json::value_t type) {
    if (builder_.active()) {
      builder_.Open(type);
    } else {
      builder_.Start(type);
    }
    return true;
  }
  bool OnClose() {
    if (builder_.Close()) root_ = builder_.Take();
    return true;
  }

 private:
  TreeBuilder builder_;
  json root_;
};

// A list answer: each element of the top-level "items" array is built alone and handed to the
// visitor; "apiVersion", "kind" and "metadata" (and "items" when it is not an array) are kept; every
// other member is checked by the parse and passed over. A top-level value that is not an object is
// kept whole.
class ListReader : public ParseEvents<ListReader> {
 public:
  explicit ListReader(const ListItemVisitor& on_item) : on_item_(on_item) {}

  // The visitor's error when it ended the read.
  const grpc::Status& failure() const { return failure_; }
  json TakeRest() { return std::move(rest_); }

  bool OnKey(std::string& key) {
    if (skipping_ > 0) return true;
    if (builder_.active()) {
      builder_.Key(key);
      return true;
    }
    member_ = key == "items"                                            ? Member::kItems
              : key == "apiVersion" || key == "kind" || key == "metadata" ? Member::kKept
                                                                          : Member::kPassedOver;
    member_key_ = std::move(key);
    return true;
  }

  bool OnScalar(json&& value) {
    if (skipping_ > 0) return true;
    if (builder_.active()) {
      builder_.Scalar(std::move(value));
      return true;
    }
    return Deliver(std::move(value));
  }

  bool OnOpen(json::value_t type) {
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    if (builder_.active()) {
      builder_.Open(type);
      return true;
    }
    if (level_ == Level::kDocument && type == json::value_t::object) {
      level_ = Level::kListObject;
      rest_ = json::object();
    } else if (level_ == Level::kListObject && member_ == Member::kItems && type == json::value_t::array) {
      level_ = Level::kItems;
    } else if (level_ == Level::kListObject && member_ == Member::kPassedOver) {
      skipping_ = 1;
    } else {
      builder_.Start(type);
    }
    return true;
  }

  bool OnClose() {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    if (builder_.active()) return !builder_.Close() || Deliver(builder_.Take());
    // The items array, or the list object itself, ends.
    level_ = level_ == Level::kItems ? Level::kListObject : Level::kDocument;
    return true;
  }

 private:
  // Where a value that starts outside any tree being built belongs.
  enum class Level { kDocument, kListObject, kItems };
  enum class Member { kKept, kItems, kPassedOver };

  // A whole value that starts and ends outside any other tree being built.
  bool Deliver(json&& value) {
    switch (level_) {
      case Level::kDocument: rest_ = std::move(value); return true;
      case Level::kListObject:
        if (member_ != Member::kPassedOver) rest_[member_key_] = std::move(value);
        return true;
      case Level::kItems: {
        json item = std::move(value);
        failure_ = on_item_(item, index_++, rest_);
        return failure_.ok() && !util::net::AllocationScope::Exhausted();
      }
    }
    return true;
  }

  const ListItemVisitor& on_item_;
  Level level_ = Level::kDocument;
  Member member_ = Member::kPassedOver;
  std::string member_key_;
  int skipping_ = 0;  // depth within a member passed over
  TreeBuilder builder_;
  json rest_;
  std::size_t index_ = 0;
  grpc::Status failure_;
};

}  // namespace

std::string Client::Describe(const std::string& method, const std::string& path_and_query) const {
  return MethodWord(method) + " \"" + URLFor(path_and_query) + "\": ";
}

StatusOr<util::net::Response> Client::Read(const contextutil::Context& ctx, const std::string& method,
                                           const std::string& path_and_query, const std::string* body) const {
  if (impl_->limiter) {
    // A request the limit lets through too late for its caller is not sent.
    grpc::Status admitted = impl_->limiter->Wait(ctx);
    if (!admitted.ok()) return WrapError(admitted, MethodWord(method) + " \"" + URLFor(path_and_query) + "\"");
  }
  util::net::Request request;
  request.method = method;
  request.url = URLFor(path_and_query);
  request.headers.push_back("Accept: application/json");
  if (body != nullptr) request.headers.push_back("Content-Type: application/json");
  request.body = body;
  request.verify_tls = !config_.insecure;
  util::net::Response response = util::net::Perform(&impl_->connections, request, ctx, config_.limits);
  if (grpc::Status failed = response.TransportStatus(Describe(method, path_and_query)); !failed.ok()) return failed;
  if (response.status < 200 || response.status > 299) return ErrorFromResponse(response.status, response.body);
  return response;
}

grpc::Status Client::Parse(const contextutil::Context& ctx, const std::string& what,
                           const std::function<grpc::Status()>& parse) const {
  // Made before the scope, so that the charge's own block is not charged to itself.
  auto charge = std::make_shared<util::net::AnswerBudget::Charge>(util::net::AccountOf(config_.limits));
  grpc::Status status = util::net::RunCharged(*charge, what, parse);
  if (charge->held() > 0) ctx.KeepUntilDone(std::move(charge));
  return status;
}

StatusOr<json> Client::Do(const contextutil::Context& ctx, const std::string& method, const std::string& path_and_query,
                          const std::string* body) const {
  TARNIX_ASSIGN_OR_RETURN(auto answer, Read(ctx, method, path_and_query, body));
  StatusOr<json> out = UnknownError("");
  TARNIX_RETURN_IF_ERROR(Parse(ctx, Describe(method, path_and_query), [&] {
    out = ParseAnswer(method, path_and_query, answer.body);
    return grpc::Status::OK;
  }));
  return out;
}

StatusOr<json> Client::ParseAnswer(const std::string& method, const std::string& path_and_query,
                                   const std::string& text) const {
  TreeReader reader;
  if (!json::sax_parse(text, &reader)) {
    return UnknownError("invalid JSON in the answer to " + MethodWord(method) + " \"" + URLFor(path_and_query) + "\"");
  }
  return reader.Take();
}

std::size_t Client::IdleConnections() const { return impl_->connections.idle(); }

StatusOr<std::shared_ptr<const Client>> Client::Create(const Config& config, const contextutil::Context& ctx) {
  std::shared_ptr<Client> client(new Client(config));
  Discovery discovery;
  std::string document;  // the discovery document being read, for the error text
  auto read_resources = [&](const std::string& group, const std::string& version,
                            const std::string& path) -> grpc::Status {
    document = path;
    TARNIX_ASSIGN_OR_RETURN(auto list, client->Do(ctx, "GET", path));
    APIGroupVersion gv{group, version, {}};
    if (auto it = list.find("resources"); it != list.end() && it->is_array()) {
      for (const auto& r : *it) {
        if (!r.is_object()) continue;
        std::string name = r.value("name", "");
        if (name.empty() || name.find('/') != std::string::npos) continue;  // sub-resources
        gv.resources.push_back({name, r.value("namespaced", false), r.value("kind", "")});
      }
    }
    discovery.group_versions.push_back(std::move(gv));
    return grpc::Status::OK;
  };
  try {
    document = "/api";
    TARNIX_ASSIGN_OR_RETURN(auto core, client->Do(ctx, "GET", "/api"));
    if (auto it = core.find("versions"); it != core.end() && it->is_array()) {
      for (const auto& v : *it) {
        if (!v.is_string()) continue;
        std::string version = v.get<std::string>();
        TARNIX_RETURN_IF_ERROR(read_resources("", version, "/api/" + EscapePathSegment(version)));
      }
    }
    document = "/apis";
    TARNIX_ASSIGN_OR_RETURN(auto groups, client->Do(ctx, "GET", "/apis"));
    if (auto it = groups.find("groups"); it != groups.end() && it->is_array()) {
      for (const auto& g : *it) {
        if (!g.is_object()) continue;
        std::string name = g.value("name", "");
        std::string version;
        if (auto pv = g.find("preferredVersion"); pv != g.end() && pv->is_object()) version = pv->value("version", "");
        if (version.empty()) {
          if (auto vs = g.find("versions"); vs != g.end() && vs->is_array() && !vs->empty() && (*vs)[0].is_object()) {
            version = (*vs)[0].value("version", "");
          }
        }
        if (name.empty() || version.empty()) continue;
        // A group whose resources cannot be read (an aggregated API that is down) is left out, as
        // the API discovery of Kubernetes clients does.
        grpc::Status st =
            read_resources(name, version, "/apis/" + EscapePathSegment(name) + "/" + EscapePathSegment(version));
        if (!st.ok()) TLOG_V(2) << "discovery of " << name << "/" << version << " failed: " << st.error_message();
        document = "/apis";
      }
    }
  } catch (const json::exception& e) {
    return UnknownError("invalid API discovery document from Get \"" + client->URLFor(document) +
                        "\": " + JsonErrorText(e));
  }
  client->discovery_ = std::move(discovery);
  return std::shared_ptr<const Client>(std::move(client));
}

namespace {

// The tree decoding of a typed answer. Its errors name the object and the request:
// `cannot read the Deployment "velero/velero" from Get "<URL>": spec: replicas: type must be number,
// but is string` (the JSON library's own tag left out).
template <typename T>
StatusOr<T> Decode(StatusOr<json> answer, const std::string& object, const std::string& url) {
  if (!answer.ok()) return answer.status();
  std::string why;
  try {
    return answer->get<T>();
  } catch (const json::exception& e) {
    why = JsonErrorText(e);
  } catch (const std::exception& e) {  // secret data that is not Base64
    why = e.what();
  }
  return UnknownError("cannot read the " + object + " from Get \"" + url + "\": " + why);
}

// A typed GET of the `kind` object: the answer read straight into the record, or, when the fast
// reader leaves it, parsed and decoded through the JSON tree (which gives the errors).
template <typename T>
StatusOr<T> GetTyped(const contextutil::Context& ctx, const Client& client, const char* kind,
                     const GroupVersionResource& gvr, const std::string& ns, const std::string& name) {
  if (name.empty()) return InvalidArgumentError("resource name may not be empty");
  TARNIX_ASSIGN_OR_RETURN(auto path, ResourcePath(gvr, ns, name));
  TARNIX_ASSIGN_OR_RETURN(auto answer, client.Read(ctx, "GET", path));
  StatusOr<T> out = UnknownError("");
  TARNIX_RETURN_IF_ERROR(client.Parse(ctx, client.Describe("GET", path), [&] {
    T record;
    if (ReadObjectFast(answer.body, record)) {
      out = std::move(record);
    } else if (!util::net::AllocationScope::Exhausted()) {  // else the parse ends as code 8
      const std::string object = std::string(kind) + " \"" + (ns.empty() ? name : ns + "/" + name) + "\"";
      out = Decode<T>(client.ParseAnswer("GET", path, answer.body), object, client.URLFor(path));
    }
    return grpc::Status::OK;
  }));
  return out;
}

}  // namespace

StatusOr<Namespace> Client::GetNamespace(const contextutil::Context& ctx, const std::string& name) const {
  return GetTyped<Namespace>(ctx, *this, "Namespace", {"", "v1", "namespaces"}, "", name);
}

StatusOr<Deployment> Client::GetDeployment(const contextutil::Context& ctx, const std::string& ns,
                                           const std::string& name) const {
  return GetTyped<Deployment>(ctx, *this, "Deployment", {"apps", "v1", "deployments"}, ns, name);
}

StatusOr<DaemonSet> Client::GetDaemonSet(const contextutil::Context& ctx, const std::string& ns,
                                         const std::string& name) const {
  return GetTyped<DaemonSet>(ctx, *this, "DaemonSet", {"apps", "v1", "daemonsets"}, ns, name);
}

StatusOr<Secret> Client::GetSecret(const contextutil::Context& ctx, const std::string& ns,
                                   const std::string& name) const {
  return GetTyped<Secret>(ctx, *this, "Secret", {"", "v1", "secrets"}, ns, name);
}

StatusOr<json> ResourceClient::Get(const contextutil::Context& ctx, const std::string& name) const {
  if (name.empty()) return InvalidArgumentError("resource name may not be empty");
  TARNIX_ASSIGN_OR_RETURN(auto path, ResourcePath(gvr_, namespace_, name));
  return client_->Do(ctx, "GET", path);
}

StatusOr<std::string> ResourceClient::ListPath(const ListOptions& options) const {
  TARNIX_ASSIGN_OR_RETURN(auto path, ResourcePath(gvr_, namespace_, ""));
  std::string query;
  auto add = [&query](const char* key, const std::string& value) {
    char* escaped = curl_easy_escape(nullptr, value.data(), static_cast<int>(value.size()));
    query += query.empty() ? "?" : "&";
    query += key;
    query += "=";
    query += escaped != nullptr ? escaped : "";
    curl_free(escaped);
  };
  GlobalInit();
  if (!options.labelSelector.empty()) add("labelSelector", options.labelSelector);
  if (!options.fieldSelector.empty()) add("fieldSelector", options.fieldSelector);
  if (options.limit > 0) add("limit", std::to_string(options.limit));
  if (!options.continue_.empty()) add("continue", options.continue_);
  return path + query;
}

StatusOr<json> ResourceClient::List(const contextutil::Context& ctx, const ListOptions& options) const {
  TARNIX_ASSIGN_OR_RETURN(auto path, ListPath(options));
  return client_->Do(ctx, "GET", path);
}

StatusOr<json> ResourceClient::ListEach(const contextutil::Context& ctx, const ListOptions& options,
                                        const ListItemVisitor& on_item) const {
  TARNIX_ASSIGN_OR_RETURN(auto path, ListPath(options));
  TARNIX_ASSIGN_OR_RETURN(auto answer, client_->Read(ctx, "GET", path));
  StatusOr<json> out = UnknownError("");
  TARNIX_RETURN_IF_ERROR(client_->Parse(ctx, client_->Describe("GET", path), [&] {
    ListReader reader(on_item);
    if (!json::sax_parse(answer.body, &reader)) {
      if (!reader.failure().ok()) return reader.failure();
      return UnknownError("invalid JSON in the answer to Get \"" + client_->URLFor(path) + "\"");
    }
    out = reader.TakeRest();
    return grpc::Status::OK;
  }));
  return out;
}

StatusOr<json> ResourceClient::Create(const contextutil::Context& ctx, const json& object) const {
  TARNIX_ASSIGN_OR_RETURN(auto path, ResourcePath(gvr_, namespace_, ""));
  std::string body = object.dump();
  return client_->Do(ctx, "POST", path, &body);
}

std::optional<int64_t> RemainingItemCount(const json& list) {
  auto meta = list.find("metadata");
  if (meta == list.end() || !meta->is_object()) return std::nullopt;
  auto it = meta->find("remainingItemCount");
  if (it == meta->end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

}  // namespace tarnix::kube
