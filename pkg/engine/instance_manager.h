// InstanceManager: the process's cache of Kubernetes clients per member cluster, reached through the
// vorlan ingress, plus the client of the ingress's all-clusters view (the fleetscope search API).
//
// A member cluster's client sends every request to
//   "http://<ingress>/apis/scrivo.vorlan.io/v1alpha1/clusters/<cluster>" + API path
// (the cluster name percent-encoded as one segment); the all-clusters client to
//   "http://<ingress>/apis/scrivo.vorlan.io/v1alpha1" + API path,
// where <ingress> is the address the cache was made with (the built-in in-cluster address when that
// is empty).
// A client is built on first use, with the cluster's API discovery read through the ingress, and kept
// for the life of the process; a failed build is not cached (the next call tries again).
//
// A cluster name that a caller gives never selects the all-clusters view: GetInstanceClient refuses
// the reserved name "__ALL_VORLAN_CLUSTER__", "." and ".." with code 3 before any request; only
// GetAllClustersClient reaches that view.
//
// Builds: one build per name at a time. The first caller of a name that has no client starts the
// build (on the executor when it has a thread to spare, otherwise on the caller's own thread, within
// the caller's limits); every caller of that name, the first included, waits for its outcome, which
// answers them all, a failure included; the next call after a failed build starts a new one. A build
// has a time limit of its own (the ingress limit, for the whole API discovery) and ends early when
// every caller waiting for it has given up. (A build on a caller's thread that the caller's own
// limits ended says nothing of the cluster: the other callers build again.) A caller gives up waiting when its own
// request is cancelled or its deadline passes (code 1 or 4, naming the discovery request).
//
// Thread safety: all operations may be called from any thread. `locker_` guards `instances_` and
// `builds_mu_` the builds in flight; both are held only for map look-ups and inserts, never across
// network I/O: builds and look-ups of other clusters never wait for a build.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "pkg/constants/constants.h"
#include "pkg/kube/client.h"
#include "pkg/util/contextutil/context.h"
#include "pkg/util/net/http.h"
#include "pkg/util/statusor.h"
#include "pkg/util/workerpool/executor.h"

namespace tarnix::engine {

// The reserved name under which the all-clusters client is cached.
inline constexpr std::string_view kAllVorlanClusterName = "__ALL_VORLAN_CLUSTER__";
// The path of the ingress under which clusters and the all-clusters view are served.
inline constexpr std::string_view kVorlanIngressPath = "apis/scrivo.vorlan.io/v1alpha1";
// The ingress address used when none is given: the in-cluster service on port 80, the same as the
// default of the "vorlan-ingress-server" flag.
inline constexpr std::string_view kDefaultVorlanIngress = constants::kDefaultVorlanIngressServer;

// Refuses, with code 3, the names that a caller may not give as a cluster: the reserved
// "__ALL_VORLAN_CLUSTER__", "." and ".." (each would reach another path of the ingress). OK otherwise.
grpc::Status CheckClusterName(const std::string& name);

using Client = kube::Client;

class InstanceManagerInterface {
 public:
  virtual ~InstanceManagerInterface() = default;

  // The client of one member cluster, cached or newly built; a build (the API discovery) follows
  // the deadline and cancellation of ctx's request. Errors: "InstanceName cannot be empty" (code 2)
  // for an empty name; code 3 for the reserved name, "." or ".."; a build failure (discovery
  // included) as the Kubernetes layer reports it.
  virtual StatusOr<std::shared_ptr<const Client>> GetInstanceClient(const contextutil::Context& ctx,
                                                                    const std::string& name) = 0;

  // The client of the all-clusters view, cached or newly built, within ctx's limits.
  virtual StatusOr<std::shared_ptr<const Client>> GetAllClustersClient(const contextutil::Context& ctx) = 0;
};

class InstanceManager : public InstanceManagerInterface {
 public:
  // Clients reach the vorlan ingress at `ingress_address` (host and port, taken unchanged; the empty
  // text stands for kDefaultVorlanIngress). Builds run on `executor` (null: on the caller's thread).
  explicit InstanceManager(std::string ingress_address, util::Executor* executor = nullptr);

