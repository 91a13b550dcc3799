// Starts the built plugin exactly as the backup host does (environment, arguments, handshake line,
// gRPC over the unix socket) and drives it against a Kubernetes API stand-in on 127.0.0.1.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "generated/plugin_lister.grpc.pb.h"
#include "generated/restore_item_action.grpc.pb.h"
#include "plugin/grpc_broker.grpc.pb.h"
#include "plugin/grpc_controller.grpc.pb.h"
#include "testsupport/configmaps/fake_kube_api_server.h"
#include "testsupport/status_matchers.h"

namespace {
using ::tarnix::testing::IsOk;
using ::tarnix::testing::StatusIs;

using nlohmann::json;
using tarnix::testsupport::FakeKubeApiServer;
using ::testing::HasSubstr;

constexpr char kPlugin[] = "velero.io/ostrel";
// Serves both as the default name of the config map and as the key of the configuration inside its
// data.
constexpr char kDataKey[] = "velero-plugin-for-ostrel";

// A scratch folder that is removed with the test.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/ostrelXXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  // Takes the kubeconfig, the client config and the plugin's socket folder along, so tests need no
  // clean-up of their own.
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Creates missing parent folders first, which lets a test write "home/.config/velero/config.json"
// into an empty scratch folder.
void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// One plugin process with pipes on its standard output and error.
class PluginProcess {
 public:
  // Starts the binary with exactly the given arguments and environment; nothing of the test's own
  // environment is passed on. The object owns the process, the read end of its standard output and
  // the thread that reads its standard error.
  PluginProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    int out[2], err[2];
    // Close-on-exec keeps these descriptors out of this and later plugins. The copies made on 1
    // and 2 below do not carry the flag and so stay open in the child.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> argv_store = {OSTREL_PLUGIN_BINARY};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    // The pointers refer into the strings of argv_store, so that vector must be complete before
    // they are taken and must live until the spawn. The same holds for env_store and envp.
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store;
    for (const auto& [k, v] : env) env_store.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    // After the spawn the parent also has to close its own write ends: while it held them, reads
    // on the pipes would not reach end of file and joining the stderr reader would hang.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    stdout_fd_ = out[0];
    // Standard error is drained on its own thread, so a plugin that logs a lot does not block on a
    // full pipe while the test waits for an answer. The thread closes the descriptor itself.
    stderr_reader_ = std::thread([this, fd = err[0]] { ReadStderr(fd); });
  }

  ~PluginProcess() {
    // A test that stopped at a failed assertion may leave the plugin running; it is killed and
    // then reaped, so no process outlives its test.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    // Wait has usually joined the thread already. The check covers the paths that skipped it,
    // since destroying a joinable std::thread ends the test program.
    if (stderr_reader_.joinable()) stderr_reader_.join();
    ::close(stdout_fd_);
  }

  // The first line on standard output (empty when the process closed it first).
  std::string ReadHandshake() {
    // Reads one byte at a time so that nothing after the newline is consumed; later output is left
    // for RestOfStdout. A timeout or a closed pipe returns what has been read up to then.
    std::string line;
    char c;
    while (true) {
      pollfd p{stdout_fd_, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) break;  // The host gives up after a minute too.
      if (::read(stdout_fd_, &c, 1) != 1 || c == '\n') break;
      line.push_back(c);
    }
    return line;
  }

  // Blocks until the write end of the pipe is closed, so call it once the process has ended or is
  // about to.
  std::string RestOfStdout() {
    std::string rest;
    char buf[256];
    ssize_t n;
    while ((n = ::read(stdout_fd_, buf, sizeof buf)) > 0) rest.append(buf, static_cast<size_t>(n));
    return rest;
  }

  // Waits for the process to end; its exit status, or 128 + signal.
  int Wait() {
    // A process can be reaped just once, so the first call keeps the status and later calls, the
    // destructor's included, return it.
    if (!exited_) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      exited_ = true;
      // An ordinary exit gives its own code. A plugin ended by SIGKILL, signal 9, gives 128 + 9 =
      // 137, so a crash cannot pass for a clean exit with 0.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Joining here means that StderrLines holds all complete lines once Wait has returned.
      if (stderr_reader_.joinable()) stderr_reader_.join();
    }
    return status_;
  }

  // Returns a copy taken under the lock, so it may be called while the plugin runs, but the list
  // is final just after Wait or Shutdown.
  std::vector<std::string> StderrLines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  void ReadStderr(int fd) {
    // Holds the unfinished line between reads: "ab\ncd" followed by "e\n" gives the lines "ab" and
    // "cde". Text after the last newline is not recorded.
    std::string pending;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.push_back(pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
    }
    ::close(fd);
  }

  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::thread stderr_reader_;
  // Guards lines_, which the reader thread fills. The exit state above has no lock and belongs to
  // the thread that uses the object.
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The environment the host hands its plugins, on top of a clean base.
std::map<std::string, std::string> HostEnvironment(const TempDir& dir) {
  // VELERO_PLUGIN is the cookie without which the plugin refuses to run, and TMPDIR is where its
  // socket appears unless a socket folder is named. Tests change or add entries in the returned
  // map before they start a process.
  return {
      {"VELERO_PLUGIN", "hello"},     {"PLUGIN_PROTOCOL_VERSIONS", "2"}, {"PLUGIN_MIN_PORT", "10000"},
      {"PLUGIN_MAX_PORT", "25000"},   {"HOME", dir.path() + "/home"},    {"TMPDIR", dir.path()},
      {"VELERO_NAMESPACE", "velero"}, {"PATH", "/usr/bin:/bin"},
  };
}

