// The plugin's configuration, held as JSON under the data key "velero-plugin-for-ostrel" of a config
// map in the backup namespace, and the loader that finds and decodes it. The JSON keys
// ("resourcesSelector", "includedNamespaces", ...) map onto the snake_case fields below; log lines
// show the record with its model names (ResourcesSelector, IncludedNamespaces, ...).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "velero-plugin-for-ostrel/framework/logger.h"

namespace ostrel::config {

inline constexpr char kConfigMapDataKey[] = "velero-plugin-for-ostrel";
inline constexpr char kConfigMapNameEnv[] = "VELERO-PLUGIN-FOR-OSTREL";
inline constexpr char kDefaultConfigMapName[] = "velero-plugin-for-ostrel";
inline constexpr char kUseDefaultConfigEnv[] = "VELERO-PLUGIN-FOR-OSTREL-USE-DEFAULT-CONFIG";
inline constexpr char kClientFactoryBaseName[] = "VeleroPluginForOSTREL";

using Domain = std::string;  // "labels" or "annotations"; any other value edits nothing.
using Scope = std::string;   // "resourceSpec": the pod or job template; anything else: the item itself.

inline constexpr char kDomainLabels[] = "labels";
inline constexpr char kDomainAnnotations[] = "annotations";
inline constexpr char kScopeResourceSpec[] = "resourceSpec";

struct ResourcesSelector {
  std::vector<std::string> included_namespaces;
  std::vector<std::string> excluded_namespaces;
  std::vector<std::string> included_resources;
  std::vector<std::string> excluded_resources;
  std::vector<std::string> skip_restore_kinds;  // Lower-case kinds whose items are skipped.
  std::string label_selector;
};

struct Converter {
  bool enabled = false;
  std::string api_version;  // Accepted and not used: the conversion always targets networking.k8s.io/v1.
};

struct ResourcesConverter {
  Converter ingress;
};

struct Operation {
  std::map<std::string, std::string> add;
  std::map<std::string, std::string> remove;
  std::map<std::string, std::vector<std::string>> replace;
};

struct ResourcesOperation {
  std::vector<std::string> kinds;  // Lower-case kinds the edit applies to.
  Domain domain;
  Scope scope;
  Operation operation;
};

struct PluginConfig {
  ResourcesSelector resources_selector;
  std::vector<ResourcesConverter> resources_converter;
  std::vector<ResourcesOperation> resources_operation;
};

// The empty configuration: every item passes unchanged. Returns a fresh copy each time.
PluginConfig DefaultPluginConfig();

// Decodes the JSON text as the configuration: keys matched exactly, else without regard to case;
// unknown keys ignored; null leaves a field empty; a value of the wrong type is an error. Throws
// std::runtime_error with the decoder's text ("unexpected end of JSON input" for empty text).
PluginConfig DecodePluginConfig(std::string_view text);

// The configuration with its field names, e.g. "&{ResourcesSelector:{IncludedNamespaces:[] ...} ...}".
std::string FormatPluginConfig(const PluginConfig& config);

// Loads the configuration: the default one when VELERO-PLUGIN-FOR-OSTREL-USE-DEFAULT-CONFIG is
// true (no cluster contacted), else the config map's (the default one, with a debug line, when
// there is no config map). Throws std::runtime_error with the texts of the failure table.
PluginConfig GetVeleroPluginConfig(const framework::Logger& logger);

// The plugin's config map from the backup namespace, nothing when it does not exist. Every call
// builds a new client. Throws on other failures.
std::optional<nlohmann::json> GetVeleroPluginConfigMap();

}  // namespace ostrel::config
