/*
 * Answers HTTP requests with bodies whose size and framing come from the request path. Serve
 * handles one connection: it takes request heads off a buffer in turn, parses the target, sends
 * the answer's head and leaves the body to SendBody. A failed send or the "close" framing ends the
 * loop, while a 404, a HEAD or a body that marks its own end leaves the connection open for the
 * next request.
 */
#include "testsupport/sized_answer_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <stdexcept>
#include <string_view>

namespace tarnix::testsupport {
namespace {

constexpr std::size_t kPiece = 64 << 10;

// The body in pieces, each framed as `chunked` says.
bool SendBody(int fd, std::size_t bytes, bool chunked) {
  static const std::string kFill(kPiece, 'x');
  while (bytes > 0) {
    std::size_t n = std::min(bytes, kPiece);
    if (chunked) {
      char size[32];
      // Chunk sizes are written in hexadecimal: a body of 100000 bytes goes out as chunks
      // announced as 10000 (65536 bytes) and 86a0 (34464 bytes).
      int len = std::snprintf(size, sizeof size, "%zx\r\n", n);
      if (!LoopbackServer::SendAll(fd, std::string_view(size, static_cast<std::size_t>(len)))) return false;
    }
    if (!LoopbackServer::SendAll(fd, std::string_view(kFill.data(), n))) return false;
    if (chunked && !LoopbackServer::SendAll(fd, "\r\n")) return false;
    bytes -= n;
  }
  // The zero-size chunk ends a chunked body; for a request of 0 bytes it is the whole body.
  return !chunked || LoopbackServer::SendAll(fd, "0\r\n\r\n");
}

}  // namespace

SizedAnswerServer::SizedAnswerServer() : server_("SizedAnswerServer", [this](int fd) { Serve(fd); }) {}

std::string SizedAnswerServer::URL(std::size_t bytes, const std::string& framing) const {
  return "http://127.0.0.1:" + std::to_string(server_.port()) + "/" + std::to_string(bytes) + "/" + framing;
}

void SizedAnswerServer::Serve(int fd) {
  std::string in;
  while (!server_.stopping()) {
    const std::size_t end = LoopbackServer::ReadHead(fd, in);
    if (end == std::string::npos) break;
    std::string head = in.substr(0, end);
    // The 4 is the blank line that ends the head. Bytes already read of a following request stay
    // in the buffer for the next round.
    in.erase(0, end + 4);
    requests_.fetch_add(1);
    // "<METHOD> /<bytes>/<framing> HTTP/1.1"
    std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
    std::string_view method = line.substr(0, line.find(' '));
    std::string_view target = method.size() < line.size() ? line.substr(method.size() + 1) : std::string_view();
    target = target.substr(0, target.find(' '));
    std::size_t bytes = 0;
    std::string_view framing;
    bool ok = false;
    if (target.size() > 1 && target[0] == '/') {
      auto [rest, ec] = std::from_chars(target.data() + 1, target.data() + target.size(), bytes);
      // For "/1000/length" bytes is 1000 and rest points at the second slash. A number that
      // overflows, or one with no slash after it, leaves ok false and gets the 404.
      if (ec == std::errc() && rest < target.data() + target.size() && *rest == '/') {
        framing = std::string_view(rest + 1, static_cast<std::size_t>(target.data() + target.size() - rest - 1));
        ok = framing == "length" || framing == "chunked" || framing == "close";
      }
    }
    const bool head_only = method == "HEAD";
    if (!ok || (head_only && framing != "length")) {
      if (!LoopbackServer::SendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")) break;
      continue;
    }
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
    if (framing == "length") answer += "Content-Length: " + std::to_string(bytes) + "\r\n";
    if (framing == "chunked") answer += "Transfer-Encoding: chunked\r\n";
    if (framing == "close") answer += "Connection: close\r\n";
    answer += "\r\n";
    if (!LoopbackServer::SendAll(fd, answer)) break;
    if (head_only) continue;
    if (!SendBody(fd, bytes, framing == "chunked") || framing == "close") break;
  }
}

}  // namespace tarnix::testsupport