// A connected host: the plugin started, the handshake read, the broker stream open.
class Host {
 public:
  // Waits for the handshake line, which tells where the socket is, and only then dials. A line
  // that is not in the expected form leaves socket_ empty and channel_ null, and the calls below
  // need a channel, so check socket() where a start may fail.
  Host(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) : process_(args, env) {
    handshake_ = process_.ReadHandshake();
    std::vector<std::string> parts;
    size_t start = 0;
    // Splits at the bars. "1|2|unix|/tmp/x/plugin7|grpc|" ends in a bar, so it gives five filled
    // parts and an empty sixth, and parts[3] is the socket's path.
    for (size_t bar; (bar = handshake_.find('|', start)) != std::string::npos; start = bar + 1) {
      parts.push_back(handshake_.substr(start, bar - start));
    }
    parts.push_back(handshake_.substr(start));
    if (parts.size() != 6) return;
    socket_ = parts[3];
    grpc::ChannelArguments channel_args;
    // -1 lifts gRPC's limit on the size of a received message, so a large item in an answer is not
    // refused on this side.
    channel_args.SetMaxReceiveMessageSize(-1);
    channel_ = grpc::CreateCustomChannel("unix:" + socket_, grpc::InsecureChannelCredentials(), channel_args);
    broker_ = plugin::GRPCBroker::NewStub(channel_);
    // The stream is kept open for the life of the host, next to the ordinary calls on the same
    // channel.
    broker_stream_ = broker_->StartStream(&broker_ctx_);
  }

  ~Host() {
    if (broker_stream_) {
      // Cancelling comes first because Finish waits for the stream to end, and nothing else here
      // ends it while the plugin is still serving.
      broker_ctx_.TryCancel();
      (void)broker_stream_->Finish();
    }
  }

  const std::string& handshake() const { return handshake_; }
  const std::string& socket() const { return socket_; }
  PluginProcess& process() { return process_; }
  std::shared_ptr<grpc::Channel> channel() { return channel_; }

  grpc::Status AppliesTo(generated::ResourceSelector* out, const std::string& name = kPlugin) {
    auto stub = generated::RestoreItemAction::NewStub(channel_);
    // A ClientContext serves one call, so each helper makes its own.
    grpc::ClientContext ctx;
    generated::RestoreItemActionAppliesToRequest req;
    req.set_plugin(name);
    generated::RestoreItemActionAppliesToResponse res;
    grpc::Status status = stub->AppliesTo(&ctx, req, &res);
    *out = res.resourceselector();
    return status;
  }

  // Sends the same object as the item and as the item from the backup, with a fixed restore named
  // r1. The status is returned unchecked, so tests of refusals can use it too; another name
  // addresses an action the plugin does not have.
  grpc::Status Execute(const json& item, generated::RestoreItemActionExecuteResponse* res,
                       const std::string& name = kPlugin) {
    auto stub = generated::RestoreItemAction::NewStub(channel_);
    grpc::ClientContext ctx;
    generated::RestoreItemActionExecuteRequest req;
    req.set_plugin(name);
    req.set_item(item.dump());
    req.set_itemfrombackup(item.dump());
    req.set_restore(R"({"apiVersion":"velero.io/v1","kind":"Restore","metadata":{"name":"r1","namespace":"velero"}})");
    return stub->Execute(&ctx, req, res);
  }

  // Shutdown, then the exit status.
  int Shutdown() {
    // Ends the plugin through its own controller service and not by a signal, so the status
    // returned is the one the plugin chose. No call can follow, but the collected log lines can
    // still be read.
    auto stub = plugin::GRPCController::NewStub(channel_);
    grpc::ClientContext ctx;
    plugin::Empty req, res;
    EXPECT_THAT(stub->Shutdown(&ctx, req, &res), IsOk());
    return process_.Wait();
  }

 private:
  // Members are destroyed in reverse order, so the process, being first, goes last, after the
  // stream and the channel to it.
  PluginProcess process_;
  std::string handshake_, socket_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<plugin::GRPCBroker::Stub> broker_;
  // Declared before the stream, which uses it, and so destroyed after it.
  grpc::ClientContext broker_ctx_;
  std::unique_ptr<grpc::ClientReaderWriter<plugin::ConnInfo, plugin::ConnInfo>> broker_stream_;
};

std::vector<json> JsonLines(const std::vector<std::string>& lines) {
  std::vector<json> out;
  for (const auto& l : lines) {
    // With exceptions switched off, a line that is not JSON comes back as discarded and is left
    // out; the gRPC runtime writes such lines to the same standard error.
    json j = json::parse(l, nullptr, false);
    if (!j.is_discarded()) out.push_back(j);
  }
  return out;
}

// Counts the log lines whose message begins with needle, so a test can leave off an ending that
// varies from run to run.
int CountMessages(const std::vector<std::string>& lines, const std::string& needle) {
  int n = 0;
  for (const auto& j : JsonLines(lines)) {
    if (j.value("@message", "").starts_with(needle)) ++n;
  }
  return n;
}

// --- Process contract --------------------------------------------------------------------------

TEST(PluginProcessTest, RefusesToRunWithoutTheHostsCookie) {
  TempDir dir;
  for (const char* cookie : {"", "bye"}) {
    auto env = HostEnvironment(dir);
    // The empty string stands for a variable that is not set at all, "bye" for one with the wrong
    // value.
    if (*cookie == '\0') {
      env.erase("VELERO_PLUGIN");
    } else {
      env["VELERO_PLUGIN"] = cookie;
    }
    PluginProcess process({"--log-level", "info"}, env);
    // Uses the bare process and not Host, as no handshake is to come. Waiting first means that
    // standard output is at its end and the stderr lines are complete when they are checked.
    EXPECT_EQ(process.Wait(), 1) << cookie;
    EXPECT_EQ(process.RestOfStdout(), "") << "nothing may reach standard output";
    ASSERT_FALSE(process.StderrLines().empty());
    EXPECT_THAT(process.StderrLines()[0],
                HasSubstr("This binary is a plugin. These are not meant to be executed directly."));
  }
}

