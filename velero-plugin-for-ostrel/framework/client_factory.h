// The backup host's client side as a plugin uses it: the user's client configuration file and a
// factory that knows the namespace and builds Kubernetes connection settings.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "velero-plugin-for-ostrel/framework/kube_client.h"

namespace ostrel::framework {

// Reads "$HOME/.config/velero/config.json". A missing file gives an empty object; a file that
// cannot be read or is not a JSON object throws.
nlohmann::json ReadClientConfig();

// Cheap to build; holds copies only.
class ClientFactory {
 public:
  ClientFactory(std::string base_name, const nlohmann::json& client_config);

  // VELERO_NAMESPACE, replaced by the client configuration's non-empty "namespace", else "velero".
  const std::string& Namespace() const { return namespace_; }

  // Connection settings (LoadRestConfig) with the factory's user agent. Throws when there are none.
  RestConfig KubeClientConfig() const;

 private:
  std::string base_name_;
  std::string namespace_;
};

}  // namespace ostrel::framework
