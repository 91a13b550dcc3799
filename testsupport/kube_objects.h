// Kubernetes object answers shared by the tests and benchmarks of pkg/kube: an ordinary Deployment
// as the API writes it, and a Secret as large as asked.
#pragma once

#include <cstddef>
#include <string>

#include "testsupport/base64.h"

namespace tarnix::testsupport {

// A Deployment with the fields the API fills (managedFields, conditions), a secret volume and a null
// volume.
inline constexpr char kDeploymentAnswer[] = R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"velero",
  "namespace":"velero","uid":"4a1b","resourceVersion":"77","creationTimestamp":"2024-05-01T01:00:03Z",
  "labels":{"component":"velero"},"annotations":{"deployment.kubernetes.io/revision":"3"},
  "managedFields":[{"manager":"kubectl","operation":"Apply","fieldsV1":{"f:spec":{}}}]},
  "spec":{"replicas":1,"selector":{"matchLabels":{"deploy":"velero"}},"template":{"metadata":{"labels":{"deploy":"velero"}},
  "spec":{"containers":[{"name":"velero","image":"velero/velero:v1.11.0","args":["server"],"resources":{"limits":{"cpu":"1"}}}],
  "volumes":[{"name":"plugins","emptyDir":{}},{"name":"cloud-credentials","secret":{"secretName":"cloud-credentials","defaultMode":420}},
  null]}}},"status":{"replicas":1,"readyReplicas":1,"availableReplicas":1,"updatedReplicas":1,"observedGeneration":3,
  "conditions":[{"type":"Available","status":"True","lastUpdateTime":"2024-05-01T01:00:03Z"}]}})";

// A Secret answer whose data holds `keys` values "key-<i>", each `bytes` bytes of the letter
// 'a' + i % 26, in Base64.
inline std::string SecretAnswer(int keys, std::size_t bytes) {
  std::string text = R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"large","namespace":"velero"},"type":"Opaque","data":{)";
  for (int i = 0; i < keys; ++i) {
    if (i > 0) text += ',';
    text += "\"key-" + std::to_string(i) + "\":\"" + Base64(std::string(bytes, char('a' + i % 26))) + "\"";
  }
  return text + "}}";
}

}  // namespace tarnix::testsupport