TEST(PluginProcessTest, HandshakeListingHealthAndShutdownForEveryArgumentForm) {
  // Covers no arguments, values after a space and after "=", an empty value, flags without a
  // value, a flag the plugin does not know and a log level that does not exist. None of them may
  // keep the plugin from starting.
  const std::vector<std::vector<std::string>> forms = {
      {},
      {"--log-level", "debug"},
      {"--log-level=debug", "--features="},
      {"--uploader-type=kopia", "--log-level=warning", "--features=EnableCSI", "--default-volumes-to-fs-backup",
       "--keep-latest-maintenance-jobs", "3", "--unknown-flag"},
      {"--features", "EnableCSI", "--log-level", "bogus"},
  };
  for (const auto& args : forms) {
    SCOPED_TRACE(::testing::PrintToString(args));
    TempDir dir;
    auto env = HostEnvironment(dir);
    // No cluster is set up for this test, so the plugin is told to do with its default
    // configuration.
    env["VELERO-PLUGIN-FOR-OSTREL-USE-DEFAULT-CONFIG"] = "true";
    Host host(args, env);
    // regex_match has to cover the whole line, the closing bar included;
    // "1|2|unix|/tmp/ostrelAb12Cd/plugin42|grpc|" fits when the scratch folder is
    // /tmp/ostrelAb12Cd. The 2 agrees with PLUGIN_PROTOCOL_VERSIONS in the host's environment.
    EXPECT_TRUE(
        std::regex_match(host.handshake(), std::regex("1\\|2\\|unix\\|" + dir.path() + "/plugin[0-9]+\\|grpc\\|")))
        << host.handshake();
    struct stat st;
    EXPECT_EQ(::stat(host.socket().c_str(), &st), 0);

    grpc::GenericStub generic(host.channel());
    // Health of service "plugin": request {service = "plugin"}; response {status = SERVING (1)}.
    {
      grpc::ClientContext ctx;
      grpc::ByteBuffer request_bytes, response_bytes;
      // The message is encoded by hand, so no generated health types are needed: 0x0a is field 1
      // with a length, 0x06 the length of "plugin". In the answer 0x08 is field 1 as a number and
      // 0x01 its value.
      std::string request = std::string("\x0a\x06", 2) + "plugin";
      grpc::Slice slice(request);
      request_bytes = grpc::ByteBuffer(&slice, 1);
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      grpc::Status status;
      // The call returns at once and the callback runs on a gRPC thread. It writes to locals of
      // this block, so the block must not be left before done is set.
      generic.UnaryCall(&ctx, "/grpc.health.v1.Health/Check", grpc::StubOptions(), &request_bytes, &response_bytes,
                        [&](grpc::Status s) {
                          std::lock_guard<std::mutex> lock(mu);
                          status = s;
                          done = true;
                          // Notifying with the lock held keeps the waiting thread from leaving the
                          // block and destroying cv while notify_all is still running.
                          cv.notify_all();
                        });
      std::unique_lock<std::mutex> lock(mu);
      // The condition also covers a callback that ran before the wait began; a bare wait would
      // miss its notification and hang.
      cv.wait(lock, [&] { return done; });
      ASSERT_THAT(status, IsOk());
      std::vector<grpc::Slice> slices;
      ASSERT_THAT(response_bytes.Dump(&slices), IsOk());
      std::string bytes;
      // A byte buffer may come in several slices, so they are joined before the comparison.
      for (auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
      EXPECT_EQ(bytes, std::string("\x08\x01", 2));
    }

    auto lister = generated::PluginLister::NewStub(host.channel());
    grpc::ClientContext ctx;
    generated::Empty empty;
    generated::ListPluginsResponse plugins;
    ASSERT_THAT(lister->ListPlugins(&ctx, empty, &plugins), IsOk());
    ASSERT_EQ(plugins.plugins_size(), 1);
    // The listing has to name the binary by the same path the host started it with.
    EXPECT_EQ(plugins.plugins(0).command(), OSTREL_PLUGIN_BINARY);
    EXPECT_EQ(plugins.plugins(0).kind(), "RestoreItemAction");
    EXPECT_EQ(plugins.plugins(0).name(), "velero.io/ostrel");

    EXPECT_EQ(host.Shutdown(), 0);
    // Shutdown has waited for the process to end, so the socket's file must be gone by now and not
    // merely soon.
    EXPECT_NE(::stat(host.socket().c_str(), &st), 0) << "the socket is removed";
    for (const auto& line : host.process().StderrLines()) {
      json j = json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;  // The gRPC runtime's own lines.
      EXPECT_TRUE(j["@message"].is_string()) << line;
      EXPECT_TRUE(j["@level"].is_string()) << line;
      EXPECT_FALSE(j.contains("@timestamp")) << line;
    }
  }
}

TEST(PluginProcessTest, SocketDirectoryFromTheEnvironment) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() + "/sockets");
  auto env = HostEnvironment(dir);
  // TMPDIR is still set by HostEnvironment, so this also shows that the socket folder wins over
  // it.
  env["PLUGIN_UNIX_SOCKET_DIR"] = dir.path() + "/sockets";
  env["VELERO-PLUGIN-FOR-OSTREL-USE-DEFAULT-CONFIG"] = "1";
  Host host({"--log-level=info"}, env);
  EXPECT_THAT(host.socket(), ::testing::StartsWith(dir.path() + "/sockets/plugin"));
  EXPECT_EQ(host.Shutdown(), 0);
}

// --- The action against a config map -----------------------------------------------------------

class ActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = HostEnvironment(dir_);
    WriteFile(dir_.path() + "/kubeconfig", api_.Kubeconfig());
    env_["KUBECONFIG"] = dir_.path() + "/kubeconfig";
  }

  // Replaces the whole config map, with the configuration as one JSON text under the data key. It
  // may be called while a plugin runs, which is how tests change the configuration between items.
  void SetConfig(const json& config, const std::string& ns = "velero", const std::string& name = kDataKey) {
    api_.PutConfigMap(ns, name, {{kDataKey, config.dump()}});
  }

  std::unique_ptr<Host> Start(const std::vector<std::string>& args = {"--log-level", "info"}) {
    auto host = std::make_unique<Host>(args, env_);
    // The expectation does not end the test, and the host is returned even if the handshake
    // failed.
    EXPECT_FALSE(host->socket().empty()) << host->handshake();
    return host;
  }

  TempDir dir_;
  FakeKubeApiServer api_;
  std::map<std::string, std::string> env_;
};

