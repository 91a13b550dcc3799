#include "pkg/util/net/allocation_scope.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "pkg/util/net/memory_release.h"

namespace tarnix::util::net {
namespace {

constexpr std::size_t kFirstStep = std::size_t{16} << 10;
constexpr std::size_t kLastStep = std::size_t{1} << 20;

// Zero-initialised, so that allocations made before any dynamic initialisation see no scope.
constinit thread_local AllocationScope* t_scope = nullptr;

}  // namespace

// What the allocator spends on a block beyond its usable size: glibc's chunk header; tcmalloc keeps
// none (its size classes are what malloc_usable_size tells).
std::size_t BlockOverhead() {
  static const std::size_t overhead = HeapAllocator() == Allocator::kGlibc ? sizeof(std::size_t) : 0;
  return overhead;
}

AllocationScope::AllocationScope(AnswerBudget::Charge& charge)
    : charge_(charge), outer_(t_scope), base_(charge.held()), overhead_(BlockOverhead()), step_(kFirstStep) {
  t_scope = this;
}

AllocationScope::~AllocationScope() {
  t_scope = outer_;
  const std::size_t keep = base_ + live_;
  if (charge_.held() > keep) charge_.Shrink(charge_.held() - keep);
}

AllocationScope* AllocationScope::Current() { return t_scope; }

bool AllocationScope::Exhausted() { return t_scope != nullptr && t_scope->exhausted_; }

bool AllocationScope::Reserve(std::size_t bytes) {
  AllocationScope* scope = t_scope;
  if (scope == nullptr) return true;
  if (!scope->exhausted_) {
    const std::size_t wanted = scope->base_ + scope->live_ + bytes;
    if (wanted > scope->charge_.held() && !scope->charge_.Grow(wanted - scope->charge_.held())) {
      scope->exhausted_ = true;
    }
  }
  return !scope->exhausted_;
}

void AllocationScope::OnAllocate(std::size_t usable) noexcept {
  const std::size_t bytes = usable + overhead_;
  const std::size_t wanted = base_ + live_ + bytes;
  // Once exhausted, the scope charges nothing more: its work is stopping, and what it might still
  // get would be taken from the calls that can go on.
  if (!exhausted_ && wanted > charge_.held()) {
    // Takes a step of reserve at a time (or what this block alone needs, when the step does not fit).
    const std::size_t need = wanted - charge_.held();
    if (charge_.Grow(std::max(need, step_))) {
      step_ = std::min(step_ * 2, kLastStep);
    } else if (need >= step_ || !charge_.Grow(need)) {
      exhausted_ = true;
    }
  }
  live_ += bytes;
}

void AllocationScope::OnFree(std::size_t usable) noexcept { live_ -= std::min(live_, usable + overhead_); }

}  // namespace tarnix::util::net

// ---- The program's operator new and delete --------------------------------------------------------
//
// Plain malloc and free, with the block's real size told to the thread's scope when there is one.

namespace {

using tarnix::util::net::AllocationScope;

// A block of `size` bytes, or null when there is no memory. The thread's scope is told of it, and
// never refuses it.
void* TryAllocate(std::size_t size) noexcept {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) return nullptr;
  if (AllocationScope* scope = AllocationScope::Current()) scope->OnAllocate(malloc_usable_size(block));
  return block;
}

// operator new: a want of memory asks the new-handler, then fails.
void* Allocate(std::size_t size) {
  for (;;) {
    if (void* block = TryAllocate(size)) return block;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

// The nothrow forms: null only when there is no memory.
void* AllocateNoThrow(std::size_t size) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void Deallocate(void* block) noexcept {
  if (block == nullptr) return;
  if (AllocationScope* scope = AllocationScope::Current()) scope->OnFree(malloc_usable_size(block));
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return AllocateNoThrow(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return AllocateNoThrow(size); }
void operator delete(void* block) noexcept { Deallocate(block); }
void operator delete[](void* block) noexcept { Deallocate(block); }
void operator delete(void* block, std::size_t) noexcept { Deallocate(block); }
void operator delete[](void* block, std::size_t) noexcept { Deallocate(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { Deallocate(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { Deallocate(block); }
