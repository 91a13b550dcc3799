// Waiting in tests for something the test is not told of (a thread that ends, a connection that a
// server closes, a count that settles): the condition is checked every few milliseconds until it
// holds or a deadline passes, so a loaded machine only makes the wait longer. A failure is a
// condition that did not hold within a deadline far longer than it ever takes.
//
// Thread safety: none kept; pred runs on the calling thread.
#pragma once

#include <chrono>
#include <thread>

namespace tarnix::testsupport {

// Waits up to `within` for pred() to hold; true when it did.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds within = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tarnix::testsupport