// A null argument leaves the labels key out altogether, which is not the same as an empty map: the
// table below expects missing template labels to stay missing.
json Deployment(const json& labels, const json& template_labels) {
  json d = {
      {"apiVersion", "apps/v1"},
      {"kind", "Deployment"},
      {"metadata", {{"name", "web"}, {"namespace", "shop"}}},
      {"spec",
       {{"replicas", 2}, {"template", {{"metadata", json::object()}, {"spec", {{"containers", json::array()}}}}}}}};
  if (!labels.is_null()) d["metadata"]["labels"] = labels;
  if (!template_labels.is_null()) d["spec"]["template"]["metadata"]["labels"] = template_labels;
  return d;
}

// One entry of resourcesOperation for a single kind. In the cases below an empty scope edits the
// object's own metadata, while "resourceSpec" edits that of its template.
json Op(const std::string& kind, const std::string& domain, const std::string& scope, const json& operation) {
  return {{"kinds", {kind}}, {"domain", domain}, {"scope", scope}, {"operation", operation}};
}

json BetaIngress(const std::string& api_version) {
  // Holds the forms a conversion has to tell apart: a port given as a number and as a name, a path
  // with and without pathType, and a rule that has a host but no paths.
  return json::parse(R"({
    "apiVersion": ")" +
                     api_version + R"(", "kind": "Ingress",
    "metadata": {"name": "web", "namespace": "shop", "labels": {"app": "web"}},
    "spec": {
      "ingressClassName": "nginx",
      "backend": {"serviceName": "fallback", "servicePort": 8080},
      "tls": [{"hosts": ["a.example.com"], "secretName": "a-tls"}],
      "rules": [
        {"host": "a.example.com", "http": {"paths": [
          {"path": "/", "backend": {"serviceName": "web", "servicePort": "http"}},
          {"path": "/api", "pathType": "Prefix", "backend": {"serviceName": "api", "servicePort": 9000}}]}},
        {"host": "b.example.com"}]
    },
    "status": {"loadBalancer": {"ingress": [{"ip": "10.0.0.9"}]}}
  })");
}

json V1IngressFromBeta() {
  // What BetaIngress has to become: backend turns into defaultBackend, servicePort 8080 into
  // port.number and "http" into port.name, and the path without a type gets
  // ImplementationSpecific. The given Prefix, the tls entry, the bare host and the status stay as
  // they were.
  return json::parse(R"({
    "apiVersion": "networking.k8s.io/v1", "kind": "Ingress",
    "metadata": {"name": "web", "namespace": "shop", "labels": {"app": "web"}},
    "spec": {
      "ingressClassName": "nginx",
      "defaultBackend": {"service": {"name": "fallback", "port": {"number": 8080}}},
      "tls": [{"hosts": ["a.example.com"], "secretName": "a-tls"}],
      "rules": [
        {"host": "a.example.com", "http": {"paths": [
          {"path": "/", "pathType": "ImplementationSpecific", "backend": {"service": {"name": "web", "port": {"name": "http"}}}},
          {"path": "/api", "pathType": "Prefix", "backend": {"service": {"name": "api", "port": {"number": 9000}}}}]}},
        {"host": "b.example.com"}]
    },
    "status": {"loadBalancer": {"ingress": [{"ip": "10.0.0.9"}]}}
  })");
}

json CronJob(const json& job_template_metadata) {
  json c = {{"apiVersion", "batch/v1"},
            {"kind", "CronJob"},
            {"metadata", {{"name", "nightly"}, {"namespace", "ops"}}},
            {"spec", {{"schedule", "0 1 * * *"}, {"jobTemplate", {{"spec", {{"backoffLimit", 1}}}}}}}};
  // With null the job template has no metadata at all, so a case can check that an edit creates
  // it.
  if (!job_template_metadata.is_null()) c["spec"]["jobTemplate"]["metadata"] = job_template_metadata;
  return c;
}

