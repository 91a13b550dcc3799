#include "cmd/apiserver/app/server.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "pkg/apiserver/apiserver.h"
#include "pkg/log/log.h"
#include "pkg/version/version.h"

namespace tarnix::app {
namespace {

// Blocks SIGINT and SIGTERM for the calling thread and every thread it starts later, and starts
// the one task that waits for them: the first cancels root, a second ends the process with status 1.
void WatchSignals(contextutil::RootContext& root) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([&root, set] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    root.Cancel();
    while (sigwait(&set, &sig) != 0) {
    }
    log::Flush();
    std::_Exit(1);
  }).detach();
}

std::string JoinErrors(const std::vector<std::string>& errs) {
  if (errs.size() == 1) return errs[0];
  std::string out = "[";
  for (size_t i = 0; i < errs.size(); ++i) out += (i ? ", " : "") + errs[i];
  return out + "]";
}

// The option that `name` ("--log-dir", "-v") names, when it takes a value.
const CLI::Option* ValueOption(const CLI::App& app, const std::string& name) {
  const CLI::Option* option = app.get_option_no_throw(name);
  return option != nullptr && option->get_items_expected_min() > 0 ? option : nullptr;
}

// `name` followed by `value` as two arguments. Only a text takes the empty value: the parser would
// read an empty number as its default.
void SplitValue(const CLI::Option& option, const std::string& name, std::string value, std::vector<std::string>& out) {
  if (value.empty() && option.get_type_name() != "TEXT") {
    throw CLI::ConversionError(name + ": the empty value is not a " + option.get_type_name());
  }
  out.push_back(name);
  out.push_back(std::move(value));
}

// Rewrites the forms the parser reads differently from the usual command-line conventions into
// forms it reads the same way: "--name=" (an empty value; the parser would take the next argument
// instead) becomes "--name" followed by an empty argument, and "-v=2" becomes "-v" "2" (the parser
// would read "=2"). Arguments after "--" are left alone.
std::vector<std::string> NormalizeArguments(const CLI::App& app, const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size() + 1);
  bool options_done = false;
  for (const std::string& arg : args) {
    if (options_done || arg == "--") {
      options_done = true;
      out.push_back(arg);
      continue;
    }
    if (arg.size() > 3 && arg.starts_with("--") && arg.back() == '=' && arg.find('=') == arg.size() - 1) {
      const std::string name = arg.substr(0, arg.size() - 1);
      if (const CLI::Option* option = ValueOption(app, name)) {
        SplitValue(*option, name, "", out);
        continue;
      }
    }
    if (arg.size() >= 3 && arg[0] == '-' && arg[1] != '-' && arg[2] == '=') {
      const std::string name = arg.substr(0, 2);
      if (const CLI::Option* option = ValueOption(app, name)) {
        SplitValue(*option, name, arg.substr(3), out);
        continue;
      }
    }
    out.push_back(arg);
  }
  return out;
}

}  // namespace

void ParseArguments(APIServerCommand& cmd, std::vector<std::string> args) {
  std::vector<std::string> normalized = NormalizeArguments(*cmd.command, args);
  std::reverse(normalized.begin(), normalized.end());  // the parser takes the arguments last-first
  cmd.command->parse(normalized);
}

std::unique_ptr<APIServerCommand> NewAPIServerCommand() {
  auto cmd = std::make_unique<APIServerCommand>();
  cmd->options = std::make_unique<options::Options>();
  auto cfg = apiserver::config::TryLoadFromDisk();
  if (!cfg.ok()) {
    if (cfg.status().error_code() == grpc::StatusCode::NOT_FOUND) {
      TLOG_INFO << "No configuration file found. Using default configuration";
    } else {
      TLOG_FATAL << "Failed to load configuration from disk, err: " << cfg.status().error_message();
    }
  } else {
    cmd->options->Config = std::move(*cfg);
  }

  cmd->command = std::make_unique<CLI::App>(
      "The tarnix API server validates and configures data for the API objects. \n"
      "The API Server services REST operations and provides the frontend to the\n"
      "cluster's shared state through which all other components interact.",
      "tarnix-apiserver");
  CLI::App& app = *cmd->command;
  app.allow_windows_style_options(false);
  app.require_subcommand(0, 1);
  cmd->options->Flags(app);
  cmd->version = app.add_subcommand("version", "Print the version of tarnix-apiserver");
  return cmd;
}

grpc::Status Execute(APIServerCommand& cmd, int argc, char** argv) {
  CLI::App& app = *cmd.command;
  try {
    ParseArguments(cmd, std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help() << std::flush;
    return grpc::Status::OK;
  } catch (const CLI::CallForAllHelp&) {
    std::cout << app.help("", CLI::AppFormatMode::All) << std::flush;
    return grpc::Status::OK;
  } catch (const CLI::ParseError& e) {
    return UnknownError(e.what());
  }
  const options::Options& opts = *cmd.options;
  std::string log_err = log::Configure(opts.Log);
  if (!log_err.empty()) return UnknownError(log_err);

  if (cmd.version->parsed()) {
    std::cerr << version::Get().String() << std::endl;
    return grpc::Status::OK;
  }

  auto errs = opts.ServerRun.Validate();
  for (auto& e : opts.Serving.Validate()) errs.push_back(std::move(e));
  if (!errs.empty()) return UnknownError(JoinErrors(errs));

  // Lives as long as the process: serving threads hold it.
  auto* root = new contextutil::RootContext();
  WatchSignals(*root);
  return Run(*root, opts);
}

grpc::Status Run(contextutil::RootContext& root, const options::Options& options) {
  TARNIX_ASSIGN_OR_RETURN(std::unique_ptr<apiserver::APIServer> server,
                          apiserver::APIServer::New(options.ServerOptions(), root));
  // The frame is used by detached serving threads until the process ends; it is never destroyed.
  apiserver::APIServer* s = server.release();
  TARNIX_RETURN_IF_ERROR(s->PrepareRun(root));
  return s->Run();
}

}  // namespace tarnix::app
