// The plugin process side of the backup host's plugin protocol.
//
// Serve() checks the magic cookie, listens on a fresh unix socket, writes the one handshake line
// on standard output and serves plain-text gRPC there: health ("plugin" SERVING), the connection
// broker and stdio stubs, the controller (Shutdown ends the process with status 0), the plugin
// lister and the restore item actions registered before Serve().
#pragma once

#include <map>
#include <string>

#include "velero-plugin-for-ostrel/framework/logger.h"
#include "velero-plugin-for-ostrel/framework/restore_item_action.h"

namespace ostrel::framework {

// Exit status of a process that was not started by a plugin host.
inline constexpr int kNotAPluginExitStatus = 1;

class PluginServer {
 public:
  // Reads "--log-level" from the command line (default info; an unknown level is reported and
  // info kept); all other arguments are ignored. `argv[0]` is what ListPlugins reports.
  PluginServer(int argc, const char* const* argv);

  const Logger& logger() const { return logger_; }

  // Not thread-safe; call before Serve().
  PluginServer& RegisterRestoreItemAction(const std::string& name, RestoreItemActionInitializer init);

  // Serves until the host calls Shutdown; returns the process's exit status.
  int Serve();

 private:
  std::string command_;
  Logger logger_;
  std::map<std::string, RestoreItemActionInitializer> restore_item_actions_;
};

}  // namespace ostrel::framework