TEST_F(ActionTest, ExecuteTable) {
  struct Case {
    std::string name;
    json config;  // null: no config map
    json item;
    json want;
    bool skip = false;
  };
  const json add_a = {{"add", {{"a", "1"}}}};
  // Some cases work in pairs. "deployment" in the skip list matches the kind Deployment but
  // "Deployment" does not, so the entry has to be in lower case. A skipped item comes back without
  // the label its operation would add. Where operations run in order, the first adds team=old and
  // the second turns that into team=new.
  std::vector<Case> cases = {
      {"no config map passes every item", nullptr, Deployment({{"x", "y"}}, nullptr),
       Deployment({{"x", "y"}}, nullptr)},
      {"skip by lower-case kind",
       {{"resourcesSelector", {{"skipRestoreKinds", {"deployment"}}}},
        {"resourcesOperation", {Op("deployment", "labels", "", add_a)}}},
       Deployment(nullptr, nullptr),
       Deployment(nullptr, nullptr),
       true},
      {"skip entries are used as written",
       {{"resourcesSelector", {{"skipRestoreKinds", {"Deployment"}}}}},
       Deployment(nullptr, nullptr),
       Deployment(nullptr, nullptr)},
      {"template labels edited",
       {{"resourcesOperation", {Op("deployment", "labels", "resourceSpec", add_a)}}},
       Deployment(nullptr, {{"app", "web"}}),
       Deployment(nullptr, {{"app", "web"}, {"a", "1"}})},
      {"template without labels unchanged",
       {{"resourcesOperation", {Op("deployment", "labels", "resourceSpec", add_a)}}},
       Deployment(nullptr, nullptr),
       Deployment(nullptr, nullptr)},
      {"own labels created",
       {{"resourcesOperation", {Op("deployment", "labels", "", add_a)}}},
       Deployment(nullptr, nullptr),
       Deployment({{"a", "1"}}, nullptr)},
      {"other domain edits nothing",
       {{"resourcesOperation", {Op("deployment", "finalizers", "", add_a)}}},
       Deployment({{"x", "y"}}, nullptr),
       Deployment({{"x", "y"}}, nullptr)},
      {"operations run in order",
       {{"resourcesOperation",
         {Op("deployment", "labels", "", {{"add", {{"team", "old"}}}}),
          Op("deployment", "labels", "", {{"replace", {{"team", {"old", "new"}}}}})}}},
       Deployment(nullptr, nullptr),
       Deployment({{"team", "new"}}, nullptr)},
      {"ingress converted",
       {{"resourcesConverter", {{{"ingress", {{"enabled", true}, {"apiVersion", "v1"}}}}}}},
       BetaIngress("extensions/v1beta1"),
       V1IngressFromBeta()},
      {"ingress of networking v1beta1 converted",
       {{"resourcesConverter", {{{"ingress", {{"enabled", true}}}}}}},
       BetaIngress("networking.k8s.io/v1beta1"),
       V1IngressFromBeta()},
      {"ingress without enabled converter unchanged",
       {{"resourcesConverter", {{{"ingress", {{"enabled", false}}}}}}},
       BetaIngress("extensions/v1beta1"),
       BetaIngress("extensions/v1beta1")},
      {"v1 ingress unchanged",
       {{"resourcesConverter", {{{"ingress", {{"enabled", true}}}}}}},
       V1IngressFromBeta(),
       V1IngressFromBeta()},
      {"cron job template annotations",
       {{"resourcesOperation", {Op("cronjob", "annotations", "resourceSpec", add_a)}}},
       CronJob({{"annotations", {{"b", "2"}}}}),
       CronJob({{"annotations", {{"a", "1"}, {"b", "2"}}}})},
      {"cron job template labels created",
       {{"resourcesOperation", {Op("cronjob", "labels", "resourceSpec", add_a)}}},
       CronJob(nullptr),
       CronJob({{"labels", {{"a", "1"}}}})},
  };
  // One process serves the whole table, so each case also depends on the plugin picking up the
  // configuration that was changed just before it.
  auto host = Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.config.is_null()) {
      // Without a config map the plugin falls back to its defaults; just leaving the map alone
      // would let an earlier case's configuration act on this one.
      api_.DeleteConfigMap("velero", kDataKey);
    } else {
      SetConfig(c.config);
    }
    generated::RestoreItemActionExecuteResponse res;
    grpc::Status status = host->Execute(c.item, &res);
    ASSERT_THAT(status, IsOk());
    EXPECT_EQ(json::parse(res.item()), c.want);
    EXPECT_EQ(res.skiprestore(), c.skip);
    EXPECT_EQ(res.additionalitems_size(), 0);
  }
  EXPECT_EQ(host->Shutdown(), 0);

  // Shutdown has waited for the process, so the log is complete and exact counts can be checked.
  const auto lines = host->process().StderrLines();
  EXPECT_EQ(CountMessages(lines, "plugin velero.io/ostrel execute skip resource GVK:apps/v1, Kind=Deployment"), 1);
  EXPECT_EQ(CountMessages(lines, "starting plugin velero.io/ostrel execute resource GVK:"),
            static_cast<int>(cases.size()));
  // Three cases send an extensions/v1beta1 ingress or its networking twin with the converter on or
  // off, but just one combines extensions/v1beta1 with an enabled converter, hence 1.
  EXPECT_EQ(
      CountMessages(lines,
                    "starting plugin velero.io/ostrel execute converter ingress GVK:extensions/v1beta1, Kind=Ingress"),
      1);
  EXPECT_EQ(CountMessages(lines,
                          "plugin velero.io/ostrel execute converter resource GVK:extensions/v1beta1, Kind=Ingress "
                          "name:shop/web ingressv1:"),
            1);
  EXPECT_EQ(CountMessages(lines,
                          "plugin velero.io/ostrel execute resource metadata GVK:apps/v1, Kind=Deployment name: "
                          "shop/web, labels: map[a:1], annotations map[]"),
            1);
  // The first case runs without a config map and so reaches this message, which the info level has
  // to hold back.
  EXPECT_EQ(CountMessages(lines, "no velero-plugin-for-ostrel config map found"), 0) << "a debug line at info level";
  int info = 0;
  for (const auto& j : JsonLines(lines)) {
    // The level is expected under both keys, and a line counts just when they agree.
    if (j.value("@level", "") == "info" && j.value("level", "") == "info") ++info;
  }
  // A lower bound of four info lines an item, which for the 14 cases makes 56; lines beyond that
  // are allowed.
  EXPECT_GE(info, 4 * static_cast<int>(cases.size()));
}

TEST_F(ActionTest, ErrorsAndUnknownNames) {
  SetConfig({{"resourcesOperation", {Op("deployment", "labels", "resourceSpec", {{"add", {{"a", "1"}}}})}}});
  auto host = Start();
  generated::RestoreItemActionExecuteResponse res;
  json bad = Deployment(nullptr, nullptr);
  // A label whose value is the number 1 is valid JSON but not a map of strings, so the edit of the
  // template's labels has to fail.
  bad["spec"]["template"]["metadata"]["labels"] = {{"n", 1}};
  grpc::Status status = host->Execute(bad, &res);
  EXPECT_THAT(status, StatusIs(grpc::StatusCode::UNKNOWN,
                               HasSubstr("failed to convert resource: failed to change resource spec: failed to get "
                                         "nested string map: ")));

  // The process serves a single action, so the error for another name has to say which name was
  // asked for.
  status = host->Execute(Deployment(nullptr, nullptr), &res, "velero.io/other");
  EXPECT_THAT(status, StatusIs(grpc::StatusCode::UNKNOWN, HasSubstr("velero.io/other")));

  // An item that is not an object is refused; the process keeps serving.
  auto stub = generated::RestoreItemAction::NewStub(host->channel());
  grpc::ClientContext ctx;
  generated::RestoreItemActionExecuteRequest req;
  req.set_plugin(kPlugin);
  // The request is built by hand because Host::Execute dumps a parsed value and so could not send
  // a text that breaks off like this one.
  req.set_item("[1,2");
  EXPECT_THAT(stub->Execute(&ctx, req, &res), StatusIs(grpc::StatusCode::UNKNOWN));
  EXPECT_THAT(host->Execute(Deployment(nullptr, {{"x", "y"}}), &res), IsOk());
  EXPECT_EQ(host->Shutdown(), 0);
}

