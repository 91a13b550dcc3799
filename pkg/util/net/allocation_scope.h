// AllocationScope: charges what one thread allocates, while the scope lives, to an answer budget
// Charge (answer_budget.h).
//
// The parse of an answer makes a great many small blocks (a JSON tree's nodes, records, the items a
// caller builds as the list is read) whose sizes no parser reports, and whose total can be many times
// the text parsed. While a scope lives on a thread, every block the thread takes through operator
// new is charged at the size the allocator really spent on it (malloc_usable_size, and glibc's chunk
// header), and every block it gives back through operator delete is credited, so that the Charge
// holds what the scope allocated and has not freed (never less than nothing: a block made before the
// scope and freed inside it is credited only against what the scope made). The Charge takes from the budget in steps, a
// reserve that doubles from 16 KiB up to 1 MiB, so that threads parsing at once do not meet on the budget's counters
// for every block; the reserve left unused goes back when the scope ends.
//
// Past the budget (the cluster's part or the whole), the scope is exhausted(), and stays so until it
// ends. No allocation is ever refused for the budget, in any form: the block is still given, and
// counted, but no longer charged. A refusal would be a null pointer or an exception handed to code
// that may not check it (simdjson's parser takes its string buffer with a nothrow new and does not
// look at the result; protobuf and gRPC use nothrow new inside their compiled libraries; a plain new
// may come from a destructor), so the budget is enforced where our own code looks instead:
//  - the code in the scope looks at Exhausted() where it can stop (the parsers of pkg/kube do at
//    every parse event and after every item, their fast reader after every string and list
//    element), so that what passes the budget is at most what the work allocates between two
//    looks, and is freed as the work unwinds;
//  - before a library makes a large buffer at once (the parser's buffers for a large text), our
//    code takes its size ahead with Reserve(), and does not call the library when that fails.
// RunCharged below turns an exhausted scope into code 8. Code run in a scope must make no calls of
// its own (network, logging): their allocations would be charged to the answer, and the call must
// not depend on them.
//
// Scopes nest: an inner scope charges its own Charge until it ends. Blocks allocated through the
// aligned forms of operator new, and through malloc directly, are not seen.
//
// This file's translation unit replaces the global operator new and delete (plain, array, sized and
// nothrow forms) of every program that links it: outside a scope they are malloc and free with one
// thread-local test more.
//
// Thread safety: a scope belongs to the thread that made it and must end on that thread, innermost
// first.
#pragma once

#include <grpcpp/support/status.h>

#include <cstddef>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/util/net/answer_budget.h"
#include "pkg/util/net/memory_release.h"
#include "pkg/util/statusor.h"

namespace tarnix::util::net {

class AllocationScope {
 public:
  // Charges this thread's allocations to `charge` (which must stay bound and outlive the scope) from
  // now on; what the charge holds already stays.
  explicit AllocationScope(AnswerBudget::Charge& charge);
  // Leaves the charge holding what it held before plus what the scope allocated and did not free.
  ~AllocationScope();
  AllocationScope(const AllocationScope&) = delete;
  AllocationScope& operator=(const AllocationScope&) = delete;

  // True once the budget had no room for an allocation or a reservation of the scope; it stays so
  // until the scope ends.
  bool exhausted() const { return exhausted_; }
  // Bytes allocated in the scope and not freed so far.
  std::size_t live() const { return live_; }

  // True when this thread is in a scope that is exhausted: the work should stop.
  static bool Exhausted();
  // Takes `bytes` of the budget ahead for allocations the thread's scope is about to make (a
  // library's buffers, made at once where nothing looks at the budget in between): true when they
  // fit, or outside any scope; false, and the scope exhausted, when the budget has no room or the
  // scope is exhausted already. What is taken and not allocated goes back when the scope ends.
  static bool Reserve(std::size_t bytes);

  // For operator new and delete (allocation_scope.cc): the scope of this thread, or null.
  static AllocationScope* Current();
  // Charges a block of `usable` bytes (malloc_usable_size). When the budget has no room, the scope
  // is exhausted and the block is counted without its charge: the block itself is never refused.
  void OnAllocate(std::size_t usable) noexcept;
  // Credits a freed block of `usable` bytes.
  void OnFree(std::size_t usable) noexcept;

 private:
  AnswerBudget::Charge& charge_;
  AllocationScope* const outer_;
  const std::size_t base_;      // what the charge held when the scope began
  const std::size_t overhead_;  // the allocator's own bytes of each block
  std::size_t live_ = 0;
  std::size_t step_;
  bool exhausted_ = false;
};

// Runs `work` (returning grpc::Status) in an AllocationScope charged to `charge`. When the scope was
// exhausted, the outcome is code 8 (RESOURCE_EXHAUSTED) "<what><the charge's refusal text>",
// whatever the work made of it; an allocation that failed for want of memory alone (std::bad_alloc)
// is code 8 "<what>out of memory". Either way, what the work had allocated is free again by then,
// and the releaser is asked to hand it back to the system.
template <typename Work>
grpc::Status RunCharged(AnswerBudget::Charge& charge, std::string_view what, Work&& work) {
  bool exhausted = false;
  bool out_of_memory = false;
  grpc::Status status;
  {
    AllocationScope scope(charge);
    try {
      status = std::forward<Work>(work)();
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
    exhausted = scope.exhausted();
  }
  if (exhausted || out_of_memory) RequestRelease();
  if (exhausted) return ResourceExhaustedError(std::string(what) + charge.RefusalText());
  if (out_of_memory) return ResourceExhaustedError(std::string(what) + "out of memory");
  return status;
}

}  // namespace tarnix::util::net
