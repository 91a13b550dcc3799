/*
 * Runs the plugin process: it checks that a host started it, listens with gRPC on a new unix
 * socket and announces the socket path on standard output. Serve() builds the services on its own
 * stack and then blocks on a promise while gRPC threads handle the calls. The controller fulfils
 * that promise; Serve() then cancels the open broker streams, shuts the server down and removes
 * the socket. Restore calls look up an action by name and create it on first use. Serve() copies
 * the registered initializers into the service, so later registrations have no effect on it.
 */
#include "velero-plugin-for-ostrel/framework/plugin_server.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <future>
#include <mutex>
#include <random>
#include <set>

#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>

#include "absl/base/thread_annotations.h"
#include "generated/plugin_lister.grpc.pb.h"
#include "generated/restore_item_action.grpc.pb.h"
#include "plugin/grpc_broker.grpc.pb.h"
#include "plugin/grpc_controller.grpc.pb.h"
#include "plugin/grpc_stdio.grpc.pb.h"

namespace ostrel::framework {
namespace {

constexpr char kCookieKey[] = "VELERO_PLUGIN";
constexpr char kCookieValue[] = "hello";
constexpr char kRestoreItemActionKind[] = "RestoreItemAction";
// These two numbers open the handshake line, which comes out as 1|2|unix|/tmp/plugin123|grpc| for
// a socket named plugin123.
constexpr int kCoreProtocolVersion = 1;
constexpr int kAppProtocolVersion = 2;

// Streams the host keeps open (the broker) are cancelled when the host asks us to stop, so that
// the server's shutdown does not wait for them.
class OpenStreams {
 public:
  // A stream can arrive after CancelAll has run; closing_ is still set then, so the stream is
  // cancelled here instead of holding up the shutdown.
  void Add(grpc::ServerContext* ctx) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closing_) ctx->TryCancel();
    streams_.insert(ctx);
  }
  // Must run before the handler returns, because gRPC owns the context and it does not outlive the
  // call; the shared lock keeps CancelAll from touching a context that is being removed.
  void Remove(grpc::ServerContext* ctx) {
    std::lock_guard<std::mutex> lock(mu_);
    streams_.erase(ctx);
  }
  void CancelAll() {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
    for (auto* ctx : streams_) ctx->TryCancel();
  }

 private:
  std::mutex mu_;
  bool closing_ ABSL_GUARDED_BY(mu_) = false;
  std::set<grpc::ServerContext*> streams_ ABSL_GUARDED_BY(mu_);
};

class BrokerService final : public plugin::GRPCBroker::Service {
 public:
  explicit BrokerService(OpenStreams& streams) : streams_(streams) {}

  // Holds its server thread until the host closes the stream or CancelAll cancels the context; in
  // both cases Read returns false and the loop ends.
  grpc::Status StartStream(grpc::ServerContext* ctx,
                           grpc::ServerReaderWriter<plugin::ConnInfo, plugin::ConnInfo>* stream) override {
    streams_.Add(ctx);
    plugin::ConnInfo info;
    while (stream->Read(&info)) {
      // This plugin offers no brokered connections; requests are read and dropped.
    }
    streams_.Remove(ctx);
    return grpc::Status::OK;
  }

 private:
  OpenStreams& streams_;
};

class StdioService final : public plugin::GRPCStdio::Service {
 public:
  grpc::Status StreamStdio(grpc::ServerContext*, const google::protobuf::Empty*,
                           grpc::ServerWriter<plugin::StdioData>*) override {
    return grpc::Status::OK;
  }
};

class ControllerService final : public plugin::GRPCController::Service {
 public:
  explicit ControllerService(std::promise<void>& stop) : stop_(stop) {}

  grpc::Status Shutdown(grpc::ServerContext*, const plugin::Empty*, plugin::Empty*) override {
    // A second set_value on the same promise would throw, so repeated or concurrent Shutdown calls
    // fulfil it just once and still get OK.
    std::call_once(once_, [this] { stop_.set_value(); });
    return grpc::Status::OK;
  }

 private:
  std::promise<void>& stop_;
  std::once_flag once_;
};

class ListerService final : public generated::PluginLister::Service {
 public:
  ListerService(std::string command, std::vector<std::string> restore_item_actions)
      : command_(std::move(command)), restore_item_actions_(std::move(restore_item_actions)) {}

  grpc::Status ListPlugins(grpc::ServerContext*, const generated::Empty*,
                           generated::ListPluginsResponse* response) override {
    for (const auto& name : restore_item_actions_) {
      auto* id = response->add_plugins();
      id->set_command(command_);
      id->set_kind(kRestoreItemActionKind);
      id->set_name(name);
    }
    return grpc::Status::OK;
  }

 private:
  const std::string command_;
  const std::vector<std::string> restore_item_actions_;
};

// One registered action: its initializer and, once created, the instance. `mu` guards `action`
// only; the initializer runs without the lock, so a slow creation blocks no other call.
struct ActionSlot {
  RestoreItemActionInitializer init;
  std::mutex mu;
  std::shared_ptr<RestoreItemAction> action;
};

