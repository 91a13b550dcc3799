// The root command of tarnix-apiserver and its run entry.
#pragma once

#include <CLI/CLI.hpp>

#include <memory>
#include <string>
#include <vector>

#include "cmd/apiserver/app/options/options.h"
#include "pkg/util/contextutil/root_context.h"
#include "pkg/util/statusor.h"

namespace tarnix::app {

// The root command with the options it binds its flags to (the flags point into options, so the
// two live together).
struct APIServerCommand {
  std::unique_ptr<options::Options> options;
  std::unique_ptr<CLI::App> command;
  CLI::App* version = nullptr;  // the "version" sub-command
};

// Builds the root command: defaults, then the configuration file (a malformed one ends the process
// through a fatal log line, status 255), then the flags and the "version" sub-command.
std::unique_ptr<APIServerCommand> NewAPIServerCommand();

// Parses the arguments (without the program name) into cmd's options and sub-commands. Besides
// what the parser takes itself: "--flag=" gives a text flag the empty text, "-v=2" is "-v 2", and a
// flag given more than once takes its last value. Throws the parser's errors (CLI::ParseError).
void ParseArguments(APIServerCommand& cmd, std::vector<std::string> args);

// Parses the arguments and runs what they ask for: the help (on standard output), "version" (on
// standard error) or the server, which returns only with an error. OK means the process should end
// with status 0; an error's text is what the process reports before ending with status 1.
grpc::Status Execute(APIServerCommand& cmd, int argc, char** argv);

// Creates, prepares and runs the server frame; returns its first error.
grpc::Status Run(contextutil::RootContext& root, const options::Options& options);

}  // namespace tarnix::app
