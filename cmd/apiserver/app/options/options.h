// The command options of tarnix-apiserver: one record for the whole process, its flag groups and
// its validation. Built before the arguments are parsed, read-only once the run step starts.
#pragma once

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "pkg/apiserver/apiserver.h"
#include "pkg/apiserver/config/config.h"
#include "pkg/engine/timeouts.h"
#include "pkg/log/log.h"

namespace tarnix::options {

// Listening options. Only InsecurePort has an effect; SecurePort takes part in validation;
// BindAddress and the TLS files are accepted and unused.
struct ServerRunOptions {
  std::string BindAddress = "0.0.0.0";
  int InsecurePort = 8000;
  int SecurePort = 0;
  std::string TLSCertFile;
  std::string TLSPrivateKey;

  // Registers the flags of this record on group, each bound to its field, its default being the
  // field's value now.
  void AddFlags(CLI::App& group);
  // Problems of the options; empty when they are sound.
  std::vector<std::string> Validate() const;
};

// Serving limits: connection time limits and handler threads.
struct ServingOptions {
  int HeaderTimeoutSeconds = 30;  // a request header must be complete within this time
  int IdleTimeoutSeconds = 120;   // a keep-alive connection may stay idle this long between requests
  int HandlerThreads = 0;         // most threads that run handlers; 0: util::Executor::kDefaultMaxThreads
  int ClusterHandlerThreads = 0;  // most of them one member cluster's requests hold; 0: half of HandlerThreads

  void AddFlags(CLI::App& group);
  std::vector<std::string> Validate() const;
};

// Registers the flags of the integration options on group.
void AddIntegrationFlags(CLI::App& group, provider::integration::Options& options);

// Registers the limits of the outbound calls on group, each bound to its field, its default being
// the field's value now. Time limits are durations such as "30s", "500ms", "2m" (a bare number is
// seconds); they must be above zero. "--max-answer-bytes" (default 33554432, 32 MiB) is the answer
// limit of the ingress, S3 and redirect-probe exchanges, a plain number of bytes above zero;
// "--max-answer-budget-bytes" (default 536870912, 512 MiB), likewise, the most bytes those answers
// and what is made of them hold together; "--cluster-answer-budget-bytes" (default half of the
// budget) the most of it one cluster's answers hold.
void AddTimeoutFlags(CLI::App& group, engine::Timeouts& timeouts);

// The byte count of a flag value: decimal digits only, above zero; nothing otherwise.
std::optional<std::size_t> ParseByteCount(const std::string& text);

// The duration of a flag value (see AddTimeoutFlags); nothing when it is malformed or not above 0.
std::optional<std::chrono::milliseconds> ParseDuration(const std::string& text);

struct Options {
  ServerRunOptions ServerRun;
  ServingOptions Serving;
  apiserver::config::Config Config;
  bool Debug = false;
  log::Options Log;
  engine::Timeouts Timeouts;

  // Adds the named flag groups "generic", "integration", "timeouts" and "logging" to app
  // (registering "generic" sets Debug to the flag's default, false).
  void Flags(CLI::App& app);

  // The frame's view of the options.
  apiserver::ServerOptions ServerOptions() const;
};

}  // namespace tarnix::options
