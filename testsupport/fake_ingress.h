// FakeIngress: an in-process HTTP/1.1 server on 127.0.0.1 (ephemeral port) standing in for the vorlan
// ingress, over a ResourceStore shared with FakeVorlan:
//   /apis/scrivo.vorlan.io/v1alpha1/clusters/<cluster>/<Kubernetes API path>  one cluster's API
//   /apis/scrivo.vorlan.io/v1alpha1/<Kubernetes API path>  all clusters at once (objects annotated
//     "shadow.fleetscope.io/cluster-name")
// The Kubernetes API part serves discovery (/api, /api/v1, /apis, /apis/<g>/<v>), GET of objects and
// lists (namespaced and cluster-wide), and POST of new objects. Lists honour labelSelector,
// fieldSelector, limit and continue (a decimal offset) and the fleetscope search labels:
// "search.fleetscope.io/orderby" (value, "_desc" suffix for descending),
// "internalstorage.fleetscope.io/fuzzy-name" and "search.fleetscope.io/with-remaining-count"
// ("true" fills metadata.remainingItemCount). Errors are Kubernetes Status objects (404 NotFound...).
//
// Each connection is served on its own thread, so a held request never blocks another.
//
// Thread safety: all operations may be called from any thread while the server runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testsupport/resource_store.h"

namespace tarnix::testsupport {

struct IngressRequest {
  std::string method;
  std::string target;    // raw request target as received (path and query, still encoded)
  std::string cluster;   // decoded cluster name; "" for the all-clusters view
  std::string api_path;  // decoded Kubernetes API path, e.g. "/api/v1/namespaces/velero"
};

class FakeIngress {
 public:
  explicit FakeIngress(std::shared_ptr<ResourceStore> store, int port = 0);  // 0: ephemeral
  ~FakeIngress();
  FakeIngress(const FakeIngress&) = delete;
  FakeIngress& operator=(const FakeIngress&) = delete;

  // "127.0.0.1:<port>" (the ingress address for the client cache).
  std::string address() const;
  int port() const { return port_; }
  ResourceStore& store() { return *store_; }

  // Discovery requests (/api, /apis...) of the cluster ("" = all-clusters view) answer 503 while set.
  void FailDiscovery(const std::string& cluster, bool fail);
  // Discovery requests of the cluster wait until ReleaseDiscovery (or the server stops).
  void HoldDiscovery(const std::string& cluster);
  void ReleaseDiscovery(const std::string& cluster);
  // Blocks until `n` requests are waiting in HoldDiscovery for the cluster.
  void WaitForHeld(const std::string& cluster, int n);

  // Every request of the cluster ("" = all-clusters view) whose API path starts with `api_prefix`
  // answers `http_status` with a Kubernetes Status of that code and `message`, until cleared.
  void InjectError(const std::string& cluster, const std::string& api_prefix, int http_status,
                   const std::string& message);
  void ClearErrors();
  // Every request of the cluster whose API path starts with `api_prefix` answers `http_status` with
  // `body` as it is (application/json), until ClearErrors: an answer of any shape.
  void InjectAnswer(const std::string& cluster, const std::string& api_prefix, int http_status,
                    const std::string& body);

  // Every request of the cluster whose API path starts with `api_prefix` answers 200 with a JSON
  // body of `bytes` bytes, sent chunked as it is made (64 KiB pieces, never held whole: a list far
  // larger than any answer limit costs the stand-in nothing), until ClearErrors. A client that stops
  // reading ends the answer and the connection.
  void InjectStreamedAnswer(const std::string& cluster, const std::string& api_prefix, std::size_t bytes);
  // Streamed answers being sent now, and those ended so far (sent whole or cut by the client).
  int StreamsOpen() const;
  int StreamsEnded() const;

  // While set, answers are sent chunked (Transfer-Encoding: chunked, no Content-Length).
  void SetChunked(bool chunked);

  // TCP connections accepted so far.
  int Accepted() const;
  // Accepted connections still served: their client has not closed them (or a held request has not
  // been answered yet).
  int Open() const;

  std::vector<IngressRequest> Requests() const;
  // Number of requests to "/api" (the first discovery request of a client build) for the cluster.
  int DiscoveryCount(const std::string& cluster) const;
  void ClearRequests();

  struct Impl;

 private:
  std::shared_ptr<ResourceStore> store_;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace tarnix::testsupport