void CopyStrings(const std::vector<std::string>& from, google::protobuf::RepeatedPtrField<std::string>* to) {
  for (const auto& s : from) to->Add(std::string(s));
}

class RestoreItemActionService final : public generated::RestoreItemAction::Service {
 public:
  RestoreItemActionService(const Logger& logger, const std::map<std::string, RestoreItemActionInitializer>& actions)
      : logger_(logger) {
    for (const auto& [name, init] : actions) {
      auto slot = std::make_unique<ActionSlot>();
      slot->init = init;
      slots_.emplace(name, std::move(slot));
    }
  }

  grpc::Status AppliesTo(grpc::ServerContext*, const generated::RestoreItemActionAppliesToRequest* request,
                         generated::RestoreItemActionAppliesToResponse* response) override {
    try {
      // An unknown name, a failed creation or an error from the action itself all arrive at the
      // catch below and reach the host as UNKNOWN with the exception's text.
      ResourceSelector selector = Action(request->plugin())->AppliesTo();
      auto* out = response->mutable_resourceselector();
      CopyStrings(selector.included_namespaces, out->mutable_includednamespaces());
      CopyStrings(selector.excluded_namespaces, out->mutable_excludednamespaces());
      CopyStrings(selector.included_resources, out->mutable_includedresources());
      CopyStrings(selector.excluded_resources, out->mutable_excludedresources());
      out->set_selector(selector.label_selector);
      return grpc::Status::OK;
    } catch (const std::exception& e) {
      return grpc::Status(grpc::StatusCode::UNKNOWN, e.what());
    }
  }

  grpc::Status Execute(grpc::ServerContext*, const generated::RestoreItemActionExecuteRequest* request,
                       generated::RestoreItemActionExecuteResponse* response) override {
    try {
      std::shared_ptr<RestoreItemAction> action = Action(request->plugin());
      RestoreItemActionExecuteInput input;
      // Only the item is mandatory: a bad one throws, while an absent or unreadable backup copy or
      // restore becomes null and the action still runs.
      input.item = DecodeObject(request->item(), "item");
      input.item_from_backup = DecodeOptional(request->itemfrombackup());
      input.restore = DecodeOptional(request->restore());
      RestoreItemActionExecuteOutput output = action->Execute(input);
      // A default-constructed output holds a null item and is refused here, even when skip_restore
      // is set.
      if (!output.updated_item.is_object()) {
        throw std::runtime_error("the action returned no item");
      }
      // Compact output; bytes that are not valid UTF-8 become the replacement character, where the
      // default handler would make dump() throw.
      response->set_item(output.updated_item.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      response->set_skiprestore(output.skip_restore);
      for (const auto& id : output.additional_items) {
        auto* out = response->add_additionalitems();
        out->set_group(id.group);
        out->set_resource(id.resource);
        out->set_namespace_(id.namespace_);
        out->set_name(id.name);
      }
      return grpc::Status::OK;
    } catch (const std::exception& e) {
      return grpc::Status(grpc::StatusCode::UNKNOWN, e.what());
    }
  }

 private:
  static nlohmann::json DecodeObject(const std::string& text, const char* what) {
    // The false argument makes the parser return a discarded value instead of throwing, so that
    // the error text below names the part that failed.
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) {
      throw std::runtime_error(std::string("decoding ") + what + ": not a JSON object");
    }
    // contains() must come first, because operator[] on a non-const object inserts a missing key.
    // A kind of "" or 5 is rejected like an absent one.
    if (!value.contains("kind") || !value["kind"].is_string() || value["kind"].get_ref<const std::string&>().empty()) {
      throw std::runtime_error(std::string("decoding ") + what + ": Object 'Kind' is missing");
    }
    return value;
  }

  // Parts of the request that the actions do not rely on: kept when readable, else null.
  static nlohmann::json DecodeOptional(const std::string& text) {
    if (text.empty()) return nullptr;
    nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) return nullptr;
    return value;  // Moved, never copied: a copy recurses once per level of nesting.
  }

  std::shared_ptr<RestoreItemAction> Action(const std::string& name) {
    // No lock is needed for the lookup, since slots_ does not change after the constructor; only
    // the slot's contents do.
    auto it = slots_.find(name);
    if (it == slots_.end()) {
      throw std::runtime_error("RestoreItemAction plugin: " + name + " is not served by this plugin");
    }
    ActionSlot& slot = *it->second;
    {
      std::lock_guard<std::mutex> lock(slot.mu);
      if (slot.action) return slot.action;
    }
    std::shared_ptr<RestoreItemAction> created = slot.init(logger_);  // Throws on failure: nothing stored.
    if (!created) throw std::runtime_error("RestoreItemAction plugin: " + name + " could not be created");
    // If two first calls overlap, both may run the initializer but only one instance is stored,
    // and both callers return that one. The loser's instance is destroyed after the lock is
    // released, because `created` is declared before `lock`.
    std::lock_guard<std::mutex> lock(slot.mu);
    if (!slot.action) slot.action = std::move(created);  // A concurrent first call may have won.
    return slot.action;
  }

  const Logger& logger_;
  std::map<std::string, std::unique_ptr<ActionSlot>> slots_;  // Fixed after construction.
};

