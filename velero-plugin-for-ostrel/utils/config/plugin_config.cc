/*
 * Reads the plugin configuration from a Kubernetes config map and decodes its JSON text into a
 * PluginConfig. GetVeleroPluginConfig is the entry: it checks the environment switch, fetches the
 * config map, takes the text out of it and passes it to DecodePluginConfig. The decoding is driven
 * by tables that pair a key with a function for its field; DecodeRecord walks an object and calls
 * them, and a Place travels along so that an error can name the field. Null values and keys that
 * reach the same field twice have fixed effects, described at the decoders.
 */
#include "velero-plugin-for-ostrel/utils/config/plugin_config.h"

#include <cctype>
#include <cstdlib>
#include <functional>
#include <stdexcept>

#include <absl/strings/str_join.h>

#include "velero-plugin-for-ostrel/framework/client_factory.h"
#include "velero-plugin-for-ostrel/framework/kube_client.h"

namespace ostrel::config {
namespace {

using Json = nlohmann::ordered_json;  // Keeps the document's key order: a later key wins.

const char* JsonKind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "null";
  }
}

// Where a value sits, for the decoder's error texts: the innermost record and the key path.
struct Place {
  // The record that directly holds the value, while path runs from the document's root: a wrong
  // labelSelector is reported as ResourcesSelector.resourcesSelector.labelSelector.
  std::string record;
  std::string path;
};

// Does not return, so callers may read the value straight after their check. The path is empty for
// the document itself: the text [] gives "json: cannot unmarshal array into Go value of type
// config.PluginConfig".
[[noreturn]] void Mismatch(const Json& v, const Place& place, const std::string& type) {
  if (place.path.empty()) {
    throw std::runtime_error(std::string("json: cannot unmarshal ") + JsonKind(v) + " into Go value of type " + type);
  }
  throw std::runtime_error(std::string("json: cannot unmarshal ") + JsonKind(v) + " into Go struct field " +
                           place.record + "." + place.path + " of type " + type);
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values other than EOF, which a plain char can hold
    // for bytes above 127, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// A null leaves out as it was: the default, or the value set by an earlier key that matched the
// same field. The type serves the error text alone, so that domain and scope are reported under
// their own type names.
void DecodeString(const Json& v, const Place& place, const std::string& type, std::string& out) {
  if (v.is_null()) return;
  if (!v.is_string()) Mismatch(v, place, type);
  out = v.get<std::string>();
}

void DecodeBool(const Json& v, const Place& place, bool& out) {
  if (v.is_null()) return;
  if (!v.is_boolean()) Mismatch(v, place, "bool");
  out = v.get<bool>();
}

void DecodeStrings(const Json& v, const Place& place, std::vector<std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_array()) Mismatch(v, place, "[]string");
  out.clear();
  for (const auto& item : v) {
    if (item.is_null()) {
      // A null element keeps its place as an empty text: ["a",null] gives {"a",""}.
      out.emplace_back();
      continue;
    }
    if (!item.is_string()) Mismatch(item, place, "string");
    out.push_back(item.get<std::string>());
  }
}

// Merges into out instead of replacing it. With both "add":{"a":"1"} and "Add":{"b":"2"} in one
// operation, the two keys reach the same field and the result holds a and b; a key in both takes
// the later text. A null in place of the map empties it.
void DecodeStringMap(const Json& v, const Place& place, std::map<std::string, std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_object()) Mismatch(v, place, "map[string]string");
  for (const auto& [key, value] : v.items()) {
    if (value.is_null()) {
      // Creates the key with an empty text if it is absent; a value already there stays.
      out[key];
      continue;
    }
    if (!value.is_string()) Mismatch(value, place, "string");
    out[key] = value.get<std::string>();
  }
}

void DecodeListMap(const Json& v, const Place& place, std::map<std::string, std::vector<std::string>>& out) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_object()) Mismatch(v, place, "map[string][]string");
  // The maps merge by key, but a key's list is replaced, since DecodeStrings clears it first. A
  // null list leaves the key present with no elements.
  for (const auto& [key, value] : v.items()) DecodeStrings(value, place, out[key]);
}

