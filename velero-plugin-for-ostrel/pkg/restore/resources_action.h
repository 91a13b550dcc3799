// The restore item action "velero.io/ostrel": skips items by kind, converts v1beta1 Ingresses to
// networking.k8s.io/v1, and adds, removes or replaces labels and annotations of an item or of its
// pod or job template, as the plugin configuration prescribes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velero-plugin-for-ostrel/framework/logger.h"
#include "velero-plugin-for-ostrel/framework/restore_item_action.h"
#include "velero-plugin-for-ostrel/utils/config/plugin_config.h"

namespace ostrel::restore {

inline constexpr char kPluginName[] = "velero.io/ostrel";

// Loads the configuration (config::GetVeleroPluginConfig); throws on failure.
using ConfigLoader = std::function<config::PluginConfig(const framework::Logger&)>;

// An item's group, version and kind, shown as "apps/v1, Kind=Deployment" ("/v1, Kind=Pod" for the
// core group).
struct GroupVersionKind {
  std::string group, version, kind;
  std::string String() const { return group + "/" + version + ", Kind=" + kind; }
};
GroupVersionKind GroupVersionKindOf(const nlohmann::json& item);

// The deepest nesting of arrays and objects an item may have (the item itself is level 1).
// Kubernetes objects stay far below it; a deeper item is refused before anything recurses into it.
inline constexpr int kMaxItemDepth = 1000;

// Whether arrays and objects nest deeper than `limit` levels in `value`. Does not recurse.
bool JsonDepthExceeds(const nlohmann::json& value, int limit);

// Edits a label or annotation map: adds absent keys from `add`, then removes keys of `remove` whose
// given value is empty or equal, then replaces present keys of `replace` (one element: the empty
// text; two or more: the second when the first is empty or equal to the present value). Starts
// from an empty map when `values` is empty.
std::map<std::string, std::string> ChangeKeyValues(std::optional<std::map<std::string, std::string>> values,
                                                   const config::Operation& operation);

class ResourcesAction final : public framework::RestoreItemAction {
 public:
  ResourcesAction(framework::Logger logger, config::PluginConfig initial, ConfigLoader loader);

  framework::ResourceSelector AppliesTo() override;
  framework::RestoreItemActionExecuteOutput Execute(const framework::RestoreItemActionExecuteInput& input) override;

  // The configuration in force; never changed after publication.
  std::shared_ptr<const config::PluginConfig> ConfigInForce() const;

 private:
  bool SkipRestoreResource(const config::PluginConfig& config, const nlohmann::json& item,
                           const GroupVersionKind& gvk) const;
  nlohmann::json ConvertResource(const config::PluginConfig& config, nlohmann::json item,
                                 const GroupVersionKind& gvk) const;
  nlohmann::json ConvertIngress(const nlohmann::json& item, const GroupVersionKind& gvk) const;
  nlohmann::json ChangeResource(const config::PluginConfig& config, nlohmann::json item,
                                const GroupVersionKind& gvk) const;
  nlohmann::json ChangeResourceMetadata(const config::ResourcesOperation& op, nlohmann::json item,
                                        const GroupVersionKind& gvk) const;
  nlohmann::json ChangeResourceSpec(const config::ResourcesOperation& op, nlohmann::json item,
                                    const GroupVersionKind& gvk) const;

  const framework::Logger logger_;
  const ConfigLoader loader_;
  mutable std::mutex mu_;                               // Guards config_ (the pointer, not the record).
  std::shared_ptr<const config::PluginConfig> config_;  // Swapped whole on every successful re-read.
};

// Loads the configuration with `loader` and creates the action; throws the loader's error.
std::shared_ptr<ResourcesAction> NewResourcesRestoreItemAction(const framework::Logger& logger,
                                                               ConfigLoader loader = config::GetVeleroPluginConfig);

}  // namespace ostrel::restore
