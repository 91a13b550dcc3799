#include "pkg/kube/types.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace tarnix::kube {
namespace {

using nlohmann::json;

// Reads j[key] into out when present and not null.
template <typename T>
void Read(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

template <typename T>
void Read(const json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = it->get<T>();
}

std::string Base64Encode(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Base64Decode(const std::string& in) {
  if (in.size() % 4 != 0) throw std::invalid_argument("illegal base64 data: length is not a multiple of 4");
  std::string out(3 * in.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) throw std::invalid_argument("illegal base64 data");
  size_t pad = 0;
  if (!in.empty() && in[in.size() - 1] == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

json PodTemplateJson(const PodTemplateSpec& t) {
  json volumes = json::array();
  for (const auto& v : t.spec.volumes) volumes.push_back(v);
  return json{{"metadata", t.metadata}, {"spec", {{"volumes", volumes}}}};
}

}  // namespace

// Decoders of the nested records (found by argument-dependent lookup).
void from_json(const json& j, NamespaceStatus& v) { Read(j, "phase", v.phase); }
void from_json(const json& j, SecretVolumeSource& v) { Read(j, "secretName", v.secretName); }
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

void to_json(json& j, const Namespace& v) {
  j = json{{"apiVersion", v.apiVersion}, {"kind", v.kind}, {"metadata", v.metadata}, {"spec", json::object()},
           {"status", json::object()}};
  if (!v.status.phase.empty()) j["status"]["phase"] = v.status.phase;
}

void from_json(const json& j, Namespace& v) {
  Read(j, "apiVersion", v.apiVersion);
  Read(j, "kind", v.kind);
  Read(j, "metadata", v.metadata);
  Read(j, "status", v.status);
}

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

void to_json(json& j, const Volume& v) {
  j = json{{"name", v.name}};
  if (v.secret) j["secret"] = json{{"secretName", v.secret->secretName}};
}

void from_json(const json& j, Volume& v) {
  Read(j, "name", v.name);
  Read(j, "secret", v.secret);
}

void to_json(json& j, const Deployment& v) {
  j = json{{"apiVersion", v.apiVersion},
           {"kind", v.kind},
           {"metadata", v.metadata},
           {"spec", {{"template", PodTemplateJson(v.spec.template_)}}},
           {"status",
            {{"replicas", v.status.replicas},
             {"readyReplicas", v.status.readyReplicas},
             {"availableReplicas", v.status.availableReplicas},
             {"updatedReplicas", v.status.updatedReplicas}}}};
  if (v.spec.replicas) j["spec"]["replicas"] = *v.spec.replicas;
}

void from_json(const json& j, Deployment& v) {
  Read(j, "apiVersion", v.apiVersion);
  Read(j, "kind", v.kind);
  Read(j, "metadata", v.metadata);
  Read(j, "spec", v.spec);
  Read(j, "status", v.status);
}

void to_json(json& j, const DaemonSet& v) {
  j = json{{"apiVersion", v.apiVersion},
           {"kind", v.kind},
           {"metadata", v.metadata},
           {"spec", {{"template", PodTemplateJson(v.spec.template_)}}},
           {"status",
            {{"currentNumberScheduled", v.status.currentNumberScheduled},
             {"desiredNumberScheduled", v.status.desiredNumberScheduled},
             {"numberReady", v.status.numberReady},
             {"numberAvailable", v.status.numberAvailable}}}};
}

void from_json(const json& j, DaemonSet& v) {
  Read(j, "apiVersion", v.apiVersion);
  Read(j, "kind", v.kind);
  Read(j, "metadata", v.metadata);
  Read(j, "spec", v.spec);
  Read(j, "status", v.status);
}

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
  std::map<std::string, std::string> encoded;
  Read(j, "data", encoded);
  v.data.clear();
  for (const auto& [k, value] : encoded) v.data[k] = Base64Decode(value);
}

}  // namespace tarnix::kube
