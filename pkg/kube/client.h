// Client: our thin client of one Kubernetes API (a member cluster through the vorlan ingress, or the
// ingress's all-clusters view), over plain HTTP(S) with libcurl.
//
// It offers typed reads of namespaces, deployments, daemon sets and secrets, dynamic get/list/create
// of any resource by group, version and resource on unstructured JSON objects, and the API discovery
// read when the client is built. Requests carry no credentials; server-certificate verification is
// off; redirects are not followed; only http and https are spoken. Every request first takes a token
// from the client's rate limiter (QPS and burst of the Config; rate_limiter.h), within its Context: a
// request whose token is not due before its deadline fails at once with code 4 and is not sent; one
// cancelled while it waits for its token fails with code 1 (code 4 when its deadline passed).
//
// Time limits and cancellation: every request has the connect and total limits of the Config, the
// total cut to what is left of the request's deadline; the request's cancellation ends it at once.
// A request that runs out of time fails with code 4 (DEADLINE_EXCEEDED), one cancelled with code 1,
// both naming the URL (which names the cluster). The calls without a Context run outside any request
// (still within the Config's limits).
//
// Connections: the client keeps up to Config::max_idle_connections idle connections for reuse, so a
// steady load with fewer requests at once than that opens no new connections.
//
// Names, namespaces and resources are each sent as one path segment; one that is empty where a name
// is needed, ".", "..", or that holds "/" or "%" is refused with code 3 before any request.
//
// Answer size: an answer's body may hold at most Config::limits.max_answer_bytes (util::net::Limits);
// a larger one fails the request with code 8 (RESOURCE_EXHAUSTED), `Get "<URL>": the answer is larger
// than N bytes`, and is never read whole.
//
// Answer memory: an answer's body, and then everything its parse allocates (the JSON tree, the
// records, and what a list's item visitor builds), are charged to the answer budget's account of
// Config::limits.account (the cluster's: util::net::AnswerBudget). The body's charge ends with the
// body; the parse's is kept by the request of ctx until it ends (Context::KeepUntilDone; a context
// outside any request gives it back when the call returns). Past the account's part or the budget
// the request fails with code 8, `Get "<URL>": <AnswerBudget::Charge::RefusalText>`, and what the
// answer held goes back. Lists read item by item (ResourceClient::ListEach) never stand as one tree.
//
// Errors: see errors.h (code 2 with the Kubernetes Status message; IsNotFound tells absence apart).
// An answer that is not of the expected shape fails with code 2 naming the object and the request,
// e.g. `cannot read the Deployment "velero/velero" from Get "<URL>": spec: replicas: type must be
// number, but is string`.
//
// Thread safety: a Client is immutable after Create apart from its internally locked rate limiter;
// share it freely (std::shared_ptr<const Client>) between threads.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/kube/errors.h"
#include "pkg/kube/types.h"
#include "pkg/util/contextutil/context.h"
#include "pkg/util/net/http.h"
#include "pkg/util/statusor.h"

namespace tarnix::kube {

// REST client configuration.
struct Config {
  // Base URL every request path is appended to, e.g.
  // "http://ingress:80/apis/scrivo.vorlan.io/v1alpha1/clusters/c1" (no trailing "/").
  std::string host;
  // Requests per second and burst of the rate limiter. QPS above 0 limits; 0 takes the defaults
  // (5 per second, burst 10); below 0 means no limit.
  float qps = 0;
  int burst = 0;
  // Server-certificate verification switched off (for https hosts).
  bool insecure = true;
  // Connect and total limit of each request, and the most bytes of an answer.
  util::net::Limits limits{std::chrono::seconds(5), std::chrono::seconds(30)};
  // Idle connections kept for reuse (at least as many as requests run at once).
  std::size_t max_idle_connections = 256;
};

struct GroupVersionResource {
  std::string group;  // "" for the core group
  std::string version;
  std::string resource;
};

// Query parameters of a list call; empty / 0 fields are not sent.
struct ListOptions {
  std::string labelSelector;
  std::string fieldSelector;
  int64_t limit = 0;
  std::string continue_;  // query parameter "continue"
};

// API discovery of one cluster, read when the Client is built.
struct APIResource {
  std::string name;
  bool namespaced = false;
  std::string kind;
};
struct APIGroupVersion {
  std::string group;  // "" for the core group
  std::string version;
  std::vector<APIResource> resources;
};
struct Discovery {
  // The core group's versions first, then every group's preferred version, in the API's order.
  std::vector<APIGroupVersion> group_versions;
};

class Client;

// What a list read item by item hands over: each element of the answer's "items" array in order,
// as the JSON tree of that element alone (which the visitor may take), its index, and the list's
// other members read so far (its "kind" comes before its items in what Kubernetes sends). The
// visitor runs on the reading thread while the answer is parsed, and all it allocates is charged
// with the parse (see the top of this file): it must make no calls of its own. An error it returns
// ends the read and is the read's error.
using ListItemVisitor =
    std::function<grpc::Status(nlohmann::json& item, std::size_t index, const nlohmann::json& list)>;

// The dynamic client of one resource, cluster-wide or (after Namespace) in one namespace. A cheap
// value; it refers to its Client, which must outlive it.
class ResourceClient {
 public:
  ResourceClient(const Client* client, GroupVersionResource gvr, std::string ns = "")
      : client_(client), gvr_(std::move(gvr)), namespace_(std::move(ns)) {}

