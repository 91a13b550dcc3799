// velero-plugin-for-ostrel: a backup host plugin process that serves the restore item action
// "velero.io/ostrel". The host starts it, talks gRPC over a unix socket, and stops it.
#include <memory>

#include "absl/synchronization/mutex.h"
#include "velero-plugin-for-ostrel/framework/plugin_server.h"
#include "velero-plugin-for-ostrel/pkg/restore/resources_action.h"

namespace {

// Creates the action on its first call; a failure fails that call and is retried on the next.
std::shared_ptr<ostrel::framework::RestoreItemAction> newResourceRestoresItemAction(
    const ostrel::framework::Logger& logger) {
  return ostrel::restore::NewResourcesRestoreItemAction(logger);
}

}  // namespace

int main(int argc, char** argv) {
  // Abseil as packaged keeps a lock graph for every absl::Mutex (gRPC's included) to report cycles,
  // a debugging aid that costs every lock and unlock; the plugin does without it.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  ostrel::framework::PluginServer server(argc, argv);
  server.RegisterRestoreItemAction(ostrel::restore::kPluginName, newResourceRestoresItemAction);
  return server.Serve();
}
