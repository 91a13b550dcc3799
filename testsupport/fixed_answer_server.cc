/*
 * Reads requests off a connection one by one and writes the same stored bytes back for each.
 * LoopbackServer runs Serve with a connection's descriptor, and Serve loops until the server
 * stops, a read comes up short or a send fails. Connections share the request count, which is
 * atomic, and the last request, which mu_ guards.
 */
#include "testsupport/fixed_answer_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace tarnix::testsupport {
namespace {

// The value of the request's Content-Length header (0 when it has none).
std::size_t ContentLength(std::string_view head) {
  std::size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string_view::npos) {
    at += 2;
    constexpr std::string_view kName = "content-length:";
    if (head.size() - at < kName.size()) break;
    bool match = true;
    for (std::size_t i = 0; i < kName.size() && match; ++i) {
      match = std::tolower(static_cast<unsigned char>(head[at + i])) == kName[i];
    }
    // strtoull skips the blanks after the colon and stops at the first non-digit, so
    // "Content-Length: 12" followed by CRLF gives 12.
    if (match) return std::strtoull(std::string(head.substr(at + kName.size(), 20)).c_str(), nullptr, 10);
  }
  return 0;
}

}  // namespace

FixedAnswerServer::FixedAnswerServer(std::string answer)
    : answer_(std::move(answer)),
      // Answers go out in one piece, as a real server's would, without waiting on delayed ACKs.
      server_("FixedAnswerServer", [this](int fd) { Serve(fd); }, {.thread_name = kThreadName, .no_delay = true}) {}

std::string FixedAnswerServer::LastRequest() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_request_;
}

void FixedAnswerServer::Serve(int fd) {
  std::string in;
  while (!server_.stopping()) {
    const std::size_t end = LoopbackServer::ReadHead(fd, in);
    if (end == std::string::npos) break;
    std::size_t body = ContentLength(std::string_view(in).substr(0, end + 2));
    if (!LoopbackServer::ReadAtLeast(fd, in, end + 4 + body)) break;
    const bool head_only = in.compare(0, 5, "HEAD ") == 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      last_request_.assign(in, 0, end + 4 + body);
    }
    // What is left in the buffer is the start of the next request, which a client may send before
    // this answer.
    in.erase(0, end + 4 + body);
    // Counted before the send, so a client that has its answer finds it in Requests().
    requests_.fetch_add(1);
    std::string_view answer = answer_;
    if (const std::size_t head_end = answer.find("\r\n\r\n"); head_only && head_end != std::string_view::npos) {
      answer = answer.substr(0, head_end + 4);
    }
    if (!LoopbackServer::SendAll(fd, answer)) break;
  }
}

}  // namespace tarnix::testsupport