// An item nested far deeper than any Kubernetes object is refused with the action's usual error,
// whichever path the configuration sends it down, and the process keeps serving.
TEST_F(ActionTest, DeeplyNestedItemsAreRefusedWithoutEndingTheProcess) {
  constexpr int kDepth = 100000;
  // Builds the text directly, without going through a json value. With a depth of 3, nested("[",
  // "1", "]") would give "[[[1]]]"; at the real depth the arrays take 200001 bytes and the objects
  // 600001.
  auto nested = [](const std::string& open, const std::string& leaf, const std::string& close) {
    std::string text;
    text.reserve(kDepth * (open.size() + close.size()) + leaf.size());
    for (int i = 0; i < kDepth; ++i) text += open;
    text += leaf;
    for (int i = 0; i < kDepth; ++i) text += close;
    return text;
  };
  const std::string arrays = nested("[", "1", "]");
  const std::string objects = nested("{\"a\":", "1", "}");
  struct Case {
    std::string name;
    json config;
    std::string item;
  };
  const json add_a = {{"add", {{"a", "1"}}}};
  // The nesting sits in a different place for each configuration: under a skipped kind, beside
  // edited labels, in an ingress's rules, in a job template and in an item that no rule concerns.
  // The expected error is the same for all five, so even a skipped kind is refused for its depth.
  const std::vector<Case> cases = {
      {"arrays, skipped kind",
       {{"resourcesSelector", {{"skipRestoreKinds", {"pod"}}}}},
       R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"p"},"spec":)" + arrays + "}"},
      {"objects, edited labels",
       {{"resourcesOperation", {Op("pod", "labels", "", add_a)}}},
       R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"p"},"spec":)" + objects + "}"},
      {"arrays, converted ingress",
       {{"resourcesConverter", {{{"ingress", {{"enabled", true}}}}}}},
       R"({"apiVersion":"extensions/v1beta1","kind":"Ingress","spec":{"rules":)" + arrays + "}}"},
      {"objects, cron job",
       {{"resourcesOperation", {Op("cronjob", "labels", "resourceSpec", add_a)}}},
       R"({"apiVersion":"batch/v1","kind":"CronJob","spec":{"jobTemplate":)" + objects + "}}"},
      {"objects, no configuration", json::object(), R"({"kind":"Pod","x":)" + objects + "}"},
  };
  auto host = Start();
  auto stub = generated::RestoreItemAction::NewStub(host->channel());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetConfig(c.config);
    grpc::ClientContext ctx;
    generated::RestoreItemActionExecuteRequest req;
    req.set_plugin(kPlugin);
    req.set_item(c.item);
    req.set_itemfrombackup(c.item);
    // The restore's text is just as deep, yet the error expected below speaks of the item.
    req.set_restore(arrays);
    generated::RestoreItemActionExecuteResponse res;
    grpc::Status status = stub->Execute(&ctx, req, &res);
    EXPECT_THAT(status, StatusIs(grpc::StatusCode::UNKNOWN,
                                 "failed to convert resource: the item is nested deeper than 1000 levels"));

    // The process is alive and serves the next item.
    generated::RestoreItemActionExecuteResponse next;
    ASSERT_THAT(host->Execute(Deployment(nullptr, nullptr), &next), IsOk()) << "the plugin process died";
  }
  EXPECT_EQ(host->Shutdown(), 0);
}

TEST_F(ActionTest, AppliesToAndCreationRetriedAfterFailure) {
  // "kinds" is given as a string where a list is wanted. The plugin still starts, because the
  // configuration is not read until the first call needs the action.
  SetConfig({{"resourcesOperation", {{{"kinds", "deployment"}}}}});
  auto host = Start();
  generated::ResourceSelector selector;
  grpc::Status status = host->AppliesTo(&selector);
  EXPECT_THAT(
      status,
      StatusIs(
          grpc::StatusCode::UNKNOWN,
          "failed to unmarshal velero-plugin-for-ostrel config: json: cannot unmarshal string into Go struct field "
          "ResourcesOperation.resourcesOperation.kinds of type []string"));

  SetConfig({{"resourcesSelector",
              {{"includedNamespaces", {"shop"}},
               {"excludedNamespaces", {"kube-system"}},
               {"includedResources", {"deployments", "ingresses"}},
               {"excludedResources", {"secrets"}},
               {"labelSelector", "app=web"},
               {"skipRestoreKinds", {"pod"}}}},
             {"unknownKey", 1}});
  // The same process is asked again: the failed creation was not kept, so this call builds the
  // action from the corrected config map. The unknown key is ignored and does not fail it.
  status = host->AppliesTo(&selector);
  ASSERT_THAT(status, IsOk());
  EXPECT_THAT(selector.includednamespaces(), ::testing::ElementsAre("shop"));
  EXPECT_THAT(selector.excludednamespaces(), ::testing::ElementsAre("kube-system"));
  EXPECT_THAT(selector.includedresources(), ::testing::ElementsAre("deployments", "ingresses"));
  EXPECT_THAT(selector.excludedresources(), ::testing::ElementsAre("secrets"));
  EXPECT_EQ(selector.selector(), "app=web");
  EXPECT_EQ(host->Shutdown(), 0);
}

