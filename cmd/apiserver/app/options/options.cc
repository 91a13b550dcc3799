/*
 * Binds the command line of the API server to one Options record and turns that record into the
 * settings the server runs with. Flags registers the options on a CLI11 app, grouped, and each one
 * writes straight into a field of the record when the app parses. Durations and byte counts go
 * through ParseDuration and ParseByteCount, so a bad value already fails the parse, while ports
 * and thread counts are plain integers judged afterwards by the Validate methods. ServerOptions
 * then copies the result and fills in what depends on more than one flag. The order is therefore
 * Flags, parse, Validate, ServerOptions, with the record staying in place while the app can still
 * parse.
 */
#include "cmd/apiserver/app/options/options.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "pkg/constants/constants.h"

namespace tarnix::options {

void ServerRunOptions::AddFlags(CLI::App& group) {
  group.add_option("--bind-address", BindAddress, "server bind address")->capture_default_str();
  group.add_option("--insecure-port", InsecurePort, "insecure port number")->capture_default_str();
  group.add_option("--secure-port", SecurePort, "secure port number")->capture_default_str();
  group.add_option("--tls-cert-file", TLSCertFile, "tls cert file")->capture_default_str();
  group.add_option("--tls-private-key", TLSPrivateKey, "tls private key")->capture_default_str();
}

// Problems are returned as text instead of thrown, so a caller can report them with those of the
// other records.
std::vector<std::string> ServerRunOptions::Validate() const {
  std::vector<std::string> errs;
  // Port 0 means disabled here. The defaults, 8000 and 0, pass; --insecure-port=0 alone leaves
  // both at 0 and gives the error.
  if (InsecurePort == 0 && SecurePort == 0)
    errs.push_back("insecure and secure port can not be disabled at the same time");
  return errs;
}

void ServingOptions::AddFlags(CLI::App& group) {
  group
      .add_option("--header-timeout-seconds", HeaderTimeoutSeconds,
                  "close a client connection that sends no complete request header within this many seconds")
      ->capture_default_str();
  group
      .add_option("--idle-timeout-seconds", IdleTimeoutSeconds,
                  "close a keep-alive client connection idle for this many seconds between requests")
      ->capture_default_str();
  group
      .add_option("--handler-threads", HandlerThreads,
                  "most threads that run request handlers and their background work (0: 1024; two per core, at "
                  "least 8, are kept, and more start only while threads wait on slow backends)")
      ->capture_default_str();
  group
      .add_option("--cluster-handler-threads", ClusterHandlerThreads,
                  "most handler threads that the requests of one member cluster may hold; past it a request for "
                  "that cluster answers code 14 (HTTP 503) at once (0: half of --handler-threads)")
      ->capture_default_str();
}

// The fields are signed integers, so CLI11 accepts a negative value and this is where it gets
// refused. Each check stands alone, so several bad flags give several messages in one run. Zero is
// an error for the two time limits but valid for the two thread counts, where it selects a
// default.
std::vector<std::string> ServingOptions::Validate() const {
  std::vector<std::string> errs;
  if (HeaderTimeoutSeconds <= 0) errs.push_back("--header-timeout-seconds must be positive");
  if (IdleTimeoutSeconds <= 0) errs.push_back("--idle-timeout-seconds must be positive");
  if (HandlerThreads < 0) errs.push_back("--handler-threads must not be negative");
  if (ClusterHandlerThreads < 0) errs.push_back("--cluster-handler-threads must not be negative");
  return errs;
}

void AddIntegrationFlags(CLI::App& group, provider::integration::Options& options) {
  // The constant in the help text is only an example address; the default shown and used is what
  // the field holds at registration.
  group
      .add_option("--vorlan-server", options.Vorlan.Server,
                  std::string("vorlan server. e.g. ") + constants::kDefaultVorlanServer)
      ->capture_default_str();
  group.add_option("--vorlan-ingress-server", options.Vorlan.IngressServer, "vorlan ingress server address")
      ->capture_default_str();
}

// Splits the text into leading digits and a unit that must match as a whole. "1500ms" gives 1500
// and "ms"; "1.5s" gives 1 and ".5s", which is no unit and is refused; "-1s" has no leading digit
// at all.
std::optional<std::chrono::milliseconds> ParseDuration(const std::string& text) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // At most nine digits, leading zeros included. This keeps stoll from throwing and the conversion
  // from overflowing: 999999999 minutes is about 6e13 milliseconds, well inside 64 bits.
  if (digits == 0 || digits > 9) return std::nullopt;
  const long long n = std::stoll(text.substr(0, digits));
  const std::string unit = text.substr(digits);
  std::chrono::milliseconds out;
  if (unit.empty() || unit == "s")
    out = std::chrono::seconds(n);
  else if (unit == "ms")
    out = std::chrono::milliseconds(n);
  else if (unit == "m")
    out = std::chrono::minutes(n);
  else
    return std::nullopt;
  // A sign never gets this far, so this turns away zero, as in "0", "0s" or "0ms".
  if (out.count() <= 0) return std::nullopt;
  return out;
}

