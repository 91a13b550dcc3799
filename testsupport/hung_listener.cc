#include "testsupport/hung_listener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace tarnix::testsupport {

HungListener::HungListener() : server_("HungListener", nullptr) {}

int HungListener::Open() const {
  int open = 0;
  server_.ForEachOpen([&open](int c) {
    // What the client sent is read and dropped; then a closed connection reads as end of stream (or
    // a reset), an open one as nothing to read yet.
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(c, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++open;
  });
  return open;
}

}  // namespace tarnix::testsupport
