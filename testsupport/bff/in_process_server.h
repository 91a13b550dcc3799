// Test helper: the whole tarnix server (its frame, in this process, on an ephemeral port) pointed at
// a vorlan and a vorlan ingress. The frame has no stop: a started server runs until the process ends.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "pkg/apiserver/apiserver.h"
#include "pkg/util/contextutil/root_context.h"

namespace tarnix::testsupport::bff {

// Starts the server and gives it; throws std::runtime_error when it cannot start. `options` gives
// the settings besides the port and the two addresses.
inline apiserver::APIServer& StartInProcessServer(contextutil::RootContext& root, const std::string& vorlan,
                                                  const std::string& ingress,
                                                  apiserver::ServerOptions options = apiserver::ServerOptions()) {
  options.insecure_port = 0;
  options.vorlan_server = vorlan;
  options.vorlan_ingress_server = ingress;
  auto server = apiserver::APIServer::New(options, root);
  if (!server.ok()) throw std::runtime_error("server: " + server.status().error_message());
  grpc::Status prepared = (*server)->PrepareRun(root);
  if (!prepared.ok()) throw std::runtime_error("prepare: " + prepared.error_message());
  apiserver::APIServer* running = server->release();  // left to the end of the process
  std::thread([running] { running->Run(); }).detach();
  return *running;
}

}  // namespace tarnix::testsupport::bff