template <class T>
struct Field {
  const char* key;
  std::function<void(T&, const Json&, const Place&)> decode;
};

// Decodes a JSON object into a record: each key finds the field of the same name, else the first
// field whose name matches without regard to case; other keys are ignored.
template <class T>
void DecodeRecord(const Json& v, const Place& place, const char* record, const std::string& type,
                  const std::vector<Field<T>>& fields, T& out) {
  // A null keeps what the record holds, so a document of just null decodes to the default
  // configuration.
  if (v.is_null()) return;
  if (!v.is_object()) Mismatch(v, place, type);
  for (const auto& [key, value] : v.items()) {
    const Field<T>* match = nullptr;
    // Exact names are tried over the complete table first, so a field that differs in case cannot
    // take the key from one spelled the same.
    for (const auto& f : fields) {
      if (key == f.key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const auto& f : fields) {
        if (EqualFold(key, f.key)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) continue;
    // Extends the path with the table's spelling, not the document's: "KINDS" is reported as
    // kinds.
    Place inner{record, place.path.empty() ? match->key : place.path + "." + match->key};
    match->decode(out, value, inner);
  }
}

template <class T>
void DecodeList(const Json& v, const Place& place, const std::string& type,
                const std::function<void(const Json&, const Place&, T&)>& decode_item, std::vector<T>& out) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_array()) Mismatch(v, place, type);
  out.clear();
  // An element starts as a default record and is decoded in place, so a null element stays in the
  // list as a default record. The place is passed on unchanged, which is why an error gives no
  // index. The reference stays valid because the list does not grow again until decode_item
  // returns.
  for (const auto& item : v) decode_item(item, place, out.emplace_back());
}

void DecodeConverter(const Json& v, const Place& place, Converter& out) {
  // Built on the first call and shared by later ones; C++ runs this initialisation once even if
  // several threads arrive together. The lambdas capture nothing, so the shared table holds no
  // state of a call.
  static const std::vector<Field<Converter>> fields = {
      {"enabled", [](Converter& c, const Json& j, const Place& p) { DecodeBool(j, p, c.enabled); }},
      {"apiVersion", [](Converter& c, const Json& j, const Place& p) { DecodeString(j, p, "string", c.api_version); }},
  };
  DecodeRecord(v, place, "Converter", "config.Converter", fields, out);
}

void DecodeResourcesConverter(const Json& v, const Place& place, ResourcesConverter& out) {
  static const std::vector<Field<ResourcesConverter>> fields = {
      {"ingress", [](ResourcesConverter& c, const Json& j, const Place& p) { DecodeConverter(j, p, c.ingress); }},
  };
  DecodeRecord(v, place, "ResourcesConverter", "config.ResourcesConverter", fields, out);
}

void DecodeOperation(const Json& v, const Place& place, Operation& out) {
  static const std::vector<Field<Operation>> fields = {
      {"add", [](Operation& o, const Json& j, const Place& p) { DecodeStringMap(j, p, o.add); }},
      {"remove", [](Operation& o, const Json& j, const Place& p) { DecodeStringMap(j, p, o.remove); }},
      {"replace", [](Operation& o, const Json& j, const Place& p) { DecodeListMap(j, p, o.replace); }},
  };
  DecodeRecord(v, place, "Operation", "config.Operation", fields, out);
}

void DecodeResourcesOperation(const Json& v, const Place& place, ResourcesOperation& out) {
  // Domain and scope are taken as free text here: a wrong JSON type is refused, but an unknown
  // word is stored as it is.
  static const std::vector<Field<ResourcesOperation>> fields = {
      {"kinds", [](ResourcesOperation& o, const Json& j, const Place& p) { DecodeStrings(j, p, o.kinds); }},
      {"domain",
       [](ResourcesOperation& o, const Json& j, const Place& p) { DecodeString(j, p, "config.Domain", o.domain); }},
      {"scope",
       [](ResourcesOperation& o, const Json& j, const Place& p) { DecodeString(j, p, "config.Scope", o.scope); }},
      {"operation", [](ResourcesOperation& o, const Json& j, const Place& p) { DecodeOperation(j, p, o.operation); }},
  };
  DecodeRecord(v, place, "ResourcesOperation", "config.ResourcesOperation", fields, out);
}