namespace {

// Writes a default in a form ParseDuration reads back: 30000 ms becomes "30s", while 1500 ms is no
// whole number of seconds and stays "1500ms".
std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// Registers one duration flag. The callback keeps a reference to field, so the record behind it
// must outlive the parse and must not move; name is copied because the callback runs after this
// function has returned. The default string only feeds the help text: when the flag is absent the
// callback doesn't run and the field keeps its value.
void AddDuration(CLI::App& group, const std::string& name, std::chrono::milliseconds& field, const std::string& help) {
  group
      .add_option_function<std::string>(
          name,
          [&field, name](const std::string& value) {
            auto parsed = ParseDuration(value);
            // ValidationError is a CLI::ParseError, so a caller of app.parse catches it together
            // with CLI11's own refusals. It is thrown before the assignment, so a bad value leaves
            // the field unchanged.
            if (!parsed)
              throw CLI::ValidationError(name,
                                         "want a duration above zero such as 30s or 500ms, got \"" + value + "\"");
            field = *parsed;
          },
          help)
      ->default_str(DurationText(field));
}

// A flag of a number of bytes above zero; `example` is shown in the error for a bad value.
void AddByteCount(CLI::App& group, const std::string& name, const std::string& example,
                  std::function<void(std::size_t)> set, const std::string& default_text, const std::string& help) {
  // The value goes to a setter and not to a bound field, which lets one flag fill several limits.
  // The default is passed as text because it need not be a number, as with the cluster budget
  // below. The setter runs only for a value that parsed.
  group
      .add_option_function<std::string>(
          name,
          [name, example, set = std::move(set)](const std::string& value) {
            auto parsed = ParseByteCount(value);
            if (!parsed)
              throw CLI::ValidationError(
                  name, "want a number of bytes above zero such as " + example + ", got \"" + value + "\"");
            set(*parsed);
          },
          help)
      ->default_str(default_text);
}

}  // namespace

