// ClusterShare: the share of the handler threads that the requests of one member cluster may hold.
//
// A request that works on a member cluster waits on it (through vorlan or the ingress) on a
// handler thread; when the cluster hangs, its requests pile up and the executor adds threads for
// them up to its cap, after which requests to every other cluster wait too. Each such request
// therefore holds a slot of its cluster while it works on it, and a cluster has `share` slots: a
// request that finds them all taken is refused at once with code 14 (UNAVAILABLE)
// "too many requests waiting on cluster <name>", and requests to other clusters find threads free.
//
// A request holds one slot for its whole run however often it calls its cluster (taken where the
// request's cluster is known: the dispatch of a method whose request names one); a request over
// all clusters takes a slot of each cluster for the time of that cluster's part of the work.
//
// Memory: only clusters with a slot held have an entry; the last slot to go removes it, so names
// that callers make up do not accumulate.
//
// Thread safety: every member may be called from any thread; one short lock per Take and per
// release, never held across anything but the map operation. A Slot belongs to one thread at a
// time and must not outlive its ClusterShare.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "absl/base/thread_annotations.h"
#include "pkg/util/statusor.h"

namespace tarnix::engine {

class ClusterShare {
 public:
  // `share` slots per cluster (at least 1).
  explicit ClusterShare(std::size_t share);
  ClusterShare(const ClusterShare&) = delete;
  ClusterShare& operator=(const ClusterShare&) = delete;

  // One taken slot of a cluster, given back when the object ends (or is assigned over). A
  // default-made Slot holds nothing.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : share_(other.share_), entry_(other.entry_) { other.share_ = nullptr; }
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { Release(); }

    bool held() const { return share_ != nullptr; }
    // Gives the slot back now.
    void Release();

   private:
    friend class ClusterShare;
    using Entry = std::unordered_map<std::string, std::size_t>::value_type;
    Slot(ClusterShare* share, Entry* entry) : share_(share), entry_(entry) {}

    ClusterShare* share_ = nullptr;
    Entry* entry_ = nullptr;  // the cluster's entry in share_->held_ (nodes keep their address)
  };

  // A slot of `cluster`, or code 14 "too many requests waiting on cluster <cluster>" when its share
  // is used up.
  StatusOr<Slot> Take(const std::string& cluster);

  std::size_t share() const { return share_; }
  // The slots of `cluster` held now.
  std::size_t Held(const std::string& cluster) const;
  // The clusters with a slot held now.
  std::size_t Clusters() const;

 private:
  void Give(Slot::Entry* entry);

  const std::size_t share_;
  mutable std::mutex mu_;
  // Slots held per cluster; no entry holds 0.
  std::unordered_map<std::string, std::size_t> held_ ABSL_GUARDED_BY(mu_);
};

}  // namespace tarnix::engine
