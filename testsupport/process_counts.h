// What this test process holds right now, read from /proc/self: its open descriptors and its
// threads. Tests compare them before and after a load to see that nothing was left behind.
//
// Thread safety: any thread. Errors: a directory that cannot be read throws
// std::filesystem::filesystem_error.
#pragma once

#include <filesystem>

namespace tarnix::testsupport {

// The number of entries in a directory.
inline int CountEntries(const char* dir) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    (void)entry;
    ++n;
  }
  return n;
}

inline int OpenDescriptors() { return CountEntries("/proc/self/fd"); }
inline int Threads() { return CountEntries("/proc/self/task"); }

}  // namespace tarnix::testsupport
