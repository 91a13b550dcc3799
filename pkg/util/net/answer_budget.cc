/*
 * Counts held bytes twice, once in the account of a cluster and once for the whole budget.
 * Charge::Grow goes through TryTake, which adds to both counters or to neither, and Shrink, Reset
 * and the Charge's destructor return bytes through Give. The counters are changed without a lock;
 * the mutex guards the table that finds accounts by name. That table holds weak pointers, so an
 * account lives through the handles and charges that own it.
 */
#include "pkg/util/net/answer_budget.h"

#include <algorithm>
#include <utility>

namespace tarnix::util::net {

struct AnswerBudget::Part {
  explicit Part(std::string name) : cluster(std::move(name)) {}
  const std::string cluster;
  std::atomic<std::size_t> in_use{0};
  std::atomic<std::size_t> peak{0};
};

namespace {

// Takes `bytes` of `counter` while it stays within `limit`; false (nothing taken) otherwise.
bool TakeWithin(std::atomic<std::size_t>& counter, std::size_t limit, std::size_t bytes, std::size_t& now) {
  std::size_t held = counter.load(std::memory_order_relaxed);
  do {
    // Subtracting instead of adding keeps the test from overflowing, and bytes > limit must come
    // first so that the subtraction cannot wrap. With a limit of 100 and 30 bytes asked, a held
    // count of 70 passes and 71 is refused. A failed exchange reloads held, so the test runs again
    // on the fresh value.
    if (bytes > limit || held > limit - bytes) return false;
  } while (!counter.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  now = held + bytes;
  return true;
}

void RaisePeak(std::atomic<std::size_t>& peak, std::size_t now) {
  std::size_t seen = peak.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends once another thread has stored a peak at
  // least as high.
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

}  // namespace

AnswerBudget::AnswerBudget(std::size_t limit, std::size_t part_limit)
    : limit_(limit), part_limit_(part_limit == 0 ? limit : part_limit), none_(std::make_shared<Part>("")) {
  // For("") bypasses the table; this entry lets in_use(""), peak("") and ResetPeak find the
  // account.
  parts_.emplace("", none_);
}

AnswerBudget& AnswerBudget::Process() {
  // Never destroyed: answers may still be read on other threads while the process exits.
  static AnswerBudget* budget = new AnswerBudget(kDefaultAnswerBudgetBytes, kDefaultAnswerBudgetBytes / 2);
  return *budget;
}

void AnswerBudget::set_limits(std::size_t limit, std::size_t part_limit) {
  limit_.store(limit, std::memory_order_relaxed);
  part_limit_.store(part_limit == 0 ? limit : part_limit, std::memory_order_relaxed);
}

const std::string& AnswerBudget::Account::cluster() const {
  static const std::string none;
  return part_ != nullptr ? part_->cluster : none;
}

AnswerBudget::Account AnswerBudget::For(std::string_view cluster) {
  if (cluster.empty()) return Account(this, none_);
  std::lock_guard<std::mutex> lock(mu_);
  // A new entry and one whose account has gone both hold an empty pointer here, so lock() fails
  // for both and a fresh Part with zero counters takes the place.
  auto [it, made] = parts_.try_emplace(std::string(cluster));
  if (std::shared_ptr<Part> part = it->second.lock()) return Account(this, std::move(part));
  auto part = std::make_shared<Part>(std::string(cluster));
  it->second = part;
  // A new account: the entries of accounts that have gone are swept now and then, so that the
  // table follows the clusters in use rather than every cluster ever seen.
  if (made && parts_.size() >= 64 && (parts_.size() & (parts_.size() - 1)) == 0) {
    // Runs when an insertion brings the table to 64, 128, 256 and so on. The entry just made
    // survives because part still owns it.
    std::erase_if(parts_, [](const auto& entry) { return entry.second.expired(); });
  }
  return Account(this, std::move(part));
}

std::size_t AnswerBudget::in_use(std::string_view cluster) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = parts_.find(cluster);
  std::shared_ptr<Part> part = it != parts_.end() ? it->second.lock() : nullptr;
  return part != nullptr ? part->in_use.load(std::memory_order_relaxed) : 0;
}

std::size_t AnswerBudget::peak(std::string_view cluster) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = parts_.find(cluster);
  std::shared_ptr<Part> part = it != parts_.end() ? it->second.lock() : nullptr;
  return part != nullptr ? part->peak.load(std::memory_order_relaxed) : 0;
}

void AnswerBudget::ResetPeak() {
  peak_.store(in_use(), std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [name, weak] : parts_) {
    if (std::shared_ptr<Part> part = weak.lock()) {
      part->peak.store(part->in_use.load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
  }
}

AnswerBudget::Refusal AnswerBudget::TryTake(Part& part, std::size_t bytes) {
  // The cluster's part first: a call its own part refuses never takes from the whole budget, not
  // even for a moment in which another cluster's call could be refused for it.
  std::size_t part_now = 0;
  if (!TakeWithin(part.in_use, part_limit(), bytes, part_now)) {
    // Told as the whole budget's refusal when the part is all of it, or when the budget would refuse
    // it too.
    if (part_limit() >= limit()) return Refusal::kBudget;
    const std::size_t held = in_use_.load(std::memory_order_relaxed);
    // With a limit of 64 MiB, a part limit of 8 MiB and 9 MiB asked, 10 MiB held in all gives
    // kAccount, while 60 MiB held gives kBudget.
    return bytes > limit() || held > limit() - bytes ? Refusal::kBudget : Refusal::kAccount;
  }
  std::size_t now = 0;
  if (!TakeWithin(in_use_, limit(), bytes, now)) {
    // Undoes the part's take, so that a refusal leaves both counters as if nothing was asked.
    part.in_use.fetch_sub(bytes, std::memory_order_relaxed);
    return Refusal::kBudget;
  }
  // Peaks rise only after both takes succeed, so a take that was undone never shows in them.
  RaisePeak(part.peak, part_now);
  RaisePeak(peak_, now);
  return Refusal::kNone;
}

void AnswerBudget::Give(Part& part, std::size_t bytes) {
  part.in_use.fetch_sub(bytes, std::memory_order_relaxed);
  in_use_.fetch_sub(bytes, std::memory_order_relaxed);
}

AnswerBudget::Charge::Charge(AnswerBudget* budget) {
  if (budget != nullptr) account_ = budget->For("");
}

AnswerBudget::Charge::Charge(Charge&& other) noexcept
    : account_(std::move(other.account_)), held_(std::exchange(other.held_, 0)), refusal_(other.refusal_) {}

AnswerBudget::Charge& AnswerBudget::Charge::operator=(Charge&& other) noexcept {
  if (this != &other) {
    // The old bytes must go back before account_ changes, since Give subtracts from the account
    // bound at that moment.
    Reset();
    account_ = std::move(other.account_);
    held_ = std::exchange(other.held_, 0);
    refusal_ = other.refusal_;
  }
  return *this;
}

void AnswerBudget::Charge::Bind(Account account) {
  Reset();
  account_ = std::move(account);
  refusal_ = Refusal::kNone;
}

bool AnswerBudget::Charge::Grow(std::size_t bytes) {
  if (!account_) {
    refusal_ = Refusal::kBudget;
    return false;
  }
  const Refusal refusal = account_.budget_->TryTake(*account_.part_, bytes);
  if (refusal != Refusal::kNone) {
    refusal_ = refusal;
    return false;
  }
  held_ += bytes;
  return true;
}

void AnswerBudget::Charge::Shrink(std::size_t bytes) {
  // The clamp keeps the unsigned counters from wrapping. An unbound charge holds 0 and returns
  // below, before its null budget is used.
  bytes = std::min(bytes, held_);
  if (bytes == 0) return;
  held_ -= bytes;
  account_.budget_->Give(*account_.part_, bytes);
}

std::string AnswerBudget::Charge::RefusalText() const {
  AnswerBudget* budget = account_.budget();
  if (refusal_ == Refusal::kAccount && budget != nullptr) {
    const std::string& cluster = account_.cluster();
    // The limit is read when the text is made, so it shows a later set_limits.
    return (cluster.empty() ? std::string("the answers read for no single cluster")
                            : "the answers of cluster \"" + cluster + "\"") +
           " would hold more than its part of " + std::to_string(budget->part_limit()) +
           " bytes of the answer budget";
  }
  return "the answers being read would hold more than their budget of " +
         std::to_string(budget != nullptr ? budget->limit() : 0) + " bytes";
}

}  // namespace tarnix::util::net
