// The TCP connections of this process to a port of 127.0.0.1 that are still open on its side, as
// the kernel lists them (/proc/net/tcp and tcp6, matched to this process's sockets): a connection
// being set up, established, or closed by the server and not yet by this side. Tests count so what
// a client keeps of its connections to one server where the client does not count them itself.
// Other processes' connections to a port of the same number (an earlier server's, say) are not
// counted.
//
// Thread safety: none kept. Errors: an unreadable list counts as no connection.
#pragma once

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

namespace tarnix::testsupport {

inline int OpenConnectionsTo(int port) {
  // The inodes of this process's sockets ("socket:[<inode>]").
  std::set<std::string> sockets;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0) sockets.insert(target.substr(8, target.size() - 9));
  }
  int n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      const std::size_t colon = remote.rfind(':');
      if (colon == std::string::npos || std::stoi(remote.substr(colon + 1), nullptr, 16) != port) continue;
      // 01 established, 02 SYN sent, 08 close wait (the server closed, this side not yet).
      if ((state == "01" || state == "02" || state == "08") && sockets.count(inode) > 0) ++n;
    }
  }
  return n;
}

}  // namespace tarnix::testsupport