TEST_F(ActionTest, ConfigurationIsReReadBeforeEveryItemAndKeptWhenUnreadable) {
  const json skip = {{"resourcesSelector", {{"skipRestoreKinds", {"deployment"}}}}};
  // An empty object is a valid configuration that skips nothing, so the action is created with a
  // config map in place.
  SetConfig(json::object());
  auto host = Start({"--log-level=debug"});
  generated::RestoreItemActionExecuteResponse res;
  ASSERT_THAT(host->Execute(Deployment(nullptr, nullptr), &res), IsOk());
  EXPECT_FALSE(res.skiprestore());

  SetConfig(skip);
  ASSERT_THAT(host->Execute(Deployment(nullptr, nullptr), &res), IsOk());
  EXPECT_TRUE(res.skiprestore()) << "the new configuration serves the next item";

  // The server now fails each read. The map with the skip rule is still stored, but the plugin
  // cannot see it and has to go by what it read before.
  api_.FailWith(500, "etcd is down");
  ASSERT_THAT(host->Execute(Deployment(nullptr, nullptr), &res), IsOk());
  EXPECT_TRUE(res.skiprestore()) << "the last configuration read stays in force";
  // A status of 0 ends the failures, so the next step tests a missing config map and not a failing
  // server.
  api_.FailWith(0, "");

  api_.DeleteConfigMap("velero", kDataKey);
  ASSERT_THAT(host->Execute(Deployment(nullptr, nullptr), &res), IsOk());
  EXPECT_FALSE(res.skiprestore()) << "no config map: the default configuration";
  EXPECT_EQ(host->Shutdown(), 0);

  const auto lines = host->process().StderrLines();
  EXPECT_EQ(CountMessages(lines, "plugin config for velero.io/ostrel:<nil>"), 1);
  EXPECT_EQ(CountMessages(lines,
                          "plugin config for velero.io/ostrel:&{ResourcesSelector:{IncludedNamespaces:[] "
                          "ExcludedNamespaces:[] IncludedResources:[] ExcludedResources:[] "
                          "SkipRestoreKinds:[deployment] LabelSelector:} ResourcesConverter:[] ResourcesOperation:[]}"),
            1);
  // Just one of the four items ran without a config map, so the message about the defaults must
  // appear once, and at debug level, which is why this host was started with it.
  int debug = 0;
  for (const auto& j : JsonLines(lines)) {
    if (j.value("@message", "")
            .starts_with("no velero-plugin-for-ostrel config map found in velero namespace. Using "
                         "default velero-plugin-for-ostrel config &{")) {
      EXPECT_EQ(j.value("@level", ""), "debug");
      ++debug;
    }
  }
  EXPECT_EQ(debug, 1);
}

TEST_F(ActionTest, WhereTheConfigMapIsFound) {
  const json skip = {{"resourcesSelector", {{"skipRestoreKinds", {"deployment"}}}}};
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string client_config;  // Written to $HOME/.config/velero/config.json when not empty.
    std::string ns, map_name;
    bool skip;
    // False where the plugin must decide without sending the API server a single request.
    bool contacts_cluster = true;
  };
  // In each case the map with the skip rule is stored in one place, so a skipped deployment proves
  // that the plugin looked there. With the switch on, the map exists too but must go unused: the
  // item is not skipped and no request arrives.
  const std::vector<Case> cases = {
      {"default name and namespace", {}, "", "velero", kDataKey, true},
      {"named by the environment", {{"VELERO-PLUGIN-FOR-OSTREL", "custom"}}, "", "velero", "custom", true},
      {"namespace from VELERO_NAMESPACE", {{"VELERO_NAMESPACE", "backup"}}, "", "backup", kDataKey, true},
      {"client config namespace wins",
       {{"VELERO_NAMESPACE", "backup"}},
       R"({"namespace":"other"})",
       "other",
       kDataKey,
       true},
      {"empty client config namespace ignored",
       {{"VELERO_NAMESPACE", "backup"}},
       R"({"namespace":""})",
       "backup",
       kDataKey,
       true},
      {"use-default switch true",
       {{"VELERO-PLUGIN-FOR-OSTREL-USE-DEFAULT-CONFIG", "true"}},
       "",
       "velero",
       kDataKey,
       false,
       false},
      {"use-default switch yes counts as false",
       {{"VELERO-PLUGIN-FOR-OSTREL-USE-DEFAULT-CONFIG", "yes"}},
       "",
       "velero",
       kDataKey,
       true},
      {"namespace needing escapes", {{"VELERO_NAMESPACE", "a/b c"}}, "", "a/b c", kDataKey, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server and a folder of its own for each case, in place of the fixture's, so a map or
    // client config left by one case cannot answer for the next.
    FakeKubeApiServer api;
    api.PutConfigMap(c.ns, c.map_name, {{kDataKey, skip.dump()}});
    TempDir dir;
    auto env = HostEnvironment(dir);
    WriteFile(dir.path() + "/kubeconfig", api.Kubeconfig());
    env["KUBECONFIG"] = dir.path() + "/kubeconfig";
    // Applied after the base environment, so a case's VELERO_NAMESPACE replaces the "velero" set
    // there.
    for (const auto& [k, v] : c.env) env[k] = v;
    if (!c.client_config.empty()) WriteFile(dir.path() + "/home/.config/velero/config.json", c.client_config);
    Host host({}, env);
    generated::RestoreItemActionExecuteResponse res;
    grpc::Status status = host.Execute(Deployment(nullptr, nullptr), &res);
    ASSERT_THAT(status, IsOk());
    EXPECT_EQ(res.skiprestore(), c.skip);
    EXPECT_EQ(!api.Requests().empty(), c.contacts_cluster);
    for (const auto& r : api.Requests()) {
      EXPECT_THAT(r.user_agent, ::testing::StartsWith("VeleroPluginForOSTREL"));
      // A space would break the HTTP request line. The namespace "a/b c" has to arrive escaped,
      // and the skip expected for it shows that the map was still found.
      EXPECT_EQ(r.target.find(' '), std::string::npos) << r.target;
    }
    EXPECT_EQ(host.Shutdown(), 0);
  }
}

