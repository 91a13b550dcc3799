/*
 * Converts the Kubernetes records of types.h to and from JSON, along two decoding paths that must
 * agree. The tree path is the from_json functions: each looks its keys up through Read, which
 * leaves a field alone when the key is missing or null and puts the key in front of an error's
 * text. The text path, ReadObjectFast, walks the raw text once with simdjson and gives up with
 * false as soon as it meets something it does not take as it stands, leaving the value or the
 * error to the tree path. Secret values pass through Base64 on both paths and on writing. A field
 * added to a record has to be added to from_json and to the text reader's key list alike.
 */
#include "pkg/kube/types.h"

#include <openssl/evp.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string_view>

#include <absl/strings/escaping.h>

#include "pkg/jsontext/ondemand.h"
#include "pkg/util/helper/json_error.h"
#include "pkg/util/net/allocation_scope.h"

namespace tarnix::kube {
namespace {

using nlohmann::json;

// A decoding error of j[key]: the same error with the key in front of its text ("spec: replicas:
// type must be number, but is string"), so that the text names the field's path.
[[noreturn]] void RethrowUnder(const char* key, const json::exception& error) {
  // Each Read on the way out catches the error of the one inside it and adds its own key, so the
  // path grows from the innermost field outwards. A number as secretName in a Deployment ends as
  // "spec: template: spec: volumes: secret: secretName: ...". List positions are not named, since
  // nlohmann walks the elements itself. Whichever json exception was caught, a type_error with id
  // 302 goes on.
  throw json::type_error::create(302, std::string(key) + ": " + util::helper::JsonErrorText(error), nullptr);
}

// Reads j[key] into out when present and not null.
template <typename T>
void Read(const json& j, const char* key, T& out) {
  // On a value that is not an object, find() gives end(). A record given as a string or a number
  // therefore keeps its defaults here instead of throwing.
  auto it = j.find(key);
  // The field keeps what it held before and is not reset, so a caller who wants the defaults must
  // pass a freshly constructed record.
  if (it == j.end() || it->is_null()) return;
  try {
    it->get_to(out);
  } catch (const json::exception& error) {
    RethrowUnder(key, error);
  }
}

// Chosen over the template above for optional fields, as the more specialized one. The optional is
// filled only by a value that is present and not null, so "replicas": 0 stays distinct from no
// replicas at all.
template <typename T>
void Read(const json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  try {
    out = it->get<T>();
  } catch (const json::exception& error) {
    RethrowUnder(key, error);
  }
}

// Writes the padding too, so the length is a multiple of 4, as Base64Decode requires.
std::string Base64Encode(const std::string& in) { return absl::Base64Escape(in); }

// Secret data as the API writes it: standard Base64 with padding, read by OpenSSL's block decoder
// (which drops the bytes the padding stands for only when asked; that is done here).
std::string Base64Decode(const std::string& in) {
  // Checked first because the buffer size and the padding count below both rest on whole groups of
  // four characters. An empty text passes and decodes to an empty string.
  if (in.size() % 4 != 0) throw std::invalid_argument("illegal base64 data: length is not a multiple of 4");
  std::string out(3 * in.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) throw std::invalid_argument("illegal base64 data");
  // The decoder counts three bytes for every group of four, padding included. For "YWI=" it gives
  // n = 3 and one '=' is taken off, leaving the two bytes "ab"; for "YQ==" it is 3 - 2 = 1,
  // leaving "a".
  size_t pad = 0;
  if (!in.empty() && in[in.size() - 1] == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// The pod records have no to_json of their own, so their shape is built here, with each volume
// written by its to_json. Starting from json::array() makes a template without volumes write []
// and not null.
json PodTemplateJson(const PodTemplateSpec& t) {
  json volumes = json::array();
  for (const auto& v : t.spec.volumes) volumes.push_back(v);
  return json{{"metadata", t.metadata}, {"spec", {{"volumes", volumes}}}};
}

}  // namespace

// Decoders of the nested records (found by argument-dependent lookup).
void from_json(const json& j, NamespaceStatus& v) { Read(j, "phase", v.phase); }
void from_json(const json& j, SecretVolumeSource& v) { Read(j, "secretName", v.secretName); }
// nlohmann builds the vector and calls from_json(Volume) for each element. A value that is not an
// array throws, and Read adds "volumes" to the text.
void from_json(const json& j, PodSpec& v) { Read(j, "volumes", v.volumes); }
void from_json(const json& j, PodTemplateSpec& v) {
  Read(j, "metadata", v.metadata);
  Read(j, "spec", v.spec);
}
void from_json(const json& j, DeploymentSpec& v) {
  Read(j, "replicas", v.replicas);
  Read(j, "template", v.template_);
}
void from_json(const json& j, DeploymentStatus& v) {
  // The tree path lets nlohmann convert numbers: 2.5 becomes 2 here. The text reader must not
  // imitate that, so it refuses such numbers and leaves them to this function.
  Read(j, "replicas", v.replicas);
  Read(j, "readyReplicas", v.readyReplicas);
  Read(j, "availableReplicas", v.availableReplicas);
  Read(j, "updatedReplicas", v.updatedReplicas);
}
void from_json(const json& j, DaemonSetSpec& v) { Read(j, "template", v.template_); }
void from_json(const json& j, DaemonSetStatus& v) {
  Read(j, "currentNumberScheduled", v.currentNumberScheduled);
  Read(j, "desiredNumberScheduled", v.desiredNumberScheduled);
  Read(j, "numberReady", v.numberReady);
  Read(j, "numberAvailable", v.numberAvailable);
}

// Empty fields are left out, which loses nothing on reading back, since a missing key and an empty
// one decode to the same default. Starting from an object makes a record with nothing set write {}
// and not null.
void to_json(json& j, const ObjectMeta& v) {
  j = json::object();
  if (!v.name.empty()) j["name"] = v.name;
  if (!v.generateName.empty()) j["generateName"] = v.generateName;
  if (!v.namespace_.empty()) j["namespace"] = v.namespace_;
  if (!v.uid.empty()) j["uid"] = v.uid;
  if (!v.resourceVersion.empty()) j["resourceVersion"] = v.resourceVersion;
  if (!v.creationTimestamp.empty()) j["creationTimestamp"] = v.creationTimestamp;
  if (!v.labels.empty()) j["labels"] = v.labels;
  if (!v.annotations.empty()) j["annotations"] = v.annotations;
}

void from_json(const json& j, ObjectMeta& v) {
  Read(j, "name", v.name);
  Read(j, "generateName", v.generateName);
  Read(j, "namespace", v.namespace_);
  Read(j, "uid", v.uid);
  Read(j, "resourceVersion", v.resourceVersion);
  Read(j, "creationTimestamp", v.creationTimestamp);
  Read(j, "labels", v.labels);
  Read(j, "annotations", v.annotations);
}

// The struct holds no spec, so an empty one is written whatever the decoded text had there.
void to_json(json& j, const Namespace& v) {
  j = json{{"apiVersion", v.apiVersion},
           {"kind", v.kind},
           {"metadata", v.metadata},
           {"spec", json::object()},
           {"status", json::object()}};
  if (!v.status.phase.empty()) j["status"]["phase"] = v.status.phase;
}

void from_json(const json& j, Namespace& v) {
  Read(j, "apiVersion", v.apiVersion);
  Read(j, "kind", v.kind);
  Read(j, "metadata", v.metadata);
  Read(j, "status", v.status);
}

// The list's own metadata is not kept by the struct and is written as an empty object. An empty
// list writes "items": [].
void to_json(json& j, const NamespaceList& v) {
  json items = json::array();
  for (const auto& ns : v.items) items.push_back(ns);
  j = json{{"apiVersion", v.apiVersion}, {"kind", v.kind}, {"metadata", json::object()}, {"items", items}};
}

void from_json(const json& j, NamespaceList& v) {
  Read(j, "apiVersion", v.apiVersion);
  Read(j, "kind", v.kind);
  Read(j, "items", v.items);
}

// A volume with another kind of source has no secret set and is written with its name alone.
void to_json(json& j, const Volume& v) {
  j = json{{"name", v.name}};
  if (v.secret) j["secret"] = json{{"secretName", v.secret->secretName}};
}

void from_json(const json& j, Volume& v) {
  Read(j, "name", v.name);
  Read(j, "secret", v.secret);
}

namespace {

// Deployments and DaemonSets share their outer shape: a pod template and a status.
template <typename T>
json WorkloadJson(const T& v, json status) {
  // Only the template is written under spec. What a single kind has besides it, such as a
  // Deployment's replicas, is added by the caller afterwards.
  return json{{"apiVersion", v.apiVersion},
              {"kind", v.kind},
              {"metadata", v.metadata},
              {"spec", {{"template", PodTemplateJson(v.spec.template_)}}},
              {"status", std::move(status)}};
}

// T's own spec and status types choose the from_json called here, so one body serves both kinds.
template <typename T>
void ReadWorkload(const json& j, T& v) {
  Read(j, "apiVersion", v.apiVersion);
  Read(j, "kind", v.kind);
  Read(j, "metadata", v.metadata);
  Read(j, "spec", v.spec);
  Read(j, "status", v.status);
}

}  // namespace

void to_json(json& j, const Deployment& v) {
  // A braced list of pairs that each begin with a string becomes a JSON object, so the status
  // arrives in WorkloadJson as an object with these keys.
  j = WorkloadJson(v, {{"replicas", v.status.replicas},
                       {"readyReplicas", v.status.readyReplicas},
                       {"availableReplicas", v.status.availableReplicas},
                       {"updatedReplicas", v.status.updatedReplicas}});
  // Left out when unset, but a deployment scaled to zero still writes 0.
  if (v.spec.replicas) j["spec"]["replicas"] = *v.spec.replicas;
}

void from_json(const json& j, Deployment& v) { ReadWorkload(j, v); }

void to_json(json& j, const DaemonSet& v) {
  j = WorkloadJson(v, {{"currentNumberScheduled", v.status.currentNumberScheduled},
                       {"desiredNumberScheduled", v.status.desiredNumberScheduled},
                       {"numberReady", v.status.numberReady},
                       {"numberAvailable", v.status.numberAvailable}});
}

void from_json(const json& j, DaemonSet& v) { ReadWorkload(j, v); }

// The values are arbitrary bytes, while nlohmann only dumps strings that are valid UTF-8, so they
// go in as Base64. "data" is written even when empty, "type" only when set.
void to_json(json& j, const Secret& v) {
  json data = json::object();
  for (const auto& [k, value] : v.data) data[k] = Base64Encode(value);
  j = json{{"apiVersion", v.apiVersion}, {"kind", v.kind}, {"metadata", v.metadata}, {"data", data}};
  if (!v.type.empty()) j["type"] = v.type;
}

void from_json(const json& j, Secret& v) {
  Read(j, "apiVersion", v.apiVersion);
  Read(j, "kind", v.kind);
  Read(j, "metadata", v.metadata);
  Read(j, "type", v.type);
  // Read as plain strings first, so that a wrong JSON type is reported by Read and bad Base64 by
  // the loop below.
  std::map<std::string, std::string> encoded;
  Read(j, "data", encoded);
  // Unlike the other fields, data is emptied even when the key is missing or null.
  v.data.clear();
  for (const auto& [k, value] : encoded) {
    try {
      v.data[k] = Base64Decode(value);
    } catch (const std::invalid_argument& error) {
      // The text names the key and the reason but leaves the value out, so a secret does not reach
      // the error message.
      throw std::invalid_argument("data: " + k + ": " + error.what());
    }
  }
}

}  // namespace tarnix::kube

// ---- reading straight from the text ----------------------------------------------------------------
// Mirrors the from_json functions above for the JSON they accept without conversions; see
// ReadObjectFast in types.h. Each known key resets its field to the record's default first, so that
// of a key given twice the last counts, as in the tree, and null leaves the default.

namespace tarnix::kube {
namespace {

namespace od = jsontext::od;
using jsontext::Refuse;

// Read inside an allocation scope, the reader looks at the budget after each block it makes (a
// string, an element of a list), and stops when it is exhausted: the caller then ends as code 8.
bool Exhausted() { return util::net::AllocationScope::Exhausted(); }
// Refuse leaves by an exception that ReadObjectFast turns into false, so no reader here has to
// hand a status back up.
void StopIfExhausted() {
  if (Exhausted()) Refuse();
}

// The view points into the parser's own buffer, hence the copy. A value that is not a string
// throws simdjson_error on the conversion.
void ReadInto(od::value& value, std::string& out) {
  std::string_view text = value.get_string();
  out.assign(text.data(), text.size());
  StopIfExhausted();
}

void ReadInto(od::value& value, int32_t& out) {
  std::int64_t number = jsontext::ReadInt64(value);
  // A number such as 2147483648 does not fit. It is refused, not narrowed, so that the tree path
  // alone decides what becomes of it.
  if (number < std::numeric_limits<int32_t>::min() || number > std::numeric_limits<int32_t>::max()) Refuse();
  out = static_cast<int32_t>(number);
}

void ReadInto(od::value& value, std::map<std::string, std::string>& out) {
  od::object object = value.get_object();
  for (auto entry : object) {
    od::field field = std::move(entry);
    std::string_view key = field.unescaped_key();
    od::value element = field.value();
    std::string_view text = element.get_string();  // null or another type: from_json throws
    // Assigning through operator[] lets the last of two equal keys win, as in the tree. Entries
    // already in the map stay, so the callers empty it first.
    out[std::string(key)].assign(text.data(), text.size());
    StopIfExhausted();
  }
}

// The templates below call ReadInto for these records, and the records nest. Argument-dependent
// lookup does not reach into an unnamed namespace, so each overload has to be declared before the
// templates that use it.
#define TARNIX_KUBE_DECLARE(T) void ReadInto(od::value& value, T& out);
TARNIX_KUBE_DECLARE(ObjectMeta)
TARNIX_KUBE_DECLARE(NamespaceStatus)
TARNIX_KUBE_DECLARE(Namespace)
TARNIX_KUBE_DECLARE(NamespaceList)
TARNIX_KUBE_DECLARE(SecretVolumeSource)
TARNIX_KUBE_DECLARE(Volume)
TARNIX_KUBE_DECLARE(PodSpec)
TARNIX_KUBE_DECLARE(PodTemplateSpec)
TARNIX_KUBE_DECLARE(DeploymentSpec)
TARNIX_KUBE_DECLARE(DeploymentStatus)
TARNIX_KUBE_DECLARE(Deployment)
TARNIX_KUBE_DECLARE(DaemonSetSpec)
TARNIX_KUBE_DECLARE(DaemonSetStatus)
TARNIX_KUBE_DECLARE(DaemonSet)
TARNIX_KUBE_DECLARE(Secret)
#undef TARNIX_KUBE_DECLARE

template <typename T>
void ReadInto(od::value& value, std::optional<T>& out) {
  // ReadKey has dealt with null before this runs, so the optional is only filled for a real value.
  ReadInto(value, out.emplace());
}

// A list: each element read as from_json reads it; a null element is a default one.
template <typename T>
void ReadInto(od::value& value, std::vector<T>& out) {
  jsontext::ReadArray(value, out, [](od::value& element, T& item) { ReadInto(element, item); }, Exhausted);
}

// One known key: reset to the record's default, then read unless null.
template <typename T>
void ReadKey(od::value value, T& out, const T& fallback) {
  // Resetting comes before the null test. With "kind": "X" followed by "kind": null, a Namespace
  // ends with "Namespace"; with "labels" given twice, the second map replaces the first instead of
  // merging into it.
  out = fallback;
  if (bool(value.is_null())) return;
  ReadInto(value, out);
}

// Works only inside a loop over the entries where key, value, out and kDefault are in scope. The
// continue moves on to the next entry, so the Skip after the keys is reached just by unknown ones.
#define TARNIX_KUBE_KEY(key_text, field)       \
  if (key == std::string_view(key_text)) {     \
    ReadKey(value, out.field, kDefault.field); \
    continue;                                  \
  }
// A record: an object of the keys below; another JSON type leaves the text to the tree decoder.
#define TARNIX_KUBE_RECORD(T, KEYS)                 \
  void ReadInto(od::value& object_value, T& out) {  \
    static const T kDefault{};                      \
    od::object object = object_value.get_object();  \
    for (auto entry : object) {                     \
      od::field field = std::move(entry);           \
      std::string_view key = field.unescaped_key(); \
      od::value value = field.value();              \
      KEYS jsontext::Skip(value);                   \
    }                                               \
  }

// These key lists must name the same keys and fields as the from_json functions. A key missing
// here would be skipped as unknown, and ReadObjectFast would still return true with that field at
// its default.
TARNIX_KUBE_RECORD(ObjectMeta,
                   TARNIX_KUBE_KEY("name", name) TARNIX_KUBE_KEY("generateName", generateName)
                       TARNIX_KUBE_KEY("namespace", namespace_) TARNIX_KUBE_KEY("uid", uid)
                           TARNIX_KUBE_KEY("resourceVersion", resourceVersion)
                               TARNIX_KUBE_KEY("creationTimestamp", creationTimestamp) TARNIX_KUBE_KEY("labels", labels)
                                   TARNIX_KUBE_KEY("annotations", annotations))
TARNIX_KUBE_RECORD(NamespaceStatus, TARNIX_KUBE_KEY("phase", phase))
TARNIX_KUBE_RECORD(Namespace, TARNIX_KUBE_KEY("apiVersion", apiVersion) TARNIX_KUBE_KEY("kind", kind)
                                  TARNIX_KUBE_KEY("metadata", metadata) TARNIX_KUBE_KEY("status", status))
TARNIX_KUBE_RECORD(NamespaceList, TARNIX_KUBE_KEY("apiVersion", apiVersion) TARNIX_KUBE_KEY("kind", kind)
                                      TARNIX_KUBE_KEY("items", items))
TARNIX_KUBE_RECORD(SecretVolumeSource, TARNIX_KUBE_KEY("secretName", secretName))
TARNIX_KUBE_RECORD(Volume, TARNIX_KUBE_KEY("name", name) TARNIX_KUBE_KEY("secret", secret))
TARNIX_KUBE_RECORD(PodSpec, TARNIX_KUBE_KEY("volumes", volumes))
TARNIX_KUBE_RECORD(PodTemplateSpec, TARNIX_KUBE_KEY("metadata", metadata) TARNIX_KUBE_KEY("spec", spec))
TARNIX_KUBE_RECORD(DeploymentSpec, TARNIX_KUBE_KEY("replicas", replicas) TARNIX_KUBE_KEY("template", template_))
TARNIX_KUBE_RECORD(DeploymentStatus,
                   TARNIX_KUBE_KEY("replicas", replicas) TARNIX_KUBE_KEY("readyReplicas", readyReplicas)
                       TARNIX_KUBE_KEY("availableReplicas", availableReplicas)
                           TARNIX_KUBE_KEY("updatedReplicas", updatedReplicas))
TARNIX_KUBE_RECORD(Deployment, TARNIX_KUBE_KEY("apiVersion", apiVersion) TARNIX_KUBE_KEY("kind", kind)
                                   TARNIX_KUBE_KEY("metadata", metadata) TARNIX_KUBE_KEY("spec", spec)
                                       TARNIX_KUBE_KEY("status", status))
TARNIX_KUBE_RECORD(DaemonSetSpec, TARNIX_KUBE_KEY("template", template_))
TARNIX_KUBE_RECORD(DaemonSetStatus, TARNIX_KUBE_KEY("currentNumberScheduled", currentNumberScheduled)
                                        TARNIX_KUBE_KEY("desiredNumberScheduled", desiredNumberScheduled)
                                            TARNIX_KUBE_KEY("numberReady", numberReady)
                                                TARNIX_KUBE_KEY("numberAvailable", numberAvailable))
TARNIX_KUBE_RECORD(DaemonSet, TARNIX_KUBE_KEY("apiVersion", apiVersion) TARNIX_KUBE_KEY("kind", kind)
                                  TARNIX_KUBE_KEY("metadata", metadata) TARNIX_KUBE_KEY("spec", spec)
                                      TARNIX_KUBE_KEY("status", status))

// A secret's data is read in its Base64 form and decoded afterwards, as from_json does.
void ReadInto(od::value& object_value, Secret& out) {
  // Written out by hand because data needs a second step; the name kDefault is what the key macro
  // expects.
  static const Secret kDefault{};
  std::map<std::string, std::string> encoded;
  od::object object = object_value.get_object();
  for (auto entry : object) {
    od::field field = std::move(entry);
    std::string_view key = field.unescaped_key();
    od::value value = field.value();
    TARNIX_KUBE_KEY("apiVersion", apiVersion)
    TARNIX_KUBE_KEY("kind", kind)
    TARNIX_KUBE_KEY("metadata", metadata)
    TARNIX_KUBE_KEY("type", type)
    if (key == std::string_view("data")) {
      // A repeated "data" key starts over, and a null one leaves no entries.
      encoded.clear();
      if (!bool(value.is_null())) ReadInto(value, encoded);
      continue;
    }
    jsontext::Skip(value);
  }
  // Decoding waits until every entry has been read, so bad Base64 in a "data" that a later one
  // replaces does not matter, just as in the tree.
  out.data.clear();
  try {
    for (auto& [k, value] : encoded) {
      out.data[k] = Base64Decode(value);
      StopIfExhausted();
    }
  } catch (const std::invalid_argument&) {
    // The key is not reported from here: from_json meets the same value again and throws the error
    // that names it.
    Refuse();
  }
}

#undef TARNIX_KUBE_RECORD
#undef TARNIX_KUBE_KEY

}  // namespace

// On false, out may already hold some of the fields, for instance the metadata read before a
// broken status. Since from_json does not reset fields, the tree path needs a fresh object.
template <typename T>
bool ReadObjectFast(std::string_view text, T& out) {
  jsontext::ThreadReader& reader = jsontext::ThreadReader::Get();
  // The parser makes its buffers at once, past any look at the answer's budget: they are taken
  // from it first, and a text they do not fit is not read.
  if (!util::net::AllocationScope::Reserve(reader.GrowthFor(text.size()))) return false;
  bool ok = false;
  try {
    // simdjson reads some bytes past the end of the text, which is why it gets a padded copy.
    // iterate() does not check the whole text: errors further on show up only as the values are
    // read.
    od::document document = reader.parser().iterate(reader.Padded(text));
    od::value root = document.get_value();
    if (od::json_type(root.type()) != od::json_type::object) {
      ok = false;  // from_json of a non-object: left to the tree decoder
    } else {
      ReadInto(root, out);
      // Text after the closing brace, as in "{} x", makes the whole answer invalid, and reading
      // the root object alone would not notice it.
      ok = jsontext::AtEnd(document);
    }
  } catch (const simdjson::simdjson_error&) {
    ok = false;
  } catch (const jsontext::Refused&) {
    ok = false;
  }
  // Runs after the try block, when the document is gone and what was read has been copied into
  // out, so nothing still points into the reader's buffers.
  reader.Trim();
  return ok;
}

// The template's body is in this file only, so a further top-level type needs its own line here,
// besides a ReadInto, or its callers will not link.
template bool ReadObjectFast<Namespace>(std::string_view, Namespace&);
template bool ReadObjectFast<NamespaceList>(std::string_view, NamespaceList&);
template bool ReadObjectFast<Deployment>(std::string_view, Deployment&);
template bool ReadObjectFast<DaemonSet>(std::string_view, DaemonSet&);
template bool ReadObjectFast<Secret>(std::string_view, Secret&);

}  // namespace tarnix::kube
