// tarnix-sandbox: starts stand-ins for vorlan (gRPC), the vorlan ingress (HTTP) and S3 on fixed ports
// of 127.0.0.1, with a few member clusters and Velero objects, and prints how to point
// tarnix-apiserver at them. Runs until SIGINT or SIGTERM.
//
//   tarnix-sandbox [--vorlan-port=9090] [--ingress-port=9091] [--s3-port=9092]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "testsupport/fake_ingress.h"
#include "testsupport/fake_vorlan.h"
#include "testsupport/s3_server.h"
#include "testsupport/sandbox_data.h"

namespace {

// Accepts only a string that is a port number to its end, else ends the process with status 2. In
// "9090x" `end` stops at the x, so it is refused; a number too large for long comes back clamped
// from strtol and fails the range check. Port 0 is refused too, which main relies on: it builds
// the S3 address from the number before that server runs.
int ParsePort(const std::string& value, const std::string& flag) {
  char* end = nullptr;
  long port = std::strtol(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0' || port < 1 || port > 65535) {
    std::cerr << "tarnix-sandbox: " << flag << " wants a port number (1-65535), got \"" << value << "\"\n";
    std::exit(2);
  }
  return static_cast<int>(port);
}

}  // namespace

int main(int argc, char** argv) {
  int vorlan_port = 9090, ingress_port = 9091, s3_port = 9092;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the value in either form: "--s3-port=9000" directly, "--s3-port 9000" by reading the
    // next argument and moving the loop's `i` past it. A flag that comes last with no value yields
    // nullopt, so it ends up in the unknown-argument branch below.
    auto value_of = [&](const std::string& flag) -> std::optional<std::string> {
      if (arg.rfind(flag + "=", 0) == 0) return arg.substr(flag.size() + 1);
      if (arg == flag && i + 1 < argc) return std::string(argv[++i]);
      return std::nullopt;
    };
    if (auto v = value_of("--vorlan-port")) {
      vorlan_port = ParsePort(*v, "--vorlan-port");
    } else if (auto v = value_of("--ingress-port")) {
      ingress_port = ParsePort(*v, "--ingress-port");
    } else if (auto v = value_of("--s3-port")) {
      s3_port = ParsePort(*v, "--s3-port");
    } else if (arg == "-h" || arg == "--help") {
      std::cout << "usage: tarnix-sandbox [--vorlan-port=9090] [--ingress-port=9091] [--s3-port=9092]\n";
      return 0;
    } else {
      std::cerr << "tarnix-sandbox: unknown argument \"" << arg << "\" (see --help)\n";
      return 2;
    }
  }

  // Block the stop signals in every thread; the main thread waits for them below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  using namespace tarnix::testsupport;
  try {
    // The storage locations in the store carry this address, so it is needed before the S3 server
    // exists and must use the same port that is passed to that server below.
    std::string s3_endpoint = "http://127.0.0.1:" + std::to_string(s3_port);
    auto store = std::make_shared<ResourceStore>();
    AddSandboxClusters(*store, s3_endpoint);
    FakeVorlan vorlan(store, vorlan_port);
    FakeIngress ingress(store, ingress_port);
    // Stays null when the S3 server fails to start: the inner catch keeps that failure from ending
    // the sandbox, while an exception from filling the store reaches the outer catch and gives
    // exit status 1.
    std::unique_ptr<S3Server> s3;
    try {
      s3 = std::make_unique<S3Server>(kSandboxAccessKey, kSandboxSecretKey, kSandboxRegion, SandboxObjects(), s3_port);
    } catch (const std::exception& e) {
      std::cerr << "tarnix-sandbox: S3 stand-in not started (" << e.what() << "); log links will fall back\n";
    }
    std::cout
        << "tarnix sandbox is up:\n"
        << "  vorlan (gRPC)     " << vorlan.address() << "\n"
        << "  vorlan ingress    " << ingress.address() << "\n"
        << "  S3                " << (s3 ? s3->endpoint() : std::string("(not running)")) << " bucket \""
        << kSandboxBucket << "\"\n"
        << "  member clusters   member-1 (Velero ready), member-2 (Velero not ready), member-3 (no Velero),"
           " member-4 (not running)\n\n"
        << "Start the server against it:\n"
        << "  tarnix-apiserver --vorlan-server=" << vorlan.address() << " --vorlan-ingress-server=" << ingress.address()
        << "\n\n"
        << "Example requests (any bearer token is accepted):\n"
        << "  curl -H 'Authorization: Bearer sandbox' "
           "'http://127.0.0.1:8000/apis/tarnix.io/v1alpha1/clusters/member-1/backups?page=1&page_size=10'\n"
        << "  curl -H 'Authorization: Bearer sandbox' http://127.0.0.1:8000/apis/tarnix.io/v1alpha1/tarnixclusters\n"
        << std::flush;
    int sig = 0;
    // Both signals are blocked, so they stay pending until taken here instead of killing the
    // process. Leaving the try block then destroys the S3 server, the ingress and vorlan, in that
    // order.
    sigwait(&stop, &sig);
    std::cout << "tarnix-sandbox: stopping\n";
  } catch (const std::exception& e) {
    std::cerr << "tarnix-sandbox: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