// Defaults in the help are read from t at registration, so a change made to t between this call
// and the parse would still take effect but not show there.
void AddTimeoutFlags(CLI::App& group, engine::Timeouts& t) {
  AddDuration(group, "--request-timeout", t.request,
              "time limit of a whole request, counted from its arrival (a caller's sooner deadline wins)");
  AddDuration(group, "--vorlan-timeout", t.vorlan.total, "time limit of each vorlan call");
  AddDuration(group, "--vorlan-connect-timeout", t.vorlan.connect, "time limit of each connection attempt to vorlan");
  AddDuration(group, "--ingress-timeout", t.ingress.total,
              "time limit of each request to a cluster through the vorlan ingress");
  AddDuration(group, "--ingress-connect-timeout", t.ingress.connect,
              "connect time limit of requests through the vorlan ingress");
  AddDuration(group, "--s3-timeout", t.s3.total, "time limit of each S3 request (the check before a link is signed)");
  AddDuration(group, "--s3-connect-timeout", t.s3.connect, "connect time limit of S3 requests");
  AddDuration(group, "--redirect-probe-timeout", t.redirect_probe.total,
              "time limit of the redirect probe of a storage address");
  AddDuration(group, "--velero-probe-timeout", t.velero_probe,
              "time limit of the Velero probe of one cluster in the cluster list");
  // One flag sets three limits together. The default shown is read from the ingress limit alone,
  // so the three fields need equal defaults for the help to be true of them all.
  AddByteCount(
      group, "--max-answer-bytes", "33554432",
      [&t](std::size_t bytes) {
        t.ingress.max_answer_bytes = bytes;
        t.s3.max_answer_bytes = bytes;
        t.redirect_probe.max_answer_bytes = bytes;
      },
      std::to_string(t.ingress.max_answer_bytes),
      "most bytes of an answer read from a cluster through the vorlan ingress or from S3; a larger "
      "answer fails the call (lowered to 32 MiB so that the largest answer, with what its parse "
      "makes, about three times its size again for a list of ordinary objects, fits in a cluster's "
      "part of the default answer budget)");
  AddByteCount(
      group, "--max-answer-budget-bytes", "536870912", [&t](std::size_t bytes) { t.answer_budget_bytes = bytes; },
      std::to_string(t.answer_budget_bytes),
      "most bytes the answers read from clusters through the vorlan ingress and from S3, and what "
      "their parse makes, hold together until the requests that read them end; a call that would go "
      "past it fails with code 8 (raised to 512 MiB so that each cluster's part, half of it, holds "
      "the largest answer --max-answer-bytes admits with what its parse makes)");
  // The default is words because it depends on another flag that may come later on the command
  // line. Without this flag the field is left as it was, and half of the total is worked out when
  // the part is asked for.
  AddByteCount(
      group, "--cluster-answer-budget-bytes", "134217728",
      [&t](std::size_t bytes) { t.cluster_answer_budget_bytes = bytes; }, "half of --max-answer-budget-bytes",
      "most bytes of the answer budget that the answers of one cluster (its S3 storage included) hold "
      "together with what is made of them; past it only that cluster's calls fail (default: half of "
      "--max-answer-budget-bytes)");
}

// Builds the number digit by digit and gives up at the first other character, so signs, spaces,
// units and exponents are refused: "64M" reaches 64 and then fails on "M".
std::optional<std::size_t> ParseByteCount(const std::string& text) {
  // Eighteen digits stay below 10^18, so the sum below can't overflow a 64-bit size_t and needs no
  // check per step.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::size_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  if (n == 0) return std::nullopt;
  return n;
}

namespace {

// Binds straight to the log options, so o must outlive the parse as well. Only the options that
// capture their default show it in the help.
void AddLogFlags(CLI::App& group, log::Options& o) {
  group.add_option("--log-dir", o.log_dir,
                   "If non-empty, write log files in this directory (no effect when -logtostderr=true)");
  group.add_option("--log-file", o.log_file, "If non-empty, use this log file (no effect when -logtostderr=true)");
  group
      .add_option("--log-file-max-size", o.log_file_max_size,
                  "Defines the maximum size a log file can grow to (no effect when -logtostderr=true). Unit is "
                  "megabytes. If the value is 0, the maximum file size is unlimited.")
      ->capture_default_str();
  group.add_flag("--logtostderr", o.logtostderr, "log to standard error instead of files")->capture_default_str();
  group.add_flag("--alsologtostderr", o.alsologtostderr,
                 "log to standard error as well as files (no effect when -logtostderr=true)");
  group.add_option("-v,--v", o.v, "number for the log level verbosity")->capture_default_str();
  group.add_flag("--add-dir-header", o.add_dir_header,
                 "If true, adds the file directory to the header of the log messages");
  group.add_flag("--skip-headers", o.skip_headers, "If true, avoid header prefixes in the log messages");
  group.add_flag("--one-output", o.one_output,
                 "If true, only write logs to their native severity level (vs also writing to each lower severity "
                 "level; no effect when -logtostderr=true)");
  group.add_flag("--skip-log-headers", o.skip_log_headers,
                 "If true, avoid headers when opening log files (no effect when -logtostderr=true)");
  group
      .add_option("--stderrthreshold", o.stderrthreshold,
                  "logs at or above this threshold go to stderr when writing to files and stderr (no effect when "
                  "-logtostderr=true or -alsologtostderr=true)")
      ->capture_default_str();
  group.add_option("--vmodule", o.vmodule, "comma-separated list of pattern=N settings for file-filtered logging");
  group.add_option("--log-backtrace-at", o.log_backtrace_at, "when logging hits line file:N, emit a stack trace");
}

}  // namespace

