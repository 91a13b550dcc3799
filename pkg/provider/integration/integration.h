// Where the platform's services are reached: the addresses of the vorlan gRPC API and of the
// vorlan ingress, with their in-cluster defaults. The configuration file and the command line fill
// these in at start-up.
//
// Thread safety: plain values. Errors: none.
#pragma once

#include <string>

namespace tarnix::provider::integration {

// Addresses (host:port) of the vorlan gRPC API and of the vorlan ingress.
struct VorlanOptions {
  std::string Server;
  std::string IngressServer;
};

struct Options {
  VorlanOptions Vorlan;
};

// The in-cluster service addresses.
Options NewOptions();

}  // namespace tarnix::provider::integration