  const std::string& ingress_address() const { return ingress_; }

  StatusOr<std::shared_ptr<const Client>> GetInstanceClient(const contextutil::Context& ctx,
                                                            const std::string& name) override;
  StatusOr<std::shared_ptr<const Client>> GetAllClustersClient(const contextutil::Context& ctx) override;

  // The connect and total limits of the clients built from now on (set at start-up).
  void SetIngressLimits(const util::net::Limits& limits);

  // The callers waiting right now for the client build of `key` (a cluster's name; 0 when none
  // runs), the one the build runs for included.
  int BuildWaiters(const std::string& key) const;

 private:
  // One build in flight and the callers waiting for it.
  struct Build {
    std::mutex mu;
    std::condition_variable finished;
    bool done ABSL_GUARDED_BY(mu) = false;
    // Ended by the limits of the caller it ran for, not by the cluster.
    bool orphaned ABSL_GUARDED_BY(mu) = false;
    StatusOr<std::shared_ptr<const Client>> result ABSL_GUARDED_BY(mu) = UnknownError("not built yet");
    // Ends the build's requests once nobody waits for it.
    const std::shared_ptr<contextutil::Cancellation> cancellation = std::make_shared<contextutil::Cancellation>();
    int waiters ABSL_GUARDED_BY(InstanceManager::builds_mu_) = 0;
  };

  // Looks `key` up, else joins (or starts) its build from `config` and waits for it.
  StatusOr<std::shared_ptr<const Client>> GetOrBuild(const std::string& key, kube::Config config,
                                                     const contextutil::Context& ctx);
  std::shared_ptr<const Client> Lookup(const std::string& key) const;
  // Runs the build on the executor, or on this caller's thread within the caller's limits.
  void StartBuild(const std::string& key, const kube::Config& config, const contextutil::Context& ctx,
                  const std::shared_ptr<Build>& build);
  // Builds the client of `key` within `ctx`, keeps it when the build succeeded and answers the
  // build's waiters. caller: the request whose thread runs the build (null on the executor); a build
  // that fails once that request has ended says nothing of the cluster.
  void RunBuild(const std::string& key, const kube::Config& config, const contextutil::Context& ctx,
                const std::shared_ptr<Build>& build, const contextutil::Context* caller);
  // Lets the build go when it is still the one in flight for `key` (true when it was).
  bool Forget(const std::string& key, const std::shared_ptr<Build>& build) ABSL_EXCLUSIVE_LOCKS_REQUIRED(builds_mu_);

  const std::string ingress_;  // never empty
  util::Executor* const executor_;

  mutable std::shared_mutex locker_;
  std::map<std::string, std::shared_ptr<const Client>> instances_ ABSL_GUARDED_BY(locker_);
  util::net::Limits ingress_limits_ ABSL_GUARDED_BY(locker_){std::chrono::seconds(5), std::chrono::seconds(30)};

  mutable std::mutex builds_mu_;
  std::map<std::string, std::shared_ptr<Build>> builds_ ABSL_GUARDED_BY(builds_mu_);  // names being built
};

// The REST configuration of one member cluster behind the ingress at `ingress` (the in-cluster
// default when empty): host as above, QPS "VORLAN-INGRESS-QPS" and burst "VORLAN-INGRESS-BURST" from
// the environment (default 10000 each), certificate verification off.
kube::Config buildClusterConfig(const std::string& ingress, const std::string& cluster);
// The same for the all-clusters view.
kube::Config BuildAllClustersConfig(const std::string& ingress);

// The integer in environment variable `name` (blanks trimmed at both ends, any sign), or `def` when it
// is unset, empty, not a decimal integer or out of the int range.
int GetEnvWithDefaultInt(const std::string& name, int def);

}  // namespace tarnix::engine
