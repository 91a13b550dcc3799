// The configuration file of tarnix-apiserver.
//
// A file of base name "tarnix" is looked for in "/etc/tarnix" and then in the working directory,
// trying the extensions json, toml, yaml, yml, properties, props, prop, hcl, tfvars, dotenv, env and
// ini in that order; the first that exists (and is not a directory) is read in the format its
// extension names. Keys are matched without regard to case; a key holding a "." names a nested key.
// For every key the file holds, TARNIX_<KEY PATH IN UPPER CASE, "." as "_"> overrides the file's
// value when it is set and not empty. The file is read once, at start-up.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/provider/integration/integration.h"
#include "pkg/util/statusor.h"

namespace tarnix::apiserver::config {

// The record of the configuration file. Debug is decoded and checked but nothing reads it: debug
// mode comes from the command line alone.
struct Config {
  bool Debug = false;
  provider::integration::Options IntegrationOptions = provider::integration::NewOptions();
};

// Looks a variable up in the environment; null when unset.
using EnvLookup = std::function<const char*(const char*)>;

// Loads the configuration from "/etc/tarnix" or the working directory. A missing file gives code
// NOT_FOUND (5), which callers tell apart; a file that cannot be read or parsed gives
// "error parsing configuration file <reason>"; a value that does not fit the record gives the
// decoding error.
StatusOr<Config> TryLoadFromDisk();

// As TryLoadFromDisk, searching the given directories in order.
StatusOr<Config> TryLoadFromDirs(const std::vector<std::string>& dirs, const EnvLookup& env);

// Parses the text of a configuration file in the given format ("json", "yaml", "toml",
// "properties", "hcl", "dotenv", "ini") into a tree whose keys are lower-cased and whose dotted keys
// are nested. Errors carry the parser's text.
StatusOr<nlohmann::json> ParseConfigText(std::string_view text, std::string_view format);

// Applies the environment override to a parsed tree and decodes it over the built-in defaults.
StatusOr<Config> DecodeConfig(nlohmann::json tree, const EnvLookup& env);

}  // namespace tarnix::apiserver::config
