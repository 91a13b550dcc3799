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
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  value.erase(value.begin(), std::find_if(value.begin(), value.end(), not_space));
  value.erase(std::find_if(value.rbegin(), value.rend(), not_space).base(), value.end());
  if (value.empty()) return def;
  size_t digits = (value[0] == '-' || value[0] == '+') ? 1 : 0;
  if (digits == value.size()) return def;
  for (size_t i = digits; i < value.size(); ++i) {
    if (value[i] < '0' || value[i] > '9') return def;
  }
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(value.c_str(), &end, 10);
  if (errno == ERANGE || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return def;
  return static_cast<int>(v);
}

kube::Config buildClusterConfig(const std::string& ingress, const std::string& cluster) {
  return ConfigForHost("http://" + IngressAddress(ingress) + "/" + std::string(kVorlanIngressPath) + "/clusters/" +
                       kube::EscapePathSegment(cluster));
}

kube::Config buildAllClustersConfig(const std::string& ingress) {
  return ConfigForHost("http://" + IngressAddress(ingress) + "/" + std::string(kVorlanIngressPath));
}

grpc::Status CheckClusterName(const std::string& name) {
  if (name == kAllVorlanClusterName || name == "." || name == "..") {
    return InvalidArgumentError("invalid cluster name \"" + name + "\"");
  }
  return grpc::Status::OK;
}

InstanceManager::InstanceManager(std::string ingress_address) : ingress_(IngressAddress(ingress_address)) {}

std::shared_ptr<const Client> InstanceManager::lookup(const std::string& key) const {
  std::shared_lock<std::shared_mutex> lock(locker_);
  auto it = instances_.find(key);
  return it == instances_.end() ? nullptr : it->second;
}

void InstanceManager::SetIngressLimits(const util::net::Limits& limits) {
  std::unique_lock<std::shared_mutex> lock(locker_);
  ingressLimits_ = limits;
}

StatusOr<std::shared_ptr<const Client>> InstanceManager::getOrBuild(const std::string& key, kube::Config config,
                                                                    const contextutil::Context& ctx) {
  if (auto hit = lookup(key)) return hit;
  {
    std::shared_lock<std::shared_mutex> lock(locker_);
    config.limits = ingressLimits_;
  }

  // One build per name at a time; other names go on undisturbed.
  std::shared_ptr<BuildSlot> slot;
  {
    std::lock_guard<std::mutex> lock(slots_mu_);
    auto& s = slots_[key];
    if (!s) s = std::make_shared<BuildSlot>();
    ++s->waiters;
    slot = s;
  }
  auto release = [&] {
    std::lock_guard<std::mutex> lock(slots_mu_);
    if (--slot->waiters == 0) slots_.erase(key);
  };

  StatusOr<std::shared_ptr<const Client>> result = UnknownError("");
  // Waiting for another caller's build follows this caller's deadline and cancellation.
  std::unique_lock<std::timed_mutex> build(slot->mu, std::defer_lock);
  while (!build.try_lock_for(std::chrono::milliseconds(20))) {
    if (ctx.IsCancelled()) {
      release();
      const bool late = ctx.has_deadline() && contextutil::Context::Clock::now() >= ctx.deadline();
      return grpc::Status(late ? grpc::StatusCode::DEADLINE_EXCEEDED : grpc::StatusCode::CANCELLED,
                          "gave up waiting for the client of cluster \"" + key + "\" being built");
    }
  }
  {
    if (auto hit = lookup(key)) {
      result = hit;  // built by another caller meanwhile
    } else {
      auto client = kube::Client::Create(config, ctx);
      if (!client.ok()) {
        TLOG_INFO << "failed to init dynamic client: " << client.status().error_message();
        result = client.status();
      } else {
        std::unique_lock<std::shared_mutex> lock(locker_);
        auto [it, inserted] = instances_.emplace(key, *client);
        result = it->second;
      }
    }
  }
  build.unlock();
  release();
  return result;
}

StatusOr<std::shared_ptr<const Client>> InstanceManager::GetInstanceClient(const std::string& name) {
  return GetInstanceClient(contextutil::Context(), name);
}

StatusOr<std::shared_ptr<const Client>> InstanceManager::GetInstanceClient(const contextutil::Context& ctx,
                                                                           const std::string& name) {
  if (name.empty()) return UnknownError("InstanceName cannot be empty");
  TARNIX_RETURN_IF_ERROR(CheckClusterName(name));
  return getOrBuild(name, buildClusterConfig(ingress_, name), ctx);
}

StatusOr<std::shared_ptr<const Client>> InstanceManager::GetAllClustersClient() {
  return getOrBuild(std::string(kAllVorlanClusterName), buildAllClustersConfig(ingress_), contextutil::Context());
}

}  // namespace tarnix::engine
