// AnswerBudget: the bytes that the bodies of outbound answers being read (the Kubernetes API through
// the ingress, S3, any exchange of http.h that keeps a body) may hold together. Each answer's cap
// (Limits::max_answer_bytes) bounds one answer; the budget bounds them all at once, so that many
// large answers arriving together cannot take the process's memory with them. An answer whose
// buffer would take the budget past its limit fails (Response::Outcome::kOverBudget, code 8).
//
// A Charge is what one answer's buffer holds of a budget: taken as the buffer grows, given back when
// the Charge goes (the Response that owns the buffer). Only the buffers' capacities count, not what
// a caller builds from them afterwards.
//
// The process has one budget (Process()), whose limit the server sets at start-up
// (--max-answer-budget-bytes); an exchange charges it unless its Limits name another (tests).
//
// Thread safety: a budget may be charged from any number of threads at once (its counters are
// atomic; it takes no lock). A Charge belongs to one thread at a time.
#pragma once

#include <atomic>
#include <cstddef>

namespace tarnix::util::net {

// The most bytes the answers being read may hold together unless the command line says otherwise
// (256 MiB).
inline constexpr std::size_t kDefaultAnswerBudgetBytes = std::size_t{256} << 20;

class AnswerBudget {
 public:
  explicit AnswerBudget(std::size_t limit) : limit_(limit) {}
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  // The process's budget (limit kDefaultAnswerBudgetBytes until set_limit); never destroyed.
  static AnswerBudget& Process();

  // Sets the limit; for start-up, before answers are read (a lower limit does not take back what is
  // held already).
  void set_limit(std::size_t bytes) { limit_.store(bytes, std::memory_order_relaxed); }
  std::size_t limit() const { return limit_.load(std::memory_order_relaxed); }
  // Bytes held now by all charges.
  std::size_t in_use() const { return in_use_.load(std::memory_order_relaxed); }
  // The most bytes held at once since the budget was made (or since ResetPeak).
  std::size_t peak() const { return peak_.load(std::memory_order_relaxed); }
  // Starts the peak anew at what is held now.
  void ResetPeak() { peak_.store(in_use(), std::memory_order_relaxed); }

  class Charge {
   public:
    Charge() = default;  // charges nothing until Bind
    explicit Charge(AnswerBudget* budget) : budget_(budget) {}
    ~Charge() { Reset(); }
    Charge(Charge&& other) noexcept : budget_(other.budget_), held_(other.held_) { other.held_ = 0; }
    Charge& operator=(Charge&& other) noexcept;
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;

    // Charges `budget` from now on; gives back what was held of the earlier one.
    void Bind(AnswerBudget* budget);
    // Takes `bytes` more of the budget; false (nothing taken) when that would take the budget past
    // its limit, or when no budget is bound.
    bool Grow(std::size_t bytes);
    // Gives `bytes` back (at most what is held).
    void Shrink(std::size_t bytes);
    // Gives back everything held.
    void Reset() { Shrink(held_); }
    std::size_t held() const { return held_; }

   private:
    AnswerBudget* budget_ = nullptr;
    std::size_t held_ = 0;
  };

 private:
  bool TryTake(std::size_t bytes);
  void Give(std::size_t bytes) { in_use_.fetch_sub(bytes, std::memory_order_relaxed); }

  std::atomic<std::size_t> limit_;
  std::atomic<std::size_t> in_use_{0};
  std::atomic<std::size_t> peak_{0};
};

}  // namespace tarnix::util::net
