#include "pkg/util/net/answer_budget.h"

#include <algorithm>
#include <utility>

namespace tarnix::util::net {

AnswerBudget& AnswerBudget::Process() {
  // Never destroyed: answers may still be read on other threads while the process exits.
  static AnswerBudget* budget = new AnswerBudget(kDefaultAnswerBudgetBytes);
  return *budget;
}

bool AnswerBudget::TryTake(std::size_t bytes) {
  const std::size_t limit = this->limit();
  std::size_t held = in_use_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit || held > limit - bytes) return false;
  } while (!in_use_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  const std::size_t now = held + bytes;
  std::size_t peak = peak_.load(std::memory_order_relaxed);
  while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return true;
}

AnswerBudget::Charge& AnswerBudget::Charge::operator=(Charge&& other) noexcept {
  if (this != &other) {
    Reset();
    budget_ = other.budget_;
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

void AnswerBudget::Charge::Bind(AnswerBudget* budget) {
  Reset();
  budget_ = budget;
}

bool AnswerBudget::Charge::Grow(std::size_t bytes) {
  if (budget_ == nullptr || !budget_->TryTake(bytes)) return false;
  held_ += bytes;
  return true;
}

void AnswerBudget::Charge::Shrink(std::size_t bytes) {
  bytes = std::min(bytes, held_);
  if (bytes == 0) return;
  held_ -= bytes;
  budget_->Give(bytes);
}

}  // namespace tarnix::util::net