  // The same resource in a namespace ("" for cluster-wide).
  ResourceClient Namespace(std::string ns) const { return ResourceClient(client_, gvr_, std::move(ns)); }

  // GET of one object.
  StatusOr<nlohmann::json> Get(const contextutil::Context& ctx, const std::string& name) const;
  // GET of the list; the answer's metadata holds "continue" and "remainingItemCount" when the server
  // sends them.
  StatusOr<nlohmann::json> List(const contextutil::Context& ctx, const ListOptions& options) const;
  // GET of the list, read item by item: `on_item` gets each element of its "items" array (see
  // ListItemVisitor); the answer's JSON is checked whole as the tree parse would check it (code 2
  // "invalid JSON in the answer to ..." otherwise). Gives the answer without its items: a top-level
  // object's "apiVersion", "kind" and "metadata", and "items" when that is not an array (its other
  // members are checked and passed over); a top-level value that is not an object whole.
  StatusOr<nlohmann::json> ListEach(const contextutil::Context& ctx, const ListOptions& options,
                                    const ListItemVisitor& on_item) const;
  // POST of a new object; gives the object as the server stored it.
  StatusOr<nlohmann::json> Create(const contextutil::Context& ctx, const nlohmann::json& object) const;

  const GroupVersionResource& gvr() const { return gvr_; }
  const std::string& namespace_name() const { return namespace_; }

 private:
  // The list's path with the options' query.
  StatusOr<std::string> ListPath(const ListOptions& options) const;

  const Client* client_;
  GroupVersionResource gvr_;
  std::string namespace_;
};

// "remainingItemCount" of an unstructured list's metadata, when present and an integer.
std::optional<int64_t> RemainingItemCount(const nlohmann::json& list);

class Client {
 public:
  // Builds a client and reads the API discovery (GET /api, /apis and the resource lists of the core
  // version and of every group's preferred version), for the request of ctx. A failed discovery
  // fails the build.
  static StatusOr<std::shared_ptr<const Client>> Create(const Config& config,
                                                        const contextutil::Context& ctx = contextutil::Context());

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Typed reads, made for the request of ctx.
  StatusOr<Namespace> GetNamespace(const contextutil::Context& ctx, const std::string& name) const;
  StatusOr<Deployment> GetDeployment(const contextutil::Context& ctx, const std::string& ns,
                                     const std::string& name) const;
  StatusOr<DaemonSet> GetDaemonSet(const contextutil::Context& ctx, const std::string& ns,
                                   const std::string& name) const;
  StatusOr<Secret> GetSecret(const contextutil::Context& ctx, const std::string& ns, const std::string& name) const;

  // The dynamic client of a resource (cluster-wide until Namespace is called on it).
  ResourceClient Resource(GroupVersionResource gvr) const { return ResourceClient(this, std::move(gvr)); }

  const Discovery& discovery() const { return discovery_; }
  const Config& config() const { return config_; }

  // The full URL of an API path ("/api/v1/namespaces/velero"): host + path.
  std::string URLFor(const std::string& path) const { return config_.host + path; }

  // One request: method, API path with its query, optional JSON body. Gives the decoded JSON answer of
  // a 2xx response, else the error (errors.h, and the time-out and cancellation codes above). Used by
  // the typed and dynamic clients.
  StatusOr<nlohmann::json> Do(const contextutil::Context& ctx, const std::string& method,
                              const std::string& path_and_query, const std::string* body = nullptr) const;
  // The same without the decoding: the 2xx answer, whose body holds its charge of the answer budget
  // until the Response goes.
  StatusOr<util::net::Response> Read(const contextutil::Context& ctx, const std::string& method,
                                     const std::string& path_and_query, const std::string* body = nullptr) const;
  // Runs `parse` (returning grpc::Status) with all it allocates charged to this client's account of
  // the answer budget, kept by the request of ctx (see the top of this file); `what` leads the
  // refusal's text ("Get \"<URL>\": ").
  grpc::Status Parse(const contextutil::Context& ctx, const std::string& what,
                     const std::function<grpc::Status()>& parse) const;
  // Do's decoding of an answer's text (code 2 "invalid JSON in the answer to ..." when it is not JSON),
  // not charged by itself: call it within Parse.
  StatusOr<nlohmann::json> ParseAnswer(const std::string& method, const std::string& path_and_query,
                                       const std::string& text) const;
  // "Get \"<URL>\": ", what the errors of a request start with.
  std::string Describe(const std::string& method, const std::string& path_and_query) const;

  // Idle connections held right now (for tests).
  std::size_t IdleConnections() const;

 private:
  struct Impl;
  explicit Client(const Config& config);

  Config config_;
  Discovery discovery_;         // written by Create only
  std::unique_ptr<Impl> impl_;  // rate limiter and connection pool (each internally locked)
};

// The API path of a resource: "/api/v1[/namespaces/<ns>]/<resource>[/<name>]" for the core group,
// "/apis/<group>/<version>[/namespaces/<ns>]/<resource>[/<name>]" otherwise, each part
// percent-encoded as one segment. Fails with code 3 for an unsafe part (see above); an empty name
// gives the collection path.
StatusOr<std::string> ResourcePath(const GroupVersionResource& gvr, const std::string& ns, const std::string& name);

// Percent-encodes one URL path segment (everything but A-Z a-z 0-9 - . _ ~).
std::string EscapePathSegment(std::string_view segment);

}  // namespace tarnix::kube
