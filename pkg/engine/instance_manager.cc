/*
 * Hands out one shared client per cluster name and lets callers that arrive during a build share
 * its outcome. GetInstanceClient and GetAllClustersClient derive a config and enter GetOrBuild,
 * which tries the cache and then joins or registers a Build. StartBuild chooses the thread, and
 * RunBuild creates the client, stores it and wakes the waiters. Lookup takes locker_ while
 * builds_mu_ may be held, so builds_mu_ must not be taken under locker_.
 */
#include "pkg/engine/instance_manager.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>

#include "pkg/log/log.h"

namespace tarnix::engine {
namespace {

constexpr int kDefaultIngressQPS = 10000;
constexpr int kDefaultIngressBurst = 10000;

std::string IngressAddress(const std::string& ingress) {
  return ingress.empty() ? std::string(kDefaultVorlanIngress) : ingress;
}

// Reads the environment at each call, so a changed QPS or burst reaches clients built later but
// not those already cached.
kube::Config ConfigForHost(std::string host) {
  kube::Config config;
  config.host = std::move(host);
  config.qps = static_cast<float>(GetEnvWithDefaultInt(constants::kVorlanIngressQPSEnv, kDefaultIngressQPS));
  config.burst = GetEnvWithDefaultInt(constants::kVorlanIngressBurstEnv, kDefaultIngressBurst);
  config.insecure = true;
  return config;
}

}  // namespace

int GetEnvWithDefaultInt(const std::string& name, int def) {
  const char* env = std::getenv(name.c_str());
  if (env == nullptr) return def;
  std::string value = env;
  // isspace is undefined for negative values other than EOF, so bytes above 0x7F must arrive as
  // unsigned char.
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  value.erase(value.begin(), std::find_if(value.begin(), value.end(), not_space));
  // base() of the reverse iterator is the position just after the last non-blank, so only the
  // trailing blanks are cut.
  value.erase(std::find_if(value.rbegin(), value.rend(), not_space).base(), value.end());
  if (value.empty()) return def;
  size_t digits = (value[0] == '-' || value[0] == '+') ? 1 : 0;
  if (digits == value.size()) return def;
  // Each character is checked first because strtoll alone would read "5x" as 5 and "1.5" as 1.
  for (size_t i = digits; i < value.size(); ++i) {
    if (value[i] < '0' || value[i] > '9') return def;
  }
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(value.c_str(), &end, 10);
  // 99999999999 fits a long long and is caught by the int bounds; a number too long even for that
  // sets ERANGE, hence the errno reset above.
  if (errno == ERANGE || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return def;
  return static_cast<int>(v);
}

kube::Config buildClusterConfig(const std::string& ingress, const std::string& cluster) {
  return ConfigForHost("http://" + IngressAddress(ingress) + "/" + std::string(kVorlanIngressPath) + "/clusters/" +
                       kube::EscapePathSegment(cluster));
}

kube::Config BuildAllClustersConfig(const std::string& ingress) {
  return ConfigForHost("http://" + IngressAddress(ingress) + "/" + std::string(kVorlanIngressPath));
}

// Compares the whole name, so "..." and "a/.." pass. So does the empty name, which
// GetInstanceClient refuses itself.
grpc::Status CheckClusterName(const std::string& name) {
  if (name == kAllVorlanClusterName || name == "." || name == "..") {
    return InvalidArgumentError("invalid cluster name \"" + name + "\"");
  }
  return grpc::Status::OK;
}

InstanceManager::InstanceManager(std::string ingress_address, util::Executor* executor)
    : ingress_(IngressAddress(ingress_address)), executor_(executor) {}

std::shared_ptr<const Client> InstanceManager::Lookup(const std::string& key) const {
  std::shared_lock<std::shared_mutex> lock(locker_);
  auto it = instances_.find(key);
  return it == instances_.end() ? nullptr : it->second;
}

void InstanceManager::SetIngressLimits(const util::net::Limits& limits) {
  std::unique_lock<std::shared_mutex> lock(locker_);
  ingress_limits_ = limits;
}

// Compares the build as well as the key: by the time a caller leaves, the key may belong to a
// newer build, which must stay registered.
bool InstanceManager::Forget(const std::string& key, const std::shared_ptr<Build>& build) {
  auto it = builds_.find(key);
  if (it == builds_.end() || it->second != build) return false;
  builds_.erase(it);
  return true;
}

void InstanceManager::RunBuild(const std::string& key, const kube::Config& config, const contextutil::Context& ctx,
                               const std::shared_ptr<Build>& build, const contextutil::Context* caller) {
  StatusOr<std::shared_ptr<const Client>> result = kube::Client::Create(config, ctx);
  // Ended by the caller's own limits (it went away, or its deadline came before the build's), not
  // by the cluster: the build's own limit passing is the cluster's answer for every waiter.
  const bool orphaned = !result.ok() && caller != nullptr && caller->IsCancelled();
  if (!result.ok()) {
    TLOG_INFO << "failed to init dynamic client: " << result.status().error_message();
  } else {
    std::unique_lock<std::shared_mutex> lock(locker_);
    // emplace keeps a client that is already there. An abandoned build may still succeed beside
    // its successor, and later look-ups then go on returning the first one stored.
    instances_.emplace(key, *result);
  }
  // Kept before the build is let go: a later caller finds either the client or this build.
  {
    std::lock_guard<std::mutex> lock(builds_mu_);
    Forget(key, build);
  }
  // result, orphaned and done change under one lock, so a waiter that sees done reads a complete
  // outcome.
  std::lock_guard<std::mutex> lock(build->mu);
  build->result = std::move(result);
  build->orphaned = orphaned;
  build->done = true;
  build->finished.notify_all();
}

StatusOr<std::shared_ptr<const Client>> InstanceManager::GetOrBuild(const std::string& key, kube::Config config,
                                                                    const contextutil::Context& ctx) {
  // A hit is returned without looking at ctx, so even a request that has already ended gets a
  // cached client.
  if (auto hit = Lookup(key)) return hit;
  {
    std::shared_lock<std::shared_mutex> lock(locker_);
    config.limits = ingress_limits_;
  }
  // The cluster's answers, and what is made of them, are charged to its account of the answer
  // budget; the all-clusters view's to the account of no single cluster.
  util::net::AnswerBudget& budget =
      config.limits.budget != nullptr ? *config.limits.budget : util::net::AnswerBudget::Process();
  config.limits.account = budget.For(key == kAllVorlanClusterName ? std::string_view() : std::string_view(key));
  // Goes round again just for an orphaned build whose waiter still has a live request; every other
  // outcome returns.
  for (;;) {
    std::shared_ptr<Build> build;
    bool first = false;
    {
      std::lock_guard<std::mutex> lock(builds_mu_);
      auto& slot = builds_[key];
      if (slot == nullptr) {
        // Built meanwhile by a build that has just ended?
        if (auto hit = Lookup(key)) {
          // operator[] has put a null pointer under this key. Left there, it would be dereferenced
          // by BuildWaiters.
          builds_.erase(key);
          return hit;
        }
        slot = std::make_shared<Build>();
        first = true;
      }
      build = slot;
      // Counted under builds_mu_ in the same step as joining, so another caller that leaves cannot
      // see zero and cancel the build this one is about to wait for.
      ++build->waiters;
    }
    // Called without builds_mu_, because StartBuild may run the whole discovery on this thread;
    // the wait below then finds done already set.
    if (first) StartBuild(key, config, ctx, build);

    // Wait for the outcome, or until this caller's request ends.
    StatusOr<std::shared_ptr<const Client>> result = UnknownError("");
    bool again = false;
    {
      util::BlockingRegion waiting;
      // The callback takes build->mu so that its notification cannot fall between a waiter's check
      // of the condition and its going to sleep, where it would be lost.
      contextutil::CancelRegistration wake = ctx.OnCancel([&build] {
        std::lock_guard<std::mutex> lock(build->mu);
        build->finished.notify_all();
      });
      std::unique_lock<std::mutex> lock(build->mu);
      const auto over = [&] { return build->done || ctx.IsCancelled(); };
      if (ctx.has_deadline()) {
        build->finished.wait_until(lock, ctx.deadline(), over);
      } else {
        build->finished.wait(lock, over);
      }
      // A finished build wins over the caller's own end: its result is returned even if the
      // request was cancelled in the meantime.
      if (build->done) {
        // A build that its first caller's own limits ended says nothing of the cluster: the others
        // build again.
        again = build->orphaned && !ctx.IsCancelled();
        result = build->result;
      } else {
        result = grpc::Status(
            ctx.Expired() ? grpc::StatusCode::DEADLINE_EXCEEDED : grpc::StatusCode::CANCELLED,
            "gave up waiting for the API discovery of cluster \"" + key + "\" (GET \"" + config.host + "/api\")");
      }
    }
    // The last caller to leave ends a build that is still running.
    bool abandoned = false;
    {
      std::lock_guard<std::mutex> lock(builds_mu_);
      // Every leaver lowers the count, but only the last one tries Forget, which is false once
      // RunBuild has removed the build. Count and removal share one lock, so nobody can join a
      // build that is about to be cancelled.
      abandoned = --build->waiters == 0 && Forget(key, build);
    }
    if (abandoned) build->cancellation->Cancel();
    if (!again) return result;
  }
}

void InstanceManager::StartBuild(const std::string& key, const kube::Config& config, const contextutil::Context& ctx,
                                 const std::shared_ptr<Build>& build) {
  // The whole discovery within one ingress limit, whoever waits for it.
  const auto deadline = contextutil::Context::Clock::now() +
                        std::chrono::duration_cast<contextutil::Context::Clock::duration>(config.limits.total);
  // Key, config and build are copied into the task because every waiter may leave before it runs.
  // The manager is held by plain pointer and must outlive the task.
  util::Executor::Task task = [this, key, config, deadline, build] {
    RunBuild(key, config, contextutil::Context(std::string(), deadline, build->cancellation), build, nullptr);
  };
  if (executor_ != nullptr && executor_->TryPost(task)) return;
  // No thread to spare: on this caller's thread, within its limits too.
  contextutil::CancelRegistration link = ctx.OnCancel([c = build->cancellation] { c->Cancel(); });
  // The earlier deadline applies: with 30 seconds for the build and 5 left to the request,
  // discovery gets 5.
  const contextutil::Context limited(std::string(), std::min(deadline, ctx.deadline()), build->cancellation);
  RunBuild(key, config, limited, build, &ctx);
}

int InstanceManager::BuildWaiters(const std::string& key) const {
  std::lock_guard<std::mutex> lock(builds_mu_);
  auto it = builds_.find(key);
  return it != builds_.end() ? it->second->waiters : 0;
}

StatusOr<std::shared_ptr<const Client>> InstanceManager::GetInstanceClient(const contextutil::Context& ctx,
                                                                           const std::string& name) {
  if (name.empty()) return UnknownError("InstanceName cannot be empty");
  TARNIX_RETURN_IF_ERROR(CheckClusterName(name));
  return GetOrBuild(name, buildClusterConfig(ingress_, name), ctx);
}

StatusOr<std::shared_ptr<const Client>> InstanceManager::GetAllClustersClient(const contextutil::Context& ctx) {
  // Skips CheckClusterName, which would refuse this key. That same refusal keeps a caller's
  // cluster name from ever sharing this cache entry.
  return GetOrBuild(std::string(kAllVorlanClusterName), BuildAllClustersConfig(ingress_), ctx);
}

}  // namespace tarnix::engine