TEST_F(ActionTest, ConfigMapErrorsFailCreation) {
  struct Case {
    std::string name;
    // Spoils one thing, in the server, the environment or the folder, after the working set-up is
    // in place and before the plugin starts.
    std::function<void(FakeKubeApiServer&, std::map<std::string, std::string>&, const TempDir&)> arrange;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"config map without the data key",
       [](FakeKubeApiServer& api, auto&, const TempDir&) {
         // The map exists but lacks the expected key, which counts as an empty text; hence the
         // error about the end of the input and not about a missing map.
         api.PutConfigMap("velero", kDataKey, {{"other", "{}"}});
       },
       "failed to unmarshal velero-plugin-for-ostrel config: unexpected end of JSON input"},
      {"not JSON",
       [](FakeKubeApiServer& api, auto&, const TempDir&) {
         api.PutConfigMap("velero", kDataKey, {{kDataKey, "{oops"}});
       },
       "failed to unmarshal velero-plugin-for-ostrel config: "},
      {"API server failure", [](FakeKubeApiServer& api, auto&, const TempDir&) { api.FailWith(500, "etcd is down"); },
       "getting velero-plugin-for-ostrel config map from velero namespace: etcd is down"},
      {"API server unreachable",
       [](FakeKubeApiServer&, auto& env, const TempDir& dir) {
         // Replaces the kubeconfig with one whose server is port 1 of this machine, where nothing
         // is expected to listen. The wanted text stops before the reason, which depends on the
         // system.
         WriteFile(dir.path() + "/kubeconfig",
                   "current-context: c\ncontexts:\n- name: c\n  context: {cluster: k, user: u}\nclusters:\n- name: k\n"
                   "  cluster: {server: 'http://127.0.0.1:1'}\nusers:\n- name: u\n  user: {}\n");
         env["KUBECONFIG"] = dir.path() + "/kubeconfig";
       },
       "getting velero-plugin-for-ostrel config map from velero namespace: Get "
       "\"http://127.0.0.1:1/api/v1/namespaces/velero/configmaps/velero-plugin-for-ostrel\": "},
      {"no connection settings", [](FakeKubeApiServer&, auto& env, const TempDir&) { env.erase("KUBECONFIG"); },
       "getting Kube client: unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
       "KUBERNETES_SERVICE_PORT must be defined"},
      {"config map name that leaves the resource path",
       [](FakeKubeApiServer&, auto& env, const TempDir&) { env["VELERO-PLUGIN-FOR-OSTREL"] = ".."; },
       "getting velero-plugin-for-ostrel config map from velero namespace: invalid name \"..\""},
      {"client config file not an object",
       [](FakeKubeApiServer&, auto&, const TempDir& dir) {
         WriteFile(dir.path() + "/home/.config/velero/config.json", "[1]");
       },
       "reading client config file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKubeApiServer api;
    TempDir dir;
    auto env = HostEnvironment(dir);
    WriteFile(dir.path() + "/kubeconfig", api.Kubeconfig());
    env["KUBECONFIG"] = dir.path() + "/kubeconfig";
    c.arrange(api, env, dir);
    // The start itself succeeds in each case; the error belongs to the Execute call, and the
    // plugin must still shut down with 0 after it.
    Host host({}, env);
    generated::RestoreItemActionExecuteResponse res;
    grpc::Status status = host.Execute(Deployment(nullptr, nullptr), &res);
    // Compared by its beginning, as several of the wanted texts leave off the details that follow.
    EXPECT_THAT(status, StatusIs(grpc::StatusCode::UNKNOWN, ::testing::StartsWith(c.want)));
    EXPECT_EQ(host.Shutdown(), 0);
  }
}

TEST_F(ActionTest, ReadsOverHttpsWithTokenAndCertificateAuthority) {
  FakeKubeApiServer secure(FakeKubeApiServer::Options{.tls = true, .token = "s3cret"});
  secure.PutConfigMap("velero", kDataKey, {{kDataKey, R"({"resourcesSelector":{"skipRestoreKinds":["deployment"]}})"}});
  // Overwrites the file that KUBECONFIG already names, so Start needs no change to the
  // environment. The fixture's own server plays no part in this test.
  WriteFile(dir_.path() + "/kubeconfig", secure.Kubeconfig("s3cret"));
  auto host = Start();
  generated::RestoreItemActionExecuteResponse res;
  grpc::Status status = host->Execute(Deployment(nullptr, nullptr), &res);
  ASSERT_THAT(status, IsOk());
  EXPECT_TRUE(res.skiprestore());
  ASSERT_FALSE(secure.Requests().empty());
  EXPECT_EQ(secure.Requests()[0].authorization, "Bearer s3cret");

  // A server whose certificate the kubeconfig does not trust is refused.
  FakeKubeApiServer other(FakeKubeApiServer::Options{.tls = true, .token = ""});
  std::string config = secure.Kubeconfig("s3cret");
  // Keeps the first server's certificate authority and token but swaps in the second server's
  // address, so the one thing wrong is who signed the certificate.
  config.replace(config.find(secure.url()), secure.url().size(), other.url());
  WriteFile(dir_.path() + "/kubeconfig", config);
  // A second process reads the changed file while the first is still running; both are shut down
  // at the end.
  auto second = Start();
  status = second->Execute(Deployment(nullptr, nullptr), &res);
  EXPECT_THAT(status, StatusIs(grpc::StatusCode::UNKNOWN,
                               HasSubstr("getting velero-plugin-for-ostrel config map from velero namespace")));
  // The connection has to fail during the TLS handshake, before an HTTP request is sent, so the
  // token does not reach the server that was refused.
  EXPECT_TRUE(other.Requests().empty());
  EXPECT_EQ(host->Shutdown(), 0);
  EXPECT_EQ(second->Shutdown(), 0);
}

}  // namespace