std::string SocketDirectory() {
  // The first variable that is set and not empty wins: an empty PLUGIN_UNIX_SOCKET_DIR falls
  // through to TMPDIR, and then to /tmp.
  for (const char* key : {"PLUGIN_UNIX_SOCKET_DIR", "TMPDIR"}) {
    const char* value = std::getenv(key);
    if (value != nullptr && *value != '\0') return value;
  }
  return "/tmp";
}

// A socket path in `dir` that does not exist yet: "plugin" and random digits.
std::string NewSocketPath(const std::string& dir) {
  std::random_device seed;
  std::mt19937_64 rng((static_cast<uint64_t>(seed()) << 32) ^ seed() ^ static_cast<uint64_t>(::getpid()));
  std::string base = dir;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = base + "/plugin" + std::to_string(rng() % 10000000000ULL);
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as taken. Any error but
    // ENOENT, such as a missing permission, also uses up an attempt; after 100 the empty result
    // tells the caller to give up.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return path;
  }
  return {};
}

}  // namespace

PluginServer::PluginServer(int argc, const char* const* argv)
    : command_(argc > 0 ? argv[0] : ""), logger_(Level::kInfo) {
  if (auto value = FindLogLevelArgument(argc, argv)) {
    if (auto level = ParseLevel(*value)) {
      logger_ = Logger(*level);
    } else {
      logger_.Warning("unknown log level \"" + *value + "\", using info");
    }
  }
}

PluginServer& PluginServer::RegisterRestoreItemAction(const std::string& name, RestoreItemActionInitializer init) {
  restore_item_actions_[name] = std::move(init);
  return *this;
}

int PluginServer::Serve() {
  const char* cookie = std::getenv(kCookieKey);
  if (cookie == nullptr || std::string_view(cookie) != kCookieValue) {
    static constexpr char kMessage[] =
        "This binary is a plugin. These are not meant to be executed directly.\n"
        "Please run the backup server that consumes this plugin; it starts the plugin itself.\n";
    (void)!::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    return kNotAPluginExitStatus;
  }
  // The host signals its whole process group on an interrupt; it stops us through Shutdown.
  std::signal(SIGINT, SIG_IGN);

  const std::string socket_path = NewSocketPath(SocketDirectory());
  // sun_path must hold the path and its terminating NUL, so a path of exactly its size is already
  // too long.
  if (socket_path.empty() || socket_path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    logger_.Error("cannot choose a unix socket path under \"" + SocketDirectory() + "\"");
    return 1;
  }

  std::vector<std::string> names;
  for (const auto& [name, init] : restore_item_actions_) names.push_back(name);

  // The services keep references to these objects and the server keeps pointers to the services.
  // The server is declared last, so it is destroyed first and no call can reach a service that is
  // gone.
  std::promise<void> stop;
  OpenStreams open_streams;
  BrokerService broker(open_streams);
  StdioService stdio;
  ControllerService controller(stop);
  ListerService lister(command_, names);
  RestoreItemActionService restore_item_action(logger_, restore_item_actions_);

  // A process-wide switch that must be set before BuildAndStart(); without it
  // GetHealthCheckService() returns null below.
  grpc::EnableDefaultHealthCheckService(true);
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + socket_path, grpc::InsecureServerCredentials());
  // gRPC's default receive limit is 4 MB, which a large item with its backup copy could exceed.
  builder.SetMaxReceiveMessageSize(INT_MAX);
  builder.SetMaxSendMessageSize(INT_MAX);
  builder.RegisterService(&broker);
  builder.RegisterService(&stdio);
  builder.RegisterService(&controller);
  builder.RegisterService(&lister);
  builder.RegisterService(&restore_item_action);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    logger_.Error("cannot serve gRPC on unix socket \"" + socket_path + "\"");
    return 1;
  }
  server->GetHealthCheckService()->SetServingStatus("plugin", true);

  // Sent only once the server listens and reports SERVING, so that a host can connect as soon as
  // it reads the line.
  const std::string handshake = std::to_string(kCoreProtocolVersion) + "|" + std::to_string(kAppProtocolVersion) +
                                "|unix|" + socket_path + "|grpc|\n";
  std::string_view rest = handshake;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }

  stop.get_future().wait();
  // Comes before Shutdown() so that the broker loops end by themselves and do not use up the grace
  // time.
  open_streams.CancelAll();
  // The host kills us 2 s after Shutdown: calls still open after a short grace time are cancelled.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  ::unlink(socket_path.c_str());
  return 0;
}

}  // namespace ostrel::framework
