/*
 * Keeps one mutex-guarded count of held slots per cluster and lends each slot out as a move-only
 * object. Take raises the count and ties the Slot to its map entry. Release, which the destructor
 * and move assignment also call, hands that entry to Give, which lowers the count and erases it at
 * 0.
 */
#include "pkg/engine/cluster_share.h"

#include <algorithm>
#include <utility>

namespace tarnix::engine {

ClusterShare::ClusterShare(std::size_t share) : share_(std::max<std::size_t>(share, 1)) {}

ClusterShare::Slot& ClusterShare::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    Release();
    share_ = other.share_;
    entry_ = other.entry_;
    other.share_ = nullptr;
  }
  return *this;
}

void ClusterShare::Slot::Release() {
  if (share_ == nullptr) return;
  share_->Give(entry_);
  share_ = nullptr;
  entry_ = nullptr;
}

StatusOr<ClusterShare::Slot> ClusterShare::Take(const std::string& cluster) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A new entry starts at 0 and is taken at once (share_ >= 1), so no entry is left at 0.
    auto [it, added] = held_.try_emplace(cluster, 0);
    if (it->second < share_) {
      ++it->second;
      return Slot(this, &*it);
    }
  }
  return UnavailableError("too many requests waiting on cluster " + cluster);
}

void ClusterShare::Give(Slot::Entry* entry) {
  std::lock_guard<std::mutex> lock(mu_);
  // The entry pointer is still good here: the slot being released is itself counted, so no earlier
  // release can have erased it.
  if (--entry->second == 0) held_.erase(held_.find(entry->first));
}

std::size_t ClusterShare::Held(const std::string& cluster) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = held_.find(cluster);
  return it == held_.end() ? 0 : it->second;
}

std::size_t ClusterShare::Clusters() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_.size();
}

}  // namespace tarnix::engine
