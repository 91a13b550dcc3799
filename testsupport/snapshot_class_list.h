// Test helper: the text of a list of ordinary volume snapshot classes as a member cluster sends it,
// about 700 bytes a class (name, uid, resource version, creation time, a few labels and annotations,
// driver, deletion policy, one parameter), for tests and benchmarks of large legal answers.
#pragma once

#include <string>

namespace tarnix::testsupport {

inline std::string SnapshotClassList(int n) {
  std::string text = R"({"apiVersion":"snapshot.storage.k8s.io/v1","kind":"VolumeSnapshotClassList","items":[)";
  text.reserve(text.size() + static_cast<std::size_t>(n) * 720 + 64);
  for (int i = 0; i < n; ++i) {
    if (i > 0) text += ',';
    text += R"({"apiVersion":"snapshot.storage.k8s.io/v1","kind":"VolumeSnapshotClass","metadata":{"name":"class-)";
    text += std::to_string(i);
    text += R"(","uid":"6b1c7c1e-9d5f-4f0a-a3b1-)";
    text += std::to_string(100000000000 + i);
    text += R"(","resourceVersion":")";
    text += std::to_string(4711 + i);
    text += R"(","creationTimestamp":"2024-01-10T10:00:00Z","labels":{"velero.io/csi-volumesnapshot-class":"true",)"
            R"("app.kubernetes.io/managed-by":"helm","app.kubernetes.io/part-of":"storage"},)"
            R"("annotations":{"meta.helm.sh/release-name":"csi-driver","meta.helm.sh/release-namespace":"kube-system",)"
            R"("snapshot.storage.kubernetes.io/is-default-class":"false"}},"driver":"csi.example.com",)"
            R"("deletionPolicy":"Delete","parameters":{"csi.storage.k8s.io/snapshotter-secret-name":"snapshotter",)"
            R"("csi.storage.k8s.io/snapshotter-secret-namespace":"kube-system"}})";
  }
  text += R"(],"metadata":{"resourceVersion":"9000"}})";
  return text;
}

}  // namespace tarnix::testsupport
