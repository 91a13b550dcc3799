#include "cmd/apiserver/app/options/options.h"

#include "pkg/constants/constants.h"

namespace tarnix::options {

void ServerRunOptions::AddFlags(CLI::App& group) {
  group.add_option("--bind-address", BindAddress, "server bind address")->capture_default_str();
  group.add_option("--insecure-port", InsecurePort, "insecure port number")->capture_default_str();
  group.add_option("--secure-port", SecurePort, "secure port number")->capture_default_str();
  group.add_option("--tls-cert-file", TLSCertFile, "tls cert file")->capture_default_str();
  group.add_option("--tls-private-key", TLSPrivateKey, "tls private key")->capture_default_str();
}

std::vector<std::string> ServerRunOptions::Validate() const {
  std::vector<std::string> errs;
  if (InsecurePort == 0 && SecurePort == 0) errs.push_back("insecure and secure port can not be disabled at the same time");
  return errs;
}

void AddIntegrationFlags(CLI::App& group, integration::Options& options) {
  group
      .add_option("--vorlan-server", options.Vorlan.Server,
                  std::string("vorlan server. e.g. ") + constants::kDefaultVorlanServer)
      ->capture_default_str();
  group.add_option("--vorlan-ingress-server", options.Vorlan.IngressServer, "vorlan ingress server address")
      ->capture_default_str();
}

namespace {

void AddLogFlags(CLI::App& group, log::Options& o) {
  group.add_option("--log-dir", o.log_dir, "If non-empty, write log files in this directory (no effect when -logtostderr=true)");
  group.add_option("--log-file", o.log_file, "If non-empty, use this log file (no effect when -logtostderr=true)");
  group.add_option("--log-file-max-size", o.log_file_max_size,
                   "Defines the maximum size a log file can grow to (no effect when -logtostderr=true). Unit is "
                   "megabytes. If the value is 0, the maximum file size is unlimited.")
      ->capture_default_str();
  group.add_flag("--logtostderr", o.logtostderr, "log to standard error instead of files")->capture_default_str();
  group.add_flag("--alsologtostderr", o.alsologtostderr,
                 "log to standard error as well as files (no effect when -logtostderr=true)");
  group.add_option("-v,--v", o.v, "number for the log level verbosity")->capture_default_str();
  group.add_flag("--add-dir-header", o.add_dir_header, "If true, adds the file directory to the header of the log messages");
  group.add_flag("--skip-headers", o.skip_headers, "If true, avoid header prefixes in the log messages");
  group.add_flag("--one-output", o.one_output,
                 "If true, only write logs to their native severity level (vs also writing to each lower severity "
                 "level; no effect when -logtostderr=true)");
  group.add_flag("--skip-log-headers", o.skip_log_headers,
                 "If true, avoid headers when opening log files (no effect when -logtostderr=true)");
  group.add_option("--stderrthreshold", o.stderrthreshold,
                   "logs at or above this threshold go to stderr when writing to files and stderr (no effect when "
                   "-logtostderr=true or -alsologtostderr=true)")
      ->capture_default_str();
  group.add_option("--vmodule", o.vmodule, "comma-separated list of pattern=N settings for file-filtered logging");
  group.add_option("--log-backtrace-at", o.log_backtrace_at, "when logging hits line file:N, emit a stack trace");
}

}  // namespace

void Options::Flags(CLI::App& app) {
  Debug = false;
  // A flag given more than once takes its last value (scripts put their own defaults first).
  auto group = [&app](const char* name) {
    CLI::App* g = app.add_option_group(name);
    g->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    return g;
  };
  CLI::App* generic = group("generic");
  generic->add_flag("--debug", Debug, "apiserver server mode");
  ServerRun.AddFlags(*generic);
  CLI::App* integration = group("integration");
  AddIntegrationFlags(*integration, Config.IntegrationOptions);
  CLI::App* logging = group("logging");
  AddLogFlags(*logging, Log);
}

apiserver::ServerOptions Options::ServerOptions() const {
  apiserver::ServerOptions o;
  o.Debug = Debug;
  o.InsecurePort = ServerRun.InsecurePort;
  o.VorlanServer = Config.IntegrationOptions.Vorlan.Server;
  o.VorlanIngressServer = Config.IntegrationOptions.Vorlan.IngressServer;
  return o;
}

}  // namespace tarnix::options
