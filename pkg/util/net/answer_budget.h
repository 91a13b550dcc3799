// AnswerBudget: the bytes that the answers read from backends, and what is made of them while a
// request still needs it, may hold together. Each answer's cap (Limits::max_answer_bytes) bounds
// one answer's body; the budget bounds them all at once, so that many large answers arriving
// together cannot take the process's memory with them.
//
// What counts:
//  - the body's buffer of every outbound answer being read (the Kubernetes API through the ingress,
//    S3, any exchange of http.h that keeps a body), from its first byte until the body goes;
//  - what a parse of an answer allocates (pkg/kube: the JSON trees, the records and whatever its
//    caller builds from the items as they are read), charged through an AllocationScope
//    (allocation_scope.h) and held until the request that read the answer ends.
// A charge that would take the budget past its limit is refused: the exchange or the parse ends
// and the call fails with code 8 (RESOURCE_EXHAUSTED), what it held going back.
//
// Accounts: every charge is made to the account of one cluster (For(cluster)): the answers of a
// member cluster, S3 answers included, are that cluster's. An account holds at most the part limit
// (by default half of the budget), so that one cluster's large answers cannot take the room the
// others need; past it only that cluster's calls fail. Answers that belong to no single cluster (the
// all-clusters view, work outside any request) share the account "".
//
// The process has one budget (Process()), whose limits the server sets at start-up
// (--max-answer-budget-bytes, --cluster-answer-budget-bytes); an exchange charges it unless its
// Limits name another account or budget (tests).
//
// Thread safety: a budget and its accounts may be charged from any number of threads at once (the
// counters are atomic; the table of accounts is locked only to find or make one). A Charge belongs
// to one thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "absl/base/thread_annotations.h"

namespace tarnix::util::net {

// The most bytes the answers may hold together unless the command line says otherwise (512 MiB); a
// cluster's part is half of it unless the command line says otherwise.
inline constexpr std::size_t kDefaultAnswerBudgetBytes = std::size_t{512} << 20;

class AnswerBudget {
  struct Part;

 public:
  // part_limit 0: the whole budget (one account may take all of it).
  explicit AnswerBudget(std::size_t limit, std::size_t part_limit = 0);
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  // The process's budget (limit kDefaultAnswerBudgetBytes, part limit half of it, until
  // set_limits); never destroyed.
  static AnswerBudget& Process();

  // Sets the limits; for start-up, before answers are read (a lower limit does not take back what
  // is held already). part_limit 0: the whole budget.
  void set_limits(std::size_t limit, std::size_t part_limit);
  std::size_t limit() const { return limit_.load(std::memory_order_relaxed); }
  std::size_t part_limit() const { return part_limit_.load(std::memory_order_relaxed); }
  // Bytes held now by all charges.
  std::size_t in_use() const { return in_use_.load(std::memory_order_relaxed); }
  // The most bytes held at once since the budget was made (or since ResetPeak).
  std::size_t peak() const { return peak_.load(std::memory_order_relaxed); }
  // Bytes held now, and the most held at once since ResetPeak, by the charges of one cluster's
  // account (0 when it has none).
  std::size_t in_use(std::string_view cluster) const;
  std::size_t peak(std::string_view cluster) const;
  // Starts the peaks (the budget's and its accounts') anew at what is held now.
  void ResetPeak();

  // The account of one cluster's answers: a handle that charges are made to. Copies share the
  // account; it lives while a handle or a charge refers to it. A default Account, and one moved
  // from, is bound to nothing.
  class Account {
   public:
    Account() = default;
    Account(const Account&) = default;
    Account& operator=(const Account&) = default;
    Account(Account&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), part_(std::move(other.part_)) {}
    Account& operator=(Account&& other) noexcept {
      budget_ = std::exchange(other.budget_, nullptr);
      part_ = std::move(other.part_);
      return *this;
    }
    AnswerBudget* budget() const { return budget_; }
    // "" for the answers of no single cluster.
    const std::string& cluster() const;
    explicit operator bool() const { return budget_ != nullptr; }

   private:
    friend class AnswerBudget;
    Account(AnswerBudget* budget, std::shared_ptr<Part> part) : budget_(budget), part_(std::move(part)) {}
    AnswerBudget* budget_ = nullptr;
    std::shared_ptr<Part> part_;
  };

  // The account of `cluster` ("" for answers of no single cluster).
  Account For(std::string_view cluster);

  // Why a charge was refused.
  enum class Refusal {
    kNone,
    kBudget,   // the whole budget would pass its limit
    kAccount,  // the cluster's account would pass the part limit
  };

  // What one owner (an answer's buffer, a parse) holds of an account. Taken as the owner grows,
  // given back when the Charge goes. A Charge moved from holds nothing and is bound to nothing.
  class Charge {
   public:
    Charge() = default;  // charges nothing until Bind
    explicit Charge(Account account) : account_(std::move(account)) {}
    // The budget's account "".
    explicit Charge(AnswerBudget* budget);
    ~Charge() { Reset(); }
    Charge(Charge&& other) noexcept;
    Charge& operator=(Charge&& other) noexcept;
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;

    // Charges `account` from now on; gives back what was held of the earlier one.
    void Bind(Account account);
    // Takes `bytes` more; false (nothing taken, refusal() says why) when that would take the
    // account past the part limit or the budget past its limit, or when nothing is bound.
    bool Grow(std::size_t bytes);
    // Gives `bytes` back (at most what is held).
    void Shrink(std::size_t bytes);
    // Gives back everything held.
    void Reset() { Shrink(held_); }
    std::size_t held() const { return held_; }
    const Account& account() const { return account_; }

    // Why the last refused Grow was refused (kNone when none was), and the words for it:
    // "the answers being read would hold more than their budget of N bytes" or "the answers of
    // cluster \"<name>\" would hold more than its part of N bytes of the answer budget".
    Refusal refusal() const { return refusal_; }
    std::string RefusalText() const;

   private:
    Account account_;
    std::size_t held_ = 0;
    Refusal refusal_ = Refusal::kNone;
  };

 private:
  Refusal TryTake(Part& part, std::size_t bytes);
  void Give(Part& part, std::size_t bytes);

  std::atomic<std::size_t> limit_;
  std::atomic<std::size_t> part_limit_;
  std::atomic<std::size_t> in_use_{0};
  std::atomic<std::size_t> peak_{0};

  mutable std::mutex mu_;
  // Accounts in use, by cluster; an entry whose account has gone is replaced or swept when
  // accounts are made.
  std::map<std::string, std::weak_ptr<Part>, std::less<>> parts_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<Part> none_;  // the account "", kept for the life of the budget
};

}  // namespace tarnix::util::net