void DecodeResourcesSelector(const Json& v, const Place& place, ResourcesSelector& out) {
  using S = ResourcesSelector;
  static const std::vector<Field<S>> fields = {
      {"includedNamespaces", [](S& s, const Json& j, const Place& p) { DecodeStrings(j, p, s.included_namespaces); }},
      {"excludedNamespaces", [](S& s, const Json& j, const Place& p) { DecodeStrings(j, p, s.excluded_namespaces); }},
      {"includedResources", [](S& s, const Json& j, const Place& p) { DecodeStrings(j, p, s.included_resources); }},
      {"excludedResources", [](S& s, const Json& j, const Place& p) { DecodeStrings(j, p, s.excluded_resources); }},
      {"skipRestoreKinds", [](S& s, const Json& j, const Place& p) { DecodeStrings(j, p, s.skip_restore_kinds); }},
      {"labelSelector", [](S& s, const Json& j, const Place& p) { DecodeString(j, p, "string", s.label_selector); }},
  };
  DecodeRecord(v, place, "ResourcesSelector", "config.ResourcesSelector", fields, out);
}

void DecodeConfig(const Json& v, PluginConfig& out) {
  using C = PluginConfig;
  static const std::vector<Field<C>> fields = {
      {"resourcesSelector",
       [](C& c, const Json& j, const Place& p) { DecodeResourcesSelector(j, p, c.resources_selector); }},
      {"resourcesConverter",
       [](C& c, const Json& j, const Place& p) {
         // The element type is written out because it cannot be deduced from a plain function
         // passed where a std::function is expected.
         DecodeList<ResourcesConverter>(j, p, "[]config.ResourcesConverter", DecodeResourcesConverter,
                                        c.resources_converter);
       }},
      {"resourcesOperation",
       [](C& c, const Json& j, const Place& p) {
         DecodeList<ResourcesOperation>(j, p, "[]config.ResourcesOperation", DecodeResourcesOperation,
                                        c.resources_operation);
       }},
  };
  // The empty path marks the root, so the fields below get paths without a leading dot.
  DecodeRecord(v, Place{"PluginConfig", ""}, "PluginConfig", "config.PluginConfig", fields, out);
}

// Renders values the way the log lines show records: lists as [a b], maps as map[k:v] with sorted keys.
std::string List(const std::vector<std::string>& list) { return "[" + absl::StrJoin(list, " ") + "]"; }

std::string Map(const std::map<std::string, std::string>& map) {
  return "map[" + absl::StrJoin(map, " ", absl::PairFormatter(":")) + "]";
}

// Gives map[team:[old new]] for one key with two elements. Nothing is quoted, so the text is for
// reading, not for parsing back.
std::string ListMap(const std::map<std::string, std::vector<std::string>>& map) {
  return "map[" +
         absl::StrJoin(
             map, " ",
             [](std::string* out, const auto& entry) { out->append(entry.first + ":" + List(entry.second)); }) +
         "]";
}

// Accepts exactly these six spellings; an unset variable and other texts, such as "yes" or "tRUE",
// count as false.
bool ParseBool(const char* value) {
  if (value == nullptr) return false;
  std::string_view v = value;
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

}  // namespace

PluginConfig DefaultPluginConfig() { return PluginConfig{}; }

PluginConfig DecodePluginConfig(std::string_view text) {
  bool blank = true;
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) blank = false;
  }
  if (blank) throw std::runtime_error("unexpected end of JSON input");
  Json value;
  try {
    value = Json::parse(text);
  } catch (const Json::parse_error& e) {
    std::string what = e.what();
    // A text that stops early, such as {"a":, gets the same message as a blank one; other syntax
    // errors keep the parser's details.
    if (what.find("unexpected end of input") != std::string::npos) {
      throw std::runtime_error("unexpected end of JSON input");
    }
    // Drop the library's "[json.exception.parse_error.N] " tag.
    if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string::npos) {
      what = what.substr(close + 2);
    }
    throw std::runtime_error("invalid JSON: " + what);
  }
  PluginConfig config;
  // Decoding starts from a default record, so fields missing from the document keep their
  // defaults. If it throws, the half-filled record is discarded and no caller sees it.
  DecodeConfig(value, config);
  return config;
}

