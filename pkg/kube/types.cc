#include "pkg/kube/types.h"
namespace tarnix::kube {
void to_json(nlohmann::json&, const ObjectMeta&) {}
void from_json(const nlohmann::json&, ObjectMeta&) {}
void to_json(nlohmann::json&, const Namespace&) {}
void from_json(const nlohmann::json&, Namespace&) {}
void to_json(nlohmann::json&, const NamespaceList&) {}
void from_json(const nlohmann::json&, NamespaceList&) {}
void to_json(nlohmann::json&, const Volume&) {}
void from_json(const nlohmann::json&, Volume&) {}
void to_json(nlohmann::json&, const Deployment&) {}
void from_json(const nlohmann::json&, Deployment&) {}
void to_json(nlohmann::json&, const DaemonSet&) {}
void from_json(const nlohmann::json&, DaemonSet&) {}
void to_json(nlohmann::json&, const Secret&) {}
void from_json(const nlohmann::json&, Secret&) {}
}  // namespace tarnix::kube