void Options::Flags(CLI::App& app) {
  // Clears a Debug value set before registration; the other fields keep theirs and offer them as
  // defaults.
  Debug = false;
  // A flag given more than once takes its last value (scripts put their own defaults first).
  auto group = [&app](const char* name) {
    // An option group only arranges the help and shares settings; its flags are still given
    // directly on the command line, without the group's name. The app owns the group, so the
    // returned pointer is valid only as long as the app.
    CLI::App* g = app.add_option_group(name);
    // Must be set before options are added, since each option takes over the group's defaults when
    // it is created. With it, --handler-threads=8 followed by --handler-threads=16 gives 16, where
    // CLI11 would otherwise reject the repeated option.
    g->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    return g;
  };
  CLI::App* generic = group("generic");
  generic->add_flag("--debug", Debug, "apiserver server mode");
  ServerRun.AddFlags(*generic);
  Serving.AddFlags(*generic);
  CLI::App* integration = group("integration");
  AddIntegrationFlags(*integration, Config.IntegrationOptions);
  CLI::App* timeouts = group("timeouts");
  AddTimeoutFlags(*timeouts, Timeouts);
  CLI::App* logging = group("logging");
  AddLogFlags(*logging, Log);
}

// Builds a new value on each call and leaves the record unchanged. It reports no errors, so
// Validate has to be consulted separately.
apiserver::ServerOptions Options::ServerOptions() const {
  apiserver::ServerOptions o;
  o.debug = Debug;
  o.insecure_port = ServerRun.InsecurePort;
  o.vorlan_server = Config.IntegrationOptions.Vorlan.Server;
  o.vorlan_ingress_server = Config.IntegrationOptions.Vorlan.IngressServer;
  o.limits.header_timeout = std::chrono::seconds(Serving.HeaderTimeoutSeconds);
  o.limits.idle_timeout = std::chrono::seconds(Serving.IdleTimeoutSeconds);
  // The clamp comes before the cast because a negative int turned into size_t would become a huge
  // thread count.
  o.handler_threads = static_cast<std::size_t>(std::max(0, Serving.HandlerThreads));
  // A 0 is handed on as 0, but half of it would be useless, so the share is computed from the
  // executor's own cap: 1024 / 2 = 512.
  const std::size_t all = o.handler_threads != 0 ? o.handler_threads : util::Executor::kDefaultMaxThreads;
  // A positive value is taken as given. Otherwise the half rounds down, 7 giving 3, and the lower
  // bound of 1 keeps --handler-threads=1 from leaving a cluster no thread at all.
  o.cluster_handler_threads = Serving.ClusterHandlerThreads > 0
                                  ? static_cast<std::size_t>(Serving.ClusterHandlerThreads)
                                  : std::max<std::size_t>(1, all / 2);
  // The probe's connect limit has no flag of its own, so --redirect-probe-timeout=1s could leave
  // it above the total. The cut is made on this copy, after parsing, and the record keeps its own
  // value.
  o.timeouts = Timeouts;
  // The probe's connection takes no longer than the probe.
  o.timeouts.redirect_probe.connect = std::min(o.timeouts.redirect_probe.connect, o.timeouts.redirect_probe.total);
  return o;
}

}  // namespace tarnix::options
