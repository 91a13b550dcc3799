/*
 * Adapts a Kubernetes item during a Velero restore as the plugin configuration directs. Execute is
 * the entry point: it refuses items nested too deeply, reloads the configuration, then either
 * reports the item as skipped or passes it through ConvertResource and ChangeResource. Those
 * stages take the item by value and return the result, so the caller's input stays as it was.
 * Calls share the configuration guarded by mu_, which is swapped as a whole while each call keeps
 * its own snapshot. Errors from conversion or editing leave Execute as std::runtime_error, with a
 * prefix added at each wrapping level.
 */
#include "velero-plugin-for-ostrel/pkg/restore/resources_action.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <absl/strings/str_join.h>

#include "velero-plugin-for-ostrel/pkg/restore/cronjob_type.h"
#include "velero-plugin-for-ostrel/utils/sliceutil/sliceutil.h"

namespace ostrel::restore {
namespace {

using nlohmann::json;

// Works byte by byte. The lambda takes unsigned char because std::tolower is undefined for
// negative values, which a plain char may hold for non-ASCII bytes.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Wraps an error's text in a context: "<context>: <cause>".
template <class F>
auto WithContext(const std::string& context, F&& f) -> decltype(f()) {
  // Nested calls stack their prefixes, outermost first: metadata holding a text gives "failed to
  // convert resource: failed to change resource metadata: failed to get metadata form item:
  // metadata is a string, not an object". The original exception type is lost, and exceptions not
  // derived from std::exception pass through unwrapped.
  try {
    return f();
  } catch (const std::exception& e) {
    throw std::runtime_error(context + ": " + e.what());
  }
}

// Lenient by design of its result: a missing key, a value that is not a text and an obj that is
// not an object all give an empty string. Callers therefore cannot tell a missing field from an
// empty one.
std::string StringAt(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Reads a map of texts; `where` names it in error texts. Null or absent counts as absent.
std::optional<std::map<std::string, std::string>> StringMap(const json& value, const std::string& where) {
  // nullopt and an empty map are distinct results, though ChangeKeyValues starts from an empty map
  // in both cases.
  if (value.is_null()) return std::nullopt;
  if (!value.is_object()) {
    throw std::runtime_error(where + " accessor error: " + value.dump() + " is of the type " + JsonKind(value) +
                             ", expected map[string]interface{}");
  }
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : value.items()) {
    // One value that is not a text rejects the whole map: {"a":"1","b":2} throws naming key "b". A
    // null value is rejected too, unlike a null in place of the map itself.
    if (!v.is_string()) {
      throw std::runtime_error(where + " accessor error: contains non-string value in the map under key \"" + k +
                               "\": " + v.dump() + " is of the type " + JsonKind(v) + ", expected string");
    }
    out.emplace(k, v.get<std::string>());
  }
  return out;
}

// A label or annotation map for a log line: "map[k:v ...]" for a map (values that are not texts
// in their JSON form), "map[]" when absent, the JSON text of anything else.
std::string FormatLoose(const json& value) {
  if (value.is_null()) return "map[]";
  // The replace handler substitutes bytes that are not valid UTF-8. The default handler would
  // throw, and a log line would then fail the restore of the item.
  if (!value.is_object()) return value.dump(-1, ' ', false, json::error_handler_t::replace);
  return "map[" +
         absl::StrJoin(value.items(), " ",
                       [](std::string* out, const auto& item) {
                         const json& v = item.value();
                         out->append(item.key() + ":" +
                                     (v.is_string() ? v.get<std::string>()
                                                    : v.dump(-1, ' ', false, json::error_handler_t::replace)));
                       }) +
         "]";
}

// The object under `key` of `obj`, or null when it is absent or not an object.
const json* ObjectAt(const json& obj, const char* key) {
  // The pointer refers into obj, so it is valid only while obj lives and that entry is neither
  // moved nor erased.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_object() ? &*it : nullptr;
}

// Null passes for whatever kind is asked, so a caller must deal with null itself before using v as
// an object, array or text. `where` and type_name only shape the error text.
void ExpectKind(const json& v, json::value_t type, const char* type_name, const std::string& where) {
  if (v.is_null()) return;
  bool ok = v.type() == type;
  if (type == json::value_t::number_integer) ok = v.is_number_integer();
  if (!ok) {
    throw std::runtime_error(std::string("json: cannot unmarshal ") + JsonKind(v) + " into Go struct field " + where +
                             " of type " + type_name);
  }
}

// A v1beta1 backend in its networking.k8s.io/v1 form: the service name with its port (a number
// under port.number, a name under port.name), or the typed resource reference.
json ConvertBackend(const json& backend, const std::string& where) {
  ExpectKind(backend, json::value_t::object, "v1beta1.IngressBackend", where);
  json out = json::object();
  // A null backend passes the kind check above and becomes an empty object.
  if (backend.is_null()) return out;
  // servicePort is read only inside this branch, so a port without a service name is dropped. For
  // example, serviceName "web" with servicePort 80 becomes
  // {"service":{"name":"web","port":{"number":80}}}, and servicePort "http" gives {"name":"http"}
  // as the port.
  if (auto it = backend.find("serviceName"); it != backend.end() && !it->is_null()) {
    ExpectKind(*it, json::value_t::string, "string", where + ".serviceName");
    json service = {{"name", *it}};
    if (auto port = backend.find("servicePort"); port != backend.end() && !port->is_null()) {
      // True for signed and unsigned integers alike, which the JSON library stores as different
      // types. A fractional number such as 80.5 falls through to the error.
      if (port->is_number_integer()) {
        service["port"] = {{"number", *port}};
      } else if (port->is_string()) {
        service["port"] = {{"name", *port}};
      } else {
        throw std::runtime_error(std::string("json: cannot unmarshal ") + JsonKind(*port) + " into Go struct field " +
                                 where + ".servicePort of type intstr.IntOrString");
      }
    }
    out["service"] = std::move(service);
  }
  if (auto it = backend.find("resource"); it != backend.end() && !it->is_null()) {
    ExpectKind(*it, json::value_t::object, "v1.TypedLocalObjectReference", where + ".resource");
    json resource = json::object();
    // Copies just these three keys; others in the reference are left out of the result.
    for (const char* key : {"apiGroup", "kind", "name"}) {
      if (auto field = it->find(key); field != it->end() && !field->is_null()) {
        ExpectKind(*field, json::value_t::string, "string", where + ".resource." + key);
        resource[key] = *field;
      }
    }
    out["resource"] = std::move(resource);
  }
  return out;
}

// Builds the rule anew from host and http, so other keys are not carried over. Error texts give
// the field path without an index, so they do not tell which rule or path failed.
json ConvertRule(const json& rule, const std::string& where) {
  ExpectKind(rule, json::value_t::object, "v1beta1.IngressRule", where);
  json out = json::object();
  if (rule.is_null()) return out;
  if (auto host = rule.find("host"); host != rule.end() && !host->is_null()) {
    ExpectKind(*host, json::value_t::string, "string", where + ".host");
    out["host"] = *host;
  }
  auto http = rule.find("http");
  // Without http the rule keeps at most its host. With an http object that has no paths, the
  // result still carries "paths" as an empty array.
  if (http == rule.end() || http->is_null()) return out;
  ExpectKind(*http, json::value_t::object, "v1beta1.HTTPIngressRuleValue", where + ".http");
  json paths = json::array();
  if (auto in = http->find("paths"); in != http->end() && !in->is_null()) {
    ExpectKind(*in, json::value_t::array, "[]v1beta1.HTTPIngressPath", where + ".http.paths");
    for (const auto& path : *in) {
      const std::string at = where + ".http.paths";
      ExpectKind(path, json::value_t::object, "v1beta1.HTTPIngressPath", at);
      json p = json::object();
      if (path.is_object()) {
        if (auto text = path.find("path"); text != path.end() && !text->is_null()) {
          ExpectKind(*text, json::value_t::string, "string", at + ".path");
          p["path"] = *text;
        }
        std::string type = "ImplementationSpecific";  // The v1 API requires a path type.
        if (auto t = path.find("pathType"); t != path.end() && !t->is_null()) {
          ExpectKind(*t, json::value_t::string, "string", at + ".pathType");
          // An empty path type counts as absent and keeps the default set above.
          if (!t->get_ref<const std::string&>().empty()) type = t->get<std::string>();
        }
        p["pathType"] = type;
        // The contains test must come first: path is const, and operator[] on a const object is
        // undefined for a missing key. A missing backend goes in as null and comes out as an empty
        // object.
        p["backend"] = ConvertBackend(path.contains("backend") ? path["backend"] : json(), at + ".backend");
      }
      paths.push_back(std::move(p));
    }
  }
  out["http"] = {{"paths", std::move(paths)}};
  return out;
}

}  // namespace

// Only objects and arrays count as levels, the root being level 1: with limit 1, [1] passes and
// [[]] exceeds. A scalar root never exceeds a limit.
bool JsonDepthExceeds(const json& value, int limit) {
  // Depth first with an explicit stack: the call stack stays flat whatever the input.
  std::vector<std::pair<const json*, int>> pending = {{&value, 1}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    // Tested when a container is popped, so the walk ends at the first one found too deep instead
    // of visiting the rest.
    if (depth > limit) return true;
    for (const auto& child : *node) {
      if (child.is_structured()) pending.emplace_back(&child, depth + 1);
    }
  }
  return false;
}

// Splits apiVersion at its first slash: "networking.k8s.io/v1beta1" gives that group and version
// "v1beta1", while "v1" gives an empty group and version "v1". Absent fields, or ones that are not
// texts, leave empty parts rather than raising an error.
GroupVersionKind GroupVersionKindOf(const json& item) {
  GroupVersionKind gvk;
  const std::string api_version = StringAt(item, "apiVersion");
  auto slash = api_version.find('/');
  if (slash == std::string::npos) {
    gvk.version = api_version;
  } else {
    gvk.group = api_version.substr(0, slash);
    gvk.version = api_version.substr(slash + 1);
  }
  gvk.kind = StringAt(item, "kind");
  return gvk;
}

// Applies add, then remove, then replace, so later steps see the results of earlier ones. From
// {a:1} with add {a:2, b:3}, remove {b:""} and replace {a:[1,9]}: a stays 1, b is added and
// removed again, a becomes 9, leaving {a:9}.
std::map<std::string, std::string> ChangeKeyValues(std::optional<std::map<std::string, std::string>> values,
                                                   const config::Operation& operation) {
  std::map<std::string, std::string> out = values ? std::move(*values) : std::map<std::string, std::string>();
  for (const auto& [key, value] : operation.add) out.emplace(key, value);  // A present key keeps its value.
  for (const auto& [key, value] : operation.remove) {
    auto it = out.find(key);
    // An empty value in the operation removes the key whatever it holds; otherwise the key goes
    // only if its current value is equal.
    if (it != out.end() && (value.empty() || value == it->second)) out.erase(it);
  }
  for (const auto& [key, list] : operation.replace) {
    auto it = out.find(key);
    if (it == out.end() || list.empty()) continue;
    // A single element blanks the value without comparing it. With two or more, the first is the
    // value to match, an empty one matching whatever is there, and the second is the new value;
    // further elements are ignored. Replace does not create missing keys.
    if (list.size() == 1) {
      it->second.clear();
    } else if (list[0].empty() || list[0] == it->second) {
      it->second = list[1];
    }
  }
  return out;
}

ResourcesAction::ResourcesAction(framework::Logger logger, config::PluginConfig initial, ConfigLoader loader)
    : logger_(std::move(logger)),
      loader_(std::move(loader)),
      config_(std::make_shared<const config::PluginConfig>(std::move(initial))) {}

// The lock covers just the copy of the pointer. The caller may go on reading the returned
// configuration while another call installs a new one, since the object is const and the shared
// pointer keeps it alive.
std::shared_ptr<const config::PluginConfig> ResourcesAction::ConfigInForce() const {
  std::lock_guard<std::mutex> lock(mu_);
  return config_;
}

framework::ResourceSelector ResourcesAction::AppliesTo() {
  // The local pointer must outlive s, which refers into the configuration it holds.
  const std::shared_ptr<const config::PluginConfig> config = ConfigInForce();
  const config::ResourcesSelector& s = config->resources_selector;
  return framework::ResourceSelector{
      .included_namespaces = s.included_namespaces,
      .excluded_namespaces = s.excluded_namespaces,
      .included_resources = s.included_resources,
      .excluded_resources = s.excluded_resources,
      .label_selector = s.label_selector,
  };
}

framework::RestoreItemActionExecuteOutput ResourcesAction::Execute(
    const framework::RestoreItemActionExecuteInput& input) {
  // Reading the group, version and kind touches only two top-level texts, so it can run and be
  // logged ahead of the depth check.
  const GroupVersionKind gvk = GroupVersionKindOf(input.item);
  logger_.Info("starting plugin velero.io/ostrel execute resource GVK:" + gvk.String());
  // Copying, converting and encoding the item recurse once per level: refuse a pathological item
  // before any of them runs.
  if (JsonDepthExceeds(input.item, kMaxItemDepth)) {
    throw std::runtime_error("failed to convert resource: the item is nested deeper than " +
                             std::to_string(kMaxItemDepth) + " levels");
  }

  std::shared_ptr<const config::PluginConfig> loaded;
  try {
    // Loads before taking the lock, so a slow loader does not hold up other calls waiting for mu_.
    loaded = std::make_shared<const config::PluginConfig>(loader_(logger_));
  } catch (const std::exception&) {
    // The configuration in force keeps serving; the failure is not reported.
  }
  std::shared_ptr<const config::PluginConfig> config;
  {
    // Install and read happen under one lock, so this call works with the configuration it has
    // just loaded, or with the one in force if loading failed. When calls overlap, the last to get
    // here decides what stays in force.
    std::lock_guard<std::mutex> lock(mu_);
    if (loaded) config_ = loaded;
    config = config_;
  }
  // "<nil>" means that loading failed and the earlier configuration is being used.
  logger_.Info("plugin config for velero.io/ostrel:" + (loaded ? config::FormatPluginConfig(*loaded) : "<nil>"));

  framework::RestoreItemActionExecuteOutput output;
  // Decided before conversion, so a skipped item is returned exactly as it came in, even if it is
  // an Ingress that would have been converted.
  if (SkipRestoreResource(*config, input.item, gvk)) {
    output.updated_item = input.item;
    output.skip_restore = true;
    return output;
  }
  output.updated_item = WithContext("failed to convert resource", [&] {
    // The by-value parameter copies input.item here; later steps move that copy along instead of
    // copying again.
    json item = ConvertResource(*config, input.item, gvk);
    // From here on the item is the converted one, and so are the group and version the lines name.
    return ChangeResource(*config, std::move(item), GroupVersionKindOf(item));
  });
  return output;
}

bool ResourcesAction::SkipRestoreResource(const config::PluginConfig& config, const json&,
                                          const GroupVersionKind& gvk) const {
  logger_.Info("starting plugin velero.io/ostrel execute skip resource GVK:" + gvk.String());
  // The item's kind is lowered but the configured list is passed as it is.
  if (sliceutil::Contains(config.resources_selector.skip_restore_kinds, Lower(gvk.kind))) {
    logger_.Info("plugin velero.io/ostrel execute skip resource GVK:" + gvk.String());
    return true;
  }
  return false;
}

json ResourcesAction::ConvertResource(const config::PluginConfig& config, json item,
                                      const GroupVersionKind& gvk) const {
  logger_.Info("starting plugin velero.io/ostrel execute converter resource GVK:" + gvk.String());
  // One converter entry with the ingress switch on is enough; an empty list leaves conversion off.
  bool enabled = std::any_of(config.resources_converter.begin(), config.resources_converter.end(),
                             [](const config::ResourcesConverter& c) { return c.ingress.enabled; });
  // Only the v1beta1 version of these two groups is converted. An Ingress that is already
  // networking.k8s.io/v1 passes through unchanged.
  if (enabled && Lower(gvk.kind) == "ingress" && (gvk.group == "networking.k8s.io" || gvk.group == "extensions") &&
      gvk.version == "v1beta1") {
    return ConvertIngress(item, gvk);
  }
  return item;
}

// Builds a new item rather than editing the old one: metadata is copied whole, while spec and
// status are put together from the fields read here, so other spec fields are dropped. A value of
// the wrong kind in a field that is read throws and names that field.
json ResourcesAction::ConvertIngress(const json& item, const GroupVersionKind& gvk) const {
  logger_.Info("starting plugin velero.io/ostrel execute converter ingress GVK:" + gvk.String());
  json metadata = json::object();
  if (auto it = item.find("metadata"); it != item.end() && !it->is_null()) {
    ExpectKind(*it, json::value_t::object, "v1.ObjectMeta", "Ingress.metadata");
    metadata = *it;
  }
  json spec = json::object();
  if (auto in = item.find("spec"); in != item.end() && !in->is_null()) {
    ExpectKind(*in, json::value_t::object, "v1beta1.IngressSpec", "Ingress.spec");
    if (auto cls = in->find("ingressClassName"); cls != in->end() && !cls->is_null()) {
      ExpectKind(*cls, json::value_t::string, "string", "IngressSpec.spec.ingressClassName");
      spec["ingressClassName"] = *cls;
    }
    if (auto backend = in->find("backend"); backend != in->end() && !backend->is_null()) {
      // networking.k8s.io/v1 calls this field defaultBackend, hence the change of key.
      spec["defaultBackend"] = ConvertBackend(*backend, "IngressSpec.spec.backend");
    }
    if (auto tls = in->find("tls"); tls != in->end() && !tls->is_null()) {
      ExpectKind(*tls, json::value_t::array, "[]v1beta1.IngressTLS", "IngressSpec.spec.tls");
      json entries = json::array();
      for (const auto& entry : *tls) {
        ExpectKind(entry, json::value_t::object, "v1beta1.IngressTLS", "IngressSpec.spec.tls");
        json e = json::object();
        if (entry.is_object()) {
          if (auto hosts = entry.find("hosts"); hosts != entry.end() && !hosts->is_null()) {
            ExpectKind(*hosts, json::value_t::array, "[]string", "IngressTLS.spec.tls.hosts");
            for (const auto& h : *hosts) ExpectKind(h, json::value_t::string, "string", "IngressTLS.spec.tls.hosts");
            e["hosts"] = *hosts;
          }
          if (auto secret = entry.find("secretName"); secret != entry.end() && !secret->is_null()) {
            ExpectKind(*secret, json::value_t::string, "string", "IngressTLS.spec.tls.secretName");
            e["secretName"] = *secret;
          }
        }
        // A null entry is kept as an empty object, so the list keeps its length and order.
        entries.push_back(std::move(e));
      }
      // An empty list is left out of the spec rather than written as []; the same holds for rules
      // below.
      if (!entries.empty()) spec["tls"] = std::move(entries);
    }
    if (auto rules = in->find("rules"); rules != in->end() && !rules->is_null()) {
      ExpectKind(*rules, json::value_t::array, "[]v1beta1.IngressRule", "IngressSpec.spec.rules");
      json out = json::array();
      for (const auto& rule : *rules) out.push_back(ConvertRule(rule, "IngressRule.spec.rules"));
      if (!out.empty()) spec["rules"] = std::move(out);
    }
  }
  json load_balancer = json::object();
  // A status that is not an object is treated as absent, whereas metadata or spec of the wrong
  // kind throws. The result has a status.loadBalancer in either case, empty if there was none.
  if (const json* status = ObjectAt(item, "status")) {
    if (auto lb = status->find("loadBalancer"); lb != status->end() && !lb->is_null()) {
      ExpectKind(*lb, json::value_t::object, "v1beta1.IngressLoadBalancerStatus", "IngressStatus.status.loadBalancer");
      load_balancer = *lb;
    }
  }
  json ingress = {
      {"apiVersion", "networking.k8s.io/v1"},
      {"kind", "Ingress"},
      {"metadata", std::move(metadata)},
      {"spec", std::move(spec)},
      {"status", {{"loadBalancer", std::move(load_balancer)}}},
  };
  // Cannot be null: metadata was either checked to be an object or left as the empty one.
  const json* meta = ObjectAt(ingress, "metadata");
  logger_.Info("plugin velero.io/ostrel execute converter resource GVK:" + gvk.String() +
               " name:" + StringAt(*meta, "namespace") + "/" + StringAt(*meta, "name") +
               " ingressv1:" + ingress.dump(-1, ' ', false, json::error_handler_t::replace));
  return ingress;
}

json ResourcesAction::ChangeResource(const config::PluginConfig& config, json item, const GroupVersionKind& gvk) const {
  logger_.Info("starting plugin velero.io/ostrel execute change resource GVK:" + gvk.String());
  const std::string kind = Lower(gvk.kind);
  // Operations run in configured order, each on the result of the one before, so a label added by
  // one can be replaced by the next. An operation whose kinds do not include this lowered kind is
  // passed over.
  for (const auto& op : config.resources_operation) {
    if (!sliceutil::Contains(op.kinds, kind)) continue;
    if (op.scope == config::kScopeResourceSpec) {
      // The item is moved into the call and assigned back from its result. If the call throws, the
      // local item is lost, but the exception leaves this method as well, so it is not read again.
      item =
          WithContext("failed to change resource spec", [&] { return ChangeResourceSpec(op, std::move(item), gvk); });
    } else {
      // Handles every scope other than kScopeResourceSpec.
      item = WithContext("failed to change resource metadata",
                         [&] { return ChangeResourceMetadata(op, std::move(item), gvk); });
    }
  }
  return item;
}

json ResourcesAction::ChangeResourceMetadata(const config::ResourcesOperation& op, json item,
                                             const GroupVersionKind& gvk) const {
  logger_.Info("starting plugin velero.io/ostrel execute resource metadata GVK:" + gvk.String());
  const bool edits_map = op.domain == config::kDomainLabels || op.domain == config::kDomainAnnotations;
  // Only the map of the operation's domain is read as a map of texts and written; the other map is
  // left exactly as it is, and an absent metadata is created only for an edit.
  std::optional<std::map<std::string, std::string>> edited;
  WithContext("failed to get metadata form item", [&] {
    // The contains test keeps operator[] from inserting a null metadata into an item that has
    // none.
    const json* metadata = item.is_object() && item.contains("metadata") ? &item["metadata"] : nullptr;
    if (metadata != nullptr && !metadata->is_null() && !metadata->is_object()) {
      throw std::runtime_error(std::string("metadata is a ") + JsonKind(*metadata) + ", not an object");
    }
    if (edits_map && metadata != nullptr && metadata->is_object()) {
      // An absent map comes back as the null default, which StringMap turns into nullopt; the edit
      // then starts from an empty map.
      edited = StringMap(metadata->value(op.domain, json()), ".metadata." + op.domain);
    }
    return 0;
  });
  if (edits_map) {
    // Here operator[] is meant to insert: absent metadata appears as null and becomes an object on
    // the next line. The domain's map is written even when the operation changes nothing, so an
    // absent one ends up as {}.
    json& metadata = item["metadata"];
    if (metadata.is_null()) metadata = json::object();
    metadata[op.domain] = ChangeKeyValues(std::move(edited), op.operation);
  }
  const json* metadata = ObjectAt(item, "metadata");
  const json none;
  // FormatLoose accepts values of any kind, so the map that this operation does not edit cannot
  // fail the log line.
  auto shown = [&](const char* domain) { return FormatLoose(metadata ? metadata->value(domain, none) : none); };
  logger_.Info("plugin velero.io/ostrel execute resource metadata GVK:" + gvk.String() + " name: " +
               (metadata ? StringAt(*metadata, "namespace") + "/" + StringAt(*metadata, "name") : std::string("/")) +
               ", labels: " + shown("labels") + ", annotations " + shown("annotations"));
  return item;
}

// Edits the labels or annotations of an embedded template, not those of the item itself: the pod
// template for the four workload kinds, the job template for a CronJob. Other kinds come back
// unchanged.
json ResourcesAction::ChangeResourceSpec(const config::ResourcesOperation& op, json item,
                                         const GroupVersionKind& gvk) const {
  logger_.Info("starting plugin velero.io/ostrel execute change resource spec GVK:" + gvk.String());
  const std::string kind = Lower(gvk.kind);
  const bool edits_map = op.domain == config::kDomainLabels || op.domain == config::kDomainAnnotations;
  if (kind == "deployment" || kind == "statefulset" || kind == "daemonset" || kind == "job") {
    if (!edits_map) return item;
    const json* spec = ObjectAt(item, "spec");
    const json* tmpl = spec ? ObjectAt(*spec, "template") : nullptr;
    const json* meta = tmpl ? ObjectAt(*tmpl, "metadata") : nullptr;
    auto found = meta ? meta->find(op.domain) : json::const_iterator();
    // The null test has to come first, because found is then a default iterator that must not be
    // compared. Unlike the CronJob branch, nothing is created here: a pod template without labels
    // stays without them even if the operation adds some.
    if (meta == nullptr || found == meta->end() || found->is_null()) return item;  // No map: nothing to edit.
    std::optional<std::map<std::string, std::string>> values = WithContext(
        "failed to get nested string map", [&] { return StringMap(*found, ".spec.template.metadata." + op.domain); });
    // StringMap has already copied the texts into values, so overwriting the map that found points
    // to is harmless.
    item["spec"]["template"]["metadata"][op.domain] = ChangeKeyValues(std::move(values), op.operation);
    logger_.Info("plugin velero.io/ostrel execute GVK:" + gvk.String());
    return item;
  }
  if (kind == "cronjob") {
    // The item must decode into the CronJob type; the edit then goes straight into the JSON, so that
    // fields the type lacks are kept.
    CheckCronJobDecodes(item);
    if (edits_map) {
      // The job template's metadata, created when absent.
      json* node = &item;
      std::string where;
      for (const char* key : {"spec", "jobTemplate", "metadata"}) {
        where += std::string(".") + key;
        // Inserts null for a missing key, which the next line turns into an object. From an empty
        // spec the loop thus creates jobTemplate and its metadata on the way down.
        json& next = (*node)[key];
        if (next.is_null()) next = json::object();
        // Must precede the next step down, where operator[] with a key would throw the library's
        // own type error on an array or scalar, without this field path.
        if (!next.is_object()) {
          throw std::runtime_error(std::string("json: cannot unmarshal ") + JsonKind(next) + " into Go struct field " +
                                   "CronJob" + where + " of type object");
        }
        node = &next;
      }
      // The reference stays valid until the assignment below because nothing is inserted into its
      // parent in between. A missing map shows up as null and is read as absent.
      json& target = (*node)[op.domain];
      std::optional<std::map<std::string, std::string>> values =
          StringMap(target, ".spec.jobTemplate.metadata." + op.domain);
      target = ChangeKeyValues(std::move(values), op.operation);
    }
    logger_.Info("plugin velero.io/ostrel execute GVK:" + gvk.String());
    return item;
  }
  logger_.Info("plugin velero.io/ostrel execute GVK:" + gvk.String());
  return item;
}

std::shared_ptr<ResourcesAction> NewResourcesRestoreItemAction(const framework::Logger& logger, ConfigLoader loader) {
  // Loaded in a statement of its own because loader is moved from on the next line. A failure here
  // reaches the caller and no action is created, unlike in Execute, where an earlier configuration
  // can take over.
  config::PluginConfig initial = loader(logger);
  return std::make_shared<ResourcesAction>(logger, std::move(initial), std::move(loader));
}

}  // namespace ostrel::restore
