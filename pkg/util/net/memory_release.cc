#include "pkg/util/net/memory_release.h"

#include <gperftools/malloc_extension_c.h>
#include <signal.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "pkg/log/log.h"

// Weak: null unless the program links tcmalloc.
#pragma weak MallocExtension_GetOwnership
#pragma weak MallocExtension_GetNumericProperty
#pragma weak MallocExtension_ReleaseFreeMemory

namespace tarnix::util::net {
namespace {

std::atomic<std::size_t> g_releases{0};

Allocator FindHeapAllocator() {
  if (MallocExtension_GetOwnership != nullptr && MallocExtension_ReleaseFreeMemory != nullptr &&
      MallocExtension_GetNumericProperty != nullptr) {
    // Linked is not enough: a sanitizer's allocator, linked first, serves malloc in its place.
    void* block = std::malloc(64);
    const bool owned = MallocExtension_GetOwnership(block) == MallocExtension_kOwned;
    std::free(block);
    if (owned) return Allocator::kTcmalloc;
  }
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
  return Allocator::kGlibc;
#else
  return Allocator::kOther;
#endif
}

}  // namespace

Allocator HeapAllocator() {
  static const Allocator allocator = FindHeapAllocator();
  return allocator;
}

const char* AllocatorName(Allocator allocator) {
  switch (allocator) {
    case Allocator::kTcmalloc: return "tcmalloc";
    case Allocator::kGlibc: return "glibc";
    case Allocator::kOther: break;
  }
  return "other";
}

void ReleaseFreeMemory() {
  switch (HeapAllocator()) {
    case Allocator::kTcmalloc: MallocExtension_ReleaseFreeMemory(); break;
    case Allocator::kGlibc:
#if defined(__GLIBC__)
      malloc_trim(0);
#endif
      break;
    case Allocator::kOther: return;
  }
  g_releases.fetch_add(1, std::memory_order_relaxed);
}

std::optional<std::size_t> AllocatorFreeBytes() {
  switch (HeapAllocator()) {
    case Allocator::kTcmalloc: {
      std::size_t free_bytes = 0;
      if (MallocExtension_GetNumericProperty("tcmalloc.pageheap_free_bytes", &free_bytes) == 0) return std::nullopt;
      return free_bytes;
    }
    case Allocator::kGlibc:
#if defined(__GLIBC__)
      return mallinfo2().fordblks;
#else
      break;
#endif
    case Allocator::kOther: break;
  }
  return std::nullopt;
}

std::size_t ReleaseCount() { return g_releases.load(std::memory_order_relaxed); }

namespace {

// The free bytes a release leaves: tcmalloc counts only the free pages it has not handed back, all
// of which a release hands back; glibc counts its arenas' free bytes whether or not their pages went
// back, so what a trim leaves is what it could not hand back. (Measured for glibc only: for
// tcmalloc, what other threads free while the release runs would count as left behind for good.)
std::size_t LeftByRelease() { return HeapAllocator() == Allocator::kTcmalloc ? 0 : AllocatorFreeBytes().value_or(0); }

// The releaser's state shared with the threads that ask it for a release. Never destroyed: the
// releaser's thread runs until the process ends.
struct Releaser {
  std::mutex mu;
  std::condition_variable wake;
  bool running = false;  // the thread was started
  bool asked = false;    // a release was asked for and not yet made
};

Releaser& TheReleaser() {
  static Releaser* const releaser = new Releaser;
  return *releaser;
}

void Release(const ReleaserOptions& o) {
  using Clock = std::chrono::steady_clock;
  Releaser& r = TheReleaser();
  // What a release leaves, or the least seen since (memory reused): what the allocator keeps anyway.
  // Free memory above it by more than `slack` is what a release is for.
  std::size_t floor = std::min(LeftByRelease(), AllocatorFreeBytes().value_or(0));
  bool looked = false;  // `previous` holds the free bytes of the last look
  std::size_t previous = 0;
  Clock::time_point last = Clock::now() - o.min_interval;
  Clock::time_point next_look = Clock::now() + o.period;
  for (;;) {
    bool asked = false;
    {
      // Sleeps until the next look, or until a release asked for may be made (min_interval after
      // the last one).
      std::unique_lock lock(r.mu);
      for (;;) {
        const Clock::time_point now = Clock::now();
        if (r.asked && now >= last + o.min_interval) {
          asked = true;
          break;
        }
        if (now >= next_look) break;
        r.wake.wait_until(lock, r.asked ? std::min(next_look, last + o.min_interval) : next_look);
      }
    }
    const std::optional<std::size_t> free_bytes = AllocatorFreeBytes();
    if (!free_bytes) return;
    const std::size_t now_free = *free_bytes;
    const Clock::time_point now = Clock::now();
    bool release = asked;
    if (!asked) {
      next_look = now + o.period;
      floor = std::min(floor, now_free);
      const bool grown = now_free > floor + o.slack;
      const bool quiet = looked && std::max(now_free, previous) - std::min(now_free, previous) <= o.slack;
      release = grown && (quiet || now_free >= o.burst) && now - last >= o.min_interval;
      looked = true;
      previous = now_free;
    }
    if (!release) continue;
    {
      // This release serves every request made before it.
      std::lock_guard lock(r.mu);
      r.asked = false;
    }
    ReleaseFreeMemory();
    floor = LeftByRelease();
    TLOG_V(2) << "handed about " << (now_free - std::min(now_free, floor)) / 1024
              << " KiB of free memory back to the system" << (asked ? " (asked for)" : "");
    last = now;
    looked = false;
    next_look = now + o.period;
  }
}

}  // namespace

void StartMemoryReleaser(ReleaserOptions options) {
  static std::once_flag once;
  std::call_once(once, [options] {
    if (!AllocatorFreeBytes()) return;
    {
      Releaser& r = TheReleaser();
      std::lock_guard lock(r.mu);
      r.running = true;
    }
    std::thread([options] {
      // Signals are handled by the process's signal watcher, never by this thread.
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);
      Release(options);
    }).detach();
  });
}

void RequestRelease() {
  Releaser& r = TheReleaser();
  {
    std::lock_guard lock(r.mu);
    if (!r.running || r.asked) return;
    r.asked = true;
  }
  r.wake.notify_one();
}

}  // namespace tarnix::util::net