std::string FormatPluginConfig(const PluginConfig& c) {
  const ResourcesSelector& s = c.resources_selector;
  std::string out =
      "&{ResourcesSelector:{IncludedNamespaces:" + List(s.included_namespaces) +
      " ExcludedNamespaces:" + List(s.excluded_namespaces) + " IncludedResources:" + List(s.included_resources) +
      " ExcludedResources:" + List(s.excluded_resources) + " SkipRestoreKinds:" + List(s.skip_restore_kinds) +
      " LabelSelector:" + s.label_selector + "} ResourcesConverter:[";
  out += absl::StrJoin(c.resources_converter, " ", [](std::string* text, const auto& converter) {
    const Converter& conv = converter.ingress;
    text->append(std::string("{Ingress:{Enabled:") + (conv.enabled ? "true" : "false") +
                 " APIVersion:" + conv.api_version + "}}");
  });
  out += "] ResourcesOperation:[";
  out += absl::StrJoin(c.resources_operation, " ", [](std::string* text, const ResourcesOperation& op) {
    text->append("{Kinds:" + List(op.kinds) + " Domain:" + op.domain + " Scope:" + op.scope +
                 " Operation:{Add:" + Map(op.operation.add) + " Remove:" + Map(op.operation.remove) +
                 " Replace:" + ListMap(op.operation.replace) + "}}");
  });
  return out + "]}";
}

// The caller takes an empty optional as "no config map" and uses the defaults. A failed read must
// therefore throw, or a restore would go on with the default configuration when the cluster cannot
// be reached. The try blocks are separate so that the prefix tells which step failed.
std::optional<nlohmann::json> GetVeleroPluginConfigMap() {
  nlohmann::json client_config;
  try {
    client_config = framework::ReadClientConfig();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("reading client config file: ") + e.what());
  }
  framework::ClientFactory factory(kClientFactoryBaseName, client_config);
  framework::RestConfig rest;
  try {
    rest = factory.KubeClientConfig();
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("getting Kube client: ") + e.what());
  }
  const char* env = std::getenv(kConfigMapNameEnv);
  // A variable set to the empty text counts as unset.
  const std::string name = env != nullptr && *env != '\0' ? env : kDefaultConfigMapName;
  try {
    return framework::GetConfigMap(rest, factory.Namespace(), name);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("getting velero-plugin-for-ostrel config map from velero namespace: ") +
                             e.what());
  }
}

PluginConfig GetVeleroPluginConfig(const framework::Logger& logger) {
  // Comes first, so that with the switch on no client configuration is read and no config map is
  // requested.
  if (ParseBool(std::getenv(kUseDefaultConfigEnv))) return DefaultPluginConfig();
  std::optional<nlohmann::json> config_map = GetVeleroPluginConfigMap();
  if (!config_map) {
    PluginConfig config = DefaultPluginConfig();
    // The level is checked beforehand so that the record is not formatted for a line that would be
    // dropped.
    if (logger.Enabled(framework::Level::kDebug)) {
      logger.Debug(
          "no velero-plugin-for-ostrel config map found in velero namespace. Using default "
          "velero-plugin-for-ostrel config " +
          FormatPluginConfig(config) + ".");
    }
    return config;
  }
  // Stays empty when data or its key is missing or has the wrong type. DecodePluginConfig then
  // throws, so such a config map ends in "failed to unmarshal velero-plugin-for-ostrel config:
  // unexpected end of JSON input", whereas an absent config map gave the defaults above.
  std::string text;
  auto data = config_map->find("data");
  if (data != config_map->end() && data->is_object()) {
    auto entry = data->find(kConfigMapDataKey);
    if (entry != data->end() && entry->is_string()) text = entry->get<std::string>();
  }
  try {
    return DecodePluginConfig(text);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("failed to unmarshal velero-plugin-for-ostrel config: ") + e.what());
  }
}

}  // namespace ostrel::config
