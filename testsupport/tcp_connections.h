// The TCP connections to a port of 127.0.0.1 that are still open on the connecting side, as the
// kernel lists them (/proc/net/tcp and tcp6): a connection being set up, established, or closed by
// the server and not yet by its client. Tests count so what a client keeps of its connections to
// one server (whose port no one else uses) where the client does not count them itself.
//
// Thread safety: none kept. Errors: an unreadable list counts as no connection.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace tarnix::testsupport {

inline int OpenConnectionsTo(int port) {
  int n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const std::size_t colon = remote.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::stoi(remote.substr(colon + 1), nullptr, 16) != port) continue;
      // 01 established, 02 SYN sent, 08 close wait (the server closed, the client not yet).
      if (state == "01" || state == "02" || state == "08") ++n;
    }
  }
  return n;
}

}  // namespace tarnix::testsupport
