// The restore item action kind as plugin code sees it, free of the wire messages.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velero-plugin-for-ostrel/framework/logger.h"

namespace ostrel::framework {

// Which items the host hands to the action. Empty lists and an empty selector restrict nothing.
struct ResourceSelector {
  std::vector<std::string> included_namespaces;
  std::vector<std::string> excluded_namespaces;
  std::vector<std::string> included_resources;
  std::vector<std::string> excluded_resources;
  std::string label_selector;
};

struct ResourceIdentifier {
  std::string group;
  std::string resource;
  std::string namespace_;
  std::string name;
};

// One restored item. `item` is always a JSON object.
struct RestoreItemActionExecuteInput {
  nlohmann::json item;
  nlohmann::json item_from_backup;
  nlohmann::json restore;
};

struct RestoreItemActionExecuteOutput {
  nlohmann::json updated_item;  // Must be a whole object with its "kind".
  std::vector<ResourceIdentifier> additional_items;
  bool skip_restore = false;
};

// An action may be called from several threads at once. Errors are thrown as std::exception; their
// text goes back to the host.
class RestoreItemAction {
 public:
  virtual ~RestoreItemAction() = default;
  virtual ResourceSelector AppliesTo() = 0;
  virtual RestoreItemActionExecuteOutput Execute(const RestoreItemActionExecuteInput& input) = 0;
};

// Creates the action on its first call; a thrown error fails that call and the next call tries again.
using RestoreItemActionInitializer = std::function<std::shared_ptr<RestoreItemAction>(const Logger& logger)>;

}  // namespace ostrel::framework
