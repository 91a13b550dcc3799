// The few typed Kubernetes objects the server reads: namespaces, deployments, daemon sets and
// secrets, with the fields it uses. Decoding ignores every other field of the API's JSON.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnix::kube {

struct ObjectMeta {
  std::string name;
  std::string generateName;
  std::string namespace_;  // JSON "namespace"
  std::string uid;
  std::string resourceVersion;
  std::string creationTimestamp;  // RFC 3339 text, empty when unset
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;
};

struct NamespaceStatus {
  std::string phase;
};

struct Namespace {
  std::string apiVersion = "v1";
  std::string kind = "Namespace";
  ObjectMeta metadata;
  NamespaceStatus status;
};

struct NamespaceList {
  std::string apiVersion = "v1";
  std::string kind = "NamespaceList";
  std::vector<Namespace> items;
};

struct SecretVolumeSource {
  std::string secretName;
};

struct Volume {
  std::string name;
  std::optional<SecretVolumeSource> secret;  // absent when the volume has another source
};

struct PodSpec {
  std::vector<Volume> volumes;
};

struct PodTemplateSpec {
  ObjectMeta metadata;
  PodSpec spec;
};

struct DeploymentSpec {
  std::optional<int32_t> replicas;
  PodTemplateSpec template_;  // JSON "template"
};

struct DeploymentStatus {
  int32_t replicas = 0;
  int32_t readyReplicas = 0;
  int32_t availableReplicas = 0;
  int32_t updatedReplicas = 0;
};

struct Deployment {
  std::string apiVersion = "apps/v1";
  std::string kind = "Deployment";
  ObjectMeta metadata;
  DeploymentSpec spec;
  DeploymentStatus status;
};

struct DaemonSetSpec {
  PodTemplateSpec template_;  // JSON "template"
};

struct DaemonSetStatus {
  int32_t currentNumberScheduled = 0;
  int32_t desiredNumberScheduled = 0;
  int32_t numberReady = 0;
  int32_t numberAvailable = 0;
};

struct DaemonSet {
  std::string apiVersion = "apps/v1";
  std::string kind = "DaemonSet";
  ObjectMeta metadata;
  DaemonSetSpec spec;
  DaemonSetStatus status;
};

struct Secret {
  std::string apiVersion = "v1";
  std::string kind = "Secret";
  ObjectMeta metadata;
  std::string type;
  // Values decoded from the API's Base64 form (the bytes themselves).
  std::map<std::string, std::string> data;
};

// JSON in the API's own field names. Decoding throws (nlohmann::json::exception) only when a field has
// the wrong JSON type, its text naming the field's path ("spec: replicas: type must be number, but is
// string"), and std::invalid_argument for secret data that is not Base64 ("data: <key>: ..."); missing and
// unknown fields are fine (missing ones keep their defaults).
void to_json(nlohmann::json& j, const ObjectMeta& v);
void from_json(const nlohmann::json& j, ObjectMeta& v);
void to_json(nlohmann::json& j, const Namespace& v);
void from_json(const nlohmann::json& j, Namespace& v);
void to_json(nlohmann::json& j, const NamespaceList& v);
void from_json(const nlohmann::json& j, NamespaceList& v);
void to_json(nlohmann::json& j, const Volume& v);
void from_json(const nlohmann::json& j, Volume& v);
void to_json(nlohmann::json& j, const Deployment& v);
void from_json(const nlohmann::json& j, Deployment& v);
void to_json(nlohmann::json& j, const DaemonSet& v);
void from_json(const nlohmann::json& j, DaemonSet& v);
void to_json(nlohmann::json& j, const Secret& v);    // data written in Base64
void from_json(const nlohmann::json& j, Secret& v);  // data Base64-decoded

// Reads the JSON text of an API answer straight into `out` (default-constructed), with no document
// tree, and says whether it could: true only when the text is valid JSON and `out` holds exactly
// what parsing it with nlohmann-json and from_json would give. Anything else (a malformed text, a
// field of another JSON type, a number from_json would convert, Base64 that does not decode, a
// top-level value that is not an object) gives false, and the caller decodes the text the tree way
// for its value or its error. In an allocation scope (pkg/util/net/allocation_scope.h) whose budget
// has no room for the parser's buffers it gives false too, and the scope is exhausted. Defined for
// Namespace, NamespaceList, Deployment, DaemonSet and Secret.
template <typename T>
bool ReadObjectFast(std::string_view text, T& out);

}  // namespace tarnix::kube
