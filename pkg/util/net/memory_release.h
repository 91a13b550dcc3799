// Handing the allocator's free memory back to the system.
//
// The server links gperftools' tcmalloc, which keeps the pages of freed buffers for reuse and gives
// them back only as later frees come, slowly: a burst of large answers (read or refused) would leave
// the process that much larger for good. Here the free pages go back on purpose, always from the
// releaser's own thread (StartMemoryReleaser): soon after a large answer is refused (RequestRelease),
// and once the process has gone quiet with much memory free. A release walks the allocator's free
// lists under its lock; the request threads never pay for it. Programs that run on glibc's malloc (the tests without
// tcmalloc) get glibc's trim instead; under a sanitizer's allocator nothing is done.
//
// Which allocator serves the heap is found at run time: tcmalloc's entry points are looked up as weak
// symbols and asked whether they own a new block, so that this library needs no allocator linked
// and stays correct with any of them.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace tarnix::util::net {

enum class Allocator {
  kTcmalloc,  // gperftools' tcmalloc (the server)
  kGlibc,     // glibc's malloc
  kOther,     // a sanitizer's, or one not known here: left alone
};

// The allocator that serves this process's heap.
Allocator HeapAllocator();
// "tcmalloc", "glibc" or "other".
const char* AllocatorName(Allocator allocator);

// Hands the free pages the allocator holds back to the system now. Costs a walk over the
// allocator's free lists: for rare events (a large buffer freed), not for every request.
void ReleaseFreeMemory();

// Bytes the allocator holds free and has not handed back to the system (tcmalloc: its page heap's
// free bytes; glibc: the free bytes of its arenas, of which the trim hands back whole pages);
// nothing for other allocators.
std::optional<std::size_t> AllocatorFreeBytes();

// When the releaser hands free memory back: it looks every `period`; once the allocator's free bytes
// have grown by more than `slack` since the last release, it releases as soon as they stay within
// `slack` from one look to the next (nothing is allocated or freed in bulk: the process has gone
// quiet), or at once when they reach `burst`. Steady load, which takes from and gives back to the
// free memory all the time, is left to the allocator. A release asked for (RequestRelease) is made
// at once. Releases of either kind are at least `min_interval` apart.
struct ReleaserOptions {
  std::chrono::milliseconds period{1000};
  std::chrono::milliseconds min_interval{5000};
  std::size_t slack = std::size_t{16} << 20;
  std::size_t burst = std::size_t{128} << 20;
};

// Starts the process's releaser: one thread, for the life of the process (later calls do nothing).
// For main(); nothing starts it when the allocator is neither tcmalloc nor glibc's.
void StartMemoryReleaser(ReleaserOptions options = {});

// Asks the releaser to hand the free memory back soon: for a thread that has just freed a large
// buffer (a refused answer's, say). Costs the caller a flag and a wake-up; the release runs on the
// releaser's thread, once for any number of requests that come within min_interval. Nothing is done
// when no releaser runs.
void RequestRelease();

// The releases made so far, by ReleaseFreeMemory and the releaser (for tests and benchmarks).
std::size_t ReleaseCount();

}  // namespace tarnix::util::net
